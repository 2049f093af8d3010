// The parser: tokens to trees. One recursive-descent class whose methods call
// one another throughout, so it stays one piece; literals are in unquote.cpp.
#include <cr/lib/gotemplate/stack_budget.hpp>
#include <cr/lib/gotemplate/tree.hpp>

#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/text/utf8.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace cr::lib::tmpl::detail {

namespace {

constexpr int k_max_depth = 1000;

std::string token_string(const Token& t) {
    switch (t.type) {
    case Tok::Eof:
        return "EOF";
    case Tok::Error:
        return t.val;
    case Tok::Dot:
    case Tok::Nil:
    case Tok::Block:
    case Tok::Break:
    case Tok::Continue:
    case Tok::Define:
    case Tok::Else:
    case Tok::End:
    case Tok::If:
    case Tok::Range:
    case Tok::Template:
    case Tok::With:
        return "<" + t.val + ">";
    default:
        break;
    }
    // %q, and %.10q... for long values
    std::size_t runes = 0;
    std::size_t cut = t.val.size();
    for (std::size_t i = 0; i < t.val.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx, so this is true only at the start of a
        // character. The cut falls where the eleventh character begins, which keeps multi-byte
        // characters whole; a value of exactly ten is not shortened.
        if ((static_cast<unsigned char>(t.val[i]) & 0xC0) != 0x80) {
            if (runes == 10) {
                cut = i;
                break;
            }
            ++runes;
        }
    }
    if (cut < t.val.size()) {
        return gofmt::Quote(std::string_view(t.val).substr(0, cut)) + "...";
    }
    return gofmt::Quote(t.val);
}

// The readings of one literal. Several flags can be set at once, as 7 is an int, a uint and a
// float; a value counts only when its flag is set.
struct NumberParts {
    bool is_int = false, is_uint = false, is_float = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
};

// Sets the ASCII case bit, so 'X' becomes 'x' and digits stay as they are. Some other characters
// change ('_' becomes 0x7F), so use the result only for comparing with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscore_ok(std::string_view s) {
    // The class of the previous character: '^' at the start, '0' for a digit or base prefix, '_'
    // for an underscore, '!' for anything else. 1_000 and 0x_1 pass; _1, 1__0, 1_.5 and 1_ fail.
    char saw = '^';
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        s.remove_prefix(1);
    }
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
            saw = '0';
            continue;
        }
        if (s[i] == '_') {
            if (saw != '0') {
                return false;
            }
            saw = '_';
            continue;
        }
        if (saw == '_') {
            return false;
        }
        saw = '!';
    }
    return saw != '_';
}

// An unsigned integer in Go syntax with its base from the prefix (0x, 0o, 0b,
// 0 for octal); no sign. Nothing on a syntax error or past 64 bits.
std::optional<std::uint64_t> parse_uint(std::string_view s) {
    if (s.empty() || (s.find('_') != std::string_view::npos && !underscore_ok(s))) {
        return std::nullopt;
    }
    unsigned base = 10;
    if (s[0] == '0') {
        // A prefix needs at least one character behind it. A bare 0x falls through to octal, where
        // x is no digit, and is refused.
        if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    std::uint64_t n = 0;
    // The octal branch has removed the leading 0, so the literal 0 arrives here empty and must
    // still count as having a digit; 017 arrives as 17 and gives 15.
    bool any = base == 8 && s.empty();  // "0"
    for (char c : s) {
        if (c == '_') {
            continue;
        }
        unsigned d = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0')
                     : lower(c) >= 'a' && lower(c) <= 'z' ? static_cast<unsigned>(lower(c) - 'a' + 10)
                                                          : 99;
        if (d >= base) {
            return std::nullopt;
        }
        // Checks the limit before computing n * base + d, which would wrap silently. In decimal,
        // with n at 1844674407370955161, d = 5 gives exactly UINT64_MAX and passes, while d = 6 is
        // refused.
        if (n > (UINT64_MAX - d) / base) {
            return std::nullopt;
        }
        n = n * base + d;
        any = true;
    }
    if (!any) {
        return std::nullopt;
    }
    return n;
}

// Takes the sign off, lets parse_uint() read the magnitude, then checks it against the range for
// that sign. Returns nothing on a syntax error or a value that does not fit.
std::optional<std::int64_t> parse_int(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    std::optional<std::uint64_t> u = parse_uint(s);
    if (!u) {
        return std::nullopt;
    }
    if (neg) {
        // The negative side reaches one further: magnitude 2^63 is INT64_MIN. Negating in unsigned
        // arithmetic avoids signed overflow for that value.
        if (*u > std::uint64_t{1} << 63) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(0 - *u);
    }
    if (*u > static_cast<std::uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*u);
}

// A float in Go syntax (decimal, or hexadecimal with a binary exponent);
// nothing on a syntax error or when it is too large for a float64.
std::optional<double> parse_float(std::string_view s) {
    if (s.find('_') != std::string_view::npos && !underscore_ok(s)) {
        return std::nullopt;
    }
    std::string clean;
    for (char c : s) {
        if (c != '_') {
            clean += c;
        }
    }
    std::string_view body = clean;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        body.remove_prefix(1);
    }
    const bool hex = body.size() >= 2 && body[0] == '0' && lower(body[1]) == 'x';
    std::size_t i = hex ? 2 : 0;
    bool digits = false;
    auto is_digit = [&](char c) { return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f'); };
    while (i < body.size() && is_digit(body[i])) {
        ++i;
        digits = true;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) {
            ++i;
            digits = true;
        }
    }
    if (!digits) {
        return std::nullopt;
    }
    // The exponent letter depends on the base because e is a hexadecimal digit: 0x1ep1 is mantissa
    // 1e times 2, so 60. The exponent's own digits are decimal in both cases.
    const char exp = hex ? 'p' : 'e';
    if (i < body.size() && lower(body[i]) == exp) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            ++i;
        }
        bool exp_digits = false;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
            ++i;
            exp_digits = true;
        }
        if (!exp_digits) {
            return std::nullopt;
        }
    } else if (hex) {
        return std::nullopt;  // a hexadecimal mantissa needs its exponent
    }
    if (i != body.size()) {
        return std::nullopt;
    }
    // The grammar is checked first because strtod also takes inf, nan and hexadecimal without an
    // exponent, and stops quietly at trailing characters. Overflow comes back infinite and is
    // refused below; a value too small for a double is no error.
    const double d = std::strtod(clean.c_str(), nullptr);
    if (std::isinf(d)) {
        return std::nullopt;
    }
    return d;
}

// Walks the token list with one index, so going back is just resetting it. parse_main() drives:
// item_list() and text_or_action() collect nodes, action() picks the method for a keyword, and
// pipeline(), command(), operand() and term() read expressions. Errors throw ParseError without
// restoring any state, so an object serves for one parse.
class Parser {
public:
    Parser(TreeSet& set, std::string_view text) : m_set(set), m_tokens(lex(text)) {}

    // Parses the top level and stores it under name. A define adds its own tree and leaves no node
    // in root. Trees enter the set as soon as their {{end}} is read, so a later error leaves the
    // earlier ones there.
    void parse_main(const std::string& name) {
        m_stack_base = static_cast<const char*>(__builtin_frame_address(0));
        auto root = std::make_unique<Node>(NodeType::List, peek().pos);
        m_vars = {"$"};
        while (peek().type != Tok::Eof) {
            if (peek().type == Tok::LeftDelim) {
                // Definitions are recognised only here, at the top level. The look ahead takes a
                // delimiter, perhaps spaces, and a keyword, more than one backup() can undo, so
                // the index is saved and put back.
                std::size_t delim_index = m_index;
                next();
                if (next_non_space().type == Tok::Define) {
                    parse_definition();
                    continue;
                }
                m_index = delim_index;
            }
            auto n = text_or_action();
            if (n->type == NodeType::End || n->type == NodeType::Else) {
                errorf("unexpected " + n->str());
            }
            root->nodes.push_back(std::move(n));
        }
        add(name, std::move(root));
    }

private:
    TreeSet& m_set;
    // Not changed after construction, so the Token references handed out by next() and peek() stay
    // valid as parsing moves on. There must be at least one token, as at() and next() rely on a
    // last one.
    std::vector<Token> m_tokens;
    std::size_t m_index = 0;  // next token to hand out
    // Highest index handed out so far; errorf() takes its line from this token even when the
    // parser has since stepped back.
    std::size_t m_furthest = 0;
    // Variable names visible at this point. control() cuts the list back to its old length, while
    // parse_definition() and block_control() swap in a fresh one holding only $.
    std::vector<std::string> m_vars;
    int m_range_depth = 0;
    int m_depth = 0;
    // Line of the action being parsed, or 0. A nested action sets it back to 0 as well when it
    // finishes.
    int m_action_line = 0;
    const char* m_stack_base = nullptr;
    std::ptrdiff_t m_stack_budget = 0;

    const Token& at(std::size_t i) const { return i < m_tokens.size() ? m_tokens[i] : m_tokens.back(); }

    const Token& next() {
        const Token& t = at(m_index);
        if (m_index > m_furthest) {
            m_furthest = m_index;
        }
        // The last token is handed out again and again. Moving the index one past it, to size(),
        // keeps next() and backup() balanced: backup() then returns to the last token and not to
        // the one before.
        if (m_index < m_tokens.size() - 1) {
            ++m_index;
        } else {
            m_index = m_tokens.size();  // stay at the last (Eof/Error) token
        }
        return t;
    }
    void backup() { --m_index; }
    const Token& peek() {
        const Token& t = next();
        backup();
        return t;
    }
    const Token& next_non_space() {
        for (;;) {
            const Token& t = next();
            if (t.type != Tok::Space) {
                return t;
            }
        }
    }
    // Unlike peek(), this moves the index past the spaces. Code that needs to know whether a space
    // was there must look before calling it or reset m_index.
    const Token& peek_non_space() {
        const Token& t = next_non_space();
        backup();
        return t;
    }

    [[noreturn]] void errorf(const std::string& msg) {
        int line = at(m_furthest).line;
        throw ParseError("template: " + m_set.parse_name + ":" + std::to_string(line) + ": " + msg);
    }

    [[noreturn]] void unexpected(const Token& t, const std::string& context) {
        if (t.type == Tok::Error) {
            std::string extra;
            if (m_action_line != 0 && m_action_line != t.line) {
                extra = " in action started at " + m_set.parse_name + ":" + std::to_string(m_action_line);
                // Cuts the repeated words, so that a message "unclosed action" goes on as
                // "unclosed action started at t:3" and not "unclosed action in action started at
                // t:3".
                if (t.val.ends_with(" action")) {
                    extra = extra.substr(std::string_view(" in action").size());
                }
            }
            errorf(t.val + extra);
        }
        errorf("unexpected " + token_string(t) + " in " + context);
    }

    const Token& expect(Tok type, const std::string& context) {
        const Token& t = next_non_space();
        if (t.type != type) {
            unexpected(t, context);
        }
        return t;
    }

    // Guards the recursion by a count and by measured stack bytes. The measure also covers else-if
    // chains, which nest calls of control() without raising m_depth. The caller lowers m_depth
    // once the nested parse returns; every path that calls this must do so.
    void enter() {
        const char* here = static_cast<const char*>(__builtin_frame_address(0));
        if (!m_stack_base) {
            m_stack_base = here;
        }
        if (m_stack_budget == 0) {
            m_stack_budget = stack_budget_below(m_stack_base, 1 << 20);
        }
        std::ptrdiff_t used = m_stack_base > here ? m_stack_base - here : here - m_stack_base;
        if (++m_depth > k_max_depth || used > m_stack_budget) {
            errorf("max expression depth exceeded");
        }
    }

    // Two bodies with content under one name are an error; if just one has content, that one
    // stays, whatever the order. So a text of definitions alone, whose main root is empty, does
    // not replace a tree already stored under its name.
    void add(const std::string& name, std::unique_ptr<Node> root) {
        auto it = m_set.trees.find(name);
        if (it != m_set.trees.end() && it->second->root && !is_empty(*it->second->root) && !is_empty(*root)) {
            errorf("template: multiple definition of template \"" + name + "\"");
        }
        if (it != m_set.trees.end() && is_empty(*root) && it->second->root) {
            return;  // an empty redefinition keeps the existing body
        }
        auto tree = std::make_unique<Tree>();
        tree->name = name;
        tree->root = std::move(root);
        m_set.trees[name] = std::move(tree);
    }

    // Whitespace, comments and lists of these count as nothing; an action counts as content even
    // if it would print nothing.
    static bool is_empty(const Node& n) {
        switch (n.type) {
        case NodeType::List:
            for (const auto& c : n.nodes) {
                if (!is_empty(*c)) {
                    return false;
                }
            }
            return true;
        case NodeType::Text:
            return n.text.find_first_not_of(" \t\r\n") == std::string::npos;
        case NodeType::Comment:
            return true;
        default:
            return false;
        }
    }

    void parse_definition() {
        const std::string context = "define clause";
        const Token& nt = next_non_space();
        if (nt.type != Tok::String && nt.type != Tok::RawString) {
            unexpected(nt, context);
        }
        std::string name;
        if (!unquote(nt.val, name)) {
            errorf("invalid syntax");
        }
        expect(Tok::RightDelim, context);
        // The body is a template of its own and sees only $, so the outer names are set aside and
        // put back afterwards. m_range_depth needs no such care: definitions are read only at the
        // top level, where it is 0.
        auto saved_vars = m_vars;
        m_vars = {"$"};
        auto [list, end] = item_list();
        if (end->type != NodeType::End) {
            errorf("unexpected " + end->str() + " in " + context);
        }
        m_vars = saved_vars;
        add(name, std::move(list));
    }

    // Collects nodes up to the {{end}} or {{else}} that closes the list and consumes it. That
    // terminator is the second value returned, because the caller decides whether an else is
    // allowed there.
    std::pair<std::unique_ptr<Node>, std::unique_ptr<Node>> item_list() {
        auto list = std::make_unique<Node>(NodeType::List, peek_non_space().pos);
        while (peek_non_space().type != Tok::Eof) {
            auto n = text_or_action();
            if (n->type == NodeType::End || n->type == NodeType::Else) {
                return {std::move(list), std::move(n)};
            }
            list->nodes.push_back(std::move(n));
        }
        errorf("unexpected EOF");
    }

    std::unique_ptr<Node> text_or_action() {
        const Token& t = next_non_space();
        switch (t.type) {
        case Tok::Text: {
            auto n = std::make_unique<Node>(NodeType::Text, t.pos);
            n->text = t.val;
            return n;
        }
        case Tok::LeftDelim: {
            m_action_line = t.line;
            enter();
            auto n = action();
            --m_depth;
            m_action_line = 0;
            return n;
        }
        default:
            unexpected(t, "input");
        }
    }

    std::unique_ptr<Node> action() {
        const Token& t = next_non_space();
        switch (t.type) {
        case Tok::Block:
            return block_control();
        case Tok::Break:
            return break_control(t, NodeType::Break, "{{break}}");
        case Tok::Continue:
            return break_control(t, NodeType::Continue, "{{continue}}");
        case Tok::Else:
            return else_control();
        case Tok::End:
            return end_control();
        case Tok::If:
            return if_control();
        case Tok::Range:
            return range_control();
        case Tok::Template:
            return template_control();
        case Tok::With:
            return with_control();
        default:
            break;
        }
        // No keyword, so the token belongs to the expression and goes back for pipeline() to read.
        backup();
        const Token& p = peek();
        auto n = std::make_unique<Node>(NodeType::Action, p.pos);
        n->line = p.line;
        n->pipe = pipeline("command", Tok::RightDelim);
        return n;
    }

    std::unique_ptr<Node> break_control(const Token& t, NodeType type, const std::string& what) {
        std::size_t pos = t.pos;
        int line = t.line;
        const Token& n = next_non_space();
        if (n.type != Tok::RightDelim) {
            unexpected(n, what);
        }
        // control() raises the count only for the body of a range, so a break in the range's else
        // branch belongs to an outer range or is refused.
        if (m_range_depth == 0) {
            errorf(what + " outside {{range}}");
        }
        auto node = std::make_unique<Node>(type, pos);
        node->line = line;
        return node;
    }

    std::unique_ptr<Node> else_control() {
        // "else if" chains; "else with" is not part of the language.
        const Token& p = peek_non_space();
        // The if is only peeked at: control() must find it as the next token to parse it as a
        // nested if.
        if (p.type == Tok::If) {
            auto n = std::make_unique<Node>(NodeType::Else, p.pos);
            n->line = p.line;
            return n;
        }
        const Token& t = expect(Tok::RightDelim, "else");
        auto n = std::make_unique<Node>(NodeType::Else, t.pos);
        n->line = t.line;
        return n;
    }

    std::unique_ptr<Node> end_control() {
        const Token& t = expect(Tok::RightDelim, "end");
        return std::make_unique<Node>(NodeType::End, t.pos);
    }

    // Shared by if, range and with. else_chain is the keyword that may directly follow else; Eof
    // means none, so {{else if}} in a range or with reaches item_list(), which fails on the if.
    std::unique_ptr<Node> control(NodeType type, const std::string& context, Tok else_chain) {
        std::size_t saved_vars = m_vars.size();
        auto pipe = pipeline(context, Tok::RightDelim);
        if (type == NodeType::Range) {
            ++m_range_depth;
        }
        auto [list, next_node] = item_list();
        if (type == NodeType::Range) {
            --m_range_depth;
        }
        std::unique_ptr<Node> else_list;
        if (next_node->type == NodeType::Else) {
            if (else_chain != Tok::Eof && peek().type == else_chain) {
                const Token& kw = next();
                (void)kw;
                else_list = std::make_unique<Node>(NodeType::List, next_node->pos);
                // {{if a}}1{{else if b}}2{{end}} has a single end, and the nested if consumes it.
                // The outer one therefore reads no end here and holds the inner as the only node
                // of its else list.
                else_list->nodes.push_back(type == NodeType::If ? if_control() : with_control());
            } else {
                auto [el, end] = item_list();
                if (end->type != NodeType::End) {
                    errorf("expected end; found " + end->str());
                }
                else_list = std::move(el);
            }
        }
        // Drops names declared in the pipeline, the body or the else. It comes after the else is
        // parsed, so $x from {{if $x := .A}} can still be used there.
        m_vars.resize(saved_vars);
        auto n = std::make_unique<Node>(type, pipe->pos);
        n->line = pipe->line;
        n->pipe = std::move(pipe);
        n->list = std::move(list);
        n->else_list = std::move(else_list);
        return n;
    }

    std::unique_ptr<Node> if_control() { return control(NodeType::If, "if", Tok::If); }
    std::unique_ptr<Node> range_control() { return control(NodeType::Range, "range", Tok::Eof); }
    std::unique_ptr<Node> with_control() { return control(NodeType::With, "with", Tok::Eof); }

    std::string template_name(const Token& t, const std::string& context) {
        if (t.type != Tok::String && t.type != Tok::RawString) {
            unexpected(t, context);
        }
        std::string name;
        if (!unquote(t.val, name)) {
            errorf("invalid syntax");
        }
        return name;
    }

    std::unique_ptr<Node> template_control() {
        const std::string context = "template clause";
        const Token& t = next_non_space();
        std::size_t pos = t.pos;
        int line = t.line;
        std::string name = template_name(t, context);
        std::unique_ptr<Node> pipe;
        if (next_non_space().type != Tok::RightDelim) {
            backup();
            pipe = pipeline(context, Tok::RightDelim);
        }
        auto n = std::make_unique<Node>(NodeType::Template, pos);
        n->line = line;
        n->text = name;
        n->pipe = std::move(pipe);
        return n;
    }

    // Defines a template and calls it on the spot: {{block "t" .A}}hi{{end}} passes hi to add()
    // under t and returns the node for {{template "t" .A}}. With an empty body, a t already stored
    // is kept.
    std::unique_ptr<Node> block_control() {
        const std::string context = "block clause";
        const Token& t = next_non_space();
        std::size_t pos = t.pos;
        int line = t.line;
        std::string name = template_name(t, context);
        // The argument belongs to the surrounding template, so it is parsed while the outer names
        // are still in m_vars.
        auto pipe = pipeline(context, Tok::RightDelim);
        auto saved_vars = m_vars;
        int saved_range = m_range_depth;
        m_vars = {"$"};
        // The body is a separate template, so a break in it cannot reach a range around the block.
        m_range_depth = 0;
        auto [list, end] = item_list();
        if (end->type != NodeType::End) {
            errorf("unexpected " + end->str() + " in " + context);
        }
        m_vars = saved_vars;
        m_range_depth = saved_range;
        add(name, std::move(list));
        auto n = std::make_unique<Node>(NodeType::Template, pos);
        n->line = line;
        n->text = name;
        n->pipe = std::move(pipe);
        return n;
    }

    // Splits at dots: $x gives one part, $x.A would give $x and A. Fields that come as tokens of
    // their own are added by operand().
    std::unique_ptr<Node> new_variable(const Token& t) {
        auto v = std::make_unique<Node>(NodeType::Variable, t.pos);
        std::string_view s = t.val;
        std::size_t start = 0;
        for (;;) {
            auto dot = s.find('.', start);
            v->ident.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
            if (dot == std::string_view::npos) {
                break;
            }
            start = dot + 1;
        }
        return v;
    }

    // Reads optional declarations, then commands up to end, which it consumes. end is RightDelim
    // for an action and RightParen inside parentheses, so a closer of the wrong kind is reported
    // as unexpected.
    std::unique_ptr<Node> pipeline(const std::string& context, Tok end) {
        const Token& first = peek_non_space();
        auto pipe = std::make_unique<Node>(NodeType::Pipe, first.pos);
        pipe->line = first.line;
    decls:
        if (peek_non_space().type == Tok::Variable) {
            const Token& v = next_non_space();
            std::size_t v_index = m_index - 1;
            const Token& after = peek();
            bool after_is_space = after.type == Tok::Space;
            const Token& nx = peek_non_space();
            if (nx.type == Tok::Assign || nx.type == Tok::Declare) {
                pipe->is_assign = nx.type == Tok::Assign;
                next_non_space();
                pipe->decl.push_back(new_variable(v));
                m_vars.push_back(v.val);
            } else if (nx.type == Tok::Char && nx.val == ",") {
                next_non_space();
                pipe->decl.push_back(new_variable(v));
                m_vars.push_back(v.val);
                // Only range takes two names: in $i, $v := .L the first comma leads back to decls
                // with one name stored. A second comma finds two and falls to the error below.
                if (context == "range" && pipe->decl.size() < 2) {
                    Tok p = peek_non_space().type;
                    if (p == Tok::Variable || p == Tok::RightDelim || p == Tok::RightParen) {
                        goto decls;
                    }
                    errorf("range can only initialize variables");
                }
                errorf("too many declarations in " + context);
            } else {
                (void)after_is_space;
                // This also brings back a space that peek_non_space() skipped; without it,
                // command() would reject the 1 in $x 1 as joined to the variable.
                m_index = v_index;  // put the variable back; it is an operand
            }
        }
        for (;;) {
            const Token& t = next_non_space();
            if (t.type == end) {
                check_pipeline(*pipe, context);
                return pipe;
            }
            switch (t.type) {
            case Tok::Bool:
            case Tok::CharConstant:
            case Tok::Dot:
            case Tok::Field:
            case Tok::Identifier:
            case Tok::Number:
            case Tok::Complex:
            case Tok::Nil:
            case Tok::RawString:
            case Tok::String:
            case Tok::Variable:
            case Tok::LeftParen:
                backup();
                pipe->nodes.push_back(command());
                break;
            default:
                unexpected(t, context);
            }
        }
    }

    // Each stage passes its value to the next, so a later stage must be able to take one, which
    // constants and a bare dot cannot. 1 | f is accepted, f | 2 fails at stage 2. nodes[0] exists
    // because command() never returns an empty command.
    void check_pipeline(const Node& pipe, const std::string& context) {
        if (pipe.nodes.empty()) {
            errorf("missing value for " + context);
        }
        for (std::size_t i = 1; i < pipe.nodes.size(); ++i) {
            switch (pipe.nodes[i]->nodes[0]->type) {
            case NodeType::Bool:
            case NodeType::Dot:
            case NodeType::Nil:
            case NodeType::Number:
            case NodeType::String:
                errorf("non executable command in pipeline stage " + std::to_string(i + 1));
            default:
                break;
            }
        }
    }

    // Reads operands separated by spaces. It stops after a |, which it consumes, or before a
    // closing delimiter or parenthesis, which pipeline() must still see.
    std::unique_ptr<Node> command() {
        auto cmd = std::make_unique<Node>(NodeType::Command, peek_non_space().pos);
        for (;;) {
            peek_non_space();
            auto op = operand();
            // Null is normal when a space comes before the end: in {{f 1 }} the space after 1
            // starts another round, and the closing delimiter is left for next() below.
            if (op) {
                cmd->nodes.push_back(std::move(op));
            }
            const Token& t = next();
            if (t.type == Tok::Space) {
                continue;
            }
            if (t.type == Tok::RightDelim || t.type == Tok::RightParen) {
                backup();
            } else if (t.type != Tok::Pipe) {
                unexpected(t, "operand");
            }
            break;
        }
        if (cmd->nodes.empty()) {
            errorf("empty command");
        }
        return cmd;
    }

    std::unique_ptr<Node> operand() {
        auto node = term();
        if (!node) {
            return nullptr;
        }
        // Plain peek() matters here: a field belongs to the term only when it follows directly.
        // .A.B is one Field with two parts, .A .B are two operands.
        if (peek().type == Tok::Field) {
            auto chain = std::make_unique<Node>(NodeType::Chain, peek().pos);
            while (peek().type == Tok::Field) {
                chain->ident.push_back(next().val.substr(1));
            }
            switch (node->type) {
            case NodeType::Field: {
                auto f = std::make_unique<Node>(NodeType::Field, chain->pos);
                f->ident = node->ident;
                for (auto& s : chain->ident) {
                    f->ident.push_back(s);
                }
                return f;
            }
            case NodeType::Variable: {
                auto v = std::make_unique<Node>(NodeType::Variable, chain->pos);
                v->ident = node->ident;
                for (auto& s : chain->ident) {
                    v->ident.push_back(s);
                }
                return v;
            }
            case NodeType::Bool:
            case NodeType::String:
            case NodeType::Number:
            case NodeType::Nil:
            case NodeType::Dot:
                errorf("unexpected . after term " + gofmt::Quote(node->str()));
            default:
                // What remains is a parenthesised pipeline or a function name, so the fields are
                // kept beside their base in a Chain.
                chain->pipe = std::move(node);
                return chain;
            }
        }
        return node;
    }

    // Reads one operand without the fields behind it. A token that starts none is put back and
    // null returned, which command() relies on.
    std::unique_ptr<Node> term() {
        const Token& t = next_non_space();
        switch (t.type) {
        case Tok::Identifier: {
            // Functions are bound while parsing, so an unknown name fails here and not when the
            // template runs.
            int id = builtin_id(t.val);
            if (id < 0) {
                errorf("function " + gofmt::Quote(t.val) + " not defined");
            }
            auto n = std::make_unique<Node>(NodeType::Identifier, t.pos);
            n->text = t.val;
            n->func = id;
            return n;
        }
        case Tok::Dot:
            return std::make_unique<Node>(NodeType::Dot, t.pos);
        case Tok::Nil:
            return std::make_unique<Node>(NodeType::Nil, t.pos);
        case Tok::Variable: {
            auto v = new_variable(t);
            bool found = false;
            for (const auto& name : m_vars) {
                if (name == v->ident[0]) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                errorf("undefined variable " + gofmt::Quote(v->ident[0]));
            }
            return v;
        }
        case Tok::Field: {
            auto f = std::make_unique<Node>(NodeType::Field, t.pos);
            f->ident.push_back(t.val.substr(1));
            return f;
        }
        case Tok::Bool: {
            auto b = std::make_unique<Node>(NodeType::Bool, t.pos);
            b->boolean = t.val == "true";
            return b;
        }
        case Tok::CharConstant:
        case Tok::Number:
        case Tok::Complex:
            return number(t);
        case Tok::LeftParen: {
            // Parentheses recurse through pipeline(), command() and operand() back to here, so
            // each pair counts as a level, as an action does.
            enter();
            auto p = pipeline("parenthesized pipeline", Tok::RightParen);
            --m_depth;
            return p;
        }
        case Tok::String:
        case Tok::RawString: {
            auto s = std::make_unique<Node>(NodeType::String, t.pos);
            s->quoted = t.val;
            if (!unquote(t.val, s->text)) {
                errorf("invalid syntax");
            }
            return s;
        }
        default:
            backup();
            return nullptr;
        }
    }

    // Puts the value in constant and keeps the spelling in text. Character, complex and imaginary
    // literals return early; the rest is tried as uint, int and float, and the spelling then
    // decides between Int and Float.
    std::unique_ptr<Node> number(const Token& t) {
        auto n = std::make_unique<Node>(NodeType::Number, t.pos);
        n->text = t.val;
        if (t.type == Tok::CharConstant) {
            std::string s;
            if (!unquote(t.val, s)) {
                // The body is tried as a double-quoted string only to choose the message: the ab
                // of 'ab' is valid there, so the constant is malformed, while '' is invalid
                // syntax.
                std::string as_text;
                std::string body = t.val.size() >= 2 ? t.val.substr(1, t.val.size() - 2) : std::string();
                if (!body.empty() && unquote("\"" + body + "\"", as_text) && !as_text.empty()) {
                    errorf("malformed character constant: " + t.val);
                }
                errorf("invalid syntax");
            }
            // The single character; a byte that starts no valid UTF-8 character is U+FFFD
            // and must stand alone.
            char32_t cp = 0;
            if (DecodeRune(s, cp) != s.size()) {
                errorf("malformed character constant: " + t.val);
            }
            n->constant = Value::Int(static_cast<std::int64_t>(cp));
            return n;
        }
        const std::string& text = t.val;
        if (t.type == Tok::Complex) {
            // re+imi: split before the sign of the imaginary part.
            std::size_t split = std::string::npos;
            // Searching from the end and passing over a sign after e or p finds the one between
            // the parts: 1e+2-3i splits into 1e+2 and -3, with the i left out. Stopping at k = 1
            // keeps a leading sign from being chosen.
            for (std::size_t k = text.size() - 1; k > 0; --k) {
                if ((text[k] == '+' || text[k] == '-') && lower(text[k - 1]) != 'e' && lower(text[k - 1]) != 'p') {
                    split = k;
                    break;
                }
            }
            std::optional<double> re, im;
            if (split != std::string::npos) {
                re = parse_float(std::string_view(text).substr(0, split));
                im = parse_float(std::string_view(text).substr(split, text.size() - split - 1));
            }
            if (!re || !im) {
                errorf("illegal number syntax: " + gofmt::Quote(text));
            }
            n->constant = Value::Complex(*re, *im);
            return n;
        }
        // If the rest is no float, the literal falls through; the later readings refuse the i too,
        // and it ends as illegal number syntax.
        if (text.back() == 'i') {
            // An imaginary constant.
            if (const std::optional<double> im = parse_float(std::string_view(text).substr(0, text.size() - 1))) {
                n->constant = Value::Complex(0, *im);
                return n;
            }
        }
        NumberParts num;
        const std::optional<std::uint64_t> u = parse_uint(text);
        const std::optional<std::int64_t> i = parse_int(text);
        if (u) {
            num.is_uint = true;
            num.u = *u;
        }
        if (i) {
            num.is_int = true;
            num.i = *i;
            // -0 has a sign, which parse_uint() refuses, yet its value fits an unsigned integer.
            if (*i == 0) {
                num.is_uint = true;
                num.u = 0;
            }
        }
        if (num.is_int) {
            num.is_float = true;
            num.f = static_cast<double>(num.i);
        } else if (num.is_uint) {
            num.is_float = true;
            num.f = static_cast<double>(num.u);
        } else if (const std::optional<double> f = parse_float(text)) {
            // Looks like an integer but fits no integer type: too large.
            if (text.find_first_of(".eEpP") == std::string::npos) {
                // 18446744073709551616 ends here: both integer parsers refuse it, parse_float()
                // reads it, and no point or exponent says that a float was meant.
                errorf("integer overflow: " + gofmt::Quote(text));
            }
            num.is_float = true;
            num.f = *f;
            // Casting a double outside the target range is undefined, so the bounds come first;
            // the upper one is strict because 2^63 itself does not fit. 1e3 is flagged as an int
            // too, though its constant below is a Float.
            if (std::nearbyint(*f) == *f && *f >= -0x1p63 && *f < 0x1p63) {
                num.is_int = true;
                num.i = static_cast<std::int64_t>(*f);
            }
            if (std::nearbyint(*f) == *f && *f > -1 && *f < 0x1p64) {
                num.is_uint = true;
                num.u = static_cast<std::uint64_t>(*f);
            }
        }
        if (!num.is_int && !num.is_uint && !num.is_float) {
            errorf("illegal number syntax: " + gofmt::Quote(text));
        }
        // The value a number has where it is used: a float when written as
        // one, else an int; an unsigned value past int's range cannot be used.
        const bool hex_int = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                             text.find_first_of("pP") == std::string::npos;
        // The e in 0x1e is a digit, so that gives Int 30, while 1e1 gives Float 10 and 0x1p4 gives
        // Float 16.
        if (!hex_int && text.find_first_of(".eEpP") != std::string::npos) {
            n->constant = Value::Float(num.f);
        } else if (num.is_int) {
            n->constant = Value::Int(num.i);
        } else {
            // Only a uint above INT64_MAX gets here, such as 9223372036854775808.
            n->constant = Value::Float(num.f);
            n->boolean = true;  // marks "overflows int"
        }
        return n;
    }
};

}  // namespace

// Adds to set the tree for name and one for each define or block in text. Messages quote
// set.parse_name, so it must be filled in before the call; errors come out as ParseError.
void parse(TreeSet& set, const std::string& name, std::string_view text) {
    Parser p(set, text);
    p.parse_main(name);
}

}  // namespace cr::lib::tmpl::detail
