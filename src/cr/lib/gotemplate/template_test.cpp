/*
 * Parses and executes templates through the public Template class and compares output and error
 * text with exact expectations. Fixture records are turned into Values by the cr_describe
 * overloads, and datasets() gives them the names by which the JSON corpus picks its input. The
 * other tests build their own templates for reuse, depth, step and output limits, HTML escaping
 * and odd bytes. Execute appends to its string, so a test either starts with a fresh one, clears
 * it between runs or expects the joined text.
 */
#include <cr/lib/gotemplate/template.hpp>

#include <cr/lib/gotemplate/testdata/image_list_records.hpp>
#include <cr/lib/jsonenc/record.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <fstream>
#include <sstream>

// More records of the fixture corpus (testdata/gen/commands/types.go declares the same ones).
namespace fixture {

// Env, Cmd and StopTimeout are optional, so a record can hold "not set" as something other than an
// empty list or zero.
struct Config {
    std::string Hostname;
    std::optional<std::vector<std::string>> Env, Cmd;
    std::map<std::string, std::string> Labels;
    std::map<std::string, cr::lib::json::Empty> ExposedPorts;
    std::optional<int> StopTimeout;
};
// The pointer parameter has no name and is not read: it only selects the overload for the record
// type.
inline auto cr_describe(const Config*) {
    using namespace cr::lib::json;
    using T = Config;
    return record<T>("commands.Config", field("Hostname", &T::Hostname), field("Env", &T::Env), field("Cmd", &T::Cmd),
                     field("Labels", &T::Labels), field("ExposedPorts", &T::ExposedPorts),
                     field("StopTimeout", &T::StopTimeout));
}

struct ImageInspection {
    std::string ID, Os;
    std::int64_t Size = 0;
    std::optional<Config> Cfg, ContainerConfig;
    std::vector<std::string> Layers;
};
inline auto cr_describe(const ImageInspection*) {
    using namespace cr::lib::json;
    using T = ImageInspection;
    // The quoted names are the ones given to the record, and they can differ from the members: Cfg
    // is described as "Config".
    return record<T>("commands.ImageInspection", field("ID", &T::ID), field("Os", &T::Os), field("Size", &T::Size),
                     field("Config", &T::Cfg), field("ContainerConfig", &T::ContainerConfig),
                     field("Layers", &T::Layers));
}

struct TokenListType {
    std::string ID;
    std::int64_t Expiry = 0;
    bool ReadOnly = false;
    std::string Description;
};
inline auto cr_describe(const TokenListType*) {
    using namespace cr::lib::json;
    using T = TokenListType;
    return record<T>("commands.TokenListType", field("ID", &T::ID), field("Expiry", &T::Expiry),
                     field("ReadOnly", &T::ReadOnly), field("Description", &T::Description));
}

}  // namespace fixture

namespace cr::lib::tmpl {
namespace {

// Builds the inputs afresh on each call. The keys must match the "data" entries of the corpus, so
// renaming one breaks the cases that use it.
std::map<std::string, Value> datasets() {
    using namespace fixture;
    ImageListItem row{"host/ns/app", "1.0", "abc123def456", 1700000000, 1500, "ns", {"2 Issues", 2, 1}};
    ImageListItem row2{"host/ns/zed", "latest", "fff", 5, 999, "ns", {"No Issues", 0, 0}};
    ImageInspection inspect;
    inspect.ID = "sha256:aa";
    inspect.Os = "linux";
    inspect.Size = 12345678;
    // The optional must hold a Config before the arrow accesses below are valid. Cmd, StopTimeout
    // and ContainerConfig stay unset, which gives templates absent values to meet.
    inspect.Cfg = Config{};
    inspect.Cfg->Env = std::vector<std::string>{"PATH=/usr/bin", "A=<b>&c"};
    // Given in the order b, a, but std::map keeps its keys sorted, so a comes first when it is
    // walked.
    inspect.Cfg->Labels = {{"b", "2"}, {"a", "1"}};
    inspect.Cfg->ExposedPorts = {{"80/tcp", {}}};
    // The NUL is appended as a character because one inside the literal would end the string
    // there: the constructor reads a C string only up to its first NUL.
    TokenListType token{"tok-1", 1700000000, true, std::string("a<b> & \"c\" 'd' +e") + '\0'};
    // One value of each JSON kind, with null, an empty string, a negative number and a list of
    // mixed types among them, for templates over data that has no record type.
    auto any = nlohmann::json::parse(
        R"({"s":"str","n":3,"f":1.5,"b":true,"z":null,"l":[1,"x",null],"m":{"k":"v","j":2},"e":"","big":1000000,"neg":-2})");
    return {
        {"row", json::ToValue(row)},
        {"rows", json::ToValue(std::vector<ImageListItem>{row, row2})},
        {"inspect", json::ToValue(inspect)},
        {"token", json::ToValue(token)},
        {"any", json::ToValue(any)},
        {"list", json::ToValue(std::vector<std::string>{"a", "b", "c"})},
        {"ints", json::ToValue(std::vector<int>{3, 1, 2})},
        {"nil", Value()},
        {"str", json::ToValue(std::string("hello"))},
        {"int", json::ToValue(42)},
    };
}

// Every case of testdata/template_cases.json (made by testdata/gen with the
// reference engine) must give the same output and the same error text.
TEST(TemplateCorpus, MatchesReferenceOutputs) {
    std::ifstream in(std::string(CR_SOURCE_DIR) + "/src/cr/lib/gotemplate/testdata/template_cases.json");
    ASSERT_TRUE(in) << "fixture file missing";
    auto cases = nlohmann::json::parse(in);
    auto data = datasets();
    int failures = 0;
    // Each case must have "tmpl", "data" and "out", since indexing a const JSON object needs the
    // key to exist. "html" and "err" may be left out and then mean plain text and no error.
    for (const auto& c : cases) {
        const std::string tmpl = c["tmpl"];
        bool html = c.value("html", false);
        Template t("T", html ? Escaping::Html : Escaping::None);
        std::string out;
        std::optional<std::string> err = ErrorText(t.Parse(tmpl));
        if (!err) {
            // Skipped after a parse error, so `out` is then empty. A dataset name that datasets()
            // lacks makes at() throw.
            err = ErrorText(t.Execute(out, data.at(c["data"])));
        }
        std::string want_err = c.value("err", "");
        // Output is compared for failing cases as well, because text written before an execution
        // error stays in `out`.
        EXPECT_EQ(out, c["out"].get<std::string>()) << "template: " << tmpl << (html ? " (html)" : "");
        EXPECT_EQ(err.value_or(""), want_err) << "template: " << tmpl << (html ? " (html)" : "");
        // Counts a case once even when both its output and its error differ, so the final number
        // is that of failing templates.
        if (out != c["out"].get<std::string>() || err.value_or("") != want_err) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(Template, ParseOnceExecuteMany) {
    Template t("ImageListTemplate");
    ASSERT_FALSE(ErrorText(t.Parse("{{.Repository}}:{{.Tag}}")));
    fixture::ImageListItem a{"r1", "t1", "", 0, 0, "", {}};
    fixture::ImageListItem b{"r2", "t2", "", 0, 0, "", {}};
    std::string out;
    ASSERT_FALSE(ErrorText(t.Execute(out, a)));
    // The same string goes in twice without being cleared, so the expected text shows both that
    // the parsed trees can be reused and that output is appended.
    ASSERT_FALSE(ErrorText(t.Execute(out, b)));
    EXPECT_EQ(out, "r1:t1r2:t2");
}

// "else with" came to the language after the version the plug-in follows:
// refused as it refuses it, while "else if" chains.
TEST(Template, ElseWithIsRefusedElseIfChains) {
    Template refused("T");
    EXPECT_EQ(ErrorText(refused.Parse("{{with .a}}A{{else with .b}}B{{end}}")).value_or(""),
              "template: T:1: unexpected <with> in else");
    Template t("T");
    ASSERT_FALSE(ErrorText(t.Parse("{{if .a}}A{{else if .b}}B{{.b}}{{else}}C{{end}}")));
    std::string out;
    // With only b set, .a is missing and counts as false, so the chain reaches the second test and
    // writes "Bx". The empty object on the next line fails both tests and writes "C", giving
    // "BxC".
    ASSERT_FALSE(ErrorText(t.Execute(out, json::ToValue(nlohmann::json::parse(R"({"b":"x"})")))));
    ASSERT_FALSE(ErrorText(t.Execute(out, json::ToValue(nlohmann::json::parse(R"({})")))));
    EXPECT_EQ(out, "BxC");
}

// A recursive template, or a deeply nested one, on a thread with a stack
// smaller than the usual budget (as under `ulimit -s 512`) still ends with the
// depth error.
TEST(Template, DepthLimitFollowsASmallStack) {
    // "r" calls itself with no condition, so only the depth limit can end it.
    Template rec("T");
    ASSERT_FALSE(ErrorText(rec.Parse(R"({{define "r"}}{{template "r" .}}{{end}}{{template "r" .}})")));
    // Carries the template in and both error texts out through the single void pointer of the
    // thread. It lives in this frame, so the thread must be joined before the test returns.
    struct Run {
        Template* t;
        std::optional<std::string> err;
        std::optional<std::string> parse_err = std::nullopt;
    } run{&rec, std::nullopt};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      // Results are only stored here and checked after the join: the ASSERT macros
                      // return without a value, which a function returning void* does not allow.
                      auto* r = static_cast<Run*>(arg);
                      std::string out;
                      r->err = ErrorText(r->t->Execute(out, Value()));
                      Template nested("N");
                      // Parsing is tried on the same small stack, with 990 nested parentheses, so
                      // the parser's limit is covered as well as the executor's.
                      r->parse_err = ErrorText(nested.Parse("{{" + std::string(990, '(') + "1" + std::string(990, ')') + "}}"));
                      return nullptr;
                  },
                  &run),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_TRUE(run.err);
    EXPECT_NE(run.err->find("exceeded maximum template depth"), std::string::npos) << *run.err;
    ASSERT_TRUE(run.parse_err);
    EXPECT_NE(run.parse_err->find("max expression depth exceeded"), std::string::npos) << *run.parse_err;
}

TEST(Template, DepthLimitsStopRunawayInput) {
    Template rec("T");
    ASSERT_FALSE(ErrorText(rec.Parse(R"({{define "r"}}{{template "r" .}}{{end}}{{template "r" .}})")));
    std::string out;
    auto err = ErrorText(rec.Execute(out, Value()));
    ASSERT_TRUE(err);
    // Checks the count in the message as well. The small-stack test leaves the number out of its
    // expectation.
    EXPECT_NE(err->find("exceeded maximum template depth (1000)"), std::string::npos) << *err;

    Template mutual("T");  // recursion through an if, found by fuzzing
    // Each call passes 1, so `lt . 3` holds every time and the recursion never ends by itself.
    ASSERT_FALSE(ErrorText(mutual.Parse(R"({{define "r"}}{{.}}{{if lt . 3}}{{template "r" 1}}{{end}}{{end}}{{template "r" 1}})")));
    out.clear();
    err = ErrorText(mutual.Execute(out, Value()));
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("exceeded maximum template depth"), std::string::npos) << *err;

    Template loops("T");  // 2^40 iterations
    std::string nested_ranges;
    // `$` is the root value at every level, here a list of two numbers, so each of the 40 loops
    // doubles the work. The depth is modest; only the step limit ends this in reasonable time.
    for (int i = 0; i < 40; ++i) {
        nested_ranges += "{{range $}}";
    }
    nested_ranges += "x";
    for (int i = 0; i < 40; ++i) {
        nested_ranges += "{{end}}";
    }
    ASSERT_FALSE(ErrorText(loops.Parse(nested_ranges)));
    loops.SetMaxSteps(100000);
    out.clear();
    err = ErrorText(loops.Execute(out, json::ToValue(std::vector<int>{1, 2})));
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("execution stopped after 100000 steps"), std::string::npos) << *err;

    Template deep("T");
    std::string text = std::string(5000, '(') + "1" + std::string(5000, ')');
    auto perr = ErrorText(deep.Parse("{{" + text + "}}"));
    ASSERT_TRUE(perr);
    EXPECT_EQ(*perr, "template: T:1: max expression depth exceeded");

    std::string nested;
    // The 3000 ifs are never closed, so the depth error must come before the parser gets to the
    // end of the text and finds the missing ends.
    for (int i = 0; i < 3000; ++i) {
        nested += "{{if 1}}";
    }
    Template ifs("T");
    perr = ErrorText(ifs.Parse(nested));
    ASSERT_TRUE(perr);
    EXPECT_EQ(*perr, "template: T:1: max expression depth exceeded");
}

// Text that doubles at every step ends at the output budget with a clear
// error, not in an allocation failure; text within it is produced whole.
TEST(Template, OutputStaysWithinItsBudget) {
    // t0 prints 9,999,999 bytes and every later template calls the one before it twice, so t39
    // would run t0 2^39 times. The nesting is only about 40 deep, which leaves the output budget
    // to stop it.
    std::string chain = R"({{define "t0"}}{{printf "%9999999d" 1}}{{end}})";
    for (int i = 1; i < 40; ++i) {
        chain += "{{define \"t" + std::to_string(i) + "\"}}{{template \"t" + std::to_string(i - 1) +
                 "\"}}{{template \"t" + std::to_string(i - 1) + "\"}}{{end}}";
    }
    chain += R"({{template "t39"}})";
    std::string doubling = R"({{$a := printf "%9999999d" 1}})";
    // Nothing is written here: the text only grows inside $a, from about 10 MB to 20 and then 40.
    // It passes the budget only because text built by printf counts too.
    for (int i = 0; i < 30; ++i) {
        doubling += R"({{$a = printf "%s%s" $a $a}})";
    }
    // Pads "<" on the right to 9,999,999 bytes. Seven copies make 69,999,993 bytes, more than the
    // 67,108,864 of the budget, so the cases below use seven.
    const std::string ten_mb = R"({{$a := printf "%-9999999s" "<"}})";
    struct Case {
        std::string text;
        Escaping escaping;
        std::string error;
    };
    const std::vector<Case> cases = {
        {chain, Escaping::None, R"(at <printf "%9999999d" 1>: error calling printf: template output exceeds 64 MiB)"},
        {doubling, Escaping::None, "error calling printf: template output exceeds 64 MiB"},
        {ten_mb + "{{printf \"%s%s%s%s%s%s%s\" $a $a $a $a $a $a $a}}", Escaping::None,
         "error calling printf: template output exceeds 64 MiB"},
        {R"({{printf "%9999999v" .}})", Escaping::None, "error calling printf: template output exceeds 64 MiB"},
        {R"({{.}}{{.}}{{.}}{{.}}{{.}}{{.}}{{.}})", Escaping::None, "at <.>: template output exceeds 64 MiB"},
        {ten_mb + "{{html $a $a $a $a $a $a $a}}", Escaping::None, "error calling html: template output exceeds 64 MiB"},
        {"{{range .}}{{.}}{{end}}", Escaping::Html, "template output exceeds 64 MiB"},
        {ten_mb + R"({{$b := slice $a 1}}{{$c := slice $a 1}}{{$d := slice $a 1}}{{$e := slice $a 1}})"
                  R"({{$f := slice $a 1}}{{$g := slice $a 1}}{{$h := slice $a 1}})",
         Escaping::None, "error calling slice: template output exceeds 64 MiB"},
    };
    // Ten strings of 10,000,000 bytes each, 100 MB in all, so printing the list once or ranging
    // over it already goes past the budget.
    const Value data = json::ToValue(std::vector<std::string>(10, std::string(10'000'000, 'x')));
    for (const auto& c : cases) {
        Template t("T", c.escaping);
        ASSERT_FALSE(ErrorText(t.Parse(c.text))) << c.text.substr(0, 80);
        std::string out;
        auto err = ErrorText(t.Execute(out, data));
        ASSERT_TRUE(err) << c.text.substr(0, 80);
        EXPECT_NE(err->find(c.error), std::string::npos) << *err;
        // The text left behind by the failed execution must itself fit the budget, so the check
        // has to come before the write that would pass it.
        EXPECT_LE(out.size(), k_max_output_bytes);
    }

    Template within("T");
    ASSERT_FALSE(ErrorText(within.Parse(R"({{printf "%9999999d" 1}}|{{printf "%.9999999f" 1.5}})")));
    std::string out;
    EXPECT_FALSE(ErrorText(within.Execute(out, Value())));
    // The first number fills its width of 9,999,999, the bar adds 1, and the second has "1." plus
    // 9,999,999 decimals, which is 10,000,001.
    EXPECT_EQ(out.size(), 9999999u + 1u + 10000001u);
    // Looks at the seam: the slice starts 9 bytes before the bar, so it shows 8 spaces and the 1,
    // the bar, then the first 10 characters of the second number.
    EXPECT_EQ(out.substr(9999990, 20), "        1|1.50000000");
}

TEST(Template, HtmlVariantEscapesByContext) {
    struct Case {
        const char* tmpl;
        const char* value;
        const char* want;
    };
    const char* odd = "<a>\"&'";
    // The place decides the result, not the value alone. "javascript:alert(1)" at the start of an
    // href is replaced whole, as it would set the scheme, but after "/x/" it is just part of a
    // path and only its parentheses are encoded. In onclick the value becomes a quoted script
    // string first, and its quotes are then escaped for the attribute.
    const Case cases[] = {
        {"<p title='{{.}}'>{{.}}</p>", odd, "<p title='&lt;a&gt;&#34;&amp;&#39;'>&lt;a&gt;&#34;&amp;&#39;</p>"},
        {"<p title={{.}}>", "a b=c", "<p title=a&#32;b&#61;c>"},
        {"<p {{.}}>", "onload=x", "<p ZgotmplZ>"},
        {"<a href=\"{{.}}\">x</a>", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">x</a>"},
        {"<a href=\"{{.}}\">x</a>", "https://h/p?a=1&b=2 c", "<a href=\"https://h/p?a=1&amp;b=2%20c\">x</a>"},
        {"<a href=\"/x/{{.}}\">x</a>", "javascript:alert(1)", "<a href=\"/x/javascript:alert%281%29\">x</a>"},
        {"<script>var x = '{{.}}';</script>", odd, "<script>var x = '\\u003ca\\u003e\\u0022\\u0026\\u0027';</script>"},
        {"<div onclick=\"f({{.}})\">", "1);alert(2", "<div onclick=\"f(&#34;1);alert(2&#34;)\">"},
        {"<!-- {{.}} -->ok", odd, "ok"},
        // A '<' that opens no tag is text: written as an entity, the value after it escaped as text.
        {"<{{.}}> a < b </ <3", odd, "&lt;&lt;a&gt;&#34;&amp;&#39;> a &lt; b &lt;/ &lt;3"},
    };
    for (const auto& c : cases) {
        Template t("T", Escaping::Html);
        ASSERT_FALSE(ErrorText(t.Parse(c.tmpl)));
        std::string out;
        ASSERT_FALSE(ErrorText(t.Execute(out, json::ToValue(std::string(c.value)))));
        EXPECT_EQ(out, c.want) << c.tmpl;
    }
}

// Markup the escaping cannot follow is refused on the first execution, before
// anything is written.
TEST(Template, HtmlVariantRefusesMarkupItCannotEscape) {
    // All of these parse without error: the faults lie in the markup around the actions, or in
    // what an action means there, and come up only when escaping follows the template.
    const std::pair<const char*, const char*> cases[] = {
        {"{{.}} <b",
         "html/template:T: ends in a non-text context: {stateTag delimNone urlPartNone jsCtxRegexp attrNone "
         "elementNone <nil>}"},
        {"{{if .}}<a href=\"{{else}}<b>{{end}}x",
         "html/template:T:1:5: {{if}} branches end in different contexts: {stateURL delimDoubleQuote urlPartNone "
         "jsCtxRegexp attrURL elementNone <nil>}, {stateText delimNone urlPartNone jsCtxRegexp attrNone elementNone "
         "<nil>}"},
        {"<a href={{.}}<b>", "html/template:T: \"<\" in unquoted attr: \"<b\""},
        {"{{. | html | len}}", "html/template:T:1:2: predefined escaper \"html\" disallowed in template"},
        {"<script>var t = `{{.}}`;</script>", "html/template:T:1:19: {{.}} appears in a JS template literal"},
        {"x{{template \"x\"}}", "html/template:T:1:12: no such template \"x\""},
    };
    for (const auto& [tmpl, want] : cases) {
        Template t("T", Escaping::Html);
        ASSERT_FALSE(ErrorText(t.Parse(tmpl))) << tmpl;
        // The second run takes the stored error instead of escaping again. It must give the same
        // text and, like the first, leave `out` empty.
        for (int run = 0; run < 2; ++run) {
            std::string out;
            EXPECT_EQ(ErrorText(t.Execute(out, json::ToValue(std::string("v")))).value_or(""), want) << tmpl;
            EXPECT_EQ(out, "") << tmpl;
        }
    }
}

// Bytes that form no valid UTF-8 character pass js and the script escapers as
// they are, as in the reference: only the template's own text can hold them,
// since rows are made terminal-safe before the template runs.
TEST(Template, EscapersPassInvalidBytes) {
    // The value is a std::string so that it can go straight to ToValue, and the expected text
    // repeats its bytes unchanged.
    struct Case {
        const char* tmpl;
        Escaping escaping;
        std::string value;
        const char* want;
    };
    // A decoder that skipped the overlong check would read c0 bc as 3c, which is '<', and escape
    // it. Some cases put a valid character after the bad bytes, to show that decoding picks up
    // again.
    const Case cases[] = {
        {"{{js .}}", Escaping::None, "\xed\xa0\x80", "\xed\xa0\x80"},  // U+D800
        {"{{js .}}", Escaping::None, "\xc0\xbc", "\xc0\xbc"},  // overlong '<'
        {"{{js .}}", Escaping::None, "\xf4\x90\x80\x80", "\xf4\x90\x80\x80"},  // past U+10FFFF
        {"{{js .}}", Escaping::None, "\xff\xc3\xa9", "\xff\xc3\xa9"},
        {"<script>x='{{.}}'</script>", Escaping::Html, "\xc0\xbc\xf0\x9f\x98\x80",
         "<script>x='\xc0\xbc\xf0\x9f\x98\x80'</script>"},
    };
    for (const auto& c : cases) {
        Template t("T", c.escaping);
        ASSERT_FALSE(ErrorText(t.Parse(c.tmpl)));
        std::string out;
        ASSERT_FALSE(ErrorText(t.Execute(out, json::ToValue(c.value))));
        EXPECT_EQ(out, c.want) << c.tmpl << " " << c.value;
    }
}

// A character constant holds one character: a stray byte reads as U+FFFD, an invalid sequence
// of several bytes is malformed.
TEST(Template, CharacterConstantsDecodeValidUtf8) {
    // The expected text is the decimal code point, since print gets a number: c3 a9 decodes to 3 *
    // 64 + 41 = 233. A doubled backslash leaves the escape for the template parser, so '\377' is
    // read there as octal 255.
    const std::pair<std::string, std::string> cases[] = {
        {"{{print '\xc3\xa9'}}", "233"},
        {"{{print '\xff'}}", "65533"},
        {"{{print '\xf0\x9f\x98\x80'}}", "128512"},
        // escapes give the value they spell, high ones included
        {"{{print '\\377'}}", "255"},
        {"{{print '\\x80'}}", "128"},
        {"{{print '\\101'}}", "65"},
    };
    for (const auto& [tmpl, want] : cases) {
        Template t("T");
        ASSERT_FALSE(ErrorText(t.Parse(tmpl))) << tmpl;
        std::string out;
        ASSERT_FALSE(ErrorText(t.Execute(out, Value())));
        EXPECT_EQ(out, want) << tmpl;
    }
    // An overlong NUL and a surrogate, each of several bytes. Both must fail in Parse already,
    // unlike the lone ff above, which becomes 65533.
    for (const std::string tmpl : {"{{print '\xc0\x80'}}", "{{print '\xed\xa0\x80'}}"}) {
        Template t("T");
        EXPECT_NE(ErrorText(t.Parse(tmpl)).value_or("").find("malformed character constant"), std::string::npos)
            << tmpl;
    }
}

}  // namespace
}  // namespace cr::lib::tmpl
