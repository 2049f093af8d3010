/*
 * Pins the exact source text each builder produces, checks that an escaped literal matches only
 * itself, and checks that a text that does not compile stops the process.
 */
#include <cr/lib/imageref/regextools.hpp>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace cr::lib::regextools {
namespace {

TEST(RegexTools, CombinersJoinSourceTexts) {
    // A bare alternation makes missing grouping visible: joined with c it reads a|bc, not
    // (?:a|b)c.
    Expr a = Match("a|b");
    Expr c = Match("c");
    EXPECT_EQ(Expression({a, c}).source(), "a|bc");
    EXPECT_EQ(Group({a, c}).source(), "(?:a|bc)");
    EXPECT_EQ(Capture({a, c}).source(), "(a|bc)");
    EXPECT_EQ(Optional({a, c}).source(), "(?:a|bc)?");
    EXPECT_EQ(Repeated({a, c}).source(), "(?:a|bc)+");
    EXPECT_EQ(Anchored({a, c}).source(), "^a|bc$");
}

TEST(RegexTools, LiteralEscapesOnlyMetacharacters) {
    EXPECT_EQ(Literal(".").source(), "\\.");
    EXPECT_EQ(Literal(":/@").source(), ":/@");
    EXPECT_EQ(Literal("a+b*(c)[d]{e}^$|?\\").source(), "a\\+b\\*\\(c\\)\\[d\\]\\{e\\}\\^\\$\\|\\?\\\\");
    // Unescaped, a+b would match "aab" and not "a+b"; the pair shows the plus sign has become
    // plain text.
    EXPECT_TRUE(RE2::FullMatch("a+b", Literal("a+b").compiled()));
    EXPECT_FALSE(RE2::FullMatch("aab", Literal("a+b").compiled()));
}

TEST(RegexToolsDeathTest, MatchOfABadTextEndsTheProgram) {
    EXPECT_DEATH(Match("(unclosed"), "cannot compile");
}

}  // namespace
}  // namespace cr::lib::regextools
