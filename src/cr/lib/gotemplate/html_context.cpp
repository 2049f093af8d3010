/*
 * Walks each template tree with a small markup state machine and gives every Action node it
 * reaches an escaper that fits the place where its output lands. One HtmlContext travels by
 * reference through a tree in node order: text nodes move it forward and lose their markup
 * comments, while actions read it and may move it too. Nodes must therefore be visited in output
 * order, because the choice at an action depends on all the text before it. Results are written
 * straight into the nodes, and each tree starts afresh in plain text.
 */
#include <cr/lib/gotemplate/tree.hpp>
#include <cr/lib/text/strings.hpp>

#include <cctype>

namespace cr::lib::tmpl::detail {

namespace {

// Where in the markup the template's own text has left the output.
struct HtmlContext {
    enum State { Text, Comment, TagName, Tag, AttrName, AfterName, BeforeValue, Value, Element };
    State state = Text;
    char quote = 0;            // Value: '"', '\'' or 0 (unquoted)
    bool value_start = false;  // Value: nothing of the value written yet
    bool closing = false;      // TagName/Tag: an end tag
    std::string tag;           // TagName/Tag: the element's name
    std::string attr;          // AttrName..Value: the attribute's name
    std::string element;       // Element: script, style, textarea or title
};

// The match is exact, which suffices because advance_text lowercases an attribute name while
// collecting it.
bool is_url_attr(const std::string& a) {
    static const char* const k_names[] = {"href",     "src",      "action",   "formaction", "cite",   "background",
                                          "poster",   "codebase", "data",     "longdesc",   "usemap", "xmlns",
                                          "manifest", "profile",  "classid",  "archive",    "icon",   "srcset"};
    for (const char* n : k_names) {
        if (a == n) {
            return true;
        }
    }
    return false;
}

// Only s is folded, so prefix must already be lowercase; the element names passed in are, since
// TagName lowercases them.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ToLowerASCII(s[i]) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Handles the '>' of a tag. An opening script tag leads to Element, whose text is read only for
// its end tag; with closing set, the same name leads back to Text.
void end_tag(HtmlContext& c) {
    if (!c.closing && (c.tag == "script" || c.tag == "style" || c.tag == "textarea" || c.tag == "title")) {
        c.state = HtmlContext::Element;
        c.element = c.tag;
    } else {
        c.state = HtmlContext::Text;
    }
}

// Advances `c` over `text`; returns the text with markup comments removed.
std::string advance_text(HtmlContext& c, std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        char ch = text[i];
        switch (c.state) {
        case HtmlContext::Text:
            // Has to come before the test for a stray '<' below, which would otherwise turn the
            // comment opener into an entity.
            if (text.substr(i).starts_with("<!--")) {
                c.state = HtmlContext::Comment;
                i += 4;
                continue;
            }
            // A letter must follow '<' or "</" for a tag to start, so the '<' in "a < b" is no
            // tag.
            if (ch == '<' && i + 1 < text.size() &&
                (std::isalpha(static_cast<unsigned char>(text[i + 1])) ||
                 (text[i + 1] == '/' && i + 2 < text.size() && std::isalpha(static_cast<unsigned char>(text[i + 2]))))) {
                c.state = HtmlContext::TagName;
                c.closing = text[i + 1] == '/';
                c.tag.clear();
                out += text.substr(i, c.closing ? 2 : 1);
                i += c.closing ? 2 : 1;
                continue;
            }
            if (ch == '<' && !text.substr(i).starts_with("</")) {
                // A '<' that starts no tag stays text, written as an entity.
                out += "&lt;";
                ++i;
                continue;
            }
            break;
        case HtmlContext::Comment: {
            auto end = text.find("-->", i);
            if (end == std::string_view::npos) {
                // An unclosed comment drops the rest of this text and leaves the state at Comment,
                // so the next text node goes on looking for the end.
                return out;
            }
            i = end + 3;
            c.state = HtmlContext::Text;
            continue;
        }
        case HtmlContext::TagName:
            if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == ':') {
                c.tag += ToLowerASCII(ch);
                break;
            }
            // The byte that ended the name is not consumed: Tag looks at it next, which is how the
            // '>' right after a name gets to end_tag.
            c.state = HtmlContext::Tag;
            continue;
        case HtmlContext::Tag:
            if (ch == '>') {
                end_tag(c);
            } else if (ch != '/' && !std::isspace(static_cast<unsigned char>(ch))) {
                c.state = HtmlContext::AttrName;
                c.attr.clear();
                continue;
            }
            break;
        case HtmlContext::AttrName:
            if (ch == '=') {
                c.state = HtmlContext::BeforeValue;
            } else if (ch == '>') {
                end_tag(c);
            } else if (std::isspace(static_cast<unsigned char>(ch))) {
                c.state = HtmlContext::AfterName;
            } else if (ch == '/') {
                c.state = HtmlContext::Tag;
            } else {
                c.attr += ToLowerASCII(ch);
            }
            break;
        case HtmlContext::AfterName:
            if (ch == '=') {
                c.state = HtmlContext::BeforeValue;
            } else if (ch == '>') {
                end_tag(c);
            } else if (!std::isspace(static_cast<unsigned char>(ch))) {
                c.state = HtmlContext::AttrName;
                c.attr.clear();
                continue;
            }
            break;
        case HtmlContext::BeforeValue:
            if (ch == '"' || ch == '\'') {
                c.state = HtmlContext::Value;
                c.quote = ch;
                c.value_start = true;
            } else if (ch == '>') {
                end_tag(c);
            } else if (!std::isspace(static_cast<unsigned char>(ch))) {
                // This byte is already part of the unquoted value, hence value_start is false and
                // a following action counts as a continuation.
                c.state = HtmlContext::Value;
                c.quote = 0;
                c.value_start = false;
            }
            break;
        case HtmlContext::Value:
            if (c.quote != 0 ? ch == c.quote : std::isspace(static_cast<unsigned char>(ch))) {
                c.state = HtmlContext::Tag;
            } else if (c.quote == 0 && ch == '>') {
                end_tag(c);
            } else {
                c.value_start = false;
            }
            break;
        case HtmlContext::Element:
            // TagName gathers the name again from here; with closing set, the '>' then leads to
            // Text instead of back into Element.
            if (ch == '<' && starts_with_ci(text.substr(i), "</" + c.element)) {
                c.state = HtmlContext::TagName;
                c.closing = true;
                c.tag.clear();
                out += "</";
                i += 2;
                continue;
            }
            break;
        }
        out += ch;
        ++i;
    }
    return out;
}

// Takes the context by reference because printing changes it. For an unquoted href followed by two
// actions, the first turns BeforeValue into Value and gets UrlStart, the second finds value_start
// false and gets Url.
Escaper escaper_for(HtmlContext& c) {
    switch (c.state) {
    case HtmlContext::Text:
        return Escaper::Html;
    case HtmlContext::Comment:
        return Escaper::Comment;
    case HtmlContext::Element:
        if (c.element == "script") {
            return Escaper::Js;
        }
        if (c.element == "style") {
            return Escaper::Css;
        }
        return Escaper::Html;
    case HtmlContext::BeforeValue:
        c.state = HtmlContext::Value;
        c.quote = 0;
        c.value_start = true;
        [[fallthrough]];
    case HtmlContext::Value: {
        bool start = c.value_start;
        c.value_start = false;
        if (is_url_attr(c.attr)) {
            return start ? Escaper::UrlStart : Escaper::Url;
        }
        if (c.attr.starts_with("on")) {
            return Escaper::Js;
        }
        if (c.attr == "style") {
            return Escaper::Css;
        }
        return c.quote != 0 ? Escaper::Html : Escaper::Attr;  // unquoted values also end at spaces
    }
    default:
        return Escaper::Attr;
    }
}

// Rewrites text nodes and sets escapers in place, recursing through lists and branches with the
// same context. Node types not listed leave the context as it is.
void annotate(Node& n, HtmlContext& c) {
    switch (n.type) {
    case NodeType::Text:
        n.text = advance_text(c, n.text);
        return;
    case NodeType::Action:
        n.escaper = escaper_for(c);
        return;
    case NodeType::List:
        for (auto& child : n.nodes) {
            annotate(*child, c);
        }
        return;
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
        // Copied before the first branch moves c, so that the else branch starts from the same
        // place as the first one.
        HtmlContext entry = c;
        annotate(*n.list, c);
        if (n.else_list) {
            HtmlContext other = entry;
            annotate(*n.else_list, other);
        }
        return;
    }
    default:
        return;
    }
}

}  // namespace

// Trees without a root are skipped. No context passes from one tree to another, so the result does
// not depend on the order of the map.
void annotate_html(TreeSet& set) {
    for (auto& [name, tree] : set.trees) {
        if (tree->root) {
            HtmlContext c;
            annotate(*tree->root, c);
        }
    }
}

}  // namespace cr::lib::tmpl::detail
