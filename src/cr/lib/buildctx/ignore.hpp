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
#include <cr/lib/expected/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cr::lib {

class IgnoreMatcher {
public:
    // Parses the contents of an ignore file. A malformed pattern fails the
    // whole file (for example `syntax error in pattern "[a"`).
    // Each pattern is compiled once here; matching a path then takes time
    // linear in the path's length for each pattern tried, and only patterns
    // whose leading (or else trailing) literal text the path (or one of its
    // parents) starts (or ends) with are tried.
    static Expected<IgnoreMatcher> Parse(std::string_view text);

    // True when `path` (relative, `/`-separated, no leading `./`) is excluded.
    bool Matches(std::string_view path) const;

    // True when at least one `!` line exists, so an excluded directory may
    // still hold files that are sent.
    bool HasExclusions() const { return m_has_exclusions; }

    // False when no `!` line can match anything below the folder `dir`
    // (relative, as for `Matches`): once `dir` is excluded, everything below
    // it is too, and the folder need not be read at all.
    bool MayIncludeBelow(std::string_view dir) const;

    bool Empty() const { return m_patterns.empty(); }

private:
    struct Token {
        enum class Kind : std::uint8_t { Literal, AnyOne, Class, Star, DirStar, Rest };
        Kind kind = Kind::Literal;
        char ch = 0;                  // Literal
        bool negated = false;         // Class
        std::uint32_t first = 0;      // Class: its ranges in m_ranges
        std::uint32_t count = 0;
    };
    struct Pattern {
        std::uint32_t first = 0;      // tokens in m_tokens
        std::uint32_t count = 0;
        std::uint32_t literal = 0;    // leading Literal tokens
        // The text the pattern is found by, in m_keys: its leading literal
        // bytes or, when it has none, its trailing ones reversed.
        std::uint32_t key = 0;
        std::uint32_t key_size = 0;
        bool by_tail = false;
        bool exclusion = false;
        // Its longest run of literal bytes elsewhere, in m_keys: a path
        // without it cannot match.
        std::uint32_t run = 0;
        std::uint32_t run_size = 0;
    };
    // Scratch rows of the matching table, reused across patterns.
    struct Rows {
        std::vector<char> reach, next;
    };

    Expected<void> Add(std::string_view line);
    bool Compile(std::string_view pattern);
    void BuildIndex();
    std::string_view Key(const Pattern& p) const { return std::string_view(m_keys).substr(p.key, p.key_size); }
    // Visits, for each group of patterns of `order` whose key `s` starts
    // with, the group's pattern numbers (ascending); with `longer`, also the
    // patterns whose key starts with `s`.
    template <typename Visit>
    void Candidates(const std::vector<std::uint32_t>& order, std::string_view s, bool longer, Visit&& visit) const;
    // Whether the pattern matches `s` or one of its parent directories; with
    // `partial`, whether some text that starts with `s` can match it.
    bool Run(const Pattern& p, std::string_view s, bool partial, Rows& rows) const;

    std::vector<Pattern> m_patterns;
    std::vector<Token> m_tokens;
    std::vector<std::pair<char32_t, char32_t>> m_ranges;
    std::string m_keys;
    // Pattern numbers by key, then number: found by leading text, by trailing text.
    std::vector<std::uint32_t> m_by_head;
    std::vector<std::uint32_t> m_by_tail;
    // Patterns with literal text at neither end, by the first three bytes of
    // their longest literal run.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> m_by_run;
    // The `!` lines not found by leading text.
    std::vector<std::uint32_t> m_open_exclusions;
    bool m_has_exclusions = false;
};

// Lexical clean of a `/`-separated path: removes empty and `.` elements and
// resolves `..` against the preceding element; "" becomes ".".
std::string CleanSlashPath(std::string_view path);

}  // namespace cr::lib
