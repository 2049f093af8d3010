#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/lib/text/strings.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <span>

// Generated from the catalogue files (cr_embed_files), keyed by their path in the source tree.
std::string_view cr_fw_i18n_embedded(std::string_view name);

namespace cr::fw::i18n {

namespace {

constexpr std::string_view k_default_locale = "en_US";

// Locales of the embedded framework catalogues, in sorted order (also the order in which a bare
// language picks among several catalogues: zh gives zh_Hans).
const std::vector<std::string> k_locales = {"de_DE", "en_US", "es_ES", "fr_FR", "it_IT",
                                            "ja_JP", "ko_KR", "pt_BR", "zh_Hans", "zh_Hant"};

// Two-letter language codes the tag reader knows; a tag of any other language is dropped.
constexpr std::string_view k_known_languages =
    " aa ab ae af ak am an ar as av ay az ba be bg bh bi bm bn bo br bs ca ce ch co cr cs cu cv cy"
    " da de dv dz ee el en eo es et eu fa ff fi fj fo fr fy ga gd gl gn gu gv ha he hi ho hr ht hu"
    " hy hz ia id ie ig ii ik io is it iu ja jv ka kg ki kj kk kl km kn ko kr ks ku kv kw ky la lb"
    " lg li ln lo lt lu lv mg mh mi mk ml mn mr ms mt my na nb nd ne ng nl nn no nr nv ny oc oj om"
    " or os pa pi pl ps pt qu rm rn ro ru rw sa sc sd se sg si sk sl sm sn so sq sr ss st su sv sw"
    " ta te tg th ti tk tl tn to tr ts tt tw ty ug uk ur uz ve vi vo wa wo xh yi yo za zh zu ";

std::string lower_dashed(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        out.push_back(c == '_' ? '-' : lib::ToLowerASCII(c));
    }
    return out;
}

// A tag is kept when its first part is a known two-letter language and every part is made of
// letters and digits.
bool known_tag(std::string_view tag) {
    std::string_view lang = tag.substr(0, tag.find('-'));
    if (lang.size() != 2 || k_known_languages.find(" " + std::string(lang) + " ") == std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start <= tag.size()) {
        std::size_t end = tag.find('-', start);
        std::string_view part = tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
            return false;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return true;
}

Expected<const Catalogue*> parsed(std::string_view locale) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Catalogue>, std::less<>> cache;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = cache.find(locale);
    if (it != cache.end()) {
        return it->second.get();
    }
    std::string_view text = EmbeddedCatalogue(locale);
    if (text.empty()) {
        return Fail("Could not load asset '" + std::string(locale) + ".all.json': not embedded");
    }
    auto catalogue = Catalogue::Parse(text);
    if (!catalogue) {
        return Fail("Could not load translations '" + std::string(locale) + ".all.json': " +
                    catalogue.error().message());
    }
    auto owned = std::make_unique<Catalogue>(std::move(*catalogue));
    const Catalogue* result = owned.get();
    cache.emplace(std::string(locale), std::move(owned));
    return result;
}

struct Current {
    std::mutex mutex;
    std::string locale{k_default_locale};
};

Current& current() {
    static Current state;
    return state;
}

std::string translate(std::string_view id, std::span<const Var> vars) {
    std::string locale = CurrentLocale();
    // A catalogue that cannot be loaded cannot happen with the embedded set (a test
    // loads every catalogue); English it is.
    const Catalogue* catalogue = parsed(locale).value_or(nullptr);
    if (catalogue == nullptr || catalogue->Find(id) == nullptr) {
        // The identifier is the English text: fill its placeholders rather than show them raw.
        std::string filled = FillPlaceholders(id, vars);
        return filled.empty() ? std::string(id) : filled;
    }
    return TranslateWith(catalogue, id, vars);
}

}  // namespace

std::string_view EmbeddedCatalogue(std::string_view locale) {
    return cr_fw_i18n_embedded("locales/framework/" + std::string(locale) + ".all.json");
}

const std::vector<std::string>& EmbeddedLocales() { return k_locales; }

std::string T(std::string_view english_id) { return translate(english_id, {}); }

std::string T(std::string_view english_id, std::initializer_list<Var> vars) {
    return translate(english_id, std::span<const Var>(vars.begin(), vars.size()));
}

std::string T(std::string_view english_id, const std::vector<Var>& vars) {
    return translate(english_id, std::span<const Var>(vars));
}

std::string ChooseLocale(std::initializer_list<std::string_view> locales) {
    // Supported names: each catalogue's locale, lower-cased with '-' for '_'.
    std::vector<std::pair<std::string, std::string>> supported;
    for (const auto& l : k_locales) {
        supported.emplace_back(lower_dashed(l), l);
    }
    for (std::string_view locale : locales) {
        if (locale.empty()) {
            continue;
        }
        if (locale == k_default_locale) {
            return std::string(k_default_locale);
        }
        std::size_t start = 0;
        while (start <= locale.size()) {
            std::size_t end = locale.find_first_of(",;.", start);
            std::string tag = lower_dashed(lib::TrimASCIISpace(locale.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
            start = end == std::string_view::npos ? locale.size() + 1 : end + 1;
            if (!known_tag(tag)) {
                continue;
            }
            if (tag == "zh-cn" || tag == "zh-sg") {
                tag = "zh-hans";
            } else if (tag == "zh-hk" || tag == "zh-tw") {
                tag = "zh-hant";
            }
            // Candidates: the tag, then its shorter leading parts.
            std::string candidate = tag;
            while (!candidate.empty()) {
                for (const auto& [name, loc] : supported) {
                    if (name.compare(0, candidate.size(), candidate) == 0) {
                        return loc;
                    }
                }
                auto dash = candidate.rfind('-');
                candidate = dash == std::string::npos ? std::string() : candidate.substr(0, dash);
            }
        }
    }
    return std::string(k_default_locale);
}

void SetLocale(std::string_view locale) {
    std::string chosen = ChooseLocale({locale});
    std::lock_guard<std::mutex> lock(current().mutex);
    current().locale = std::move(chosen);
}

std::string CurrentLocale() {
    std::lock_guard<std::mutex> lock(current().mutex);
    return current().locale;
}

}  // namespace cr::fw::i18n
