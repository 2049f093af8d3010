/*
 * Fixes the exact results of the text helpers, mostly as tables of input and expected output. The
 * first table runs a Splitter to its end through wrap; the other tests call the helpers directly.
 * Some headings are written as plain non-ASCII characters, so the source must be read as UTF-8 for
 * their column counts to hold.
 */
#include <cr/lib/text/base64.hpp>
#include <cr/lib/text/buffered_line_writer.hpp>
#include <cr/lib/text/split.hpp>
#include <cr/lib/text/strings.hpp>
#include <cr/lib/text/splitter.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

namespace cr::lib {
namespace {

// The braces fill Splitter in the order its fields are declared, so the text stands between width
// and indent here.
std::string wrap(int width, int indent, std::string text) {
    Splitter s{width, std::move(text), indent};
    return s.CreateMultiLineString();
}

TEST(Splitter, WrappingTable) {
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    const std::string word26 = "abcdefghijklmnopqrstuvwxyz";
    struct Case {
        int width;
        int indent;
        std::string input;
        std::string expected;
    };
    // At width 20 "The quick brown fox" takes 19 bytes and " jumps" would make 25. With indent 4
    // the line ends earlier, as 4 + 15 + 4 is 23. Input of only blanks gives the three indent
    // spaces because the first call still returns its indentation.
    const Case cases[] = {
        {20, 0, fox, "The quick brown fox\njumps over the lazy\ndog"},
        {20, 4, fox, "    The quick brown\n    fox jumps over\n    the lazy dog"},
        {10, 0, word26 + " and more", word26 + "\nand more"},
        {20, 0, "line one\nline two is longer than twenty chars", "line one\nline two is longer\nthan twenty chars"},
        {10, 0, "a  b", "a b"},
        {12, 0, "aaaa bbbb cccc", "aaaa bbbb\ncccc"},
        {10, 2, "abcdefgh ij", "  abcdefgh\n  ij"},  // 8 + 2 == width: alone on its line
        {10, 0, "", ""},
        {10, 3, "  \n \n ", "   "},
        {20, 0, "  one\n\n\ntwo  \n", "one\ntwo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wrap(c.width, c.indent, c.input), c.expected) << c.input;
    }
}

TEST(Splitter, FragmentsEndWithEmptyText) {
    Splitter s{10, "alpha beta gamma", 0};
    EXPECT_EQ(s.NextFragment(), "alpha beta");
    EXPECT_EQ(s.NextFragment(), "gamma");
    EXPECT_EQ(s.NextFragment(), "");
    // The end is stable: with remainderString empty, further calls keep returning empty text.
    EXPECT_EQ(s.NextFragment(), "");
}

TEST(CalculateUnderline, AsWideAsTheHeadingOnScreen) {
    // The German heading has 19 characters in 23 bytes, so counting bytes would make its underline
    // four columns too long.
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"Summary", 7},
        {"Übersicht für Größe", 19},  // one column per accented letter, not two bytes
        {"脆弱性レポート", 14},         // wide characters take two columns
        {"漏洞报告", 8},
        {"e\xCC\x81t\xC3\xA9", 3},  // a combining accent takes none
        {"", 0},
    };
    for (const auto& [heading, columns] : cases) {
        EXPECT_EQ(CalculateUnderline(heading), std::string(columns, '=')) << heading;
    }
}

TEST(BufferedLineWriter, WritesWholeLines) {
    std::ostringstream out;
    BufferedLineWriter w(out, "\n");
    EXPECT_EQ(w.Write("a").count, 1u);
    w.Write("b");
    EXPECT_EQ(out.str(), "");
    // The two writes make one line: the count of 3 is a, b and the line ending that Flush adds.
    EXPECT_EQ(w.Flush().count, 3u);
    EXPECT_EQ(out.str(), "ab\n");
    // Text that already ends in the line ending gets no second one.
    w.Write("c\n");
    w.Flush();
    EXPECT_EQ(out.str(), "ab\nc\n");
    EXPECT_EQ(w.Flush().count, 0u);
    EXPECT_EQ(out.str(), "ab\nc\n");
}

// Inputs of 0 to 6 bytes pass through each remainder modulo 3: one byte left over gives two =, two
// give one, none gives none.
TEST(Base64, PaddingOfEveryLength) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(Base64Encode(in), out) << in;
    }
    EXPECT_EQ(BasicAuthorization("vx", "vx"), "Basic dng6dng=");
}

TEST(EqualFoldASCII, OnlyASCIILettersFold) {
    EXPECT_TRUE(EqualFoldASCII("IAMToken", "iamtoken"));
    EXPECT_FALSE(EqualFoldASCII("IAMToken", "IAMTokens"));
    EXPECT_FALSE(EqualFoldASCII("[", "{"));  // '[' + 32 is '{': no fold outside letters
    // The letters Ä and ä in UTF-8: they differ in their second byte, which is no ASCII letter.
    EXPECT_FALSE(EqualFoldASCII("\xc3\x84", "\xc3\xa4"));
}

TEST(SplitAll, KeepsEmptyPieces) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(SplitAll("1.2.3", '.'), (V{"1", "2", "3"}));
    EXPECT_EQ(SplitAll(".a..", '.'), (V{"", "a", "", ""}));
    EXPECT_EQ(SplitAll("", '.'), (V{""}));
}

TEST(Trimming, AsciiAndUnicodeSpace) {
    const std::string nbsp = "\xc2\xa0";      // U+00A0
    const std::string ideo = "\xe3\x80\x80";  // U+3000
    struct Case {
        std::string in;
        std::string ascii;    // TrimASCIISpace
        std::string unicode;  // TrimSpace
    };
    // TrimSpace needs the whole encoded character: C2 A0 goes, while a lone FF, C2 or 85 stays and
    // ends the trimming on its side.
    const Case cases[] = {
        {"", "", ""},
        {" \t\n\v\f\r", "", ""},
        {"  a b\t", "a b", "a b"},
        {nbsp + " a " + nbsp, nbsp + " a " + nbsp, "a"},
        {ideo + "x" + ideo + "\n", ideo + "x" + ideo, "x"},
        {"\xff x \xc2", "\xff x \xc2", "\xff x \xc2"},  // invalid bytes end the trimming
        {" \xe3\x80", "\xe3\x80", "\xe3\x80"},          // a cut U+3000 is no space
        {"\x85x", "\x85x", "\x85x"},                       // U+0085 only when encoded
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrimASCIISpace(c.in), c.ascii) << c.in;
        EXPECT_EQ(TrimSpace(c.in), c.unicode) << c.in;
    }
    EXPECT_EQ(TrimSpace("\xc2\x85y"), "y");
    EXPECT_EQ(Trim("--a-b--", "-"), "a-b");
    EXPECT_EQ(Trim("----", "-"), "");
    EXPECT_EQ(TrimLeft(" \n a \n", " \n"), "a \n");
    EXPECT_EQ(TrimLeft("  ", " "), "");
}

TEST(ToLowerASCII, OnlyASCIILettersChange) {
    EXPECT_EQ(ToLowerASCII("HeLLo-World_09[]@"), "hello-world_09[]@");
    EXPECT_EQ(ToLowerASCII("\xc3\x84\xc0Z"), "\xc3\x84\xc0z");
    EXPECT_EQ(ToLowerASCII(""), "");
    // Only the first letter is lowered by ErrnoText; the wording comes from the system's strerror.
    EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
}

}  // namespace
}  // namespace cr::lib
