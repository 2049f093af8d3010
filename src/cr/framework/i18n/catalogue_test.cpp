/*
 * Tests parsing, placeholder filling and lookup with its fallback, using small catalogues written
 * inline. Each test builds its own data and shares no state, so their order does not matter.
 */
#include <cr/framework/i18n/catalogue.hpp>

#include <gtest/gtest.h>

namespace cr::fw::i18n {
namespace {

TEST(Catalogue, ParsesEntriesAndIgnoresExtraKeys) {
    auto c = Catalogue::Parse(R"([
        {"id": "A1", "translation": "first", "rc": 500, "notes": "x"},
        {"id": "B2", "translation": "line\nbreak"},
        {"id": "A1", "translation": "replaced"}
    ])");
    ASSERT_TRUE(c.has_value());
    // Three entries but two ids: the second A1 overwrites the first, so it adds nothing to the
    // size.
    EXPECT_EQ(c->size(), 2u);
    EXPECT_EQ(*c->Find("A1"), "replaced");
    EXPECT_EQ(*c->Find("B2"), "line\nbreak");
    EXPECT_EQ(c->Find("C3"), nullptr);
}

TEST(Catalogue, DecodesEscapesAndSkipsAnyOtherValue) {
    auto c = Catalogue::Parse(R"( [ {"notes": {"a": [1, -2.5e+3, 0, true, false, null, "x\"y", {}], "b": []},
        "id": "E\u00e9", "translation": "q\"b\\s\/n\nt\tu\u00e9\ud83d\ude00 lone\ud800!", "rc": 404} ,
        {"translation": "second", "id": "S"} ] )");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c->Find("E\xc3\xa9"), "q\"b\\s/n\nt\tu\xc3\xa9\xf0\x9f\x98\x80 lone\xef\xbf\xbd!");
    EXPECT_EQ(*c->Find("S"), "second");
    auto empty = Catalogue::Parse("[]");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), 0u);
}

TEST(Catalogue, RejectsMalformedDocuments) {
    // Some texts are sound JSON of the wrong shape, such as a numeric id; others break the
    // grammar, such as 01 or \q. The "raw\nbreak" entry is an ordinary literal, not a raw one, so
    // the string holds a real line break.
    for (const char* text : {"", "{", "{}", "[", R"([{"id": "A"}])", R"([{"id": 1, "translation": "x"}])",
                             R"(["A"])", R"([{"id": "A", "translation": "x"},])", R"([{"id": "A", "translation": "x"}] x)",
                             R"([{"id": "A", "translation": "x", "rc": 01}])", R"([{"id": "A", "translation": "x\q"}])",
                             "[{\"id\": \"A\", \"translation\": \"raw\nbreak\"}]", R"([{"id": "A" "translation": "x"}])",
                             R"([{"id": "A", "translation": "x", "n": tru}])", R"([{"id": "A", "translation": "\u12"}])"}) {
        const std::optional<std::string> error = ErrorText(Catalogue::Parse(text));
        EXPECT_TRUE(error.has_value()) << text;
        // `value_or` keeps the loop going when a text is wrongly accepted, so the remaining texts
        // are still tried.
        EXPECT_FALSE(error.value_or("").empty()) << text;
    }
    // Pins the exact messages. Entries are counted from 0, so a fault in the second object names
    // entry 1.
    const struct {
        const char* text;
        const char* error;
    } named[] = {
        {"", "the catalogue is not a JSON array"},
        {"{}", "the catalogue is not a JSON array"},
        {"x", "the catalogue is not valid JSON"},
        {R"(["A"])", "entry 0 is not an object"},
        {R"([{"id": "A", "translation": "x"}, {"id": "B"}])", "entry 1 has no string id and translation"},
        {R"([{"id": "A", "translation": "x"}] x)", "the catalogue is not valid JSON"},
    };
    for (const auto& c : named) {
        EXPECT_EQ(ErrorText(Catalogue::Parse(c.text)), c.error) << c.text;
    }
}

TEST(FillPlaceholders, ReplacesNamedFieldsAndMarksMissingOnes) {
    std::vector<Var> vars = {{"Namespace", "ns1"}, {"Registry", "r.example"}};
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    // The "not a field" row has a name without a dot, a dot without a name and a bare pair of
    // braces at the end; all must survive unchanged.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"'{{.Namespace}}' in '{{.Registry}}'", "'ns1' in 'r.example'"},
        {"{{.Namespace}}{{.Namespace}}", "ns1ns1"},
        {"missing {{.Other}}.", "missing <no value>."},
        {"blanks {{ .Namespace }}", "blanks ns1"},
        {"not a field {{Namespace}} {{.}} {{", "not a field {{Namespace}} {{.}} {{"},
        {"unclosed {{.Namespace", "unclosed {{.Namespace"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FillPlaceholders(c.text, vars), c.want) << c.text;
    }
}

TEST(TranslateWith, MissingOrEmptyGivesTheIdentifier) {
    auto c = Catalogue::Parse(R"([{"id": "X", "translation": "Hi {{.Name}}"},
                                  {"id": "E", "translation": ""}])");
    // Stops the test on failure, because `*c` is used below.
    ASSERT_TRUE(c.has_value());
    std::vector<Var> vars = {{"Name", "Bo"}};
    EXPECT_EQ(TranslateWith(&*c, "X", vars), "Hi Bo");
    // Without vars the text still fills to something, so the marker appears and not the id.
    EXPECT_EQ(TranslateWith(&*c, "X", {}), "Hi <no value>");
    EXPECT_EQ(TranslateWith(&*c, "Y", vars), "Y");
    // E is found but its text is empty, which is treated like a missing entry.
    EXPECT_EQ(TranslateWith(&*c, "E", vars), "E");
    EXPECT_EQ(TranslateWith(nullptr, "X", vars), "X");
}

TEST(PlaceholderNames, SortedAndUnique) {
    // `{{x}}` has no dot, so it is not reported.
    EXPECT_EQ(PlaceholderNames("{{.B}} {{.A}} {{.B}} {{x}}"), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(PlaceholderNames("none").empty());
}

}  // namespace
}  // namespace cr::fw::i18n
