#include <cr/lib/cli/aligner.hpp>

#include <gtest/gtest.h>

namespace cr::lib::cli {
namespace {

TEST(AlignerTest, PadsColumnsOfConsecutiveLines) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        // widest cell plus two blanks
        {"   --a\tone\n   --bbb\ttwo\n", "   --a    one\n   --bbb  two\n"},
        // a line without a tab ends the block: each block is measured alone
        {"a\tx\nlong cell\ty\nbreak\nlonger cell\tz\n", "a          x\nlong cell  y\nbreak\nlonger cell  z\n"},
        // the text after the last tab is not a column
        {"a\tb\tc\naa\tbbbb\tc\n", "a   b     c\naa  bbbb  c\n"},
        // characters, not bytes, are counted
        {"\xc3\xa9\xc3\xa9\tx\nab\ty\n", "\xc3\xa9\xc3\xa9  x\nab  y\n"},
        // an empty cell still gets the minimum width
        {"\tx\n", "  x\n"},
        // no trailing line break is added
        {"a\tb", "a  b"},
        {"", ""},
        // nested columns: the second column is measured among lines that have it
        {"a\tb\tc\naaa\tb\nx\n", "a    b  c\naaa  b\nx\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Align(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace cr::lib::cli
