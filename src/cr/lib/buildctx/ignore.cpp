#include <cr/lib/buildctx/ignore.hpp>

#include <cr/lib/text/utf8.hpp>

#include <cstddef>

namespace cr::lib {

namespace {

// White space as Go's unicode.IsSpace knows it (Latin-1 and Unicode spaces).
bool IsSpace(char32_t r) {
    switch (r) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Removes leading and trailing white space.
std::string_view Trim(std::string_view s) {
    char32_t r = 0;
    while (!s.empty()) {
        const std::size_t n = DecodeUtf8(s, r);
        if (n == 0 || !IsSpace(r)) {
            break;
        }
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        // The last character starts at the last byte that is no continuation byte.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        const std::size_t n = DecodeUtf8(s.substr(start), r);
        if (n != s.size() - start || !IsSpace(r)) {
            break;
        }
        s.remove_suffix(n);
    }
    return s;
}

// One character of a path: a byte that starts no valid UTF-8 character counts
// as one character of its own (U+FFFD), as Go reads strings.
std::size_t PathRune(std::string_view s, char32_t& r) {
    const std::size_t n = DecodeUtf8(s, r);
    if (n == 0) {
        r = 0xFFFD;
        return 1;
    }
    return n;
}

std::string Quote(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string CleanSlashPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos) {
            j = path.size();
        }
        auto part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
            // skip
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) {
            out += '/';
        }
        out += parts[k];
    }
    if (out.empty()) {
        out = ".";
    }
    return out;
}

std::optional<IgnoreMatcher> IgnoreMatcher::Parse(std::string_view text, std::string& error) {
    IgnoreMatcher m;
    // A byte-order mark at the very start is not part of the first pattern.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    std::size_t i = 0;
    while (i < text.size()) {
        auto j = text.find('\n', i);
        if (j == std::string_view::npos) {
            j = text.size();
        }
        if (!m.Add(text.substr(i, j - i), error)) {
            return std::nullopt;
        }
        i = j + 1;
    }
    return m;
}

bool IgnoreMatcher::Add(std::string_view line, std::string& error) {
    // Only a `#` in the first column starts a comment; blanks are trimmed after.
    if (!line.empty() && line.front() == '#') {
        return true;
    }
    auto p = Trim(line);
    if (p.empty()) {
        return true;
    }
    Pattern pat;
    if (p.front() == '!') {
        if (p.size() == 1) {
            error = "illegal exclusion pattern: \"!\"";
            return false;
        }
        pat.exclusion = true;
        p = Trim(p.substr(1));
    }
    std::string cleaned = CleanSlashPath(p);
    if (cleaned.size() > 1 && cleaned.front() == '/') {
        cleaned.erase(0, 1);
    }
    if (!Compile(cleaned, pat.tokens)) {
        error = "syntax error in pattern " + Quote(p);
        return false;
    }
    m_has_exclusions = m_has_exclusions || pat.exclusion;
    m_patterns.push_back(std::move(pat));
    return true;
}

bool IgnoreMatcher::Compile(std::string_view p, std::vector<Token>& out) {
    using K = Token::Kind;
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (c == '*') {
            if (i + 1 < p.size() && p[i + 1] == '*') {
                i += 2;
                if (i < p.size() && p[i] == '/') {
                    ++i;
                }
                out.push_back({i >= p.size() ? K::Rest : K::DirStar});
                continue;
            }
            out.push_back({K::Star});
            ++i;
        } else if (c == '?') {
            out.push_back({K::AnyOne});
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= p.size()) {
                return false;
            }
            out.push_back({K::Literal, p[i + 1]});
            i += 2;
        } else if (c == '[') {
            // As in Go's path matching: only `^` negates; `-` and `]` cannot
            // start a range (a `]` right after `[` is no member); `\` escapes.
            Token t{K::Class};
            ++i;
            if (i < p.size() && p[i] == '^') {
                t.negated = true;
                ++i;
            }
            auto member = [&](char32_t& r) {
                if (i >= p.size() || p[i] == '-' || p[i] == ']') {
                    return false;
                }
                if (p[i] == '\\' && ++i >= p.size()) {
                    return false;
                }
                const std::size_t n = DecodeUtf8(p.substr(i), r);
                if (n == 0) {
                    return false;
                }
                i += n;
                return i < p.size();
            };
            while (true) {
                if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
                    ++i;
                    break;
                }
                char32_t lo = 0;
                if (!member(lo)) {
                    return false;
                }
                char32_t hi = lo;
                if (p[i] == '-') {
                    ++i;
                    if (!member(hi) || hi < lo) {
                        return false;
                    }
                }
                t.ranges.emplace_back(lo, hi);
            }
            out.push_back(std::move(t));
        } else {
            out.push_back({K::Literal, c});
            ++i;
        }
    }
    return true;
}

bool IgnoreMatcher::MatchTokens(const std::vector<Token>& tokens, std::string_view s) {
    using K = Token::Kind;
    const std::size_t nt = tokens.size();
    const std::size_t ns = s.size();
    // reach[j] : tokens[0..ti) can match s[0..j)
    std::vector<char> reach(ns + 1, 0), next(ns + 1, 0);
    reach[0] = 1;
    for (std::size_t ti = 0; ti < nt; ++ti) {
        const Token& t = tokens[ti];
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (std::size_t j = 0; j <= ns; ++j) {
            if (!reach[j]) {
                continue;
            }
            switch (t.kind) {
                case K::Literal:
                    if (j < ns && s[j] == t.ch) {
                        next[j + 1] = 1;
                    }
                    break;
                case K::AnyOne:
                    // one character, not a byte, of a UTF-8 name
                    if (j < ns && s[j] != '/') {
                        char32_t r = 0;
                        next[j + PathRune(s.substr(j), r)] = 1;
                    }
                    break;
                case K::Class:
                    // A class may hold (or, negated, admit) the `/`, as in Go.
                    if (j < ns) {
                        char32_t r = 0;
                        const std::size_t n = PathRune(s.substr(j), r);
                        bool in = false;
                        for (const auto& [lo, hi] : t.ranges) {
                            if (r >= lo && r <= hi) {
                                in = true;
                                break;
                            }
                        }
                        if (in != t.negated) {
                            next[j + n] = 1;
                        }
                    }
                    break;
                case K::Star:
                    for (std::size_t k = j; k <= ns; ++k) {
                        next[k] = 1;
                        if (k < ns && s[k] == '/') {
                            break;
                        }
                    }
                    break;
                case K::DirStar:
                    // nothing, or anything that ends with a slash
                    next[j] = 1;
                    for (std::size_t k = j; k < ns; ++k) {
                        if (s[k] == '/') {
                            next[k + 1] = 1;
                        }
                    }
                    break;
                case K::Rest:
                    for (std::size_t k = j; k <= ns; ++k) {
                        next[k] = 1;
                    }
                    break;
            }
        }
        reach.swap(next);
        for (char r : reach) {
            any = any || r;
        }
        if (!any) {
            return false;
        }
    }
    return reach[ns] != 0;
}

bool IgnoreMatcher::Matches(std::string_view path) const {
    bool matched = false;
    for (const auto& pat : m_patterns) {
        // The path itself or any of its parent directories.
        bool hit = MatchTokens(pat.tokens, path);
        for (std::size_t k = path.find('/'); !hit && k != std::string_view::npos; k = path.find('/', k + 1)) {
            hit = MatchTokens(pat.tokens, path.substr(0, k));
        }
        if (hit) {
            matched = !pat.exclusion;
        }
    }
    return matched;
}

}  // namespace cr::lib
