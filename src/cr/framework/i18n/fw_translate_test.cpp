/*
 * Tests how a locale is chosen, how switching it changes the framework texts, and whether the
 * embedded catalogues agree with the English one. Only the switching test touches the process-wide
 * current locale: it expects en_US at the start and leaves en_US behind. The other tests call
 * functions that do not depend on it.
 */
#include <cr/framework/i18n/fw_translate.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace cr::fw::i18n {
namespace {

TEST(FrameworkChooseLocale, Table) {
    struct Case {
        std::vector<std::string_view> locales;
        std::string_view want;
    };
    // For "xx, it-IT;q=0.8" the pieces are xx, it-it, q=0 and 8; xx is dropped as unknown and
    // it-it matches before the rest is looked at. "ja_JA" matches no catalogue in full, so its
    // shorter part ja decides.
    const Case cases[] = {
        {{"en_US"}, "en_US"},
        {{"pt_BR"}, "pt_BR"},
        {{"fr_FR"}, "fr_FR"},
        {{"fr-CA"}, "fr_FR"},          // region unknown: the language part decides
        {{"DE"}, "de_DE"},
        {{"ja_JP"}, "ja_JP"},
        {{"ja_JA"}, "ja_JP"},
        {{"zh_CN"}, "zh_Hans"},
        {{"zh-SG"}, "zh_Hans"},
        {{"zh_TW"}, "zh_Hant"},
        {{"zh_HK"}, "zh_Hant"},
        {{"zh-Hant"}, "zh_Hant"},
        {{"zh"}, "zh_Hans"},
        {{"xx_YY"}, "en_US"},          // a language the reader does not know
        {{"C"}, "en_US"},
        {{""}, "en_US"},
        {{"xx, it-IT;q=0.8"}, "it_IT"},
        {{"", "ko_KR"}, "ko_KR"},
        {{"en_US", "de_DE"}, "en_US"},
        {{"nl_NL"}, "en_US"},          // known language without a catalogue
        {{"es_ES.UTF-8"}, "es_ES"},
    };
    for (const auto& c : cases) {
        std::string got;
        // An initializer list cannot be built from a vector, so each size is spelled out. A row
        // needs one or two locales; a third would be ignored.
        switch (c.locales.size()) {
            case 1: got = ChooseLocale({c.locales[0]}); break;
            default: got = ChooseLocale({c.locales[0], c.locales[1]}); break;
        }
        EXPECT_EQ(got, c.want) << c.locales[0];
    }
}

TEST(FrameworkT, EnglishUntilSwitchedThenTranslated) {
    // Holds only while nothing earlier in the process has called `SetLocale`.
    EXPECT_EQ(CurrentLocale(), "en_US");
    EXPECT_EQ(T("FAILED"), "FAILED");
    EXPECT_EQ(T("Please enter a number between 1 to {{.Count}}.", {{"Count", "2"}}),
              "Please enter a number between 1 to 2.");

    SetLocale("de_DE");
    EXPECT_EQ(CurrentLocale(), "de_DE");
    EXPECT_EQ(T("FAILED"), "FEHLGESCHLAGEN");
    EXPECT_EQ(T("Please enter a number between 1 to {{.Count}}.", {{"Count", "2"}}),
              "Geben Sie eine Zahl zwischen 1 und 2 ein.");
    // Not a framework text: comes back as given, placeholders filled.
    EXPECT_EQ(T("Something {{.X}}", {{"X", "else"}}), "Something else");

    SetLocale("en_US");
    EXPECT_EQ(T("FAILED"), "FAILED");
    // The first part, no, is a known language code, so the tag is kept; no catalogue begins with
    // it or its longer forms, and the default is taken.
    SetLocale("no-such-language");
    EXPECT_EQ(CurrentLocale(), "en_US");
}

// Collects the printf verbs of a text in sorted order, so a translation may place them
// differently: "%s has %5.2f%%" gives %%, %5.2f, %s.
std::vector<std::string> verbs(const std::string& text) {
    static const std::regex verb(R"(%[-+# 0]*[0-9]*(\.[0-9]+)?[a-zA-Z%])");
    std::vector<std::string> out;
    // A default-constructed iterator marks the end of the matches.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), verb); it != std::sregex_iterator(); ++it) {
        out.push_back(it->str());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Guards the translations: every framework catalogue parses, has exactly the English keys, and
// keeps each key's placeholders, printf verbs, line breaks, leading line break and trailing blank.
TEST(FrameworkCatalogues, SameKeysPlaceholdersAndLayoutAsEnglish) {
    // English is the reference for the other catalogues, so it is checked first, and the test
    // stops if it does not parse.
    auto english = Catalogue::Parse(EmbeddedCatalogue("en_US"));
    ASSERT_TRUE(english.has_value());
    EXPECT_EQ(english->size(), 20u);
    for (const auto& id : english->Ids()) {
        EXPECT_EQ(*english->Find(id), id) << "en_US texts are their own keys";
    }
    ASSERT_EQ(EmbeddedLocales().size(), 10u);
    for (const auto& locale : EmbeddedLocales()) {
        SCOPED_TRACE(locale);
        // Parses the embedded text directly, because `T` would hide a broken catalogue by falling
        // back to English.
        auto catalogue = Catalogue::Parse(EmbeddedCatalogue(locale));
        ASSERT_TRUE(catalogue.has_value()) << ErrorText(catalogue).value_or("");
        // Both lists come sorted, so this compares the sets of keys, reporting missing and surplus
        // ones alike.
        EXPECT_EQ(catalogue->Ids(), english->Ids());
        for (const auto& id : english->Ids()) {
            const std::string* text = catalogue->Find(id);
            // A missing key has already failed the comparison above; skipping it avoids using a
            // null pointer.
            if (text == nullptr) {
                continue;
            }
            SCOPED_TRACE(id);
            EXPECT_FALSE(text->empty());
            // Compares the sorted, distinct names, so a translation may reorder or repeat a
            // placeholder but not drop, add or rename one.
            EXPECT_EQ(PlaceholderNames(*text), PlaceholderNames(id));
            EXPECT_EQ(verbs(*text), verbs(id));
            EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), std::count(id.begin(), id.end(), '\n'));
            EXPECT_EQ(text->front() == '\n', id.front() == '\n');
            EXPECT_EQ(text->back() == ' ', id.back() == ' ');
        }
    }
}

}  // namespace
}  // namespace cr::fw::i18n
