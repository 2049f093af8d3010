// Guards the catalogue files: the translations must keep the identifiers, placeholders, line
// breaks, command lines and flags of the en_US texts.
#include <cr/framework/i18n/catalogue.hpp>
#include <cr/i18n/locale.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>

namespace cr::i18n {
namespace {

using fw::i18n::Catalogue;

const std::set<std::string> k_missing_from_italian = {"CRC0153E", "CRC0573W", "CRC0574I", "CRC0575I",
                                                      "CRG0020E", "CRQ0106E", "CRQ0307E", "CRQ0308E"};

Catalogue load(std::string_view locale) {
    std::string error;
    auto catalogue = Catalogue::Parse(EmbeddedCatalogue(locale), &error);
    EXPECT_TRUE(catalogue.has_value()) << locale << ": " << error;
    return catalogue ? std::move(*catalogue) : *Catalogue::Parse("[]");
}

std::vector<std::string> listed_ids() {
    std::ifstream in(std::string(CR_SOURCE_DIR) + "/locales/message_ids.txt");
    std::vector<std::string> ids;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            ids.push_back(line);
        }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Words the user types as they stand: command lines and flags.
std::multiset<std::string> literal_words(const std::string& text) {
    static const std::regex word(R"(ostrelcloud( [a-z][a-z-]*)+|(^|[^\w-])(--?[a-z][a-z-]*))");
    std::multiset<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
        out.insert((*it)[3].matched ? (*it)[3].str() : (*it)[0].str());
    }
    return out;
}

// Every "{{" must open a plain `{{.Name}}`.
bool only_plain_placeholders(const std::string& text) {
    static const std::regex plain(R"(\{\{\.[A-Za-z0-9_]+\}\})");
    std::string rest = std::regex_replace(text, plain, "");
    return rest.find("{{") == std::string::npos && rest.find("}}") == std::string::npos;
}

TEST(PluginCatalogues, EnglishHoldsExactlyTheListedIdentifiers) {
    Catalogue english = load("en_US");
    auto ids = listed_ids();
    ASSERT_EQ(ids.size(), 358u);
    EXPECT_EQ(english.Ids(), ids);
    // Severity and area make up every identifier: CR, area letter, four digits, severity.
    static const std::regex shape("CR[CGINPQT][0-9]{4}[IWE]");
    for (const auto& id : ids) {
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        EXPECT_FALSE(english.Find(id)->empty()) << id;
    }
}

TEST(PluginCatalogues, ReferenceTextsKeepTheirExactBytes) {
    Catalogue english = load("en_US");
    EXPECT_EQ(*english.Find("CRC0016E"),
              "You are not logged in to Ostrel Cloud.\nLog in by running the '{{.Command}}' command.");
    EXPECT_EQ(*english.Find("CRN0010E"), "This action is not permitted during a read-only maintenance window. \nTry again later.");
    EXPECT_EQ(*english.Find("CRC0277I"),
              "To set your account as the scope, use \"*\" as the value. To set a namespace, repository, or tag as "
              "the scope, enter the value in one of the following formats: namespace, namespace/repository, "
              "namespace/repository:tag");
    EXPECT_EQ(*english.Find("CRC0122I"),
              "Optional: The command output is returned in the chosen format (supported formats: {{.SupportedFormats}}).");
    EXPECT_EQ(*english.Find("CRC0279I"),
              "The ID of the security issue that you want to exempt. To find an issue ID, run 'ostrelcloud cr va "
              "<image>'', where <image> is the name of your image, and use the relevant value from either the "
              "Vulnerability ID or Configuration Issue ID column.");
}

TEST(PluginCatalogues, EveryLocaleHasTheEnglishIdentifiersPlaceholdersAndLayout) {
    Catalogue english = load("en_US");
    for (std::string_view locale : k_catalogue_locales) {
        SCOPED_TRACE(std::string(locale));
        Catalogue catalogue = load(locale);
        std::vector<std::string> want;
        for (const auto& id : english.Ids()) {
            if (locale != "it_IT" || k_missing_from_italian.count(id) == 0) {
                want.push_back(id);
            }
        }
        EXPECT_EQ(catalogue.Ids(), want);
        for (const auto& id : catalogue.Ids()) {
            const std::string* en = english.Find(id);
            if (en == nullptr) {
                continue;
            }
            const std::string& text = *catalogue.Find(id);
            SCOPED_TRACE(id);
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(fw::i18n::PlaceholderNames(text), fw::i18n::PlaceholderNames(*en));
            EXPECT_TRUE(only_plain_placeholders(text)) << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(en->begin(), en->end(), '\n'));
            auto must_keep = literal_words(*en);
            auto kept = literal_words(text);
            for (const auto& word : must_keep) {
                EXPECT_GE(kept.count(word), must_keep.count(word)) << "keep " << word << " in: " << text;
            }
        }
    }
}

TEST(PluginCatalogues, ReaderAgreesWithAGeneralJsonParser) {
    for (std::string_view locale : k_catalogue_locales) {
        Catalogue catalogue = load(locale);
        std::string_view text = EmbeddedCatalogue(locale);
        auto doc = nlohmann::json::parse(text.begin(), text.end());
        ASSERT_EQ(doc.size(), catalogue.size()) << locale;
        for (const auto& entry : doc) {
            const std::string* found = catalogue.Find(entry["id"].get<std::string>());
            ASSERT_NE(found, nullptr) << locale;
            EXPECT_EQ(*found, entry["translation"].get<std::string>()) << locale;
        }
    }
}

TEST(PluginCatalogues, JapaneseUnderBothNamesIsTheSame) {
    Catalogue ja_ja = load("ja_JA");
    Catalogue ja_jp = load("ja_JP");
    ASSERT_EQ(ja_ja.Ids(), ja_jp.Ids());
    for (const auto& id : ja_jp.Ids()) {
        EXPECT_EQ(*ja_ja.Find(id), *ja_jp.Find(id)) << id;
    }
}

}  // namespace
}  // namespace cr::i18n
