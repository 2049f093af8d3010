#include <cr/lib/text/terminal_safe.hpp>

#include <gtest/gtest.h>

#include <string>

namespace cr::lib {
namespace {

TEST(TerminalSafe, ShowsControlsInert) {
    struct Case {
        std::string input;
        std::string line;  // SafeLine
        std::string text;  // SafeText
        std::string lines = text;  // SafeLines, where it differs from SafeText
    };
    const Case cases[] = {
        {"", "", ""},
        {"plain name-1.0_x/y:z@sha256:ab", "plain name-1.0_x/y:z@sha256:ab", "plain name-1.0_x/y:z@sha256:ab"},
        {"tab\tkept", "tab\tkept", "tab\tkept"},
        {"\x1b[2Jwiped", "^[[2Jwiped", "^[[2Jwiped"},
        {"\x1b]52;c;cm0gLXJmIH4K\x07", "^[]52;c;cm0gLXJmIH4K^G", "^[]52;c;cm0gLXJmIH4K^G"},
        {std::string("nul\0here", 8), "nul^@here", "nul^@here"},
        {"del\x7f", "del^?", "del^?"},
        {"\x1f\x01", "^_^A", "^_^A"},
        // Line breaks: visible in a field, kept in a text; a lone CR is never kept.
        {"one\ntwo", "one^Jtwo", "one\ntwo"},
        {"one\r\ntwo\r\n", "one^M^Jtwo^M^J", "one\r\ntwo\r\n", "one^M\ntwo^M\n"},
        {"safe\rFORGED", "safe^MFORGED", "safe^MFORGED"},
        {"end\r", "end^M", "end^M"},
        // C1 controls as UTF-8 code points.
        {"\xc2\x9b" "31m", "\\u009b31m", "\\u009b31m"},
        {"a\xc2\x80z\xc2\x9f", "a\\u0080z\\u009f", "a\\u0080z\\u009f"},
        {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},
        // Format characters: a bidi override that reorders the row, isolates,
        // zero-width characters that make two names look alike, the byte
        // order mark, the Arabic letter mark, a tag character above U+FFFF.
        {"ok\xe2\x80\xaegnp.exe", "ok\\u202egnp.exe", "ok\\u202egnp.exe"},
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069", "\\u2066x\\u2069"},
        {"mara-apps\xe2\x80\x8b", "mara-apps\\u200b", "mara-apps\\u200b"},
        {"a\xe2\x80\x8d\xe2\x80\x8f" "b", "a\\u200d\\u200fb", "a\\u200d\\u200fb"},
        {"\xef\xbb\xbf" "bom \xd8\x9c", "\\ufeffbom \\u061c", "\\ufeffbom \\u061c"},
        {"\xf3\xa0\x80\x81tag", "\\U000e0001tag", "\\U000e0001tag"},
        // Well-formed UTF-8 outside the controls is kept.
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x90\xb3", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x90\xb3",
         "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x90\xb3"},
        // Invalid UTF-8 smuggles nothing: a raw C1 byte, overlong ESC and LF,
        // a surrogate, a code point above U+10FFFF, cut-off sequences.
        {"\x9b" "2J", "\\x9b2J", "\\x9b2J"},
        {"\xc0\x9b", "\\xc0\\x9b", "\\xc0\\x9b"},
        {"\xc1\x8a", "\\xc1\\x8a", "\\xc1\\x8a"},
        {"\xe0\x80\x9b", "\\xe0\\x80\\x9b", "\\xe0\\x80\\x9b"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
        {"cut\xe6\x97", "cut\\xe6\\x97", "cut\\xe6\\x97"},
        {"\xc2\n", "\\xc2^J", "\\xc2\n"},
        {"\xe6\x1b[2J", "\\xe6^[[2J", "\\xe6^[[2J"},
        {"\xff\xfe", "\\xff\\xfe", "\\xff\\xfe"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SafeLine(c.input), c.line) << testing::PrintToString(c.input);
        EXPECT_EQ(SafeText(c.input), c.text) << testing::PrintToString(c.input);
        EXPECT_EQ(SafeLines(c.input), c.lines) << testing::PrintToString(c.input);
        EXPECT_EQ(SafeLine(SafeLine(c.input)), c.line) << "idempotent";
        EXPECT_EQ(SafeText(SafeText(c.input)), c.text) << "idempotent";
    }
}

TEST(TerminalSafe, NoByteOutsidePrintableRangeSurvives) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    for (const std::string& out : {SafeLine(all), SafeText(all), SafeLines(all)}) {
        for (char ch : out) {
            const auto c = static_cast<unsigned char>(ch);
            EXPECT_TRUE(c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
        }
    }
    EXPECT_EQ(SafeLine(all).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace cr::lib
