/*
 * Checks the locale code from the spelling rules up to the final choice, mostly with tables of
 * inputs and wanted results. The mapping functions are tested first, then the detector that reads
 * environment variables, then the choice that combines both with the host's setting. Variables and
 * system locales are supplied by the tests, so the result does not depend on the machine's own
 * language. The resource test reads embedded data; the host configuration test writes real files
 * in a temporary folder.
 */
#include <cr/i18n/locale.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace cr::i18n {
namespace {

TEST(LocaleMapping, NormaliseSupportedAndLanguage) {
    EXPECT_EQ(normailizeLocale("zh-Hans-CN"), "zh_hans-cn");
    EXPECT_EQ(normailizeLocale("fr-FR"), "fr_fr");
    struct Case {
        std::string_view input;
        std::string_view supported;
    };
    // Only the first dash is replaced, so "zh-Hans-CN" becomes "zh_hans-cn" and matches nothing.
    // "ja-JP" gives "" because the list holds ja_JA, and "en" because whole names are compared.
    const Case cases[] = {
        {"fr-FR", "fr_FR"}, {"FR_fr", "fr_FR"}, {"ja-JP", ""},       {"ja_JA", "ja_JA"},
        {"zh-TW", "zh_Hant"}, {"zh-HK", "zh_Hant"}, {"zh-SG", "zh_Hans"}, {"zh-CN", "zh_Hans"},
        {"zh-Hans", "zh_Hans"}, {"zh-Hans-CN", ""}, {"en", ""},         {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(supportedLocale(c.input), c.supported) << c.input;
    }
    // "zh" gives zh_Hans because it stands before zh_Hant in the list. "deu" fails on its length,
    // although it begins with "de".
    const std::pair<std::string_view, std::string_view> languages[] = {
        {"ja", "ja_JA"}, {"zh", "zh_Hans"}, {"en", "en_US"}, {"PT", "pt_BR"}, {"nl", ""}, {"", ""}, {"deu", ""},
    };
    for (const auto& [lang, want] : languages) {
        EXPECT_EQ(defaultLocaleForLang(lang), want) << lang;
    }
}

TEST(EnvironmentDetector, FirstNonEmptyVariableWithoutEncodingOrModifier) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string_view locale;
        std::string_view language;
    };
    // An empty LC_ALL is passed over, but "C" is a value: it ends the search, so the French LANG
    // behind it is not used. "C.UTF-8" is cut at the dot before it is compared with "C".
    const Case cases[] = {
        {{{"LANG", "fr_FR.UTF-8"}}, "fr-FR", "fr"},
        {{{"LC_ALL", "de_DE@euro"}, {"LANG", "fr_FR"}}, "de-DE", "de"},
        {{{"LC_ALL", ""}, {"LC_MESSAGES", "ja_JP.eucJP"}, {"LANG", "fr_FR"}}, "ja-JP", "ja"},
        {{{"LC_MESSAGES", "pt_BR.UTF-8@latin"}}, "pt-BR", "pt"},
        {{{"LANG", "zh_TW.Big5"}}, "zh-TW", "zh"},
        {{{"LANG", "es"}}, "es", "es"},
        {{{"LC_ALL", "C"}, {"LANG", "fr_FR"}}, "", ""},
        {{{"LANG", "C.UTF-8"}}, "", ""},
        {{{"LANG", "POSIX"}}, "", ""},
        {{}, "", ""},
    };
    for (const auto& c : cases) {
        EnvironmentDetector detector([&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            // An unset variable gives nullopt and an empty one an empty string, so the table can
            // cover both cases.
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(detector.DetectLocale(), c.locale) << c.locale;
        EXPECT_EQ(detector.DetectLanguage(), c.language) << c.locale;
    }
}

// Returns the two values as given and does not derive the language from the locale, so a table row
// has to state both.
class FakeDetector : public Detector {
public:
    FakeDetector(std::string locale, std::string language) : m_locale(std::move(locale)), m_language(std::move(language)) {}
    std::string DetectLocale() const override { return m_locale; }
    std::string DetectLanguage() const override { return m_language; }

private:
    std::string m_locale;
    std::string m_language;
};

TEST(ChooseLocale, HostSettingThenSystemLocaleThenLanguageThenEnglish) {
    struct Case {
        std::string_view host;
        std::string system_locale;
        std::string system_language;
        std::string_view want;
    };
    // "pt-PT" has no catalogue and no supported spelling, so its language part "pt" leads to
    // pt_BR. For "../en_US" the slash rules out a catalogue lookup, and the part before "_" is
    // "../en", which is not two letters long, so the system's locale decides.
    const Case cases[] = {
        {"fr_FR", "de-DE", "de", "fr_FR"},
        {"ja_JP", "", "", "ja_JP"},           // has a catalogue, though not in the supported list
        {"", "ja-JP", "ja", "ja_JA"},
        {"", "zh-TW", "zh", "zh_Hant"},
        {"", "zh-SG", "zh", "zh_Hans"},
        {"", "zh-Hans-CN", "zh", "zh_Hans"},
        {"", "ko-KR", "ko", "ko_KR"},
        {"", "xx-YY", "xx", "en_US"},
        {"", "", "", "en_US"},
        // A host value spelled otherwise than a catalogue is resolved like a system locale,
        // ahead of the system's own locale.
        {"fr_fr", "it-IT", "it", "fr_FR"},
        {"de-DE", "", "", "de_DE"},
        {"zh_CN", "ja-JP", "ja", "zh_Hans"},
        {"zh-tw", "", "", "zh_Hant"},
        {"ja", "", "", "ja_JA"},
        {"fr_CA", "it-IT", "it", "fr_FR"},
        {"pt-PT", "", "", "pt_BR"},
        {"zh-Hans-CN", "", "", "zh_Hans"},
        // No catalogue for the host's value in any spelling: the system locale, then English.
        {"nl_NL", "it-IT", "it", "it_IT"},
        {"nl_NL", "", "", "en_US"},
        {"../en_US", "", "", "en_US"},
        {"../de", "", "", "en_US"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseLocale(c.host, FakeDetector(c.system_locale, c.system_language)), c.want)
            << c.host << " / " << c.system_locale;
    }
}

TEST(Asset, ResourceNamesAndErrors) {
    auto en = Asset("plugin/i18n/resources/en_US.all.json");
    ASSERT_TRUE(en.has_value());
    // Looks for a known identifier to show that the catalogue's content came back, not just some
    // data.
    EXPECT_NE(en->find("CRC0017I"), std::string_view::npos);
    EXPECT_TRUE(Asset("plugin\\i18n\\resources\\de_DE.all.json").has_value());
    auto missing = Asset("plugin/i18n/resources/xx_XX.all.json");
    EXPECT_FALSE(missing.has_value());
    EXPECT_EQ(ErrorText(missing), "Asset plugin/i18n/resources/xx_XX.all.json not found");
    // The path in the source tree is the key of the embedded data, but it is not accepted as a
    // resource name.
    EXPECT_FALSE(Asset("locales/en_US.all.json").has_value());
}

TEST(ReadHostLocale, CaseInsensitiveKeyAndErrorsIgnored) {
    // The process number keeps test runs at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("cr_i18n_host_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = (dir / "config.json").string();
    struct Case {
        std::string_view content;
        std::string_view want;
    };
    // In the third row both keys match "Locale" regardless of case, and the later one in the file
    // wins. A number, null, an array, broken JSON and an empty file all give "".
    const Case cases[] = {
        {R"({"Locale": "fr_FR", "Trace": "true"})", "fr_FR"},
        {R"({"locale": "de_DE"})", "de_DE"},
        {R"({"Locale": "de_DE", "LOCALE": "it_IT"})", "it_IT"},
        {R"({"Locale": 5})", ""},
        {R"({"Locale": null})", ""},
        {R"(["Locale"])", ""},
        {"{not json", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The temporary stream is destroyed at the end of this statement, which writes out and
        // closes the file before it is read.
        std::ofstream(path, std::ios::trunc) << c.content;
        EXPECT_EQ(ReadHostLocale(path), c.want) << c.content;
    }
    EXPECT_EQ(ReadHostLocale((dir / "missing.json").string()), "");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cr::i18n
