#include <cr/framework/i18n/catalogue.hpp>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace cr::fw::i18n {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Recognises "{{ .Name }}" (blanks inside the braces are allowed) at `pos`; on success sets
// `name` and `end` (one past the closing braces).
bool match_field(std::string_view text, std::size_t pos, std::string_view& name, std::size_t& end) {
    std::size_t i = pos + 2;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    if (i >= text.size() || text[i] != '.') {
        return false;
    }
    std::size_t start = ++i;
    while (i < text.size() && is_name_char(text[i])) {
        ++i;
    }
    if (i == start) {
        return false;
    }
    std::size_t name_end = i;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    if (text.substr(i, 2) != "}}") {
        return false;
    }
    name = text.substr(start, name_end - start);
    end = i + 2;
    return true;
}

}  // namespace

std::optional<Catalogue> Catalogue::Parse(std::string_view json, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<Catalogue> {
        if (error != nullptr) {
            *error = std::move(why);
        }
        return std::nullopt;
    };
    nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (doc.is_discarded()) {
        return fail("the catalogue is not valid JSON");
    }
    if (!doc.is_array()) {
        return fail("the catalogue is not a JSON array");
    }
    Catalogue result;
    result.m_texts.reserve(doc.size());
    std::size_t index = 0;
    for (const auto& entry : doc) {
        const auto* id = entry.is_object() && entry.contains("id") ? &entry["id"] : nullptr;
        const auto* text =
            entry.is_object() && entry.contains("translation") ? &entry["translation"] : nullptr;
        if (id == nullptr || text == nullptr || !id->is_string() || !text->is_string()) {
            return fail("entry " + std::to_string(index) + " has no string id and translation");
        }
        result.m_texts.insert_or_assign(id->get<std::string>(), text->get<std::string>());
        ++index;
    }
    return result;
}

const std::string* Catalogue::Find(std::string_view id) const {
    auto it = m_texts.find(id);
    return it == m_texts.end() ? nullptr : &it->second;
}

std::vector<std::string> Catalogue::Ids() const {
    std::vector<std::string> ids;
    ids.reserve(m_texts.size());
    for (const auto& [id, text] : m_texts) {
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string FillPlaceholders(std::string_view text, std::span<const Var> vars) {
    if (text.find("{{") == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t open = text.find("{{", pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open - pos));
        std::string_view name;
        std::size_t end = 0;
        if (!match_field(text, open, name, end)) {
            out.append("{{");
            pos = open + 2;
            continue;
        }
        auto var = std::find_if(vars.begin(), vars.end(), [&](const Var& v) { return v.name == name; });
        out.append(var == vars.end() ? std::string_view("<no value>") : std::string_view(var->value));
        pos = end;
    }
    return out;
}

std::vector<std::string> PlaceholderNames(std::string_view text) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while ((pos = text.find("{{", pos)) != std::string_view::npos) {
        std::string_view name;
        std::size_t end = 0;
        if (match_field(text, pos, name, end)) {
            names.emplace_back(name);
            pos = end;
        } else {
            pos += 2;
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::string TranslateWith(const Catalogue* catalogue, std::string_view id, std::span<const Var> vars) {
    const std::string* text = catalogue != nullptr ? catalogue->Find(id) : nullptr;
    if (text == nullptr) {
        return std::string(id);
    }
    std::string filled = FillPlaceholders(*text, vars);
    return filled.empty() ? std::string(id) : filled;
}

}  // namespace cr::fw::i18n
