#include <cr/lib/buildctx/ignore.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace cr::lib {
namespace {

struct Case {
    const char* patterns;
    const char* path;
    bool excluded;
};

TEST(IgnoreMatcher, Table) {
    const Case cases[] = {
        // plain names and folders
        {"foo", "foo", true},
        {"foo", "foo/bar/baz.txt", true},
        {"foo", "foobar", false},
        {"foo", "a/foo", false},
        {"/foo/", "foo/x", true},
        {"./foo//bar/", "foo/bar/x", true},
        {"# comment\n\n  foo  \n", "foo", true},
        // only a `#` in the first column starts a comment
        {"#foo", "#foo", false},
        {"  #hash.txt", "#hash.txt", true},
        {"\t#hash.txt \r\n", "#hash.txt", true},
        {"\\#foo", "#foo", true},
        // white space is trimmed as Go trims it, Unicode spaces included
        {"\xc2\xa0" "foo\xe2\x80\x83\r", "foo", true},
        {"foo\xc3\xa9", "foo\xc3\xa9", true},
        // * and ?
        {"*.md", "README.md", true},
        {"*.md", "docs/README.md", false},
        {"*/*.md", "docs/README.md", true},
        {"*", "anything/at/all", true},
        {"fil?.txt", "file.txt", true},
        {"fil?.txt", "fil/.txt", false},
        {"a*b", "a/b", false},
        // classes
        {"[abc].txt", "b.txt", true},
        {"[a-c].txt", "d.txt", false},
        {"[^a-c].txt", "d.txt", true},
        {"[^a-c].txt", "b.txt", false},
        // only `^` negates: `!` is a member like any other
        {"[!a]bc.txt", "!bc.txt", true},
        {"[!a]bc.txt", "abc.txt", true},
        {"[!a]bc.txt", "xbc.txt", false},
        {"[\\]]x", "]x", true},
        {"[a\\-z]", "-", true},
        {"[a\\-z]", "m", false},
        // a class is not kept from the `/`
        {"x[/]y", "x/y", true},
        {"a[^x]b", "a/b", true},
        // characters, not bytes, of UTF-8 names
        {"?.txt", "\xc3\xa9.txt", true},
        {"[\xc3\xa9]x", "\xc3\xa9x", true},
        {"[^\xc3\xa9]x", "\xc3\xa9x", false},
        {"[^a]x", "\xc3\xa9x", true},
        {"?x", "\xffx", true},
        {"\\*.txt", "*.txt", true},
        {"\\*.txt", "a.txt", false},
        // **
        {"**/*.go", "main.go", true},
        {"**/*.go", "a/b/c/main.go", true},
        {"a/**/z", "a/z", true},
        {"a/**/z", "a/b/c/z", true},
        {"a/**/z", "ab/z", false},
        {"a/**", "a/b/c", true},
        {"**", "x/y", true},
        // ** inside a name stands for whole directories only; runs of them
        {"a**b", "ax/y/b", true},
        {"a**b", "axb", false},
        {"a/**/**/b", "a/b", true},
        {"**/**/**/x", "p/q/x/y", true},
        {"**/a/**/a/**/b", "a/a/a/c/b", true},
        {"**/a/**/a/**/b", "a/c/b", false},
        {"**/x*/**/?y", "x1/x2/zy/w", true},
        {"**\n!**/keep/**", "a/keep/b", false},
        // lines found by leading and by trailing text, the last one still decides
        {"a/*\n!*/x", "a/x", false},
        {"!*/x\na/*", "a/x", true},
        {"*/b", "a/b/c", true},
        {"**/cache\n!a/cache", "a/cache/y", false},
        {"a/cache\n!**/cache\nz", "a/cache/y", false},
        {"*.log\n!**/keep.log", "a/keep.log", false},
        {"*.log\n!**/keep.log", "nokeep.log", true},
        {"**/tmp12/*", "a/tmp12/b", true},
        {"**/tmp12/*", "a/tmp1/b", false},
        {"**/tmp12/*\n!*/tmp12/k?", "a/tmp12/ke", false},
        // a parent matched by a later line than the path itself
        {"!a/b/c\na/b", "a/b/c", true},
        {"a/b\n!a/b/c", "a/b/c/d", false},
        // exclusions, later lines win
        {"*.md\n!README.md", "README.md", false},
        {"*.md\n!README.md", "CHANGES.md", true},
        {"!README.md\n*.md", "README.md", true},
        {"docs\n!docs/keep.txt", "docs/keep.txt", false},
        {"docs\n!docs/keep.txt", "docs/other.txt", true},
        {"*\n!src\nsrc/*.tmp", "src/a.tmp", true},
        {"*\n!src\nsrc/*.tmp", "src/a.cpp", false},
        {"*\n!src\nsrc/*.tmp", "build/x", true},
    };
    for (const auto& c : cases) {
        auto m = IgnoreMatcher::Parse(c.patterns);
        ASSERT_TRUE(m.has_value()) << c.patterns << ": " << ErrorText(m).value_or("");
        EXPECT_EQ(m->Matches(c.path), c.excluded) << "patterns <" << c.patterns << "> path " << c.path;
    }
}

TEST(IgnoreMatcher, MalformedPatterns) {
    EXPECT_EQ(ErrorText(IgnoreMatcher::Parse("ok\n[abc\n")), "syntax error in pattern \"[abc\"");
    EXPECT_EQ(ErrorText(IgnoreMatcher::Parse("!\n")), "illegal exclusion pattern: \"!\"");
    EXPECT_FALSE(IgnoreMatcher::Parse("a\\").has_value());
    // Classes as Go's path matching reads them.
    for (const char* bad : {"[z-a]", "[]a]", "[-a]", "[a-]", "[]", "[^]", "[a\\", "[\xc3]"}) {
        EXPECT_FALSE(IgnoreMatcher::Parse(bad).has_value()) << bad;
    }
}

TEST(IgnoreMatcher, ByteOrderMarkAndCrLf) {
    auto m = IgnoreMatcher::Parse("\xEF\xBB\xBF" "secret.key\r\n!keep\r\n");
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(m->Matches("secret.key"));
    EXPECT_TRUE(m->HasExclusions());
}

// Whether anything below an excluded folder can be sent again: when not, the
// folder is skipped without being read.
TEST(IgnoreMatcher, MayIncludeBelow) {
    const Case cases[] = {
        // no `!` line at all, or only ones elsewhere
        {"secret", "secret", false},
        {"secret\n!foo", "secret", false},
        {"secret\n!secretive", "secret", false},
        {"secret\n!secret", "secret", false},
        {"secret\n!*.go", "secret", false},
        {"a/b\n!a/b/c/d", "a/x", false},
        {"*\n![bs]rc/main.c", "xrc", false},
        // lines that may name something below it
        {"secret\n!secret/keep.txt", "secret", true},
        {"secret\n!*/keep.txt", "secret", true},
        {"secret\n!**/*.go", "secret", true},
        {"secret\n!secret*/x", "secret", true},
        {"secret\n!secret[/]x", "secret", true},
        {"a/b\n!a/b/c/d", "a/b", true},
        {"a\n!a/b/c/d", "a", true},
        {"*\n![bs]rc/main.c", "src", true},
    };
    for (const auto& c : cases) {
        auto m = IgnoreMatcher::Parse(c.patterns);
        ASSERT_TRUE(m.has_value()) << c.patterns << ": " << ErrorText(m).value_or("");
        EXPECT_EQ(m->MayIncludeBelow(c.path), c.excluded) << "patterns <" << c.patterns << "> folder " << c.path;
    }
}

// Runs `work` in a child process and tells whether it ended well within
// `limit`; a child still running then is killed, so a regression to
// exponential or polynomial matching fails instead of holding the suite.
::testing::AssertionResult FinishesWithin(std::chrono::seconds limit, const std::function<bool()>& work) {
    const pid_t pid = fork();
    if (pid < 0) {
        return ::testing::AssertionFailure() << "fork failed";
    }
    if (pid == 0) {
        _exit(work() ? 0 : 1);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return ::testing::AssertionFailure() << "still matching after " << limit.count() << " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return ::testing::AssertionFailure() << "wrong results (status " << status << ")";
    }
    return ::testing::AssertionSuccess();
}

// Patterns of many `**` over deep, long paths: each pattern costs its length
// times the path's length, not a power of it.
TEST(IgnoreMatcher, ManyDoubleStarsOverDeepPaths) {
    std::string ten;  // **/x/**/x/... with ten `**`
    for (int k = 0; k < 10; ++k) {
        ten += "**/x/";
    }
    const std::string patterns = ten + "y\n" + ten + "z\n" + ten + "*z\n!" + ten + "x*z\n";
    auto m = IgnoreMatcher::Parse(patterns);
    ASSERT_TRUE(m.has_value()) << ErrorText(m).value_or("");
    EXPECT_TRUE(FinishesWithin(std::chrono::seconds(120), [&] {
        std::string path;
        bool right = true;
        for (int depth = 0; depth < 200; ++depth) {
            path += path.empty() ? "x" : "/x";
            // Too shallow for ten `x` folders first, then deep enough.
            right = right && m->Matches(path + "/y") == (depth >= 9);
            right = right && !m->Matches(path + "/w");
            right = right && m->Matches(path + "/wz") == (depth >= 9);
            right = right && !m->Matches(path + "/xwz");
        }
        return right;
    }));
}

TEST(CleanSlashPath, Cases) {
    EXPECT_EQ(CleanSlashPath(""), ".");
    EXPECT_EQ(CleanSlashPath("./a//b/"), "a/b");
    EXPECT_EQ(CleanSlashPath("a/../b"), "b");
    EXPECT_EQ(CleanSlashPath("../a"), "../a");
    EXPECT_EQ(CleanSlashPath("/../a"), "/a");
}

}  // namespace
}  // namespace cr::lib
