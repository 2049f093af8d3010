/*
 * Checks the rendering of build messages by feeding literal JSON streams through a helper and
 * comparing the exact bytes written, the failure and the `aux` objects. The helper fixes the clock
 * and lets a test choose terminal mode and width, so that progress output can be predicted. The
 * cases cover plain output, control sequences, redrawing, error objects, malformed input, extreme
 * counts and a failing source, and end with the size format.
 */
#include <cr/lib/buildctx/messages.hpp>

#include <sstream>

#include <gtest/gtest.h>

#include "test_source.hpp"

namespace cr::lib {
namespace {

// All that one run leaves behind; `failure` is empty when the stream ended cleanly, and `aux`
// holds each object as compact JSON in order of arrival.
struct Rendered {
    std::string out;
    std::optional<MessageStreamFailure> failure;
    std::vector<std::string> aux;
};

Rendered Render(const std::string& stream, bool terminal = false, int width = 80) {
    StringSource src(stream);
    std::ostringstream out;
    Rendered r;
    MessageStreamOptions o;
    o.terminal = terminal;
    o.width = width;
    // A constant clock keeps the time-left estimate independent of when the test runs.
    o.now = [] { return std::time_t{1000}; };
    auto rendered = RenderBuildMessages(src, out, o, [&](const nlohmann::json& j) { r.aux.push_back(j.dump()); });
    if (!rendered) {
        r.failure = std::move(rendered).error();
    }
    // Taken after failures too, so a test can check what was written before the stream broke off.
    r.out = out.str();
    return r;
}

TEST(BuildMessages, StreamStatusAndAuxOffTerminal) {
    // The messages are separated by LF, CRLF, spaces or nothing at all, which the splitter must
    // accept alike. The empty progressDetail still prints its status, while the one with 5 of 10
    // would be a bar and is left out.
    const auto r = Render(
        "{\"stream\":\"Step 1/2 : FROM base\\n\"}\n"
        "{\"status\":\"Pulling fs layer\",\"id\":\"abc\",\"progressDetail\":{}}\r\n"
        "{\"status\":\"Downloading\",\"id\":\"abc\",\"progressDetail\":{\"current\":5,\"total\":10}}"
        "{\"status\":\"Pull complete\",\"id\":\"abc\"}"
        "  {\"aux\":{\"ID\":\"sha256:f00\"}}"
        "{\"stream\":\"Successfully built f00\\n\"}");
    EXPECT_FALSE(r.failure.has_value());
    EXPECT_EQ(r.out,
              "Step 1/2 : FROM base\n"
              "abc: Pulling fs layer\n"
              "abc: Pull complete\n"
              "Successfully built f00\n");
    ASSERT_EQ(r.aux.size(), 1u);
    EXPECT_EQ(r.aux[0], "{\"ID\":\"sha256:f00\"}");
}

// What the server puts in the metadata fields reaches the terminal inert; the
// builder's own output keeps colours and cursor movement but loses the string
// commands (clipboard, title, terminal settings), also when one is split
// across messages or written in its C1 form.
TEST(BuildMessages, ServerTextCannotDriveTheTerminal) {
    struct Case {
        const char* name;
        std::string answer;
        std::string out;
        bool terminal = false;
    };
    const Case cases[] = {
        {"status, id and from as single lines",
         R"({"status":"Pulling\u001b]52;c;cm0K\u0007\n","id":"a\u001b[2J","from":"b\u009b2J"})",
         "a^[[2J: (from b\\u009b2J) Pulling^[]52;c;cm0K^G^J\n"},
        {"progress text and units",
         R"({"status":"Extracting","id":"l1","progress":"\u001b]0;title\u0007 50%"})",
         "l1: Extracting ^[]0;title^G 50%"},
        {"colours and cursor movement kept, OSC dropped",
         R"({"stream":"\u001b[31mred\u001b[0m \u001b[1Aup\u001b]52;c;cm0K\u0007 done\n"})",
         "\x1b[31mred\x1b[0m \x1b[1Aup done\n"},
        {"DCS, APC, PM and SOS ended by ST", R"({"stream":"a\u001bPq#0\u001b\\b\u001b_x\u001b\\c\u001b^y\u001b\\d\u001bXz\u001b\\e\n"})",
         "abcde\n"},
        {"C1 forms", R"({"stream":"a\u009d52;c;cm0K\u009cb\u0090q\u009cc\n"})", "abc\n"},
        {"unterminated: dropped to the next ESC or the end of the line",
         R"({"stream":"a\u001b]0;t\u001b[1mb\u001b]2;x\nc\n"})", "a\x1b[1mb\nc\n"},
        {"split across messages",
         R"({"stream":"a\u001b"}{"stream":"]52;c;cm0K"}{"stream":"\u0007b\n"}{"stream":"c\u001b"}{"stream":"[1md\n"})",
         "ab\nc\x1b[1md\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = Render(c.answer, c.terminal);
        // The message after << is evaluated only when the expectation fails, that is, when a
        // failure is present to read.
        EXPECT_FALSE(r.failure.has_value()) << r.failure->message;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(BuildMessages, ProgressRedrawnOnTerminal) {
    // Width 120 is above the 110 columns needed for a bar, and no `start` is given, so no time
    // left appears.
    const auto r = Render(
        "{\"status\":\"Downloading\",\"id\":\"l1\",\"progressDetail\":{\"current\":1500,\"total\":3000}}"
        "{\"status\":\"Downloading\",\"id\":\"l2\",\"progressDetail\":{\"current\":10,\"total\":10}}"
        "{\"status\":\"Downloading\",\"id\":\"l1\",\"progressDetail\":{\"current\":3000,\"total\":3000}}",
        true, 120);
    EXPECT_FALSE(r.failure.has_value());
    // 1500 of 3000 is 50 percent, or 25 of the 50 cells; a finished line fills all 50.
    const std::string bar1 = "[" + std::string(25, '=') + ">" + std::string(25, ' ') + "] ";
    const std::string bar2 = "[" + std::string(50, '=') + ">] ";
    // Each new id opens a row with a newline, then moves up and down by 1. The second l1 message
    // finds two rows on screen, so it moves by 2 and adds no newline.
    EXPECT_EQ(r.out,
              "\n\x1b[1A\x1b[2K\rl1: Downloading " + bar1 + "   1.5kB/3kB\r\x1b[1B"
              "\n\x1b[1A\x1b[2K\rl2: Downloading " + bar2 + "     10B/10B\r\x1b[1B"
              "\x1b[2A\x1b[2K\rl1: Downloading " + bar2 + "     3kB/3kB\r\x1b[2B");
}

TEST(BuildMessages, ErrorObjectsEndTheStream) {
    auto r = Render("{\"stream\":\"Step 1\\n\"}{\"errorDetail\":{\"message\":\"boom \\\"x\\\"\\nline\"}}{\"stream\":\"never\"}");
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_TRUE(r.failure->from_stream);
    EXPECT_EQ(r.failure->message, "boom \"x\"\nline");
    EXPECT_EQ(r.failure->code, 0);
    // The third message, after the error object, must not be shown.
    EXPECT_EQ(r.out, "Step 1\n");

    r = Render("{\"errorDetail\":{\"message\":\"no\",\"code\":401}}");
    ASSERT_TRUE(r.failure.has_value());
    // Code 401 is turned into a failure of the run itself, so it does not count as coming from the
    // stream.
    EXPECT_FALSE(r.failure->from_stream);
    EXPECT_EQ(r.failure->message, "authentication is required");

    r = Render("{\"errorDetail\":{\"message\":\"m\",\"code\":7}}");
    EXPECT_EQ(r.failure->code, 7);

    r = Render("{\"error\":\"old style\"}");
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(r.failure->message, "old style");
}

TEST(BuildMessages, MalformedStreams) {
    // The cases fail at different stages: the splitter on cut-off input, the parser on "<html>",
    // the object check on "[1,2]", and the member reads on wrong types.
    const struct {
        const char* stream;
        const char* message;
    } cases[] = {
        {"{\"stream\":\"a\"", "unexpected EOF"},
        {"<html>", "cannot read build output: invalid JSON"},
        {"[1,2]", "cannot read build output: a message is not a JSON object"},
        {"{\"stream\":5}", "cannot read build output: member \"stream\" is not a text"},
        {"{\"stream\":\"a\",\"timeNano\":\"1\"}",
         "cannot read build output: member \"timeNano\" is not an integer"},
        {"{\"status\":\"s\",\"progressDetail\":{\"current\":1,\"units\":3}}",
         "cannot read build output: member \"units\" is not a text"},
        {"{\"errorDetail\":{\"message\":\"m\",\"code\":\"7\"}}",
         "cannot read build output: member \"code\" is not an integer"},
        {"{\"stream\":\"a\"}\n{\"stream\":", "unexpected EOF"},
    };
    for (const auto& c : cases) {
        const auto r = Render(c.stream);
        ASSERT_TRUE(r.failure.has_value()) << c.stream;
        EXPECT_EQ(r.failure->message, c.message) << c.stream;
        // Even the bad errorDetail counts as unreadable input, not as an error reported by the
        // builder.
        EXPECT_FALSE(r.failure->from_stream);
    }
    // Nesting this deep would exhaust the stack when the message is shown.
    const auto deep = Render("{\"aux\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    ASSERT_TRUE(deep.failure.has_value());
    EXPECT_EQ(deep.failure->message, "cannot read build output: exceeded max depth");
    // The callback was not reached, which shows that the depth is checked before `aux` is handed
    // over.
    EXPECT_TRUE(deep.aux.empty());
    // A braces inside strings do not confuse the splitter; an empty stream is fine.
    EXPECT_EQ(Render("{\"stream\":\"}{\\\\\"}\n").out, "}{\\");
    // No input at all is a clean end, not an unexpected EOF.
    EXPECT_FALSE(Render("").failure.has_value());
}

// Counts far out of range still give a bar between empty and full and no
// negative time left.
TEST(BuildMessages, ProgressOfAnyCountsStaysInRange) {
    // In turn: a ratio far above 100, a negative one, and a start later than the fixed clock,
    // which makes the estimate negative.
    const auto r = Render(
        "{\"status\":\"a\",\"id\":\"l\",\"progressDetail\":{\"current\":9223372036854775807,\"total\":1}}\n"
        "{\"status\":\"b\",\"id\":\"l\",\"progressDetail\":{\"current\":-5,\"total\":9223372036854775807}}\n"
        "{\"status\":\"c\",\"id\":\"l\",\"progressDetail\":{\"current\":1,\"total\":9223372036854775807,"
        "\"start\":9223372036854775807}}",
        true, 120);
    EXPECT_FALSE(r.failure.has_value());
    EXPECT_NE(r.out.find("a [" + std::string(50, '=') + ">] "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("b [>" + std::string(50, ' ') + "] "), std::string::npos) << r.out;
    // The total prints as 9.223EB, and the negative estimate after it becomes "0s".
    EXPECT_NE(r.out.find("EB 0s\r"), std::string::npos) << r.out;
}

TEST(BuildMessages, SourceFailureIsReported) {
    StringSource src("{\"stream\":\"x\"}", 100, "connection reset");
    std::ostringstream out;
    // Default options mean no terminal, and a null callback is allowed because it is tested before
    // each use.
    const auto f = RenderBuildMessages(src, out, {}, nullptr);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message, "connection reset");
    // The complete message was rendered before the next read failed, and that output is kept.
    EXPECT_EQ(out.str(), "x");
}

TEST(HumanSize, Units) {
    // Zero needs no division and stays in bytes.
    EXPECT_EQ(HumanSize(0), "0B");
    // The largest whole number below the step to the next unit.
    EXPECT_EQ(HumanSize(999), "999B");
    EXPECT_EQ(HumanSize(2048), "2.048kB");
    EXPECT_EQ(HumanSize(1073741824.0), "1.074GB");
    // %.4g drops the zeros, so this is not "1.500MB".
    EXPECT_EQ(HumanSize(1500000), "1.5MB");
}

}  // namespace
}  // namespace cr::lib
