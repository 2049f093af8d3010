// Contextual escaping of the HTML variant: before the first execution, the
// template text is followed through the markup it writes (tags, attributes,
// URLs, scripts, styles, comments) and every printing action gets the chain
// of escapers its place needs appended to its pipeline. Templates called in a
// context other than plain text are escaped as copies named after that
// context. Markup the escaping cannot follow safely (a template that ends
// inside a tag, branches that end in different places, ambiguous URLs, ...)
// is refused with an error instead.
#include <cr/lib/gotemplate/escape.hpp>

#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/text/utf8.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace cr::lib::tmpl::detail {

namespace {

// The values index k_state_names through name_of, so a state added here needs its name at the same
// position there. Those names also become part of the names of template copies. Dead marks the
// point after a break or continue, which control never passes; Error comes with a filled err.
enum class State : std::uint8_t {
    Text,
    Tag,
    AttrName,
    AfterName,
    BeforeValue,
    HTMLCmt,
    RCDATA,
    Attr,
    URL,
    Srcset,
    JS,
    JSDqStr,
    JSSqStr,
    JSBqStr,
    JSRegexp,
    JSBlockCmt,
    JSLineCmt,
    CSS,
    CSSDqStr,
    CSSSqStr,
    CSSDqURL,
    CSSSqURL,
    CSSURL,
    CSSBlockCmt,
    CSSLineCmt,
    Error,
    Dead,
};
constexpr const char* k_state_names[] = {
    "stateText",     "stateTag",        "stateAttrName",   "stateAfterName", "stateBeforeValue", "stateHTMLCmt",
    "stateRCDATA",   "stateAttr",       "stateURL",        "stateSrcset",    "stateJS",          "stateJSDqStr",
    "stateJSSqStr",  "stateJSBqStr",    "stateJSRegexp",   "stateJSBlockCmt", "stateJSLineCmt",  "stateCSS",
    "stateCSSDqStr", "stateCSSSqStr",   "stateCSSDqURL",   "stateCSSSqURL",  "stateCSSURL",      "stateCSSBlockCmt",
    "stateCSSLineCmt", "stateError",    "stateDead",
};

// What will end the attribute value being read. None means the position is not inside an attribute
// value, and SpaceOrTagEnd stands for a value without quotes.
enum class Delim : std::uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
constexpr const char* k_delim_names[] = {"delimNone", "delimDoubleQuote", "delimSingleQuote", "delimSpaceOrTagEnd"};

// How far into a URL the output is, which decides between normalizing and full encoding. Unknown
// arises only in join, when two branches differ in this alone.
enum class UrlPart : std::uint8_t { None, PreQuery, QueryOrFrag, Unknown };
constexpr const char* k_url_part_names[] = {"urlPartNone", "urlPartPreQuery", "urlPartQueryOrFrag", "urlPartUnknown"};

// Whether a '/' met next in a script would start a regular expression or divide. Unknown comes
// from joining branches that disagree, and is an error only if such a slash really follows.
enum class JsCtx : std::uint8_t { Regexp, DivOp, Unknown };
constexpr const char* k_js_ctx_names[] = {"jsCtxRegexp", "jsCtxDivOp", "jsCtxUnknown"};

// Set when the attribute's name is read and used once the value starts, when attr_start turns it
// into a state.
enum class AttrKind : std::uint8_t { None, Script, ScriptType, Style, URL, Srcset };
constexpr const char* k_attr_names[] = {"attrNone", "attrScript", "attrScriptType", "attrStyle", "attrURL", "attrSrcset"};

// The order is shared with k_element_names and also with k_tags in t_special_tag_end, which is
// indexed by the same value.
enum class Element : std::uint8_t { None, Script, Style, Textarea, Title };
constexpr const char* k_element_names[] = {"elementNone", "elementScript", "elementStyle", "elementTextarea",
                                           "elementTitle"};

// There is no bounds check: the enum's last value must be below N, so each name table needs an
// entry for every value.
template <class E, std::size_t N>
const char* name_of(E e, const char* const (&names)[N]) {
    return names[static_cast<std::size_t>(e)];
}

// Where an error is reported depends on what is filled in: error_text prefers the node's position,
// then the line, then the bare template name.
struct EscError {
    std::string description;
    const Node* node = nullptr;
    int line = 0;
    std::string name;
};

// Everything the escaping remembers between two pieces of text. It is passed by value, so branches
// can start from the same context without disturbing each other; only err is shared between
// copies.
struct Context {
    State state = State::Text;
    Delim delim = Delim::None;
    UrlPart url_part = UrlPart::None;
    JsCtx js_ctx = JsCtx::Regexp;
    AttrKind attr = AttrKind::None;
    Element element = Element::None;
    const Node* n = nullptr;  // the break or continue this context was seen at
    std::shared_ptr<EscError> err;

    // Leaves out n, since two breaks in the same context are equal wherever they stand. Errors
    // compare by pointer, not by description.
    bool eq(const Context& d) const {
        return state == d.state && delim == d.delim && url_part == d.url_part && js_ctx == d.js_ctx &&
               attr == d.attr && element == d.element && err == d.err;
    }

    // The name of the copy of template `name` that runs in this context.
    std::string mangle(const std::string& name) const {
        // A call from plain text keeps the plain name and so uses the original tree. Other
        // contexts list every part that is not at its default: template "T" called inside a
        // script, where a regexp could start, becomes "T$htmltemplate_stateJS_elementScript".
        if (state == State::Text) {
            return name;
        }
        std::string s = name + "$htmltemplate_" + name_of(state, k_state_names);
        if (delim != Delim::None) {
            s += std::string("_") + name_of(delim, k_delim_names);
        }
        if (url_part != UrlPart::None) {
            s += std::string("_") + name_of(url_part, k_url_part_names);
        }
        if (js_ctx != JsCtx::Regexp) {
            s += std::string("_") + name_of(js_ctx, k_js_ctx_names);
        }
        if (attr != AttrKind::None) {
            s += std::string("_") + name_of(attr, k_attr_names);
        }
        if (element != Element::None) {
            s += std::string("_") + name_of(element, k_element_names);
        }
        return s;
    }
};

// The EscError is held by shared pointer, so callers that later add a line or a prefix to the
// description change it for every copy of the context. A context in state Error made here always
// has err set.
Context error_context(std::string description, const Node* node = nullptr, int line = 0) {
    Context c;
    c.state = State::Error;
    c.err = std::make_shared<EscError>(EscError{std::move(description), node, line, {}});
    return c;
}

bool is_comment(State s) {
    return s == State::HTMLCmt || s == State::JSBlockCmt || s == State::JSLineCmt || s == State::CSSBlockCmt ||
           s == State::CSSLineCmt;
}

bool contains_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

// Returns s.size() when nothing but white space is left, which callers take as the sign to wait
// for the next text node.
std::size_t eat_white_space(std::string_view s, std::size_t i) {
    for (std::size_t j = i; j < s.size(); ++j) {
        switch (s[j]) {
        case ' ':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
            break;
        default:
            return j;
        }
    }
    return s.size();
}

// Returns i itself when no letter stands there, which is how t_text recognizes that no tag starts.
// A ':' or '-' belongs to the name only with a letter or digit after it: "svg:a-" gives the end 5,
// leaving the last '-' outside.
std::pair<std::size_t, Element> eat_tag_name(std::string_view s, std::size_t i) {
    if (i == s.size() || !ascii_alpha(s[i])) {
        return {i, Element::None};
    }
    std::size_t j = i + 1;
    while (j < s.size()) {
        char x = s[j];
        if (ascii_alnum(x)) {
            ++j;
            continue;
        }
        if ((x == ':' || x == '-') && j + 1 < s.size() && ascii_alnum(s[j + 1])) {
            j += 2;
            continue;
        }
        break;
    }
    const std::string name = lower_ascii(s.substr(i, j - i));
    Element e = Element::None;
    if (name == "script") {
        e = Element::Script;
    } else if (name == "style") {
        e = Element::Style;
    } else if (name == "textarea") {
        e = Element::Textarea;
    } else if (name == "title") {
        e = Element::Title;
    }
    return {j, e};
}

// The end of an attribute name, or an error for a quote or '<' inside it.
std::size_t eat_attr_name(std::string_view s, std::size_t i, std::string& error) {
    for (std::size_t j = i; j < s.size(); ++j) {
        switch (s[j]) {
        case ' ':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case '=':
        case '>':
            return j;
        case '\'':
        case '"':
        case '<':
            error = gofmt::Quote(s.substr(j, 1)) + " in attribute name: " + quote_prefix(s, 32);
            return std::string_view::npos;
        default:
            break;
        }
    }
    // Running off the end is no error: the name may go on in the next node, and callers recognize
    // this by the result being s.size().
    return s.size();
}

// The state just after the '>' of a tag for this element. An end tag carries Element::None and so
// returns to Text.
State element_content(Element e) {
    switch (e) {
    case Element::Script:
        return State::JS;
    case Element::Style:
        return State::CSS;
    case Element::Textarea:
    case Element::Title:
        return State::RCDATA;
    default:
        return State::Text;
    }
}

// The state in which an attribute value of this kind begins. ScriptType has no state of its own:
// it is read as a plain Attr, and context_after_text judges the value when it ends.
State attr_start(AttrKind a) {
    switch (a) {
    case AttrKind::Script:
        return State::JS;
    case AttrKind::Style:
        return State::CSS;
    case AttrKind::URL:
        return State::URL;
    case AttrKind::Srcset:
        return State::Srcset;
    default:
        return State::Attr;
    }
}

using Step = std::pair<Context, std::size_t>;

// Like the other t_ functions, reads a prefix of s from context c and returns the context after it
// with the number of bytes used. It stops at the first tag or comment opener, and the caller calls
// again with the rest. A count of zero is allowed only together with a change of state.
Step t_text(Context c, std::string_view s) {
    std::size_t k = 0;
    for (;;) {
        std::size_t i = s.find('<', k);
        // A '<' as the last byte has nothing after it to make it a tag, so the context stays Text.
        if (i == std::string_view::npos || i + 1 == s.size()) {
            return {c, s.size()};
        }
        if (s.substr(i).starts_with("<!--")) {
            Context d;
            d.state = State::HTMLCmt;
            return {d, i + 4};
        }
        ++i;
        bool end = false;
        if (s[i] == '/') {
            if (i + 1 == s.size()) {
                return {c, s.size()};
            }
            end = true;
            ++i;
        }
        auto [j, e] = eat_tag_name(s, i);
        if (j != i) {
            Context d;
            d.state = State::Tag;
            // An end tag drops the element, so that the '>' after it leads to Text and not back
            // into script or style content.
            d.element = end ? Element::None : e;
            return {d, j};
        }
        // No tag name followed, so the search resumes just behind the '<' or "</".
        k = j;
    }
}

// Reads one step inside a tag: white space, the closing '>' or the name of the next attribute. The
// slash of a self-closing tag is taken as an attribute name of one character; t_after_name then
// finds no '=' and returns here for the '>'.
Step t_tag(Context c, std::string_view s) {
    std::size_t i = eat_white_space(s, 0);
    if (i == s.size()) {
        return {c, s.size()};
    }
    if (s[i] == '>') {
        Context d;
        d.state = element_content(c.element);
        d.element = c.element;
        return {d, i + 1};
    }
    std::string error;
    std::size_t j = eat_attr_name(s, i, error);
    if (j == std::string_view::npos) {
        return {error_context(error), s.size()};
    }
    // With white space skipped and '>' handled above, the name can be empty only if an '=' stands
    // where a name should start.
    if (i == j) {
        return {error_context("expected space, attr name, or end of tag, but got " + quote_prefix(s.substr(i), 0)),
                s.size()};
    }
    const std::string name = lower_ascii(s.substr(i, j - i));
    AttrKind attr = AttrKind::None;
    // On a script element the type attribute decides whether the content is read as JS at all, so
    // it gets its own kind before the general lookup by name.
    if (c.element == Element::Script && name == "type") {
        attr = AttrKind::ScriptType;
    } else {
        switch (attr_type(name)) {
        case ContentType::URL:
            attr = AttrKind::URL;
            break;
        case ContentType::CSS:
            attr = AttrKind::Style;
            break;
        case ContentType::JS:
            attr = AttrKind::Script;
            break;
        case ContentType::Srcset:
            attr = AttrKind::Srcset;
            break;
        default:
            break;
        }
    }
    Context d;
    // A name that reaches the end of the text may be continued by an action or by later text, so
    // it stays AttrName; any other end has been seen and is final.
    d.state = j == s.size() ? State::AttrName : State::AfterName;
    d.element = c.element;
    d.attr = attr;
    return {d, j};
}

// Continues a name begun in an earlier node. The attribute kind is kept from the context, not
// worked out again from the longer name.
Step t_attr_name(Context c, std::string_view s) {
    std::string error;
    std::size_t i = eat_attr_name(s, 0, error);
    if (i == std::string_view::npos) {
        return {error_context(error), s.size()};
    }
    if (i != s.size()) {
        c.state = State::AfterName;
    }
    return {c, i};
}

Step t_after_name(Context c, std::string_view s) {
    std::size_t i = eat_white_space(s, 0);
    if (i == s.size()) {
        return {c, s.size()};
    }
    // No '=' means an attribute without a value. The byte is left for t_tag, so the count can be
    // zero here, and the change to Tag is what makes progress.
    if (s[i] != '=') {
        c.state = State::Tag;
        return {c, i};
    }
    c.state = State::BeforeValue;
    return {c, i + 1};
}

// An opening quote is consumed, while the first byte of an unquoted value is left to be read as
// part of that value. White space alone keeps the state, so the quote may arrive in a later node.
Step t_before_value(Context c, std::string_view s) {
    std::size_t i = eat_white_space(s, 0);
    if (i == s.size()) {
        return {c, s.size()};
    }
    Delim delim = Delim::SpaceOrTagEnd;
    if (s[i] == '\'') {
        delim = Delim::SingleQuote;
        ++i;
    } else if (s[i] == '"') {
        delim = Delim::DoubleQuote;
        ++i;
    }
    c.state = attr_start(c.attr);
    c.delim = delim;
    return {c, i};
}

Step t_html_cmt(Context c, std::string_view s) {
    std::size_t i = s.find("-->");
    if (i != std::string_view::npos) {
        // A markup comment is entered only from Text, so the context after it is simply a fresh
        // one.
        return {Context{}, i + 3};
    }
    return {c, s.size()};
}

// Where "</tag" followed by a separator starts in `s`, or npos.
std::size_t index_tag_end(std::string_view s, std::string_view tag) {
    // The offset in the original text at which the shrinking s now begins; it has to grow by
    // everything removed below. For tag "script" in "a</scripts></script>", the first hit fails on
    // the 's' after the name and leaves res at 6 + 3 = 9, and the second is found 2 further on, so
    // 11 is returned.
    std::size_t res = 0;
    while (!s.empty()) {
        std::size_t i = s.find("</");
        if (i == std::string_view::npos) {
            return i;
        }
        s.remove_prefix(i + 2);
        if (tag.size() <= s.size() && lower_ascii(s.substr(0, tag.size())) == tag) {
            s.remove_prefix(tag.size());
            if (!s.empty() && std::string_view("> \t\n\f/").find(s[0]) != std::string_view::npos) {
                return res + i;
            }
            res += tag.size();
        }
        res += i + 2;
    }
    return std::string_view::npos;
}

// Finds the end tag of the current element but does not consume it: the fresh Text context
// returned with its offset lets t_text read the tag itself. Without an end tag, or outside such an
// element, the context goes through all of s.
Step t_special_tag_end(Context c, std::string_view s) {
    static constexpr std::string_view k_tags[] = {"", "script", "style", "textarea", "title"};
    if (c.element != Element::None) {
        std::size_t i = index_tag_end(s, k_tags[static_cast<std::size_t>(c.element)]);
        if (i != std::string_view::npos) {
            return {Context{}, i};
        }
    }
    return {c, s.size()};
}

// A plain value has no inner structure. Its end is found by context_after_text, not here.
Step t_attr(Context c, std::string_view s) { return {c, s.size()}; }

// Moves url_part forward and never back: a '#' or '?' settles it as QueryOrFrag, even from
// Unknown, and other text that is not just white space moves None to PreQuery. So "/search" gives
// PreQuery and "/search?q=" gives QueryOrFrag.
Step t_url(Context c, std::string_view s) {
    if (contains_any(s, "#?")) {
        c.url_part = UrlPart::QueryOrFrag;
    } else if (s.size() != eat_white_space(s, 0) && c.url_part == UrlPart::None) {
        c.url_part = UrlPart::PreQuery;
    }
    return {c, s.size()};
}

bool is_js_ident_part(char r) { return r == '$' || r == '_' || ascii_alnum(r); }

// Judges from the last token of s what a slash after it would mean. A slash that follows an
// operand divides, and one that follows an operator or a keyword such as return starts a regular
// expression.
JsCtx next_js_ctx(std::string_view s, JsCtx preceding) {
    // Trailing white space, including U+2028 and U+2029.
    for (;;) {
        if (!s.empty() && std::string_view("\t\n\f\r ").find(s.back()) != std::string_view::npos) {
            s.remove_suffix(1);
        } else if (s.ends_with("\u2028") || s.ends_with("\u2029")) {
            // Both separators take three bytes in UTF-8.
            s.remove_suffix(3);
        } else {
            break;
        }
    }
    if (s.empty()) {
        // White space alone says nothing new, so the answer from the text before it stands.
        return preceding;
    }
    const char c = s.back();
    const std::size_t n = s.size();
    switch (c) {
    case '+':
    case '-': {
        // Counts the run of equal signs at the end. An even run, as in "x++", is taken as an
        // increment after an operand, so a slash divides; an odd one, as in "x +", leaves an
        // operator waiting for its operand.
        std::size_t start = n - 1;
        while (start > 0 && s[start - 1] == c) {
            --start;
        }
        return ((n - start) & 1) == 1 ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.':
        // A dot after a digit ends a number such as "42.", which is an operand.
        if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') {
            return JsCtx::DivOp;
        }
        return JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
        return JsCtx::Regexp;
    default: {
        // Takes the identifier or number at the end and looks it up. For other bytes, such as ')'
        // or ']', the word is empty and no keyword, so they count as the end of an operand.
        std::size_t j = n;
        while (j > 0 && is_js_ident_part(s[j - 1])) {
            --j;
        }
        static const std::set<std::string_view> k_keywords = {
            "break", "case", "continue", "delete", "do", "else", "finally", "in", "instanceof",
            "return", "throw", "try", "typeof", "void"};
        if (k_keywords.count(s.substr(j))) {
            return JsCtx::Regexp;
        }
        return JsCtx::DivOp;
    }
    }
}

// Runs to the next quote or slash and enters the string, comment or regular expression that starts
// there. Without one, it only updates js_ctx for whatever follows this text.
Step t_js(Context c, std::string_view s) {
    std::size_t i = s.find_first_of("\"`'/");
    if (i == std::string_view::npos) {
        c.js_ctx = next_js_ctx(s, c.js_ctx);
        return {c, s.size()};
    }
    // Has to be settled from the text before the slash, since the default case below depends on
    // it.
    c.js_ctx = next_js_ctx(s.substr(0, i), c.js_ctx);
    switch (s[i]) {
    case '"':
        c.state = State::JSDqStr;
        // Strings all carry the same js_ctx, so two branches that end inside a string do not
        // differ by what stood before it. t_js_delimited sets the value that holds after the
        // closing quote.
        c.js_ctx = JsCtx::Regexp;
        break;
    case '\'':
        c.state = State::JSSqStr;
        c.js_ctx = JsCtx::Regexp;
        break;
    case '`':
        c.state = State::JSBqStr;
        c.js_ctx = JsCtx::Regexp;
        break;
    default:  // '/'
        // A comment keeps js_ctx as it was before, and so does the way out of it: the comment does
        // not change what a later slash means.
        if (i + 1 < s.size() && s[i + 1] == '/') {
            c.state = State::JSLineCmt;
            ++i;
        } else if (i + 1 < s.size() && s[i + 1] == '*') {
            c.state = State::JSBlockCmt;
            ++i;
        } else if (c.js_ctx == JsCtx::Regexp) {
            c.state = State::JSRegexp;
        } else if (c.js_ctx == JsCtx::DivOp) {
            // A division needs another operand, so a further slash would start a regular
            // expression.
            c.js_ctx = JsCtx::Regexp;
        } else {
            return {error_context("'/' could start a division or regexp: " + quote_prefix(s.substr(i), 32)), s.size()};
        }
        break;
    }
    return {c, i + 1};
}

// Looks for the end of a string or regular expression, after which a slash divides. Slashes within
// a character class do not end a regular expression: in "[/]/" the one at 1 is skipped, the ']'
// clears in_charset, and the one at 3 ends it, giving a count of 4.
Step t_js_delimited(Context c, std::string_view s) {
    std::string_view specials = "\\\"";
    switch (c.state) {
    case State::JSSqStr:
        specials = "\\'";
        break;
    case State::JSBqStr:
        specials = "`\\";
        break;
    case State::JSRegexp:
        specials = "\\/[]";
        break;
    default:
        break;
    }
    std::size_t k = 0;
    bool in_charset = false;
    for (;;) {
        std::size_t i = s.find_first_of(specials, k);
        if (i == std::string_view::npos) {
            break;
        }
        switch (s[i]) {
        // Steps over the escaped byte so that an escaped quote ends nothing. A backslash as the
        // last byte is refused, because the context has no place to record a pending escape.
        case '\\':
            ++i;
            if (i == s.size()) {
                return {error_context("unfinished escape sequence in JS string: " + gofmt::Quote(s)), s.size()};
            }
            break;
        case '[':
            in_charset = true;
            break;
        case ']':
            in_charset = false;
            break;
        default:
            if (!in_charset) {
                c.state = State::JS;
                c.js_ctx = JsCtx::DivOp;
                return {c, i + 1};
            }
        }
        k = i + 1;
    }
    // The context cannot record an open character class, so one that reaches the end of the text
    // cannot be carried to the next node and is refused.
    if (in_charset) {
        return {error_context("unfinished JS regexp charset: " + gofmt::Quote(s)), s.size()};
    }
    return {c, s.size()};
}

// Serves both languages; the state on entry tells which one to return to.
Step t_block_cmt(Context c, std::string_view s) {
    std::size_t i = s.find("*/");
    if (i == std::string_view::npos) {
        return {c, s.size()};
    }
    c.state = c.state == State::JSBlockCmt ? State::JS : State::CSS;
    return {c, i + 2};
}

// Stops in front of the line break instead of behind it. The break is then read as part of the
// code and stays in the output when escape_text drops the comment.
Step t_line_cmt(Context c, std::string_view s) {
    std::size_t i = std::string_view::npos;
    State end = State::JS;
    if (c.state == State::JSLineCmt) {
        i = s.find_first_of("\n\r");
        // JS also ends a line at U+2028 and U+2029, so the earliest of all the separators is
        // taken.
        for (std::string_view sep : {std::string_view("\u2028"), std::string_view("\u2029")}) {
            std::size_t j = s.find(sep);
            if (j != std::string_view::npos && (i == std::string_view::npos || j < i)) {
                i = j;
            }
        }
    } else {
        end = State::CSS;
        i = s.find_first_of("\n\f\r");
    }
    if (i == std::string_view::npos) {
        return {c, s.size()};
    }
    c.state = end;
    return {c, i};
}

// Tells whether b ends with kw as a word of its own, ignoring case. For "url", the text "a:URL"
// matches, while "myurl" does not because 'y' could belong to the same name. kw must be lowercase.
bool ends_with_css_keyword(std::string_view b, std::string_view kw) {
    if (b.size() < kw.size()) {
        return false;
    }
    std::size_t i = b.size() - kw.size();
    if (i != 0) {
        // The character before the keyword must not continue a name.
        std::size_t start = i;
        // Goes back over at most three UTF-8 continuation bytes, then one more to the leading
        // byte, so that a whole character is decoded.
        while (start > 0 && (static_cast<unsigned char>(b[start - 1]) & 0xC0) == 0x80 && i - start < 3) {
            --start;
        }
        if (start > 0) {
            --start;
        }
        char32_t r = 0;
        DecodeRune(b.substr(start, i - start), r);
        if (is_css_nmchar(r)) {
            return false;
        }
    }
    return lower_ascii(b.substr(i)) == kw;
}

// Stops at the first string, comment or url( and enters its state; other parentheses and slashes
// are stepped over. White space is allowed both before and after the '(' of a url.
Step t_css(Context c, std::string_view s) {
    std::size_t k = 0;
    for (;;) {
        std::size_t i = s.find_first_of("(\"'/", k);
        if (i == std::string_view::npos) {
            return {c, s.size()};
        }
        switch (s[i]) {
        case '(': {
            std::string_view p = s.substr(0, i);
            while (!p.empty() && std::string_view("\t\n\f\r ").find(p.back()) != std::string_view::npos) {
                p.remove_suffix(1);
            }
            if (ends_with_css_keyword(p, "url")) {
                std::size_t j = i + 1;
                while (j < s.size() && std::string_view("\t\n\f\r ").find(s[j]) != std::string_view::npos) {
                    ++j;
                }
                if (j != s.size() && s[j] == '"') {
                    c.state = State::CSSDqURL;
                    ++j;
                } else if (j != s.size() && s[j] == '\'') {
                    c.state = State::CSSSqURL;
                    ++j;
                } else {
                    c.state = State::CSSURL;
                }
                return {c, j};
            }
            break;
        }
        case '/':
            if (i + 1 < s.size()) {
                if (s[i + 1] == '/') {
                    c.state = State::CSSLineCmt;
                    return {c, i + 2};
                }
                if (s[i + 1] == '*') {
                    c.state = State::CSSBlockCmt;
                    return {c, i + 2};
                }
            }
            break;
        case '"':
            c.state = State::CSSDqStr;
            return {c, i + 1};
        case '\'':
            c.state = State::CSSSqStr;
            return {c, i + 1};
        }
        k = i + 1;
    }
}

// Reads quoted strings and URLs alike, and follows url_part in all of them, because escape_action
// picks the escapers for CSS strings by URL part too. The text is decoded first, so a '?' written
// as a CSS escape still counts.
Step t_css_str(Context c, std::string_view s) {
    std::string_view end_and_esc;
    switch (c.state) {
    case State::CSSDqStr:
    case State::CSSDqURL:
        end_and_esc = "\\\"";
        break;
    case State::CSSSqStr:
    case State::CSSSqURL:
        end_and_esc = "\\'";
        break;
    default:  // CSSURL
        // An unquoted URL ends at white space or ')'.
        end_and_esc = "\\\t\n\f\r )";
        break;
    }
    std::size_t k = 0;
    for (;;) {
        std::size_t i = s.find_first_of(end_and_esc, k);
        if (i == std::string_view::npos) {
            auto [c1, nread] = t_url(c, decode_css(s.substr(k)));
            (void)nread;
            return {c1, s.size()};
        }
        if (s[i] == '\\') {
            ++i;
            if (i == s.size()) {
                return {error_context("unfinished escape sequence in CSS string: " + gofmt::Quote(s)), s.size()};
            }
        } else {
            c.state = State::CSS;
            return {c, i + 1};
        }
        // Starts again at the beginning of s and not at k. Reading the same bytes twice does no
        // harm, since t_url never moves url_part back.
        c = t_url(c, decode_css(s.substr(0, i + 1))).first;
        k = i + 1;
    }
}

// Chooses the reader for the state. Error and Dead take all the remaining text unchanged, which
// lets the loops in escape_text and context_after_text finish.
Step transition(Context c, std::string_view s) {
    switch (c.state) {
    case State::Text:
        return t_text(c, s);
    case State::Tag:
        return t_tag(c, s);
    case State::AttrName:
        return t_attr_name(c, s);
    case State::AfterName:
        return t_after_name(c, s);
    case State::BeforeValue:
        return t_before_value(c, s);
    case State::HTMLCmt:
        return t_html_cmt(c, s);
    case State::RCDATA:
        return t_special_tag_end(c, s);
    case State::Attr:
        return t_attr(c, s);
    case State::URL:
    case State::Srcset:
        return t_url(c, s);
    case State::JS:
        return t_js(c, s);
    case State::JSDqStr:
    case State::JSSqStr:
    case State::JSBqStr:
    case State::JSRegexp:
        return t_js_delimited(c, s);
    case State::JSBlockCmt:
    case State::CSSBlockCmt:
        return t_block_cmt(c, s);
    case State::JSLineCmt:
    case State::CSSLineCmt:
        return t_line_cmt(c, s);
    case State::CSS:
        return t_css(c, s);
    case State::CSSDqStr:
    case State::CSSSqStr:
    case State::CSSDqURL:
    case State::CSSSqURL:
    case State::CSSURL:
        return t_css_str(c, s);
    default:  // Error, Dead
        return {c, s.size()};
    }
}

// Drops parameters, case and outer white space before the lookup, so " Text/JavaScript;
// charset=utf-8" is found as "text/javascript". The JSON types are listed as well, so content of
// those types is escaped by the JS rules.
bool is_js_type(std::string_view mime) {
    std::size_t semi = mime.find(';');
    std::string m = lower_ascii(mime.substr(0, semi));
    std::string_view t = m;
    while (!t.empty() && std::string_view(" \t\n\f\r\v").find(t.front()) != std::string_view::npos) {
        t.remove_prefix(1);
    }
    while (!t.empty() && std::string_view(" \t\n\f\r\v").find(t.back()) != std::string_view::npos) {
        t.remove_suffix(1);
    }
    static const std::set<std::string_view> k_types = {
        "application/ecmascript", "application/javascript", "application/json",  "application/ld+json",
        "application/x-ecmascript", "application/x-javascript", "module",       "text/ecmascript",
        "text/javascript",        "text/javascript1.0",     "text/javascript1.1", "text/javascript1.2",
        "text/javascript1.3",     "text/javascript1.4",     "text/javascript1.5", "text/jscript",
        "text/livescript",        "text/x-ecmascript",      "text/x-javascript"};
    return k_types.count(t) != 0;
}

// Limits what transition may read: outside attribute values to the text before the element's end
// tag, inside them to the value itself. escape_text calls it repeatedly until the text is used up.
Step context_after_text(Context c, std::string_view s) {
    if (c.delim == Delim::None) {
        auto [c1, i] = t_special_tag_end(c, s);
        // The end tag stands right here: only the context changes, and the next call reads the tag
        // as Text.
        if (i == 0) {
            return {c1, 0};
        }
        // Cutting the text at the end tag means that it ends a script even from within a JS
        // string, as HTML parsing does.
        return transition(c, s.substr(0, i));
    }
    std::string_view ends = c.delim == Delim::DoubleQuote   ? std::string_view("\"")
                            : c.delim == Delim::SingleQuote ? std::string_view("'")
                                                            : std::string_view(" \t\n\f\r>");
    std::size_t i = s.find_first_of(ends);
    if (i == std::string_view::npos) {
        i = s.size();
    }
    // In an unquoted value these bytes are refused, since they suggest a missing quote or space
    // and leave it unclear where the value ends.
    if (c.delim == Delim::SpaceOrTagEnd) {
        std::size_t j = s.substr(0, i).find_first_of("\"'<=`");
        if (j != std::string_view::npos) {
            return {error_context(gofmt::Quote(s.substr(j, 1)) + " in unquoted attr: " + gofmt::Quote(s.substr(0, i))),
                    s.size()};
        }
    }
    // The inner language sees the value after entities are resolved, so a quote written as an
    // entity opens a JS string just as a plain one does. The count returned is that of the
    // undecoded text, because the decoded length may differ.
    if (i == s.size()) {
        // The whole text is inside the attribute value: read it decoded.
        std::string u = html_unescape(s);
        std::string_view rest = u;
        while (!rest.empty()) {
            auto [c1, i1] = transition(c, rest);
            c = c1;
            rest.remove_prefix(i1);
        }
        return {c, s.size()};
    }
    // The value ends within this text, so its inner state no longer matters and the tag goes on.
    // The element is kept for the '>' to come, unless a script's type turns out not to be JS; its
    // content is then read as ordinary markup.
    Element element = c.element;
    if (c.state == State::Attr && c.element == Element::Script && c.attr == AttrKind::ScriptType &&
        !is_js_type(s.substr(0, i))) {
        element = Element::None;
    }
    // An unquoted value leaves its space or '>' for t_tag, which needs to see the '>' to end the
    // tag.
    if (c.delim != Delim::SpaceOrTagEnd) {
        ++i;  // the closing quote
    }
    Context d;
    d.state = State::Tag;
    d.element = element;
    return {d, i};
}

// Gives the context in which something printed right here would land: an action straight after '='
// starts an unquoted value, and one after a tag or attribute name belongs to a name. Applying it
// twice changes nothing more, and join relies on that to stop.
Context nudge(Context c) {
    switch (c.state) {
    case State::Tag:
        c.state = State::AttrName;
        break;
    case State::BeforeValue:
        c.state = attr_start(c.attr);
        c.delim = Delim::SpaceOrTagEnd;
        c.attr = AttrKind::None;
        break;
    case State::AfterName:
        c.state = State::AttrName;
        c.attr = AttrKind::None;
        break;
    default:
        break;
    }
    return c;
}

// Lists the fields in a fixed order for messages. The error's text comes through a callback,
// because its position can only be worked out with the template set at hand.
std::string context_string(const Context& c, const std::function<std::string(const EscError&)>& error_text) {
    return std::string("{") + name_of(c.state, k_state_names) + " " + name_of(c.delim, k_delim_names) + " " +
           name_of(c.url_part, k_url_part_names) + " " + name_of(c.js_ctx, k_js_ctx_names) + " " +
           name_of(c.attr, k_attr_names) + " " + name_of(c.element, k_element_names) + " " +
           (c.err ? error_text(*c.err) : std::string("<nil>")) + "}";
}

// Copies the whole subtree. The copy's nodes have their own addresses, so the edit maps keyed by
// Node* keep the edits for each context apart. A field added to Node has to be copied here too, or
// templates called outside plain text would lose it.
std::unique_ptr<Node> clone(const Node& n) {
    auto c = std::make_unique<Node>(n.type, n.pos);
    c->line = n.line;
    c->text = n.text;
    c->quoted = n.quoted;
    c->ident = n.ident;
    for (const auto& x : n.nodes) {
        c->nodes.push_back(clone(*x));
    }
    for (const auto& x : n.decl) {
        c->decl.push_back(clone(*x));
    }
    c->is_assign = n.is_assign;
    if (n.pipe) {
        c->pipe = clone(*n.pipe);
    }
    if (n.list) {
        c->list = clone(*n.list);
    }
    if (n.else_list) {
        c->else_list = clone(*n.else_list);
    }
    c->boolean = n.boolean;
    c->constant = n.constant;
    c->func = n.func;
    return c;
}

// The contexts seen at the breaks and continues of one range loop. Nested loops are linked through
// outer; each record belongs to escape_branch, which has to restore the outer one before it
// returns.
struct RangeContext {
    RangeContext* outer = nullptr;
    std::vector<Context> breaks;
    std::vector<Context> continues;
};

std::string error_text(const TreeSet& set, const EscError& e) {
    if (e.node) {
        std::string_view text = set.text;
        const std::size_t pos = std::min(e.node->pos, text.size());
        const std::string_view before = text.substr(0, pos);
        const std::size_t nl = before.rfind('\n');
        const std::size_t col = nl == std::string_view::npos ? pos : pos - nl - 1;
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        return "html/template:" + set.parse_name + ":" + std::to_string(line) + ":" + std::to_string(col) + ": " +
               e.description;
    }
    if (e.line != 0) {
        return "html/template:" + e.name + ":" + std::to_string(e.line) + ": " + e.description;
    }
    if (!e.name.empty()) {
        return "html/template:" + e.name + ": " + e.description;
    }
    return "html/template: " + e.description;
}

// Follows the context through the trees and records what has to change, without touching the set.
// The changes take effect only in commit, so an error halfway leaves the templates as they were.
// Trial runs use a second Escaper whose records are merged or dropped as a whole.
class Escaper {
public:
    explicit Escaper(TreeSet& set)
        : m_set(set), m_keep(std::make_shared<std::vector<std::shared_ptr<Tree>>>()) {}

    TreeSet& m_set;
    // Every copy made while escaping, kept until the escaping ends: an error
    // may point into a copy whose branch was dropped.
    std::shared_ptr<std::vector<std::shared_ptr<Tree>>> m_keep;
    // The end context assumed or found for a template, by its name with context. escape_tree looks
    // here first, so a template already entered is not read again.
    std::map<std::string, Context> output;
    // Copies made for calls outside plain text, under their mangled names, until commit moves them
    // into the set.
    std::map<std::string, std::shared_ptr<Tree>> derived;
    // The names called so far. A template that finds its own name here after its body has been
    // read is recursive.
    std::set<std::string> called;
    // The escapers wanted for each action, in the order in which they are to run. Visiting a node
    // again replaces its entry.
    std::map<Node*, std::vector<int>> action_edits;
    std::map<Node*, std::string> template_edits;
    std::map<Node*, std::string> text_edits;
    RangeContext* range_context = nullptr;

    // Looks in the set first, then among the copies of this run, and returns null if neither has
    // the name.
    Tree* lookup(const std::string& name) {
        if (auto it = m_set.trees.find(name); it != m_set.trees.end()) {
            return it->second.get();
        }
        if (auto it = derived.find(name); it != derived.end()) {
            return it->second.get();
        }
        return nullptr;
    }

    // Returns the context after node n, given the one before it. Node types that print nothing
    // pass the context through.
    Context escape(Context c, Node& n) {
        switch (n.type) {
        case NodeType::Action:
            return escape_action(c, n);
        case NodeType::Break: {
            // Remembers the node for the line of a later error. range_context is used unchecked,
            // so a break or continue requires an enclosing range. Dead then tells escape_list that
            // the rest of the list is not reached.
            c.n = &n;
            range_context->breaks.push_back(c);
            Context d;
            d.state = State::Dead;
            return d;
        }
        case NodeType::Continue: {
            c.n = &n;
            // Continues join the contexts of the breaks too, as the reference does.
            std::vector<Context> joined = range_context->breaks;
            joined.push_back(c);
            range_context->continues = std::move(joined);
            Context d;
            d.state = State::Dead;
            return d;
        }
        case NodeType::Comment:
            return c;
        case NodeType::If:
            return escape_branch(c, n, "if");
        case NodeType::List:
            return escape_list(c, &n);
        case NodeType::Range:
            return escape_branch(c, n, "range");
        case NodeType::Template:
            return escape_template_call(c, n);
        case NodeType::Text:
            return escape_text(c, n);
        case NodeType::With:
            return escape_branch(c, n, "with");
        default:
            return c;
        }
    }

    Context escape_action(Context c, Node& n) {
        if (!n.pipe->decl.empty()) {
            return c;  // an assignment prints nothing
        }
        // Needed before the state is examined: an action right after '=' has to be treated as an
        // unquoted value, not as BeforeValue, which has no escapers.
        c = nudge(c);
        const auto& cmds = n.pipe->nodes;
        for (std::size_t pos = 0; pos < cmds.size(); ++pos) {
            const Node& first = *cmds[pos]->nodes[0];
            if (first.type != NodeType::Identifier || (first.func != Html && first.func != Urlquery)) {
                continue;
            }
            // A predefined escaper is accepted only as the last command, where
            // ensure_pipeline_contains can merge it with the inserted ones. In an unquoted plain
            // attribute html is refused even there, as it does not deal with spaces.
            if (pos < cmds.size() - 1 ||
                (c.state == State::Attr && c.delim == Delim::SpaceOrTagEnd && first.func == Html)) {
                return error_context("predefined escaper " + gofmt::Quote(first.text) + " disallowed in template", &n,
                                     n.line);
            }
        }
        std::vector<int> s;
        switch (c.state) {
        case State::Error:
            return c;
        case State::URL:
        case State::CSSDqStr:
        case State::CSSSqStr:
        case State::CSSDqURL:
        case State::CSSSqURL:
        case State::CSSURL:
            // At the start of a URL the value could choose the scheme, so it passes a filter
            // before being normalized. An action that is the whole of a quoted URL attribute gets
            // EscUrlFilter, EscUrlNormalizer and EscAttr; after "/a?q=" it gets EscUrl and
            // EscAttr.
            switch (c.url_part) {
            case UrlPart::None:
                s.push_back(EscUrlFilter);
                [[fallthrough]];
            case UrlPart::PreQuery:
                s.push_back(c.state == State::CSSDqStr || c.state == State::CSSSqStr ? EscCss : EscUrlNormalizer);
                break;
            case UrlPart::QueryOrFrag:
                s.push_back(EscUrl);
                break;
            case UrlPart::Unknown:
                return error_context(n.str() + " appears in an ambiguous context within a URL", &n, n.line);
            }
            break;
        case State::JS:
            s.push_back(EscJsVal);
            c.js_ctx = JsCtx::DivOp;  // a slash after a value divides
            break;
        case State::JSDqStr:
        case State::JSSqStr:
            s.push_back(EscJsStr);
            break;
        case State::JSBqStr:
            return error_context(n.str() + " appears in a JS template literal", &n, n.line);
        case State::JSRegexp:
            s.push_back(EscJsRegexp);
            break;
        case State::CSS:
            s.push_back(EscCssValue);
            break;
        case State::Text:
            s.push_back(EscHtml);
            break;
        case State::RCDATA:
            s.push_back(EscRcdata);
            break;
        // The escaper for the delimiter, added below, is all that a plain value needs.
        case State::Attr:
            break;
        case State::AttrName:
        case State::Tag:
            c.state = State::AttrName;
            s.push_back(EscHtmlName);
            break;
        case State::Srcset:
            s.push_back(EscSrcset);
            break;
        default:
            if (is_comment(c.state)) {
                s.push_back(EscComment);
            }
            break;
        }
        // Comes last because the attribute is the outer layer: the browser decodes entities first
        // and then reads the URL, script or style inside.
        switch (c.delim) {
        case Delim::None:
            break;
        case Delim::SpaceOrTagEnd:
            s.push_back(EscNospace);
            break;
        default:
            s.push_back(EscAttr);
            break;
        }
        action_edits[&n] = std::move(s);
        return c;
    }

    // Merges the contexts in which two paths end into one for the text after them. An error on
    // either side wins, and a path cut off by break or continue has no say. The node and its name
    // serve only the error message.
    Context join(const Context& a, const Context& b, const Node* node, const std::string& node_name) {
        if (a.state == State::Error) {
            return a;
        }
        if (b.state == State::Error) {
            return b;
        }
        if (a.state == State::Dead) {
            return b;
        }
        if (b.state == State::Dead) {
            return a;
        }
        if (a.eq(b)) {
            return a;
        }
        // A difference in the URL part alone is not refused yet. It becomes Unknown, and only an
        // action that follows in the same URL turns it into an error; js_ctx is handled likewise
        // below.
        Context c = a;
        c.url_part = b.url_part;
        if (c.eq(b)) {
            c.url_part = UrlPart::Unknown;
            return c;
        }
        c = a;
        c.js_ctx = b.js_ctx;
        if (c.eq(b)) {
            c.js_ctx = JsCtx::Unknown;
            return c;
        }
        // Contexts that differ now may agree once something is printed: Tag and an AttrName
        // without a kind both become AttrName. The second call finds nothing left to nudge, so the
        // recursion ends after one level.
        Context cn = nudge(a);
        Context dn = nudge(b);
        if (!(cn.eq(a) && dn.eq(b))) {
            Context e = join(cn, dn, node, node_name);
            if (e.state != State::Error) {
                return e;
            }
        }
        return error_context("{{" + node_name + "}} branches end in different contexts: " + str(a) + ", " + str(b),
                             node, 0);
    }

    // Joins the end of a loop body with every early exit from it. The error gets the line of the
    // break or continue concerned, which is why escape recorded n in those contexts.
    Context join_range(Context c0, RangeContext& rc) {
        for (const Context& c : rc.breaks) {
            c0 = join(c0, c, c.n, "range");
            if (c0.state == State::Error) {
                c0.err->line = c.n->line;
                c0.err->description = "at range loop break: " + c0.err->description;
                return c0;
            }
        }
        for (const Context& c : rc.continues) {
            c0 = join(c0, c, c.n, "range");
            if (c0.state == State::Error) {
                c0.err->line = c.n->line;
                c0.err->description = "at range loop continue: " + c0.err->description;
                return c0;
            }
        }
        return c0;
    }

    // Handles if, with and range: both lists start from c, and their ends are joined. A range body
    // is read twice, since its second pass starts from where the first one ended.
    Context escape_branch(Context c, Node& n, const std::string& node_name) {
        std::unique_ptr<RangeContext> rc;
        if (node_name == "range") {
            rc = std::make_unique<RangeContext>();
            rc->outer = range_context;
            range_context = rc.get();
        }
        Context c0 = escape_list(c, n.list.get());
        if (node_name == "range") {
            if (c0.state != State::Error) {
                c0 = join_range(c0, *range_context);
            }
            // Unlinked before any return, because rc frees the record when this function ends.
            range_context = range_context->outer;
            if (c0.state == State::Error) {
                return c0;
            }
            // The loop body runs again after itself: it must end where it starts.
            auto again = std::make_unique<RangeContext>();
            again->outer = range_context;
            range_context = again.get();
            // With no filter the records of this pass are dropped, so the edits of the first pass
            // stand and only the resulting context is used.
            Context c1 = escape_list_conditionally(c0, n.list.get(), nullptr).first;
            c0 = join(c0, c1, &n, node_name);
            if (c0.state == State::Error) {
                range_context = range_context->outer;
                c0.err->line = n.line;
                c0.err->description = "on range loop re-entry: " + c0.err->description;
                return c0;
            }
            c0 = join_range(c0, *range_context);
            range_context = range_context->outer;
            if (c0.state == State::Error) {
                return c0;
            }
        }
        // Starts from c, as the else list runs instead of the first list. A missing one returns c
        // itself, so the first list must then end in a context that can be joined with the one it
        // began in.
        Context c1 = escape_list(c, n.else_list.get());
        return join(c0, c1, &n, node_name);
    }

    // Stops at Dead, so nodes after a break or continue get no edits. A null list leaves the
    // context as it is.
    Context escape_list(Context c, Node* n) {
        if (!n) {
            return c;
        }
        for (auto& m : n->nodes) {
            c = escape(c, *m);
            if (c.state == State::Dead) {
                break;
            }
        }
        return c;
    }

    // Reads the list with a separate Escaper and takes over its records only if the filter accepts
    // the end context. That Escaper starts with the known outputs but an empty called, so the
    // filter sees just the names which this list led to.
    std::pair<Context, bool> escape_list_conditionally(Context c, Node* n,
                                                       const std::function<bool(Escaper&, const Context&)>& filter) {
        Escaper e1(m_set);
        e1.m_keep = m_keep;
        e1.range_context = range_context;
        e1.output = output;
        c = e1.escape_list(c, n);
        const bool ok = filter && filter(e1, c);
        if (ok) {
            for (auto& [k, v] : e1.output) {
                output[k] = v;
            }
            for (auto& [k, v] : e1.derived) {
                derived[k] = v;
            }
            called.insert(e1.called.begin(), e1.called.end());
            for (auto& [k, v] : e1.action_edits) {
                action_edits[k] = v;
            }
            for (auto& [k, v] : e1.template_edits) {
                template_edits[k] = v;
            }
            for (auto& [k, v] : e1.text_edits) {
                text_edits[k] = v;
            }
        }
        return {c, ok};
    }

    // The name differs only for calls outside plain text; the call is then to be pointed at the
    // copy made for its context.
    Context escape_template_call(Context c, Node& n) {
        auto [c1, name] = escape_tree(c, &n, n.text, n.line);
        if (name != n.text) {
            template_edits[&n] = name;
        }
        return c1;
    }

    std::pair<Context, std::string> escape_tree(Context c, const Node* node, const std::string& name, int line) {
        const std::string dname = c.mangle(name);
        // Must precede the lookup in output: a recursive call returns from that lookup, and the
        // filter in escape_template_body still has to learn of it.
        called.insert(dname);
        if (auto it = output.find(dname); it != output.end()) {
            return {it->second, dname};
        }
        Tree* t = lookup(name);
        if (!t || !t->root) {
            return {error_context("no such template " + gofmt::Quote(name), node, line), dname};
        }
        if (dname != name) {
            // A copy already made for this context is used again; otherwise the original is
            // cloned. The original itself is never edited for a context other than plain text.
            Tree* dt = lookup(dname);
            if (!dt) {
                auto copy = std::make_shared<Tree>();
                copy->name = dname;
                copy->root = clone(*t->root);
                dt = copy.get();
                m_keep->push_back(copy);
                derived[dname] = std::move(copy);
            }
            t = dt;
        }
        return {compute_out_ctx(c, *t), dname};
    }

    // The first attempt assumes that the template ends where it starts. If a recursive one does
    // not, a second attempt starts from the end context of the first, and if that does not hold
    // either, the template is refused. An error found in the body is passed on as it is.
    Context compute_out_ctx(Context c, Tree& t) {
        auto [c1, ok] = escape_template_body(c, t);
        if (!ok) {
            auto [c2, ok2] = escape_template_body(c1, t);
            if (ok2) {
                c1 = c2;
                ok = true;
            }
        }
        if (!ok && c1.state != State::Error) {
            return error_context("cannot compute output context for template " + t.name, t.root.get(), 0);
        }
        return c1;
    }

    std::pair<Context, bool> escape_template_body(Context c, Tree& t) {
        const std::string name = t.name;
        auto filter = [c, name](Escaper& e1, const Context& c1) {
            if (c1.state == State::Error) {
                return false;
            }
            if (!e1.called.count(name)) {
                return true;  // not recursive: whatever it ends in
            }
            return c.eq(c1);
        };
        // Entered before the body is read, so that a recursive call gets this assumed answer
        // instead of descending forever. The filter then checks the assumption for templates that
        // did call themselves.
        output[name] = c;
        return escape_list_conditionally(c, t.root.get(), filter);
    }

    // Moves the context over one text node, dropping comments and turning stray '<' into entities.
    // b holds the new text, and written is the index up to which s is already in b or deliberately
    // left out; each change first copies the stretch from written.
    Context escape_text(Context c, Node& n) {
        const std::string& s = n.text;
        std::size_t written = 0;
        std::size_t i = 0;
        std::string b;
        while (i != s.size()) {
            auto [c1, nread] = context_after_text(c, std::string_view(s).substr(i));
            std::size_t i1 = i + nread;
            if (c.state == State::Text || c.state == State::RCDATA) {
                std::size_t end = i1;
                // On a change of state the last '<' before i1 is the one that opened the tag or
                // comment, so it is kept. In "a < b <i>" the first step ends at 8 with that '<' at
                // 6; only the one at 2 is replaced.
                if (c1.state != c.state) {
                    for (std::size_t j = end; j-- > i;) {
                        if (s[j] == '<') {
                            end = j;
                            break;
                        }
                    }
                }
                for (std::size_t j = i; j < end; ++j) {
                    // A doctype, in upper or lower case, is the one '<' that may stay without
                    // starting a tag.
                    if (s[j] == '<' && !lower_ascii(std::string_view(s).substr(j, 9)).starts_with("<!doctype")) {
                        b.append(s, written, j - written);
                        b += "&lt;";
                        written = j + 1;
                    }
                }
            } else if (is_comment(c.state) && c.delim == Delim::None) {
                if (c.state == State::JSBlockCmt) {
                    // A comment with a line break still separates lines.
                    std::string_view gone = std::string_view(s).substr(written, i1 - written);
                    b += contains_any(gone, "\n\r") || gone.find("\u2028") != std::string_view::npos ||
                                 gone.find("\u2029") != std::string_view::npos
                             ? '\n'
                             : ' ';
                } else if (c.state == State::CSSBlockCmt) {
                    // The space keeps the tokens on either side of the removed comment from
                    // running together.
                    b += ' ';
                }
                written = i1;
            }
            if (c.state != c1.state && is_comment(c1.state) && c1.delim == Delim::None) {
                // Keep the text up to where the comment starts.
                std::size_t cs = i1 - 2;
                if (c1.state == State::HTMLCmt) {
                    cs -= 2;
                }
                b.append(s, written, cs - written);
                written = i1;
            }
            // Nothing read and the same state would repeat forever, so it is reported instead.
            if (i == i1 && c.state == c1.state) {
                return error_context("internal error: no progress escaping text", &n, 0);
            }
            c = c1;
            i = i1;
        }
        // If written is still 0, nothing was replaced or dropped and the node keeps its text. When
        // the text ends within a comment, the tail belongs to that comment and is not copied.
        if (written != 0 && c.state != State::Error) {
            if (!is_comment(c.state) || c.delim != Delim::None) {
                b.append(s, written, std::string::npos);
            }
            text_edits[&n] = std::move(b);
        }
        return c;
    }

    std::string str(const Context& c) const {
        return context_string(c, [this](const EscError& e) { return error_text(m_set, e); });
    }
};

// Escapers that make a later one in the chain unnecessary.
bool redundant(int last, int next) {
    switch (last) {
    case EscComment:
        return next == EscAttr || next == EscNospace || next == EscHtml;
    case EscCss:
    case EscJsRegexp:
    case EscJsStr:
        return next == EscAttr;
    case EscUrl:
        return next == EscUrlNormalizer;
    default:
        return false;
    }
}

// The predefined escaper an inserted one does the work of.
int normalize(int func) {
    switch (func) {
    case EscAttr:
    case EscHtml:
    case EscRcdata:
        return Html;
    case EscUrl:
    case EscUrlNormalizer:
        return Urlquery;
    default:
        return func;
    }
}

// The two predefined escapers lie below EscFirst and are named here, so func must be Html,
// Urlquery or one of the inserted escapers.
std::unique_ptr<Node> escaper_command(int func, std::size_t pos) {
    auto cmd = std::make_unique<Node>(NodeType::Command, pos);
    auto id = std::make_unique<Node>(NodeType::Identifier, pos);
    id->func = func;
    id->text = func >= EscFirst ? escaper_name(func) : func == Html ? "html" : "urlquery";
    cmd->nodes.push_back(std::move(id));
    return cmd;
}

// Adds a command unless the one before it already covers its work. For an action in a JS string
// within a quoted attribute, the chain EscJsStr, EscAttr shrinks to EscJsStr alone. Only direct
// neighbours are compared, so the order of the calls matters.
void append_command(std::vector<std::unique_ptr<Node>>& cmds, std::unique_ptr<Node> cmd) {
    if (!cmds.empty()) {
        const Node& last = *cmds.back()->nodes[0];
        const Node& next = *cmd->nodes[0];
        if (last.type == NodeType::Identifier && next.type == NodeType::Identifier && redundant(last.func, next.func)) {
            return;
        }
    }
    cmds.push_back(std::move(cmd));
}

// Adds the escapers of s to the end of the pipeline, in order. A final html or urlquery written in
// the template takes the place of its equivalent in s, so the value is not escaped twice.
void ensure_pipeline_contains(Node& p, std::vector<int> s) {
    if (s.empty()) {
        return;
    }
    std::size_t pipeline_len = p.nodes.size();
    if (pipeline_len > 0) {
        Node& last_cmd = *p.nodes.back();
        Node& id = *last_cmd.nodes[0];
        if (id.type == NodeType::Identifier && (id.func == Html || id.func == Urlquery)) {
            const int esc = id.func;
            if (p.nodes.size() == 1 && last_cmd.nodes.size() > 1) {
                // {{html a b}} becomes {{_eval_args_ a b | html}}, so that html can
                // take the place of an equivalent escaper.
                const std::string esc_name = id.text;
                id.func = EvalArgs;
                id.text = escaper_name(EvalArgs);
                auto cmd = std::make_unique<Node>(NodeType::Command, p.pos);
                auto ident = std::make_unique<Node>(NodeType::Identifier, p.pos);
                ident->func = esc;
                ident->text = esc_name;
                cmd->nodes.push_back(std::move(ident));
                append_command(p.nodes, std::move(cmd));
                ++pipeline_len;
            }
            bool dup = false;
            for (int& e : s) {
                if (normalize(e) == normalize(esc)) {
                    e = esc;
                    dup = true;
                }
            }
            // The predefined command is taken off the end and comes back at its place in s. For a
            // value piped to urlquery with EscUrlFilter, EscUrlNormalizer and EscAttr wanted, the
            // result is the value, EscUrlFilter, urlquery, EscAttr: the filter runs before the
            // encoding, not after it.
            if (dup) {
                --pipeline_len;
            }
        }
    }
    std::vector<std::unique_ptr<Node>> cmds;
    // Escapers already among the kept commands are not added again, for instance when the same
    // tree is reached once more from another entry template.
    std::set<int> inserted;
    for (std::size_t i = 0; i < pipeline_len; ++i) {
        const Node& first = *p.nodes[i]->nodes[0];
        if (first.type == NodeType::Identifier) {
            inserted.insert(normalize(first.func));
        }
        cmds.push_back(std::move(p.nodes[i]));
    }
    for (int e : s) {
        if (!inserted.count(normalize(e))) {
            append_command(cmds, escaper_command(e, p.pos));
        }
    }
    p.nodes = std::move(cmds);
}

// Applies the recorded changes and may run only after the whole escaping has succeeded. Moving a
// copy's root into the set keeps its nodes where they are, so the Node* keys used below remain
// valid; the Escaper's own copies have no root afterwards.
void commit(TreeSet& set, Escaper& e) {
    for (auto& [name, tree] : e.derived) {
        set.trees[name] = std::make_unique<Tree>(Tree{tree->name, std::move(tree->root)});
    }
    for (auto& [n, s] : e.action_edits) {
        ensure_pipeline_contains(*n->pipe, s);
    }
    // The new names refer to the copies added to the set above.
    for (auto& [n, name] : e.template_edits) {
        n->text = name;
    }
    for (auto& [n, text] : e.text_edits) {
        n->text = std::move(text);
    }
}

}  // namespace

// Escapes the named template and all it calls, starting from plain text. Returns nothing on
// success and the message on failure, in which case the set is unchanged because commit was not
// reached.
std::optional<std::string> escape_templates(TreeSet& set, const std::string& name) {
    Escaper e(set);
    const Tree* t = e.lookup(name);
    Context c = e.escape_tree(Context{}, t ? t->root.get() : nullptr, name, 0).first;
    if (c.err) {
        c.err->name = name;
        return error_text(set, *c.err);
    }
    // A finished page must end in plain text; one that stops inside a tag, an attribute or a
    // script is refused.
    if (c.state != State::Text) {
        EscError end{"ends in a non-text context: " + e.str(c), nullptr, 0, name};
        return error_text(set, end);
    }
    commit(set, e);
    return std::nullopt;
}

}  // namespace cr::lib::tmpl::detail
