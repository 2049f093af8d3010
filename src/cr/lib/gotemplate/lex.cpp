/*
 * Splits template source into a flat list of tokens, alternating between plain text and the
 * actions written between "{{" and "}}". A loop picks the mode from one flag: text scanning runs
 * up to the next "{{" and sets the flag, and the closing delimiter clears it again. Inside an
 * action, each pass looks at the next character and hands over to a scanner for that kind of
 * token. The scanners share a cursor and a token start, and finish by emitting the span between
 * them, dropping it, or recording an error. The list ends with one Eof token or one Error token,
 * and nothing is scanned after either.
 */
#include <cr/lib/gotemplate/tree.hpp>

#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/text/utf8.hpp>

#include <cctype>
#include <cstdio>

namespace cr::lib::tmpl::detail {

namespace {

constexpr std::string_view k_left = "{{";
constexpr std::string_view k_right = "}}";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The character at the start of `s` (U+FFFD for a byte that starts none) and its length.
std::size_t rune_at(std::string_view s, char32_t& r) {
    // Length 0 is how callers see the end of input; alnum_len relies on it to stop its name loops.
    if (s.empty()) {
        r = 0;
        return 0;
    }
    return DecodeRune(s, r);
}

// Names are made of letters, decimal digits and '_'.
bool is_alnum(char32_t r) { return r == '_' || (r < 0x80 ? std::isalnum(static_cast<int>(r)) != 0 : gofmt::IsLetter(r) || gofmt::IsDigit(r)); }

// U+0021 '!': the code point, and the character when it is printable.
std::string format_rune(char32_t r) {
    // 16 bytes are enough: "U+", at most 8 hex digits for a 32-bit value, and the terminator make
    // 11.
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
    std::string out = buf;
    // An unprintable character is shown by its code point alone, so control characters do not end
    // up in the error message.
    if (gofmt::IsPrint(r)) {
        out += " '";
        AppendUtf8(out, r);
        out += '\'';
    }
    return out;
}

// The bytes from m_start up to m_pos are the token being built. A scanner moves m_pos with
// advance, then calls emit or ignore, which both bring m_start up to m_pos, or error, which ends
// the run. The input is held as a view, so the caller's text must outlive the run.
class Lexer {
public:
    explicit Lexer(std::string_view input) : m_in(input) {}

    std::vector<Token> run() {
        // Each pass consumes input or sets m_done, so the loop terminates. A new scanner has to
        // keep to that.
        while (!m_done) {
            if (m_inside) {
                inside_action();
            } else {
                lex_text();
            }
        }
        // The token list is moved out, so a Lexer is good for one run.
        return std::move(m_items);
    }

private:
    std::string_view m_in;
    std::size_t m_pos = 0;
    std::size_t m_start = 0;
    int m_line = 1;
    int m_start_line = 1;
    int m_paren_depth = 0;
    bool m_inside = false;
    bool m_done = false;
    std::vector<Token> m_items;

    // '\0' stands for the end, but a NUL byte in the input looks the same, so loops that must tell
    // them apart test at_eof as well.
    char peek() const { return m_pos < m_in.size() ? m_in[m_pos] : '\0'; }
    // The next character when it belongs to a name: its length, else 0.
    std::size_t alnum_len() const {
        char32_t r = 0;
        std::size_t n = rune_at(m_in.substr(m_pos), r);
        return n != 0 && is_alnum(r) ? n : 0;
    }
    char32_t next_rune() const {
        char32_t r = 0;
        rune_at(m_in.substr(m_pos), r);
        return r;
    }
    bool at_eof() const { return m_pos >= m_in.size(); }

    // Moves byte by byte so that each newline passed is counted, and stops at the end of input if
    // n is too large. Changing m_pos directly would leave m_line wrong.
    void advance(std::size_t n) {
        for (std::size_t i = 0; i < n && m_pos < m_in.size(); ++i) {
            if (m_in[m_pos] == '\n') {
                ++m_line;
            }
            ++m_pos;
        }
    }

    void emit(Tok t) {
        m_items.push_back(Token{t, std::string(m_in.substr(m_start, m_pos - m_start)), m_start, m_start_line});
        m_start = m_pos;
        m_start_line = m_line;
    }

    void ignore() {
        m_start = m_pos;
        m_start_line = m_line;
    }

    // The token carries the message instead of source text, and is placed at the start of the
    // unfinished token rather than where scanning stopped. Callers must return straight
    // afterwards, so that no token follows the error.
    void error(std::string msg) {
        m_items.push_back(Token{Tok::Error, std::move(msg), m_start, m_start_line});
        m_done = true;
    }

    // The space after '-' is required, which keeps "{{-3}}" a negative number while "{{- 3}}"
    // trims the text before it.
    static bool left_trim_marker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && is_space(s[1]); }
    static bool right_trim_marker(std::string_view s) { return s.size() >= 2 && is_space(s[0]) && s[1] == '-'; }

    // At "}}" or " -}}"; sets `trim` for the latter.
    bool at_right_delim(bool& trim) const {
        std::string_view rest = m_in.substr(m_pos);
        if (right_trim_marker(rest) && rest.substr(2).starts_with(k_right)) {
            trim = true;
            return true;
        }
        trim = false;
        return rest.starts_with(k_right);
    }

    void lex_text() {
        auto x = m_in.find(k_left, m_pos);
        if (x != std::string_view::npos) {
            std::size_t delim = x;
            // With trimming, the text is cut back over its trailing spaces. In "a  {{- x}}" the
            // delimiter is at 3 and text_end drops to 1, so Text is "a" and the two spaces are
            // skipped. Text made only of spaces shrinks to nothing and gives no token.
            std::size_t text_end = x;
            bool trim = left_trim_marker(m_in.substr(x + k_left.size()));
            if (trim) {
                while (text_end > m_start && is_space(m_in[text_end - 1])) {
                    --text_end;
                }
            }
            advance(text_end - m_pos);
            if (m_pos > m_start) {
                emit(Tok::Text);
            }
            advance(delim - m_pos);
            ignore();
            lex_left_delim(trim);
            return;
        }
        advance(m_in.size() - m_pos);
        if (m_pos > m_start) {
            emit(Tok::Text);
        }
        emit(Tok::Eof);
        m_done = true;
    }

    void lex_left_delim(bool trim) {
        advance(k_left.size());
        std::size_t after = trim ? 2 : 0;
        // Comments are detected before LeftDelim is emitted, since they must leave no tokens at
        // all. m_inside stays false, so text scanning resumes after the comment.
        if (m_in.substr(m_pos + after).starts_with("/*")) {
            advance(after);
            ignore();
            lex_comment();
            return;
        }
        // Emitted before the trim marker is skipped, so the token text is "{{" in both forms.
        emit(Tok::LeftDelim);
        advance(after);
        ignore();
        m_paren_depth = 0;
        m_inside = true;
    }

    void lex_comment() {
        advance(2);
        auto end = m_in.find("*/", m_pos);
        if (end == std::string_view::npos) {
            error("unclosed comment");
            return;
        }
        advance(end + 2 - m_pos);
        bool trim = false;
        if (!at_right_delim(trim)) {
            error("comment ends before closing delimiter");
            return;
        }
        ignore();  // comments produce no output
        advance((trim ? 2 : 0) + k_right.size());
        if (trim) {
            while (!at_eof() && is_space(peek())) {
                advance(1);
            }
        }
        ignore();
    }

    void lex_right_delim(bool trim) {
        // The " -" is dropped first so that the token text is just "}}".
        if (trim) {
            advance(2);
            ignore();
        }
        advance(k_right.size());
        emit(Tok::RightDelim);
        // The spaces after a trimming delimiter are consumed here, across newlines too, so the
        // next Text token starts at the first character that is not a space.
        if (trim) {
            while (!at_eof() && is_space(peek())) {
                advance(1);
            }
            ignore();
        }
        m_inside = false;
    }

    void inside_action() {
        bool trim = false;
        // Must come before the space test, because the trimming form " -}}" itself begins with a
        // space. A "}}" met while a parenthesis is open, as in "{{(x}}", is an error.
        if (at_right_delim(trim)) {
            if (m_paren_depth == 0) {
                lex_right_delim(trim);
            } else {
                error("unclosed left paren");
            }
            return;
        }
        if (at_eof()) {
            error("unclosed action");
            return;
        }
        char r = peek();
        if (is_space(r)) {
            lex_space();
            return;
        }
        switch (r) {
        case '=':
            advance(1);
            emit(Tok::Assign);
            return;
        case ':':
            advance(1);
            if (peek() != '=') {
                error("expected :=");
                return;
            }
            advance(1);
            emit(Tok::Declare);
            return;
        case '|':
            advance(1);
            emit(Tok::Pipe);
            return;
        case '"':
            lex_quote();
            return;
        case '`':
            lex_raw_quote();
            return;
        case '$':
            advance(1);
            lex_field_or_variable(Tok::Variable);
            return;
        case '\'':
            lex_char();
            return;
        case '(':
            advance(1);
            emit(Tok::LeftParen);
            ++m_paren_depth;
            return;
        case ')':
            advance(1);
            emit(Tok::RightParen);
            --m_paren_depth;
            if (m_paren_depth < 0) {
                error("unexpected right paren U+0029 ')'");
            }
            return;
        default:
            break;
        }
        // A '.' followed by a digit starts a number such as ".5"; followed by anything else it is
        // a field or the lone dot.
        if (r == '.') {
            if (m_pos + 1 < m_in.size()) {
                char n = m_in[m_pos + 1];
                if (n < '0' || n > '9') {
                    advance(1);
                    lex_field_or_variable(Tok::Field);
                    return;
                }
            }
            lex_number();
            return;
        }
        if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
            lex_number();
            return;
        }
        if (alnum_len() != 0) {
            lex_identifier();
            return;
        }
        // Converted to unsigned because a plain char may be negative for bytes from 0x80 up. Names
        // were handled above, so what remains here is ASCII punctuation such as ',', passed on as
        // Char; control characters and other non-ASCII characters are errors.
        auto ur = static_cast<unsigned char>(r);
        if (ur >= 0x20 && ur < 0x7F) {
            advance(1);
            emit(Tok::Char);
            return;
        }
        error("unrecognized character in action: " + format_rune(next_rune()));
    }

    void lex_space() {
        int spaces = 0;
        while (!at_eof() && is_space(peek())) {
            advance(1);
            ++spaces;
        }
        // A trim-marked closing delimiter: the space before "-}}" belongs to it.
        std::string_view rest = m_in.substr(m_pos - 1);
        // The run above also swallowed the space that belongs to " -}}", so one is given back and
        // the line count is undone if it was a newline. With three spaces before "-}}", Space
        // holds two and the next pass of inside_action finds the delimiter.
        if (right_trim_marker(rest) && rest.substr(2).starts_with(k_right)) {
            // step back over the last space
            --m_pos;
            if (m_in[m_pos] == '\n') {
                --m_line;
            }
            if (spaces == 1) {
                lex_right_delim(true);
                return;
            }
        }
        emit(Tok::Space);
    }

    // Tells whether a name may end here. ':' is in the set, so "$x:=1" scans, but '=' is not, so
    // "$x=1" fails with a bad character while "$x =1" is accepted.
    bool at_terminator() const {
        if (at_eof()) {
            return true;
        }
        char r = peek();
        if (is_space(r)) {
            return true;
        }
        switch (r) {
        case '.':
        case ',':
        case '|':
        case ':':
        case ')':
        case '(':
            return true;
        default:
            break;
        }
        return m_in.substr(m_pos).starts_with(k_right);
    }

    void lex_identifier() {
        for (std::size_t n = alnum_len(); n != 0; n = alnum_len()) {
            advance(n);
        }
        if (!at_terminator()) {
            error("bad character " + format_rune(next_rune()));
            return;
        }
        std::string_view word = m_in.substr(m_start, m_pos - m_start);
        static const std::pair<std::string_view, Tok> keywords[] = {
            {"block", Tok::Block}, {"break", Tok::Break}, {"continue", Tok::Continue}, {"define", Tok::Define},
            {"else", Tok::Else},   {"end", Tok::End},     {"if", Tok::If},             {"range", Tok::Range},
            {"nil", Tok::Nil},     {"template", Tok::Template}, {"with", Tok::With},
        };
        for (const auto& [k, t] : keywords) {
            if (word == k) {
                emit(t);
                return;
            }
        }
        if (word == "true" || word == "false") {
            emit(Tok::Bool);
            return;
        }
        emit(Tok::Identifier);
    }

    void lex_field_or_variable(Tok t) {
        // Nothing follows the '$' or '.', so "$" alone is still a Variable, while "." alone
        // becomes Dot instead of Field.
        if (at_terminator()) {
            emit(t == Tok::Variable ? Tok::Variable : Tok::Dot);
            return;
        }
        // The name stops at the next '.', so ".a.b" gives two Field tokens, ".a" and ".b", each
        // with its leading dot.
        for (std::size_t n = alnum_len(); n != 0; n = alnum_len()) {
            advance(n);
        }
        if (!at_terminator()) {
            error("bad character " + format_rune(next_rune()));
            return;
        }
        emit(t);
    }

    // Finds only the extent of the constant: the token keeps its quotes and escapes undecoded, and
    // the number of characters between the quotes is not checked.
    void lex_char() {
        advance(1);
        for (;;) {
            if (at_eof() || peek() == '\n') {
                error("unterminated character constant");
                return;
            }
            char c = peek();
            advance(1);
            // The character after a backslash is skipped unseen, so an escaped quote does not end
            // the constant. A newline there is still an error.
            if (c == '\\') {
                if (at_eof() || peek() == '\n') {
                    error("unterminated character constant");
                    return;
                }
                advance(1);
            } else if (c == '\'') {
                break;
            }
        }
        emit(Tok::CharConstant);
    }

    void lex_quote() {
        advance(1);
        for (;;) {
            if (at_eof() || peek() == '\n') {
                error("unterminated quoted string");
                return;
            }
            char c = peek();
            advance(1);
            if (c == '\\') {
                if (at_eof() || peek() == '\n') {
                    error("unterminated quoted string");
                    return;
                }
                advance(1);
            } else if (c == '"') {
                break;
            }
        }
        emit(Tok::String);
    }

    // Backslashes have no meaning here and newlines are allowed; the next backquote ends the
    // string.
    void lex_raw_quote() {
        advance(1);
        auto end = m_in.find('`', m_pos);
        if (end == std::string_view::npos) {
            error("unterminated raw quoted string");
            return;
        }
        advance(end + 1 - m_pos);
        emit(Tok::RawString);
    }

    void accept_run(std::string_view valid) {
        while (!at_eof() && valid.find(peek()) != std::string_view::npos) {
            advance(1);
        }
    }
    bool accept(std::string_view valid) {
        if (!at_eof() && valid.find(peek()) != std::string_view::npos) {
            advance(1);
            return true;
        }
        return false;
    }

    // Consumes the longest run shaped like a number, without computing a value. Digits are not
    // required, so a lone "+" also returns true.
    bool scan_number() {
        accept("+-");
        std::string_view digits = "0123456789_";
        if (accept("0")) {
            if (accept("xX")) {
                digits = "0123456789abcdefABCDEF_";
            } else if (accept("oO")) {
                digits = "01234567_";
            } else if (accept("bB")) {
                digits = "01_";
            }
        }
        accept_run(digits);
        if (accept(".")) {
            accept_run(digits);
        }
        // The length of the digit set tells the base: 11 characters is decimal, 23 is hexadecimal.
        // Decimal takes an 'e' exponent and hexadecimal a 'p' one, as 'e' is a hex digit. Adding
        // or removing a character in either set breaks these tests.
        if (digits.size() == 11 && accept("eE")) {
            accept("+-");
            accept_run("0123456789_");
        }
        if (digits.size() == 23 && accept("pP")) {
            accept("+-");
            accept_run("0123456789_");
        }
        accept("i");
        // A name character right after the number makes it invalid. One is consumed so that the
        // error shows it: "3kg" is reported as "3k".
        if (std::size_t n = alnum_len(); n != 0) {
            advance(n);
            return false;
        }
        return true;
    }

    void lex_number() {
        if (!scan_number()) {
            error("bad number syntax: " + gofmt::Quote(m_in.substr(m_start, m_pos - m_start)));
            return;
        }
        // A sign directly after a number can only continue a complex constant, so "1+2" is an
        // error, not a sum. The second scan takes the sign itself, and m_start has not moved, so
        // the token spans both parts.
        if (peek() == '+' || peek() == '-') {
            // A complex constant: 1+2i, without spaces, ending in 'i'.
            if (!scan_number() || m_in[m_pos - 1] != 'i') {
                error("bad number syntax: " + gofmt::Quote(m_in.substr(m_start, m_pos - m_start)));
                return;
            }
            emit(Tok::Complex);
            return;
        }
        emit(Tok::Number);
    }
};

}  // namespace

// Problems in the template are reported through a final Error token in the result, so callers need
// to check for it.
std::vector<Token> lex(std::string_view text) { return Lexer(text).run(); }

}  // namespace cr::lib::tmpl::detail
