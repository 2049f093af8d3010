/*
 * Checks translation against the embedded catalogues: placeholder filling, the fallback to the
 * identifier, each catalogue's own texts, and the locale read from a host configuration file. The
 * chosen locale is process-wide, so each test sets it first, and those that leave English put
 * en_US back at the end. Expected texts are either literals or read straight from a catalogue,
 * past the fallback in T.
 */
#include <cr/i18n/locale.hpp>
#include <cr/i18n/translate.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace cr::i18n {
namespace {

// Answers empty to both questions, so the LC_ALL or LANG of the machine running the tests cannot
// influence the choice.
class NoSystemLocale : public Detector {
public:
    std::string DetectLocale() const override { return {}; }
    std::string DetectLanguage() const override { return {}; }
};

// Reads one catalogue without T's fallback: a text missing from it gives an empty string, not the
// English one, which makes a silent fallback show up as a mismatch.
std::string catalogue_text(std::string_view locale, std::string_view id) {
    auto catalogue = fw::i18n::Catalogue::Parse(EmbeddedCatalogue(locale));
    const std::string* text = catalogue ? catalogue->Find(id) : nullptr;
    return text != nullptr ? *text : std::string();
}

TEST(Translate, EnglishTextsAndPlaceholders) {
    Init("en_US", NoSystemLocale());
    EXPECT_EQ(CurrentLocale(), "en_US");
    EXPECT_EQ(T("CRC0017I"), "FAILED");
    EXPECT_EQ(T("CRC0009I", {{"Namespace", "team1"}}), "Adding namespace 'team1'...");
    EXPECT_EQ(T("CRC0153E", {{"Namespace", "ns"}, {"Registry", "us.ocr.example"}}),
              "You don't have a namespace that is named 'ns' in registry 'us.ocr.example'.\n"
              "Choose a different namespace.");
    // A placeholder without a value, and values the text does not use.
    EXPECT_EQ(T("CRC0009I"), "Adding namespace '<no value>'...");
    EXPECT_EQ(T("CRC0003I", {{"Unused", "x"}}), "Listing namespaces...");
    std::vector<Var> vars = {{"Namespace", "v"}};
    EXPECT_EQ(T("CRC0010I", vars), "Successfully added namespace 'v'");
    // Found in no catalogue: the identifier itself.
    EXPECT_EQ(T("CRX9999I"), "CRX9999I");
    EXPECT_EQ(T("THIS COMMAND SHOULD ALWAYS BE HIDDEN"), "THIS COMMAND SHOULD ALWAYS BE HIDDEN");
}

TEST(Translate, ItalianTextsComeFromTheItalianCatalogue) {
    Init("it_IT", NoSystemLocale());
    EXPECT_EQ(CurrentLocale(), "it_IT");
    // Once printed in English for want of an Italian text.
    for (std::string_view id : {"CRC0153E", "CRC0573W", "CRC0574I", "CRG0020E", "CRQ0106E", "CRQ0307E", "CRQ0308E"}) {
        std::vector<Var> vars = {{"Namespace", "n"}, {"Registry", "r"}};
        EXPECT_EQ(T(id, vars), fw::i18n::FillPlaceholders(catalogue_text("it_IT", id), vars)) << id;
        // Differing from English proves that the Italian entry is a real translation and not a
        // copy of the English text.
        EXPECT_NE(T(id, vars), fw::i18n::FillPlaceholders(catalogue_text("en_US", id), vars)) << id;
    }
    EXPECT_EQ(T("CRQ0308E"), "Non puoi disabilitare l'autorizzazione IAM.");
    EXPECT_EQ(T("CRC0017I"), catalogue_text("it_IT", "CRC0017I"));
    EXPECT_EQ(T("CRC0009I", {{"Namespace", "x"}}),
              fw::i18n::FillPlaceholders(catalogue_text("it_IT", "CRC0009I"), std::vector<Var>{{"Namespace", "x"}}));
    Init("en_US", NoSystemLocale());
}

TEST(Translate, ForcedLocaleUsesItsCatalogue) {
    for (std::string_view locale : k_catalogue_locales) {
        Init(locale, NoSystemLocale());
        EXPECT_EQ(CurrentLocale(), locale);
        EXPECT_EQ(T("CRC0018I"), catalogue_text(locale, "CRC0018I")) << locale;
    }
    Init("en_US", NoSystemLocale());
}

TEST(Translate, InitFromHostConfigReadsTheHostLocale) {
    // The process id keeps test processes running at the same time out of each other's folder.
    auto home = std::filesystem::temp_directory_path() / ("cr_i18n_home_" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / ".velmora");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(home / ".velmora" / "config.json") << R"({"APIEndpoint": "x", "Locale": "ko_KR"})";
    const char* old = std::getenv("VELMORA_HOME");
    // Copied now, because the pointer from getenv may no longer be valid once setenv changes the
    // variable.
    std::string saved = old != nullptr ? old : "";
    ::setenv("VELMORA_HOME", home.c_str(), 1);
    InitFromHostConfig();
    EXPECT_EQ(CurrentLocale(), "ko_KR");
    // A variable that was unset is removed again, since unset and empty are different states.
    if (old != nullptr) {
        ::setenv("VELMORA_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("VELMORA_HOME");
    }
    std::filesystem::remove_all(home);
    Init("en_US", NoSystemLocale());
}

}  // namespace
}  // namespace cr::i18n
