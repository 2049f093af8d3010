#include <cr/lib/buildctx/ignore.hpp>

#include <cr/lib/text/strings.hpp>
#include <cr/lib/text/utf8.hpp>

#include <algorithm>
#include <cstddef>
#include <span>

namespace cr::lib {

namespace {

// The first three bytes of `s` as one number.
std::uint32_t Trigram(std::string_view s) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2]));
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

Expected<IgnoreMatcher> IgnoreMatcher::Parse(std::string_view text) {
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
        if (auto added = m.Add(text.substr(i, j - i)); !added) {
            return Unexpected<Error>(std::move(added).error());
        }
        i = j + 1;
    }
    m.BuildIndex();
    return m;
}

Expected<void> IgnoreMatcher::Add(std::string_view line) {
    // Only a `#` in the first column starts a comment; blanks are trimmed after.
    if (!line.empty() && line.front() == '#') {
        return {};
    }
    auto p = TrimSpace(line);
    if (p.empty()) {
        return {};
    }
    Pattern pat;
    if (p.front() == '!') {
        if (p.size() == 1) {
            return Fail("illegal exclusion pattern: \"!\"");
        }
        pat.exclusion = true;
        p = TrimSpace(p.substr(1));
    }
    std::string cleaned = CleanSlashPath(p);
    if (cleaned.size() > 1 && cleaned.front() == '/') {
        cleaned.erase(0, 1);
    }
    pat.first = static_cast<std::uint32_t>(m_tokens.size());
    if (!Compile(cleaned)) {
        return Fail("syntax error in pattern " + Quote(p));
    }
    pat.count = static_cast<std::uint32_t>(m_tokens.size()) - pat.first;
    // The literal bytes the pattern is found by (see BuildIndex).
    const auto literal_at = [&](std::uint32_t n) { return m_tokens[pat.first + n].kind == Token::Kind::Literal; };
    pat.key = static_cast<std::uint32_t>(m_keys.size());
    while (pat.literal < pat.count && literal_at(pat.literal)) {
        m_keys += m_tokens[pat.first + pat.literal].ch;
        ++pat.literal;
    }
    pat.key_size = pat.literal;
    for (std::uint32_t n = pat.count; pat.literal == 0 && n > 0 && literal_at(n - 1); --n) {
        m_keys += m_tokens[pat.first + n - 1].ch;
        ++pat.key_size;
        pat.by_tail = true;
    }
    // The longest literal run after the leading one.
    for (std::uint32_t n = pat.literal; n < pat.count;) {
        std::uint32_t size = 0;
        while (n + size < pat.count && literal_at(n + size)) {
            ++size;
        }
        if (size > pat.run_size) {
            pat.run = n;
            pat.run_size = size;
        }
        n += size + 1;
    }
    if (pat.run_size > 0) {
        const std::uint32_t at = pat.run;
        pat.run = static_cast<std::uint32_t>(m_keys.size());
        for (std::uint32_t n = at; n < at + pat.run_size; ++n) {
            m_keys += m_tokens[pat.first + n].ch;
        }
    }
    m_has_exclusions = m_has_exclusions || pat.exclusion;
    m_patterns.push_back(pat);
    return {};
}

bool IgnoreMatcher::Compile(std::string_view p) {
    using K = Token::Kind;
    auto add = [this](K kind, char ch = 0) {
        Token t;
        t.kind = kind;
        t.ch = ch;
        m_tokens.push_back(t);
    };
    std::size_t i = 0;
    while (i < p.size()) {
        const char c = p[i];
        if (c == '*') {
            if (i + 1 < p.size() && p[i + 1] == '*') {
                i += 2;
                if (i < p.size() && p[i] == '/') {
                    ++i;
                }
                add(i >= p.size() ? K::Rest : K::DirStar);
                continue;
            }
            add(K::Star);
            ++i;
        } else if (c == '?') {
            add(K::AnyOne);
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= p.size()) {
                return false;
            }
            add(K::Literal, p[i + 1]);
            i += 2;
        } else if (c == '[') {
            // As in Go's path matching: only `^` negates; `-` and `]` cannot
            // start a range (a `]` right after `[` is no member); `\` escapes.
            Token t;
            t.kind = K::Class;
            t.first = static_cast<std::uint32_t>(m_ranges.size());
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
                if (i < p.size() && p[i] == ']' && t.count > 0) {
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
                m_ranges.emplace_back(lo, hi);
                ++t.count;
            }
            m_tokens.push_back(t);
        } else {
            add(K::Literal, c);
            ++i;
        }
    }
    return true;
}

void IgnoreMatcher::BuildIndex() {
    // A path can only match a pattern that begins with literal text if it
    // begins with that text too; a pattern that ends with literal text (and
    // does not begin with any) only if the path or one of its parents ends
    // with it. The patterns are sorted by that text, so that a path finds its
    // candidates by a few binary searches.
    for (std::uint32_t n = 0; n < m_patterns.size(); ++n) {
        const Pattern& p = m_patterns[n];
        if (p.key_size == 0 && p.run_size >= 3) {
            m_by_run[Trigram(std::string_view(m_keys).substr(p.run))].push_back(n);
        } else {
            (p.by_tail ? m_by_tail : m_by_head).push_back(n);
        }
        if (p.exclusion && p.literal == 0 && (p.by_tail || p.run_size >= 3)) {
            m_open_exclusions.push_back(n);
        }
    }
    for (auto* order : {&m_by_head, &m_by_tail}) {
        std::stable_sort(order->begin(), order->end(), [this](std::uint32_t a, std::uint32_t b) {
            return Key(m_patterns[a]) < Key(m_patterns[b]);
        });
    }
}

template <typename Visit>
void IgnoreMatcher::Candidates(const std::vector<std::uint32_t>& order, std::string_view s, bool longer,
                               Visit&& visit) const {
    // Every key in [lo, hi) of `order` starts with s[0, k); those exactly k
    // bytes long sort first, each group by pattern number.
    std::size_t lo = 0;
    std::size_t hi = order.size();
    for (std::size_t k = 0;; ++k) {
        std::size_t end = lo;
        while (end < hi && m_patterns[order[end]].key_size == k) {
            ++end;
        }
        if (end > lo) {
            visit(std::span<const std::uint32_t>(order.data() + lo, end - lo));
        }
        lo = end;
        if (lo == hi) {
            return;
        }
        if (k == s.size()) {
            if (longer) {
                visit(std::span<const std::uint32_t>(order.data() + lo, hi - lo));
            }
            return;
        }
        const auto c = static_cast<unsigned char>(s[k]);
        const auto byte = [&](std::uint32_t n) { return static_cast<unsigned char>(m_keys[m_patterns[n].key + k]); };
        const auto first = order.begin() + static_cast<std::ptrdiff_t>(lo);
        const auto last = order.begin() + static_cast<std::ptrdiff_t>(hi);
        const auto from = std::partition_point(first, last, [&](std::uint32_t n) { return byte(n) < c; });
        const auto to = std::partition_point(from, last, [&](std::uint32_t n) { return byte(n) == c; });
        lo = static_cast<std::size_t>(from - order.begin());
        hi = static_cast<std::size_t>(to - order.begin());
    }
}

bool IgnoreMatcher::Run(const Pattern& p, std::string_view s, bool partial, Rows& rows) const {
    using K = Token::Kind;
    const std::size_t ns = s.size();
    // The leading literal bytes are known to match (or, longer than `s`, to
    // start with it).
    const std::size_t start = p.literal;
    if (start > ns) {
        return partial;
    }
    const Token* t = m_tokens.data() + p.first + p.literal;
    const Token* const end = m_tokens.data() + p.first + p.count;
    if (t == end && !partial) {
        return start == ns || s[start] == '/';
    }
    if (!partial && p.run_size > 0 &&
        s.substr(start).find(std::string_view(m_keys).substr(p.run, p.run_size)) == std::string_view::npos) {
        return false;
    }
    // reach[j]: the tokens so far can match s[0, j). One row per token, each
    // filled in one sweep over s, so that a pattern costs its length times
    // the path's length at most.
    auto& reach = rows.reach;
    auto& next = rows.next;
    reach.assign(ns + 1, 0);
    next.assign(ns + 1, 0);
    reach[start] = 1;
    std::size_t lo = start;  // the first reached position
    for (; t != end; ++t) {
        if (partial && reach[ns]) {
            return true;
        }
        std::fill(next.begin(), next.end(), 0);
        bool on = false;
        switch (t->kind) {
            case K::Literal:
                for (std::size_t j = lo; j < ns; ++j) {
                    if (reach[j] && s[j] == t->ch) {
                        next[j + 1] = 1;
                    }
                }
                break;
            case K::AnyOne:
                // one character, not a byte, of a UTF-8 name
                for (std::size_t j = lo; j < ns; ++j) {
                    if (reach[j] && s[j] != '/') {
                        char32_t r = 0;
                        next[j + DecodeRune(s.substr(j), r)] = 1;
                    }
                }
                break;
            case K::Class:
                // A class may hold (or, negated, admit) the `/`, as in Go.
                for (std::size_t j = lo; j < ns; ++j) {
                    if (!reach[j]) {
                        continue;
                    }
                    char32_t r = 0;
                    const std::size_t n = DecodeRune(s.substr(j), r);
                    bool in = false;
                    for (std::uint32_t k = t->first; k < t->first + t->count; ++k) {
                        if (r >= m_ranges[k].first && r <= m_ranges[k].second) {
                            in = true;
                            break;
                        }
                    }
                    if (in != t->negated) {
                        next[j + n] = 1;
                    }
                }
                break;
            case K::Star:
                // any run without a slash
                for (std::size_t k = lo; k <= ns; ++k) {
                    on = on || reach[k];
                    next[k] = on;
                    if (k < ns && s[k] == '/') {
                        on = false;
                    }
                }
                break;
            case K::DirStar:
                // nothing, or anything that ends with a slash
                for (std::size_t k = lo; k <= ns; ++k) {
                    if (reach[k]) {
                        next[k] = 1;
                        on = true;
                    }
                    if (on && k < ns && s[k] == '/') {
                        next[k + 1] = 1;
                    }
                }
                break;
            case K::Rest:
                for (std::size_t k = lo; k <= ns; ++k) {
                    on = on || reach[k];
                    next[k] = on;
                }
                break;
        }
        reach.swap(next);
        while (lo <= ns && !reach[lo]) {
            ++lo;
        }
        if (lo > ns) {
            return false;
        }
    }
    if (partial) {
        return reach[ns] != 0;
    }
    // The whole path, or a parent directory of it.
    for (std::size_t k = lo; k <= ns; ++k) {
        if (reach[k] && (k == ns || s[k] == '/')) {
            return true;
        }
    }
    return false;
}

bool IgnoreMatcher::Matches(std::string_view path) const {
    // The last pattern that matches decides; each group is tried from its
    // last pattern down, and only patterns later than the best match so far.
    Rows rows;
    std::int64_t best = -1;
    const auto try_group = [&](std::span<const std::uint32_t> group) {
        for (auto it = group.rbegin(); it != group.rend() && static_cast<std::int64_t>(*it) > best; ++it) {
            if (Run(m_patterns[*it], path, false, rows)) {
                best = *it;
                break;
            }
        }
    };
    Candidates(m_by_head, path, false, try_group);
    if (!m_by_tail.empty()) {
        // Keys by trailing text are reversed: read the path backwards from
        // the end of each name, its own and its parents'.
        const std::string reversed(path.rbegin(), path.rend());
        const std::size_t ns = path.size();
        for (std::size_t end = 0; end <= ns; ++end) {
            if (end == ns || path[end] == '/') {
                Candidates(m_by_tail, std::string_view(reversed).substr(ns - end), false, try_group);
            }
        }
    }
    if (!m_by_run.empty() && path.size() >= 3) {
        // Each three bytes of the path once.
        std::vector<std::uint32_t> seen;
        for (std::size_t at = 0; at + 3 <= path.size(); ++at) {
            seen.push_back(Trigram(path.substr(at)));
        }
        std::sort(seen.begin(), seen.end());
        seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        for (const std::uint32_t trigram : seen) {
            if (const auto group = m_by_run.find(trigram); group != m_by_run.end()) {
                try_group(group->second);
            }
        }
    }
    return best >= 0 && !m_patterns[static_cast<std::size_t>(best)].exclusion;
}

bool IgnoreMatcher::MayIncludeBelow(std::string_view dir) const {
    if (!m_has_exclusions) {
        return false;
    }
    const std::string below = std::string(dir) + "/";
    Rows rows;
    bool may = false;
    const auto try_group = [&](std::span<const std::uint32_t> group) {
        for (auto it = group.begin(); it != group.end() && !may; ++it) {
            const Pattern& p = m_patterns[*it];
            may = p.exclusion && Run(p, below, true, rows);
        }
    };
    Candidates(m_by_head, below, true, try_group);
    // What comes after `below` is unknown: every `!` line not found by its
    // leading text may apply.
    try_group(m_open_exclusions);
    return may;
}

}  // namespace cr::lib
