#pragma once
// Rules of a build context's ignore file (.dockerignore).
//
// One pattern per line; lines whose first character is `#` are skipped, then
// surrounding white space is trimmed and blank lines are skipped. A pattern is cleaned like a path (`./a//b/`
// is `a/b`, a leading `/` is dropped) and matched against paths relative to the
// context root, written with `/`:
//   `*`      any run of characters except `/`
//   `?`      one character except `/` (a UTF-8 character counts as one)
//   `[...]`  one character of the class (`a-z` ranges, `\c` escapes, a leading
//            `^` negates; `!` is an ordinary member; `/` is a character like any other)
//   `**`     any number of whole directories (`**/x`, `a/**/b`), or anything at the end
//   `\c`     the character c itself
// A pattern that matches a directory also matches everything below it. A line that
// starts with `!` re-includes what it matches. Later lines win over earlier ones.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cr::lib {

class IgnoreMatcher {
public:
    // Parses the contents of an ignore file. On a malformed pattern returns
    // nothing and sets `error` (for example `syntax error in pattern "[a"`).
    static std::optional<IgnoreMatcher> Parse(std::string_view text, std::string& error);

    // Adds one pattern line (same syntax as a line of the file); false with
    // `error` set when it is malformed.
    bool Add(std::string_view line, std::string& error);

    // True when `path` (relative, `/`-separated, no leading `./`) is excluded.
    bool Matches(std::string_view path) const;

    // True when at least one `!` line exists, so an excluded directory may
    // still hold files that are sent.
    bool HasExclusions() const { return m_has_exclusions; }

    bool Empty() const { return m_patterns.empty(); }

private:
    struct Token {
        enum class Kind { Literal, AnyOne, Class, Star, DirStar, Rest };
        Token(Kind k, char c = 0) : kind(k), ch(c) {}
        Kind kind;
        char ch = 0;                               // Literal
        std::vector<std::pair<char32_t, char32_t>> ranges;  // Class
        bool negated = false;                      // Class
    };
    struct Pattern {
        std::vector<Token> tokens;
        bool exclusion = false;
    };

    static bool Compile(std::string_view pattern, std::vector<Token>& out);
    static bool MatchTokens(const std::vector<Token>& tokens, std::string_view path);

    std::vector<Pattern> m_patterns;
    bool m_has_exclusions = false;
};

// Lexical clean of a `/`-separated path: removes empty and `.` elements and
// resolves `..` against the preceding element; "" becomes ".".
std::string CleanSlashPath(std::string_view path);

}  // namespace cr::lib
