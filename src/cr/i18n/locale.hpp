#pragma once
// Locale choice of the plug-in's catalogues: the supported-locale list, the mapping of a system
// locale or language onto it, and detection of the system's locale.
#include <cr/lib/expected/expected.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cr::i18n {

// Supported locales, in the order the language fallback searches them. (ja_JP has a catalogue
// too but is not in this list.)
inline constexpr std::array<std::string_view, 10> k_supported_locales = {
    "de_DE", "en_US", "es_ES", "fr_FR", "it_IT", "ja_JA", "ko_KR", "pt_BR", "zh_Hans", "zh_Hant"};

// Every locale with an embedded catalogue.
inline constexpr std::array<std::string_view, 11> k_catalogue_locales = {
    "de_DE", "en_US", "es_ES", "fr_FR", "it_IT", "ja_JA", "ja_JP", "ko_KR", "pt_BR", "zh_Hans", "zh_Hant"};

inline constexpr std::string_view k_default_locale = "en_US";

// Replaces the first "-" by "_" and lower-cases everything: "zh-Hans-CN" gives "zh_hans-cn".
// The misspelt name is kept on purpose: it is the documented name of this step.
std::string normailizeLocale(std::string_view locale);

// The supported locale equal (ignoring case) to the normalised `locale`, in the list's spelling;
// zh_cn and zh_sg give zh_Hans, zh_hk and zh_tw give zh_Hant; anything else gives "".
std::string supportedLocale(std::string_view locale);

// For a two-letter language (any case), the first supported locale starting with it ("ja" gives
// ja_JA, "zh" zh_Hans); anything else gives "".
std::string defaultLocaleForLang(std::string_view language);

// The operating system's locale.
class Detector {
public:
    virtual ~Detector() = default;
    // The user's locale as a language tag (fr-FR), empty when unknown.
    virtual std::string DetectLocale() const = 0;
    // The language part alone (fr), empty when unknown.
    virtual std::string DetectLanguage() const = 0;
};

// Reads the first non-empty of LC_ALL, LC_MESSAGES and LANG; the ".encoding" and "@modifier"
// parts are dropped and "_" is read as "-" (fr_FR.UTF-8 gives fr-FR and fr); C and POSIX give
// nothing.
class EnvironmentDetector : public Detector {
public:
    using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
    // `lookup` reads an environment variable; the default reads the process environment.
    explicit EnvironmentDetector(Lookup lookup = {});
    std::string DetectLocale() const override;
    std::string DetectLanguage() const override;

private:
    Lookup m_lookup;
};

// The locale choice described at `Init`, without side effects.
std::string ChooseLocale(std::string_view host_locale, const Detector& detector);

// The embedded catalogue text of `locale` ("" when there is none).
std::string_view EmbeddedCatalogue(std::string_view locale);

// An embedded resource by name ("plugin/i18n/resources/<locale>.all.json"; a backslash counts as
// "/"). The error reads "Asset <name> not found".
Expected<std::string_view> Asset(std::string_view name);

// `Locale` of the host configuration file at `path`; "" when the file is missing, unreadable or
// not a JSON object, or the value is not a text. Keys match without regard to case.
std::string ReadHostLocale(const std::string& path);

// The host configuration file: <VELMORA_HOME>/.velmora/config.json when VELMORA_HOME is set,
// else <home>/.velmora/config.json; empty when neither is set.
std::string HostConfigFilePath();

}  // namespace cr::i18n
