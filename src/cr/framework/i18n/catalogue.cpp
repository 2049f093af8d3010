/*
 * Reads a JSON message catalogue into a map from id to text, and fills the `{{.Name}}` fields of
 * such texts. `Catalogue::Parse` runs a one-pass reader that writes each finished entry straight
 * into the map of the catalogue being built; on the first error that half-filled catalogue is
 * dropped and only the error is returned. `TranslateWith` joins the two halves: lookup, then
 * filling, with the id as the fallback. Filling and listing placeholders share `match_field`, so
 * they agree on what counts as a field.
 */
#include <cr/framework/i18n/catalogue.hpp>
#include <cr/lib/text/utf8.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace cr::fw::i18n {

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Recognises "{{ .Name }}" (blanks inside the braces are allowed) at `pos`; on success sets
// `name` and `end` (one past the closing braces).
bool match_field(std::string_view text, std::size_t pos, std::string_view& name, std::size_t& end) {
    // Both callers pass the position of a "{{" they have just found, so the two braces are skipped
    // without a check.
    std::size_t i = pos + 2;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    if (i >= text.size() || text[i] != '.') {
        return false;
    }
    // Steps over the dot first. For "{{ .Ab }}" at 0 the dot is at 3, `start` is 4, `name_end` is
    // 6 and `end` becomes 9.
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
    // `i` is at most the text's size here, so `substr` cannot throw; a text that stops early gives
    // a shorter view, which compares unequal.
    if (text.substr(i, 2) != "}}") {
        return false;
    }
    // `name` is a view into `text`, not a copy, and both outputs stay untouched when the match
    // fails.
    name = text.substr(start, name_end - start);
    end = i + 2;
    return true;
}

}  // namespace

namespace {

// A reader for the catalogue layout: a JSON array of objects whose string members `id` and
// `translation` are kept and whose other members are skipped. It checks the full JSON grammar
// but builds nothing it does not need, which keeps start-up fast (this runs on every command).
class CatalogueReader {
public:
    // Keeps raw pointers into `text` and a reference to the map, so both must outlive the reader.
    CatalogueReader(std::string_view text, std::unordered_map<std::string, std::string, Catalogue::Hash, std::equal_to<>>& texts)
        : m_p(text.data()), m_end(text.data() + text.size()), m_texts(texts) {}

    Expected<void> Read() {
        skip_blanks();
        if (!consume('[')) {
            // Empty input, an object or a string gets the array message; any other wrong start,
            // such as x, gets the syntax message.
            return Fail(m_p == m_end || *m_p == '{' || *m_p == '"' ? "the catalogue is not a JSON array"
                                                                   : "the catalogue is not valid JSON");
        }
        skip_blanks();
        std::size_t index = 0;
        if (!consume(']')) {
            for (;;) {
                skip_blanks();
                // Also reached after a comma, so a trailing comma as in `[{...},]` is reported as
                // "entry 1 is not an object".
                if (m_p == m_end || *m_p != '{') {
                    return Fail("entry " + std::to_string(index) + " is not an object");
                }
                if (auto entry = read_entry(index); !entry) {
                    return entry;
                }
                ++index;
                skip_blanks();
                if (consume(']')) {
                    break;
                }
                if (!consume(',')) {
                    return Fail("the catalogue is not valid JSON");
                }
            }
        }
        skip_blanks();
        if (m_p != m_end) {
            return Fail("the catalogue is not valid JSON");
        }
        return {};
    }

private:
    Expected<void> read_entry(std::size_t index) {
        ++m_p;  // '{'
        // Optionals tell an absent member from an empty one: `"translation": ""` is accepted, a
        // missing translation is not.
        std::optional<std::string> id;
        std::optional<std::string> text;
        std::string key;
        skip_blanks();
        if (!consume('}')) {
            for (;;) {
                skip_blanks();
                // `read_string` appends to its argument, so the reused key must be emptied for
                // each member.
                key.clear();
                if (!read_string(key)) {
                    return Fail("the catalogue is not valid JSON");
                }
                skip_blanks();
                if (!consume(':')) {
                    return Fail("the catalogue is not valid JSON");
                }
                skip_blanks();
                // Points at the member to fill, or is null for a key that is only checked and
                // skipped.
                std::optional<std::string>* slot = key == "id" ? &id : key == "translation" ? &text : nullptr;
                if (slot != nullptr && m_p != m_end && *m_p == '"') {
                    std::string value;
                    if (!read_string(value)) {
                        return Fail("the catalogue is not valid JSON");
                    }
                    *slot = std::move(value);
                } else {
                    // A later non-string value cancels an earlier string: `{"id": "A", "id": 1}`
                    // ends up without an id and fails the check after the loop.
                    if (slot != nullptr) {
                        slot->reset();
                    }
                    if (!skip_value(0)) {
                        return Fail("the catalogue is not valid JSON");
                    }
                }
                skip_blanks();
                if (consume('}')) {
                    break;
                }
                if (!consume(',')) {
                    return Fail("the catalogue is not valid JSON");
                }
            }
        }
        // Tested only once the object is closed, because the members may come in any order.
        if (!id || !text) {
            return Fail("entry " + std::to_string(index) + " has no string id and translation");
        }
        m_texts.insert_or_assign(std::move(*id), std::move(*text));
        return {};
    }

    void skip_blanks() {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) {
            ++m_p;
        }
    }

    // Moves on only when the character matches, so a failed call can be followed by a test for
    // another character.
    bool consume(char c) {
        if (m_p != m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }

    // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9. On a bad digit
    // `m_p` has already moved, so the caller must fail or restore it.
    bool read_hex4(unsigned& value) {
        if (m_end - m_p < 4) {
            return false;
        }
        value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *m_p++;
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    static void append_utf8(std::string& out, unsigned cp) { lib::AppendUtf8(out, static_cast<char32_t>(cp)); }

    // Reads a string at m_p (which must be at its opening quote) into `out`.
    bool read_string(std::string& out) {
        if (!consume('"')) {
            return false;
        }
        // Bytes that end a plain run: the quote, the backslash and control bytes.
        static constexpr auto k_stop = [] {
            std::array<bool, 256> stop{};
            for (int c = 0; c < 0x20; ++c) {
                stop[c] = true;
            }
            stop['"'] = true;
            stop['\\'] = true;
            return stop;
        }();
        for (;;) {
            const char* start = m_p;
            // The cast keeps the index within 0 to 255; where char is signed, a byte above 0x7F
            // would otherwise be a negative index. Such bytes do not stop the run and are copied
            // as they are, without a UTF-8 check.
            while (m_p != m_end && !k_stop[static_cast<unsigned char>(*m_p)]) {
                ++m_p;
            }
            out.append(start, m_p);
            // The run ended at the end of the text or at a raw control byte; JSON allows neither
            // inside a string.
            if (m_p == m_end || static_cast<unsigned char>(*m_p) < 0x20) {
                return false;
            }
            // Only a quote or a backslash can be left here. The quote closes the string, the
            // backslash goes on to the escape below.
            if (*m_p++ == '"') {
                return true;
            }
            if (m_p == m_end) {
                return false;
            }
            switch (*m_p++) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned cp = 0;
                    if (!read_hex4(cp)) {
                        return false;
                    }
                    if (cp >= 0xD800 && cp < 0xDC00 && m_end - m_p >= 6 && m_p[0] == '\\' && m_p[1] == 'u') {
                        const char* save = m_p;
                        m_p += 2;
                        unsigned low = 0;
                        if (read_hex4(low) && low >= 0xDC00 && low < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            m_p = save;
                            cp = 0xFFFD;
                        }
                    } else if (cp >= 0xD800 && cp < 0xE000) {
                        cp = 0xFFFD;  // a lone surrogate
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    bool skip_literal(std::string_view word) {
        // The length is compared first so that the view never reaches past `m_end`. What follows
        // the word is left to the caller, which rejects "truex" for want of a comma or a closing
        // bracket.
        if (static_cast<std::size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word) {
            return false;
        }
        m_p += word.size();
        return true;
    }

    bool skip_digits() {
        const char* start = m_p;
        while (m_p != m_end && *m_p >= '0' && *m_p <= '9') {
            ++m_p;
        }
        return m_p != start;
    }

    // Checks the form only and computes no value, so the size of a number does not matter. In 01
    // it stops after the 0, and the caller then fails on the 1.
    bool skip_number() {
        consume('-');
        if (consume('0')) {
            // no further integer digits after a leading zero
        } else if (!skip_digits()) {
            return false;
        }
        if (consume('.') && !skip_digits()) {
            return false;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (!consume('+')) {
                consume('-');
            }
            if (!skip_digits()) {
                return false;
            }
        }
        return true;
    }

    bool skip_value(int depth) {
        // The limit bounds the recursion. A member's value starts at depth 0 and each array or
        // object adds one, so a value at depth 65 is refused.
        if (depth > 64 || m_p == m_end) {
            return false;
        }
        // Skipped strings are still decoded, which checks their escapes. The buffer is never read,
        // so it need not be cleared between keys.
        std::string ignored;
        switch (*m_p) {
            case '"': return read_string(ignored);
            case 't': return skip_literal("true");
            case 'f': return skip_literal("false");
            case 'n': return skip_literal("null");
            case '[':
            case '{': {
                const bool object = *m_p == '{';
                const char close = object ? '}' : ']';
                ++m_p;
                skip_blanks();
                if (consume(close)) {
                    return true;
                }
                for (;;) {
                    skip_blanks();
                    // Arrays and objects share this loop; an object only has a key and a colon
                    // before each value.
                    if (object) {
                        if (!read_string(ignored)) {
                            return false;
                        }
                        skip_blanks();
                        if (!consume(':')) {
                            return false;
                        }
                        skip_blanks();
                    }
                    // A value must follow each comma, so `[1,]` fails here: the bracket falls
                    // through to `skip_number`, which finds no digit.
                    if (!skip_value(depth + 1)) {
                        return false;
                    }
                    skip_blanks();
                    if (consume(close)) {
                        return true;
                    }
                    if (!consume(',')) {
                        return false;
                    }
                }
            }
            default: return skip_number();
        }
    }

    const char* m_p;
    const char* m_end;
    std::unordered_map<std::string, std::string, Catalogue::Hash, std::equal_to<>>& m_texts;
};

}  // namespace

Expected<Catalogue> Catalogue::Parse(std::string_view json) {
    Catalogue result;
    if (auto read = CatalogueReader(json, result.m_texts).Read(); !read) {
        return Unexpected(std::move(read).error());
    }
    return result;
}

// The transparent hash and `std::equal_to<>` let the map be searched by view without building a
// string. The returned pointer refers into the map, so it must not be used after the catalogue is
// gone.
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
    // The map has no defined order; sorting lets the lists of two catalogues be compared directly.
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
    // Works left to right and never rescans what it has written, so a value that itself contains
    // `{{.X}}` appears literally.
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
            // Only the two braces are copied before the search resumes, so a field further on is
            // still found: "{{ {{.A}}" keeps the first pair and fills A.
            out.append("{{");
            pos = open + 2;
            continue;
        }
        // With several vars of the same name the first one wins.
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
    // `std::unique` removes only neighbouring duplicates, hence the sort before it.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::string TranslateWith(const Catalogue* catalogue, std::string_view id, std::span<const Var> vars) {
    const std::string* text = catalogue != nullptr ? catalogue->Find(id) : nullptr;
    if (text == nullptr) {
        // The id is returned as it stands; placeholders inside it are not filled here.
        return std::string(id);
    }
    std::string filled = FillPlaceholders(*text, vars);
    // Tested after filling, so this covers both an empty stored text and one such as `{{.A}}`
    // whose value is empty.
    return filled.empty() ? std::string(id) : filled;
}

}  // namespace cr::fw::i18n
