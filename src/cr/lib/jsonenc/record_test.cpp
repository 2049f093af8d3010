/*
 * Exercises the JSON record layer through two sample structs. Each `cr_describe` overload ties a
 * display name, a member pointer and options to a struct, and the tests drive those descriptions
 * through Marshal, MarshalIndent, Unmarshal and ToValue. Writing follows description order;
 * reading matches keys back to the same members. The expected texts pin exact bytes and messages,
 * so a change in escaping, number format or error wording shows up here.
 */
#include <cr/lib/jsonenc/record.hpp>

#include <gtest/gtest.h>

namespace demo {

struct Health {
    std::vector<std::string> Test;
    std::int64_t Interval = 0;
};
// The unnamed pointer carries only the type, to pick the overload; it is never read.
inline auto cr_describe(const Health*) {
    using namespace cr::lib::json;
    // Without a separate JSON name the first name is the key, so these are written as `Test` and
    // `Interval`.
    return record<Health>("types.Health", field("Test", &Health::Test, omitempty),
                          field("Interval", &Health::Interval, omitempty));
}

struct Doc {
    std::string ID;
    std::string Secret;
    std::int64_t Expiry = 0;
    bool ReadOnly = false;
    std::optional<Health> Check;
    // Optional without `omitempty`: an unset value is written as null, while the plain vector
    // `Cmd` is written as [] when empty.
    std::optional<std::vector<std::string>> Env;
    std::vector<std::string> Cmd;
    std::map<std::string, std::string> Labels;
    std::map<std::string, cr::lib::json::Empty> Ports;
    std::uint64_t Store = 0;
    double Ratio = 0;
    int Cached = 0;
};
inline auto cr_describe(const Doc*) {
    using namespace cr::lib::json;
    // The first name is the one ToValue and its lookups use; a following string, such as "_id",
    // replaces it in JSON and in error paths.
    return record<Doc>("types.Doc", field("ID", &Doc::ID, "_id"),
                       field("Secret", &Doc::Secret, "secret", omitempty),
                       field("Expiry", &Doc::Expiry, "expiry", omitempty),
                       field("ReadOnly", &Doc::ReadOnly, "readonly"), field("Check", &Doc::Check, omitempty),
                       field("Env", &Doc::Env), field("Cmd", &Doc::Cmd), field("Labels", &Doc::Labels),
                       field("Ports", &Doc::Ports, omitempty), field("Store", &Doc::Store, "store"),
                       field("Ratio", &Doc::Ratio, "ratio", omitempty), field("Cached", &Doc::Cached, no_json));
}

}  // namespace demo

namespace cr::lib::json {
namespace {

TEST(JsonRecord, EncodesIndentedInFieldOrderWithGoRules) {
    demo::Doc d;
    d.ID = "a<b>&c\"\n\x01\xff";
    d.Labels = {{"z", "1"}, {"a", "2"}};
    d.Ports = {{"80/tcp", Empty{}}};
    // The largest uint64, 2^64-1, fits neither int64 nor a double exactly, so it must be printed
    // as an unsigned integer.
    d.Store = 18446744073709551615ull;
    d.Cached = 7;
    // Secret, Expiry, Check and Ratio are empty and marked `omitempty`, so they vanish; `readonly`
    // has no such mark and is written as false. Labels come out in key order, "a" before "z".
    EXPECT_EQ(MarshalIndent(d),
              "{\n"
              "\t\"_id\": \"a\\u003cb\\u003e\\u0026c\\\"\\n\\u0001\\ufffd\",\n"
              "\t\"readonly\": false,\n"
              "\t\"Env\": null,\n"
              "\t\"Cmd\": [],\n"
              "\t\"Labels\": {\n"
              "\t\t\"a\": \"2\",\n"
              "\t\t\"z\": \"1\"\n"
              "\t},\n"
              "\t\"Ports\": {\n"
              "\t\t\"80/tcp\": {}\n"
              "\t},\n"
              "\t\"store\": 18446744073709551615\n"
              "}");
    // A present but empty Check is still written, as {}: `omitempty` on an optional asks whether
    // it is set, not what it holds.
    d.Check = demo::Health{};
    d.Env = std::vector<std::string>{"A=1"};
    d.Ratio = 1e-7;
    d.ID = "x";
    // Both maps are now empty, but only Ports is marked `omitempty`, so Labels stays as {} and
    // Ports disappears.
    d.Labels.clear();
    d.Ports.clear();
    EXPECT_EQ(Marshal(d),
              R"({"_id":"x","readonly":false,"Check":{},"Env":["A=1"],"Cmd":[],"Labels":{},"store":18446744073709551615,"ratio":1e-7})");
    std::vector<demo::Doc> none;
    EXPECT_EQ(MarshalIndent(none), "[]");
}

// Printed JSON carries no terminal control: C1 controls (a whole clipboard
// write in its C1 form) and format characters are escaped, other text is kept.
TEST(JsonRecord, EscapesC1ControlsAndFormatCharacters) {
    // The literals are split because a hex escape swallows following hex digits: "\x9d52" would be
    // read as one escape. U+00A0 sits just past the C1 range, so it must stay raw.
    const std::vector<std::string> v{"\xc2\x9d" "52;c;cm0K\xc2\x9c", "\xc2\x80\xc2\x9f\xc2\xa0",
                                     "a\xe2\x80\xae" "b\xe2\x80\x8b\xef\xbb\xbf", "\xf3\xa0\x80\x81\xc3\xa9\xf0\x9f\x90\xb3"};
    EXPECT_EQ(Marshal(v), "[\"\\u009d52;c;cm0K\\u009c\",\"\\u0080\\u009f\xc2\xa0\",\"a\\u202eb\\u200b\\ufeff\","
                          "\"\\udb40\\udc01\xc3\xa9\xf0\x9f\x90\xb3\"]");
    // The same values read back.
    std::vector<std::string> back;
    ASSERT_TRUE(Unmarshal(Marshal(v), back));
    EXPECT_EQ(back, v);
}

TEST(JsonRecord, FloatsUseShortestFormLikeTheReferenceEncoder) {
    // The values straddle the switch to exponent form: 1e20 is written in full and 1e21 is not,
    // 0.000001 stays decimal and -2.5e-8 does not.
    std::vector<double> v{0, 1.5, 100, 1e20, 1e21, 0.000001, 123456789.125, -2.5e-8};
    EXPECT_EQ(Marshal(v), "[0,1.5,100,100000000000000000000,1e+21,0.000001,123456789.125,-2.5e-8]");
}

TEST(JsonRecord, DecodesExactThenCaseInsensitiveAndIgnoresUnknown) {
    demo::Doc d;
    d.Secret = "keep";
    auto err = ErrorText(Unmarshal(R"({"_ID":"folded","_id":"exact","READONLY":true,"unknown":{"x":[1]},
        "Check":{"test":["CMD"],"Interval":5},"env":["A"],"Labels":{"k":"v"},"Ports":{"443/tcp":{}},
        "store":5,"Cached":9})",
                                   d));
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(d.ID, "exact");
    // A field missing from the input keeps the value it had before decoding.
    EXPECT_EQ(d.Secret, "keep");
    EXPECT_TRUE(d.ReadOnly);
    ASSERT_TRUE(d.Check);
    EXPECT_EQ(d.Check->Test, std::vector<std::string>{"CMD"});
    EXPECT_EQ(d.Check->Interval, 5);
    ASSERT_TRUE(d.Env);
    EXPECT_EQ(d.Labels.at("k"), "v");
    EXPECT_EQ(d.Ports.size(), 1u);
    EXPECT_EQ(d.Store, 5u);
    EXPECT_EQ(d.Cached, 0) << "template-only fields are not read from JSON";

    // Decodes into the same record, so the earlier values matter: null unsets an optional but
    // leaves a plain string as it was.
    ASSERT_TRUE(Unmarshal(R"({"Env":null,"Check":null,"_id":null})", d));
    EXPECT_FALSE(d.Env);
    EXPECT_FALSE(d.Check);
    EXPECT_EQ(d.ID, "exact");
}

TEST(JsonRecord, WrongTypesAreClearErrors) {
    struct Case {
        const char* json;
        const char* error;
    };
    // The path in a message starts with the innermost struct's name and then lists keys from the
    // outermost record, hence Health.Check.Test. A number's text is quoted when the target is an
    // integer, but not when it is a string. With two bad members, the case expects the error for
    // the first.
    const Case cases[] = {
        {R"({"expiry":"soon"})", "json: cannot unmarshal string into Go struct field Doc.expiry of type int64"},
        {R"({"expiry":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Doc.expiry of type int64"},
        {R"({"store":-1})", "json: cannot unmarshal number -1 into Go struct field Doc.store of type uint64"},
        {R"({"Check":{"Test":"x"}})",
         "json: cannot unmarshal string into Go struct field Health.Check.Test of type []string"},
        {R"({"_id":5,"readonly":"yes"})", "json: cannot unmarshal number into Go struct field Doc._id of type string"},
        {R"([1])", "json: cannot unmarshal array into Go value of type types.Doc"},
        {"", "unexpected end of JSON input"},
        {"{\"_id\": ", "unexpected end of JSON input"},
        {R"({"Env":[1]})", "json: cannot unmarshal number into Go struct field Doc.Env of type string"},
        {R"({"Labels":{"a":1}})", "json: cannot unmarshal number into Go struct field Doc.Labels of type string"},
    };
    for (const auto& c : cases) {
        demo::Doc d;
        auto err = ErrorText(Unmarshal(c.json, d));
        ASSERT_TRUE(err) << c.json;
        EXPECT_EQ(*err, c.error) << c.json;
    }
    demo::Doc d;
    auto err = ErrorText(Unmarshal("{\"_id\" 1}", d));
    ASSERT_TRUE(err);
    // Only part of the message is checked, so the rest of the syntax error's wording is free to
    // change.
    EXPECT_NE(err->find("invalid JSON"), std::string::npos) << *err;
}

TEST(JsonRecord, HostileInputIsAnErrorNotACrash) {
    demo::Doc d;
    // The brackets balance, so the text is well-formed and only the depth limit can refuse it.
    // They sit under an unknown key, which shows that skipped values are limited too.
    std::string deep = "{\"_id\":\"x\",\"unknown\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto err = ErrorText(Unmarshal(deep, d));
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "exceeded max depth");
    // invalid UTF-8 is read as U+FFFD rather than refused
    ASSERT_TRUE(Unmarshal("{\"_id\":\"a\xff\xc3\"}", d));
    // Each bad byte gives its own U+FFFD; the lone lead byte 0xc3 does not consume the closing
    // quote.
    EXPECT_EQ(d.ID, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The direct decoding takes plain text itself and leaves everything else to
// the decoding through a parsed value; either way the records come out the same.
TEST(JsonRecord, DirectDecodingTakesPlainTextAndGivesUpOnTheRest) {
    struct Case {
        const char* text;
        bool direct;
    };
    // The accepted case combines escapes with a surrogate pair, a key matched by case folding,
    // null, the uint64 maximum, -0, nested unknown values and a trailing space.
    const Case cases[] = {
        {R"({"_id":"a\"\u00e9\ud83d\ude00","ReadOnly":true,"Check":{"Test":["x"],"Interval":-5},"Env":null,)"
         R"("Cmd":["a","b"],"Labels":{"k":"v"},"Ports":{"80/tcp":{"x":[1]}},"store":18446744073709551615,)"
         R"("ratio":-0,"unknown":[{"deep":[true,false,null,1.5e3]}]} )",
         true},
        {R"({"_id":"a","_ID":"b"})", false},           // two members for one field: order decides
        {R"({"Labels":{"k":"1","k":"2"}})", false},     // a repeated key
        {R"({"expiry":"soon"})", false},                // a type error
        {R"({"expiry":1.0})", false},                   // a fraction where a whole number belongs
        {R"({"store":-1})", false},                     // out of range
        {R"({"_id":"\ud800"})", false},                // a lone surrogate
        {"{\"_id\":\"a\xff\"}", false},                // invalid UTF-8 (repaired by the other way)
        {R"({"_id":"a"} x)", false},                    // trailing text
        {R"({"unknown":1e400})", false},                // a number out of range
    };
    for (const auto& c : cases) {
        demo::Doc direct;
        EXPECT_EQ(detail::DecodeDirect(c.text, direct, true), c.direct) << c.text;
        demo::Doc through_value;
        auto value = detail::parse(c.text);
        // The two-step route sets the expectation: a parse error if the text does not parse,
        // otherwise the result of FromJson.
        auto expected = value ? ErrorText(FromJson(*value, through_value)) : ErrorText(value);
        demo::Doc d;
        EXPECT_EQ(ErrorText(Unmarshal(c.text, d)), expected) << c.text;
        // Compared after failures as well, so a record left partly filled by an error must match
        // on both routes.
        EXPECT_EQ(Marshal(d), Marshal(through_value)) << c.text;
    }
}

TEST(JsonRecord, ValueViewUsesTemplateNames) {
    demo::Doc d;
    d.ID = "t1";
    d.Cached = 3;
    gofmt::Value v = ToValue(d);
    ASSERT_EQ(v.kind(), gofmt::Kind::Struct);
    EXPECT_EQ(v.type()->name, "types.Doc");
    ASSERT_NE(v.field("ID"), nullptr);
    EXPECT_EQ(v.field("ID")->as_string(), "t1");
    EXPECT_EQ(v.field("Cached")->as_int(), 3);
    // An optional struct appears as a nil pointer type, whereas the optional vector below appears
    // as a nil slice, not as a pointer to one.
    EXPECT_EQ(v.field("Check")->type()->name, "*types.Health");
    EXPECT_TRUE(v.field("Check")->is_nil());
    EXPECT_TRUE(v.field("Env")->is_nil());
    EXPECT_EQ(v.field("Env")->type()->name, "[]string");
    EXPECT_EQ(v.field("Labels")->type()->name, "map[string]string");
    EXPECT_EQ(v.field("_id"), nullptr);
}

}  // namespace
}  // namespace cr::lib::json
