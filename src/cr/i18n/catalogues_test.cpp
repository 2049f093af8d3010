// Guards the catalogue files: the translations must keep the identifiers, placeholders, line
// breaks, command lines and flags of the en_US texts, and use the words of the glossary.
#include <cr/framework/i18n/catalogue.hpp>
#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/i18n/locale.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace cr::i18n {
namespace {

using fw::i18n::Catalogue;

// A catalogue that does not parse is reported as a non-fatal failure and replaced by an empty one
// parsed from "[]". The caller can then go on to its other locales. ASSERT cannot be used here
// because the function returns a value.
Catalogue load(std::string_view locale) {
    auto catalogue = Catalogue::Parse(EmbeddedCatalogue(locale));
    EXPECT_TRUE(catalogue.has_value()) << locale << ": " << ErrorText(catalogue).value_or("");
    return catalogue ? std::move(*catalogue) : *Catalogue::Parse("[]");
}

// The result is sorted because the identifier test compares it element by element with what
// `Ids()` returns. A missing file gives an empty list, which the count check in that test catches.
// Duplicate lines are kept, so they show up as a difference too.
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
    // The first alternative takes "ostrelcloud" with the lower-case words after it: "ostrelcloud
    // cr va <image>" gives "ostrelcloud cr va". The match runs on into prose, so "ostrelcloud cr
    // va ausführen" would give "ostrelcloud cr va ausf"; a quote or other sign must close the
    // command. The second alternative takes a flag only at the start or after a character that is
    // neither a word character nor a hyphen, so "read-only" yields no "-only".
    static const std::regex word(R"(ostrelcloud( [a-z][a-z-]*)+|(^|[^\w-])(--?[a-z][a-z-]*))");
    std::multiset<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it) {
        // For a flag the whole match includes the character before it, so group 3, the flag alone,
        // is stored: " --tag" is kept as "--tag".
        out.insert((*it)[3].matched ? (*it)[3].str() : (*it)[0].str());
    }
    return out;
}

// Every "{{" must open a plain `{{.Name}}`.
bool only_plain_placeholders(const std::string& text) {
    // Well-formed placeholders are cut out first, so whatever braces remain are malformed.
    // "{{.Name}}" leaves nothing, while "{{ .Name}}" still holds "{{" and fails. A stray "}}"
    // fails as well.
    static const std::regex plain(R"(\{\{\.[A-Za-z0-9_]+\}\})");
    std::string rest = std::regex_replace(text, plain, "");
    return rest.find("{{") == std::string::npos && rest.find("}}") == std::string::npos;
}

// The glossary beside the catalogues (locales/GLOSSARY.md): the rows of each "## " section's
// Markdown table, header row first, cells trimmed.
using Rows = std::vector<std::vector<std::string>>;

// Strips spaces only; tabs stay. For a blank string both searches give npos, so that case returns
// early instead of computing a length from it.
std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(' ');
    auto e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::map<std::string, Rows> read_glossary() {
    std::ifstream in(std::string(CR_SOURCE_DIR) + "/locales/GLOSSARY.md");
    std::map<std::string, Rows> sections;
    // Stays null until the first "## " heading, so a table above it is ignored. The pointer
    // remains valid while further sections are added, because std::map does not move its elements.
    Rows* rows = nullptr;
    for (std::string line; std::getline(in, line);) {
        // A prefix test: "### " does not match, so a sub-heading leaves its table in the section
        // above. The key is the rest of the line untrimmed, and a repeated heading appends to the
        // same rows.
        if (line.rfind("## ", 0) == 0) {
            rows = &sections[line.substr(3)];
        } else if (rows != nullptr && line.rfind('|', 0) == 0) {
            std::vector<std::string> cells;
            // Takes what lies between the first and the last "|", so "| a | b |" gives the cells
            // "a" and "b". A row needs its closing "|": text after the last one is dropped. A line
            // of a single "|" gives no cells and is skipped below.
            std::stringstream cells_text(line.substr(1, line.find_last_of('|') - 1));
            for (std::string cell; std::getline(cells_text, cell, '|');) {
                cells.push_back(trimmed(cell));
            }
            // Skips the separator row under the header, which must be plain dashes without
            // alignment colons. A row whose cells are all empty is skipped too, as an empty cell
            // contains nothing but dashes.
            if (!std::all_of(cells.begin(), cells.end(), [](const std::string& c) {
                    return c.find_first_not_of('-') == std::string::npos;
                })) {
                rows->push_back(std::move(cells));
            }
        }
    }
    return sections;
}

// The forms of a glossary cell ("imagen / imágenes").
std::vector<std::string> forms(const std::string& cell) {
    // The separator is a slash with a space on both sides, so "and/or" stays one form. For "a / b"
    // the first pass takes "a" and moves `start` to 4; the second takes "b" and ends the loop. An
    // empty cell gives no forms.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= cell.size()) {
        std::size_t end = cell.find(" / ", start);
        std::string form = trimmed(cell.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!form.empty()) {
            out.push_back(form);
        }
        start = end == std::string::npos ? cell.size() + 1 : end + 3;
    }
    return out;
}

// Lower case, for accented and non-Latin letters too (DÉPÔT finds dépôt).
std::string lowered(const std::string& text) {
    // Maps one code point at a time. The result can have another byte length than the input, so an
    // offset found in one must not be used in the other.
    std::string out;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    while (remaining > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(bytes, remaining, &cp);
        // A byte that is not valid UTF-8 is copied unchanged and skipped alone, so the loop moves
        // forward on any input.
        if (n <= 0) {
            out += static_cast<char>(*bytes);
            n = 1;
        } else {
            // Four bytes hold the longest UTF-8 sequence of one code point.
            utf8proc_uint8_t buffer[4];
            utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_tolower(cp), buffer);
            out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(written));
        }
        bytes += n;
        remaining -= n;
    }
    return out;
}

// Whether the character that starts (or, with `before`, ends) at `pos` is a letter or digit of
// an alphabetic script: a word of such a script ends where none follows. CJK text has no such
// ends, and its words are found anywhere.
bool alphabetic_at(const std::string& text, std::size_t pos, bool before) {
    if (before) {
        if (pos == 0) {
            return false;
        }
        // Steps back at least one byte, then on over continuation bytes (10xxxxxx) to the lead
        // byte, so that a whole character is decoded. For "é" before `pos` this moves two bytes.
        do {
            --pos;
        } while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80);
    } else if (pos >= text.size()) {
        return false;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                     static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (cp < 0x80) {
        // "_" and "-" count as part of a word, so "image" is not found in "image-list".
        return std::isalnum(cp) != 0 || cp == '_' || cp == '-';
    }
    utf8proc_category_t category = utf8proc_category(cp);
    // U+2E80 is where the CJK blocks begin; Hangul syllables, kana and Han characters lie above it
    // and never block a match. Below it the category range Lu to Lo covers letters, so "é" does
    // block one.
    return cp < 0x2E80 && category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
}

// Whether `word` stands in `text` as a word of its own where it begins or ends with an
// alphabetic letter.
bool has_word(const std::string& text, const std::string& word) {
    // Looks at the characters on either side of each hit, not at the word itself. The search
    // resumes one byte further on, so a rejected hit does not hide a later one: in "images image"
    // the second counts.
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        if (!alphabetic_at(text, at, true) && !alphabetic_at(text, at + word.size(), false)) {
            return true;
        }
    }
    return false;
}

// The English text without what is never translated: usage lines, command lines, flags,
// placeholders, <...> parts, quoted values, product names and host names.
std::string translatable_english(const std::string& text) {
    // A flag needs no boundary before it here, unlike in `literal_words`, so a hyphenated word
    // loses its tail: "read-only" leaves "read". The host name alternative runs to the next space
    // and takes the path and tag with it.
    static const std::regex kept(
        R"(ostrelcloud( [a-z][a-z-]*)+|--?[a-z][a-z-]*|\{\{\.[A-Za-z0-9_]+\}\}|<[^>]*>|"[^"\n]*"|)"
        R"(Container Registry|[a-z0-9.-]+\.example[^ \n]*|docker [a-z]+)");
    // An opening quote must not follow a letter, so the apostrophe in "don't" does not start a
    // quoted value. The character before the quote is captured and put back through $1.
    static const std::regex quoted("(^|[^A-Za-z])'[^'\n]*'");
    std::string out;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // A usage line goes as a whole, because its capital operands such as NAMESPACE match none
        // of the patterns above and would count as uses of a term.
        if (line.rfind("ostrelcloud ", 0) != 0) {
            out += line + "\n";
        }
    }
    // Removed parts become a space rather than nothing, so the words on either side do not run
    // together into a new one.
    return std::regex_replace(std::regex_replace(out, quoted, "$1 "), kept, " ");
}

// Both maps are keyed by message identifier. Each key of `english` must also be in `translated`,
// since `prepared` looks it up with at(); `translated` may hold more.
struct Texts {
    std::map<std::string, std::string> english;
    std::map<std::string, std::string> translated;
};

// The texts once prepared for the search: the translatable English as it stands and lower-cased,
// and the translation lower-cased.
struct Prepared {
    std::string english;
    std::string english_lower;
    std::string translated_lower;
};

// Done once for a set of texts, as `glossary_problems` goes through them again for each term and
// the regex and lower-casing work would be repeated each time.
std::map<std::string, Prepared> prepared(const Texts& texts) {
    std::map<std::string, Prepared> out;
    for (const auto& [id, english] : texts.english) {
        std::string source = translatable_english(english);
        out[id] = {source, lowered(source), lowered(texts.translated.at(id))};
    }
    return out;
}

// An identifier that the English catalogue lacks gets a translation but no English text. It is
// then left out of the term check, yet still searched for avoided words.
Texts plugin_texts(std::string_view locale) {
    Catalogue english = load("en_US");
    Catalogue translated = load(locale);
    Texts texts;
    for (const auto& id : translated.Ids()) {
        texts.translated[id] = *translated.Find(id);
        if (const std::string* en = english.Find(id)) {
            texts.english[id] = *en;
        }
    }
    return texts;
}

// Unlike `load`, a catalogue that does not parse raises no failure here: the result is empty and
// the glossary checks have nothing to look at.
Texts framework_texts(std::string_view locale) {
    Texts texts;
    auto catalogue = Catalogue::Parse(fw::i18n::EmbeddedCatalogue(locale));
    if (catalogue) {
        for (const auto& id : catalogue->Ids()) {
            texts.english[id] = id;  // the framework's identifiers are its English texts
            texts.translated[id] = *catalogue->Find(id);
        }
    }
    return texts;
}

// Every place where `texts` breaks the glossary for the locale of column `column`.
std::vector<std::string> glossary_problems(const std::map<std::string, Rows>& glossary, std::size_t column,
                                           const Texts& texts) {
    std::vector<std::string> problems;
    std::map<std::string, std::set<std::string>> other_senses;
    // This section is optional. Each row names a term and, separated by blanks, the messages where
    // the English word means something else. The first cell must equal the whole cell in "Key
    // terms", all forms included, because that text is the key.
    if (auto it = glossary.find("Other senses"); it != glossary.end()) {
        for (std::size_t r = 1; r < it->second.size(); ++r) {
            std::stringstream ids(it->second[r].at(1));
            for (std::string id; ids >> id;) {
                other_senses[it->second[r].at(0)].insert(id);
            }
        }
    }
    const Rows& terms = glossary.at("Key terms");
    const auto texts_prepared = prepared(texts);
    // Row 0 is the header, so the terms start at 1.
    for (std::size_t r = 1; r < terms.size(); ++r) {
        const auto& row = terms[r];
        auto english_forms = forms(row.at(0));
        // A row with too few cells throws here. An empty cell gives no wanted forms, so each text
        // that uses the term is then reported.
        auto wanted = forms(row.at(column));
        // A term written in capitals (OK, FAILED) is a status word: its case counts.
        bool exact_case = std::all_of(english_forms.begin(), english_forms.end(), [](const std::string& f) {
            return std::none_of(f.begin(), f.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)); });
        });
        for (const auto& [id, text] : texts_prepared) {
            if (other_senses[row[0]].count(id) != 0) {
                continue;
            }
            const std::string& source = exact_case ? text.english : text.english_lower;
            // The English side needs a whole word, so "images" counts as a use of "image" only
            // when the cell lists the plural as a form of its own.
            bool uses = std::any_of(english_forms.begin(), english_forms.end(), [&](const std::string& f) {
                return has_word(source, exact_case ? f : lowered(f));
            });
            if (!uses) {
                continue;
            }
            const std::string& translation = exact_case ? texts.translated.at(id) : text.translated_lower;
            // The translation is searched for a plain substring, so an inflected or compound word
            // that contains a wanted form is accepted. One matching form is enough, even when the
            // English text uses several.
            bool found = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& f) {
                return translation.find(exact_case ? f : lowered(f)) != std::string::npos;
            });
            if (!found) {
                problems.push_back(id + ": '" + english_forms[0] + "' wants " + row.at(column) + " in: " +
                                   texts.translated.at(id));
            }
        }
    }
    return problems;
}

// Rows are chosen by the locale in their first cell, not by column, and a locale may have several.
// Hits must be whole words: avoiding "correcto" does not reject "incorrecto".
std::vector<std::string> avoided_words(const std::map<std::string, Rows>& glossary, std::string_view locale,
                                       const Texts& texts) {
    std::vector<std::string> problems;
    const Rows& rows = glossary.at("Words not to use");
    for (std::size_t r = 1; r < rows.size(); ++r) {
        if (rows[r].at(0) != locale) {
            continue;
        }
        std::map<std::string, std::string> lower_texts;
        for (const auto& [id, text] : texts.translated) {
            lower_texts[id] = lowered(text);
        }
        for (const auto& word : forms(rows[r].at(1))) {
            for (const auto& [id, text] : texts.translated) {
                if (has_word(lower_texts[id], lowered(word))) {
                    problems.push_back(id + ": '" + word + "' in: " + text);
                }
            }
        }
    }
    return problems;
}

TEST(Glossary, EveryCatalogueUsesTheWordsOfItsLocale) {
    auto glossary = read_glossary();
    // Fatal checks, because the helpers reach both sections through at(), which throws when one is
    // absent.
    ASSERT_EQ(glossary.count("Key terms"), 1u);
    ASSERT_EQ(glossary.count("Words not to use"), 1u);
    const auto& header = glossary.at("Key terms").at(0);
    // Without a minimum, a table that is no longer read properly would leave few or no terms, and
    // the test would pass without checking anything.
    ASSERT_GE(glossary.at("Key terms").size(), 21u);  // the header and every key term
    for (std::string_view locale : k_catalogue_locales) {
        if (locale == "en_US") {
            continue;
        }
        // ja_JA holds ja_JP's texts and follows its column.
        std::string column_name = locale == "ja_JA" ? "ja_JP" : std::string(locale);
        // The column is found by its heading, so the locales may stand in any order in the table.
        // The same index then picks the cell in each term's row.
        auto column = std::find(header.begin(), header.end(), column_name);
        ASSERT_NE(column, header.end()) << "no glossary column for " << locale;
        auto index = static_cast<std::size_t>(column - header.begin());
        for (const auto& [kind, texts] :
             {std::pair{std::string("plug-in"), plugin_texts(locale)},
              std::pair{std::string("framework"), framework_texts(column_name)}}) {
            auto problems = glossary_problems(glossary, index, texts);
            // Takes `column_name`, so ja_JA is checked against the words listed for ja_JP.
            auto avoided = avoided_words(glossary, column_name, texts);
            problems.insert(problems.end(), avoided.begin(), avoided.end());
            for (const auto& problem : problems) {
                // Non-fatal, so one run lists the problems of all locales.
                ADD_FAILURE() << locale << " " << kind << " " << problem;
            }
        }
    }
}

// The checks themselves, on made-up texts.
TEST(Glossary, FindsTermsAsWordsOutsideNamesAndKeptText) {
    EXPECT_TRUE(has_word(lowered("Push an Image."), "image"));
    EXPECT_FALSE(has_word("images", "image"));
    EXPECT_FALSE(has_word("incorrecto", "correcto"));
    EXPECT_TRUE(has_word("uso correcto", "correcto"));
    // The hit is followed by another Han character, which does not count as a word boundary
    // problem, so it is found inside the longer word.
    EXPECT_TRUE(has_word(lowered("映像檔名稱"), lowered("映像")));
    EXPECT_EQ(lowered("DÉPÔT ÉTIQUETTE Ärger"), "dépôt étiquette ärger");
    // Packs the kinds of kept text into one sample: a usage line, a quoted command, a flag, the
    // product name, a <...> part, a host name with tag, a placeholder and a quoted value. The
    // words tested below occur nowhere else in it.
    std::string english = translatable_english(
        "ostrelcloud cr image-list --restrict NAMESPACE\nRun 'ostrelcloud cr image-list' with --tag "
        "in Container Registry for <TAG> at registry.ostrelcloud.example/ns:tag, don't {{.Image}} \"tag\".");
    for (std::string_view word : {"image", "tag", "registry", "restrict", "namespace"}) {
        EXPECT_FALSE(has_word(lowered(english), std::string(word))) << word << " in " << english;
    }
    EXPECT_TRUE(has_word(english, "Run"));
    // The apostrophe is no letter, so "don" ends there and is found.
    EXPECT_TRUE(has_word(english, "don"));
}

TEST(PluginCatalogues, EnglishHoldsExactlyTheListedIdentifiers) {
    Catalogue english = load("en_US");
    auto ids = listed_ids();
    // A fixed count catches an entry lost from the list and the catalogue alike. Adding a message
    // means changing both files and this number.
    ASSERT_EQ(ids.size(), 412u);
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
    // The space before the line break belongs to the text, so trimming line ends in the catalogue
    // breaks this check.
    EXPECT_EQ(*english.Find("CRN0010E"), "This action is not permitted during a read-only maintenance window. \nTry again later.");
    EXPECT_EQ(*english.Find("CRC0277I"),
              "To set your account as the scope, use \"*\" as the value. To set a namespace, repository, or tag as "
              "the scope, enter the value in one of the following formats: namespace, namespace/repository, "
              "namespace/repository:tag");
    EXPECT_EQ(*english.Find("CRC0122I"),
              "Optional: The command output is returned in the chosen format (supported formats: {{.SupportedFormats}}).");
    EXPECT_EQ(*english.Find("CRC0279I"),
              "The ID of the security issue that you want to exempt. To find an issue ID, run 'ostrelcloud cr va "
              "<image>', where <image> is the name of your image, and use the relevant value from either the "
              "Vulnerability ID or Configuration Issue ID column.");
}

TEST(PluginCatalogues, EveryLocaleHasTheEnglishIdentifiersPlaceholdersAndLayout) {
    Catalogue english = load("en_US");
    for (std::string_view locale : k_catalogue_locales) {
        SCOPED_TRACE(std::string(locale));
        Catalogue catalogue = load(locale);
        EXPECT_EQ(catalogue.Ids(), english.Ids());
        for (const auto& id : catalogue.Ids()) {
            const std::string* en = english.Find(id);
            // An identifier unknown to English has already failed the comparison of the two lists,
            // and there is no text to compare it with.
            if (en == nullptr) {
                continue;
            }
            const std::string& text = *catalogue.Find(id);
            SCOPED_TRACE(id);
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(fw::i18n::PlaceholderNames(text), fw::i18n::PlaceholderNames(*en));
            EXPECT_TRUE(only_plain_placeholders(text)) << text;
            // Compares the number of line breaks, not their places, since word order may shift in
            // a translation.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(en->begin(), en->end(), '\n'));
            auto must_keep = literal_words(*en);
            auto kept = literal_words(text);
            for (const auto& word : must_keep) {
                // A translation may repeat a command or flag but not lose one: where the English
                // has "--tag" twice, it needs at least two.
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
        // With equal counts and unique identifiers, finding each parsed entry in the catalogue is
        // enough; the reverse direction needs no loop.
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
    // Fatal, because the loop dereferences both lookups and needs each identifier in both
    // catalogues.
    ASSERT_EQ(ja_ja.Ids(), ja_jp.Ids());
    for (const auto& id : ja_jp.Ids()) {
        EXPECT_EQ(*ja_ja.Find(id), *ja_jp.Find(id)) << id;
    }
}

}  // namespace
}  // namespace cr::i18n
