#include <cr/framework/host/paths.hpp>
#include <cr/i18n/locale.hpp>
#include <cr/lib/files/regular_file.hpp>
#include <cr/lib/text/strings.hpp>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

// Generated from the catalogue files (cr_embed_files), keyed by their path in the source tree.
std::string_view cr_i18n_embedded(std::string_view name);

namespace cr::i18n {

namespace {

std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

constexpr std::string_view k_resource_dir = "plugin/i18n/resources/";

// A supported locale for `locale` (whole first, then its language part alone); "" when neither
// matches.
std::string resolve(std::string_view locale, std::string_view language) {
    std::string resolved = supportedLocale(locale);
    return resolved.empty() ? defaultLocaleForLang(language) : resolved;
}

}  // namespace

std::string normailizeLocale(std::string_view locale) {
    std::string out(locale);
    auto dash = out.find('-');
    if (dash != std::string::npos) {
        out[dash] = '_';
    }
    return lib::ToLowerASCII(out);
}

std::string supportedLocale(std::string_view locale) {
    std::string normalised = normailizeLocale(locale);
    for (std::string_view supported : k_supported_locales) {
        if (lib::EqualFoldASCII(normalised, supported)) {
            return std::string(supported);
        }
    }
    if (normalised == "zh_cn" || normalised == "zh_sg") {
        return "zh_Hans";
    }
    if (normalised == "zh_hk" || normalised == "zh_tw") {
        return "zh_Hant";
    }
    return {};
}

std::string defaultLocaleForLang(std::string_view language) {
    if (language.size() != 2) {
        return {};
    }
    std::string lang = lib::ToLowerASCII(language);
    for (std::string_view supported : k_supported_locales) {
        if (supported.substr(0, 2) == lang) {
            return std::string(supported);
        }
    }
    return {};
}

EnvironmentDetector::EnvironmentDetector(Lookup lookup)
    : m_lookup(lookup ? std::move(lookup) : Lookup(process_env)) {}

std::string EnvironmentDetector::DetectLocale() const {
    std::string value;
    for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto v = m_lookup(name);
        if (v && !v->empty()) {
            value = *v;
            break;
        }
    }
    value = value.substr(0, value.find_first_of(".@"));
    if (value == "C" || value == "POSIX") {
        return {};
    }
    std::replace(value.begin(), value.end(), '_', '-');
    return value;
}

std::string EnvironmentDetector::DetectLanguage() const {
    std::string tag = DetectLocale();
    return tag.substr(0, tag.find('-'));
}

std::string ChooseLocale(std::string_view host_locale, const Detector& detector) {
    if (!host_locale.empty()) {
        if (!EmbeddedCatalogue(host_locale).empty()) {
            return std::string(host_locale);
        }
        // Spelled otherwise than a catalogue (de-DE, fr_fr, zh_CN, ja): read as a detected locale.
        std::string resolved = resolve(host_locale, host_locale.substr(0, host_locale.find_first_of("-_")));
        if (!resolved.empty()) {
            return resolved;
        }
        // A host setting without any catalogue (for example a language the plug-in does not
        // speak) falls through to the system's locale rather than stopping the program.
    }
    std::string locale = resolve(detector.DetectLocale(), detector.DetectLanguage());
    return locale.empty() ? std::string(k_default_locale) : locale;
}

Expected<std::string_view> Asset(std::string_view name) {
    std::string path(name);
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string_view data;
    if (path.size() > k_resource_dir.size() && path.compare(0, k_resource_dir.size(), k_resource_dir) == 0 &&
        path.find('/', k_resource_dir.size()) == std::string::npos) {
        data = cr_i18n_embedded("locales/" + path.substr(k_resource_dir.size()));
    }
    if (data.empty()) {
        return Fail("Asset " + std::string(name) + " not found");
    }
    return data;
}

std::string_view EmbeddedCatalogue(std::string_view locale) {
    if (locale.empty() || locale.find_first_of("/\\") != std::string_view::npos) {
        return {};
    }
    return Asset(std::string(k_resource_dir) + std::string(locale) + ".all.json").value_or(std::string_view());
}

std::string ReadHostLocale(const std::string& path) {
    // The same checked read as the context's: a FIFO or device in place of the
    // file must not hold the start-up; its error is reported when the context loads.
    if (path.empty()) {
        return {};
    }
    auto text = lib::ReadRegularFile(path);
    if (!text) {
        return {};
    }
    auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return {};
    }
    // Keys match regardless of case; a later key wins, a value of another type is skipped.
    std::string locale;
    for (const auto& [key, value] : doc.items()) {
        if (lib::EqualFoldASCII(key, "Locale") && value.is_string()) {
            locale = value.get<std::string>();
        }
    }
    return locale;
}

std::string HostConfigFilePath() {
    // No configuration folder: nothing to read.
    const std::string dir = fw::ConfigDir();
    return dir.empty() ? std::string() : fw::JoinPath(dir, "config.json");
}

}  // namespace cr::i18n
