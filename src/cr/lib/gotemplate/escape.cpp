#include <cr/lib/gotemplate/escape.hpp>
#include <cr/lib/text/strings.hpp>
#include <cr/lib/text/utf8.hpp>

#include <cctype>
#include <cstdio>

namespace cr::lib::tmpl::detail {

namespace {

constexpr char k_upper_hex[] = "0123456789ABCDEF";

bool is_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void append_u(std::string& out, char32_t cp) {
    auto put = [&](unsigned v) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) {
            out += k_upper_hex[(v >> shift) & 0xF];
        }
    };
    if (cp >= 0x10000) {
        cp -= 0x10000;
        put(0xD800 + static_cast<unsigned>(cp >> 10));
        put(0xDC00 + static_cast<unsigned>(cp & 0x3FF));
    } else {
        put(static_cast<unsigned>(cp));
    }
}

bool is_printable(char32_t r) {
    if (r < 0xA0) {
        return r >= 0x20 && r < 0x7F;
    }
    return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF;
}

std::string strict_attr(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == 0) {
            out += "&#xfffd;";
        } else if (is_alnum(c) || c >= 0x80) {
            out += ch;
        } else {
            out += "&#" + std::to_string(c) + ";";
        }
    }
    return out;
}

std::string url_escape(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || std::string_view("-._~/:?#[]@!$*,;=%").find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += k_upper_hex[c >> 4];
            out += k_upper_hex[c & 0xF];
        }
    }
    return out;
}

bool safe_url_start(std::string_view s) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos) {
        return true;
    }
    auto other = s.find_first_of("/?#");
    if (other != std::string_view::npos && other < colon) {
        return true;  // the colon is not part of a scheme
    }
    const std::string scheme = ToLowerASCII(s.substr(0, colon));
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::string strict_js(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = DecodeRune(s.substr(i), cp);
        if (cp < 0x80 && (is_alnum(static_cast<unsigned char>(cp)) || cp == ' ' || cp == '_' || cp == '.' || cp == ',')) {
            out += static_cast<char>(cp);
        } else {
            append_u(out, cp);
        }
        i += n;
    }
    return out;
}

std::string strict_css(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = DecodeRune(s.substr(i), cp);
        if (cp < 0x80 && is_alnum(static_cast<unsigned char>(cp))) {
            out += static_cast<char>(cp);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\%x ", static_cast<unsigned>(cp));
            out += buf;
        }
        i += n;
    }
    return out;
}

}  // namespace

std::string escape_html_text(std::string_view s, bool plus) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '+':
            out += plus ? "&#43;" : "+";
            break;
        case '\0':
            out += "\xEF\xBF\xBD";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string escape_js_string(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '"':
                out += "\\\"";
                break;
            case '<':
                out += "\\u003C";
                break;
            case '>':
                out += "\\u003E";
                break;
            case '&':
                out += "\\u0026";
                break;
            case '=':
                out += "\\u003D";
                break;
            default:
                if (c < ' ') {
                    out += "\\u00";
                    out += k_upper_hex[c >> 4];
                    out += k_upper_hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t n = DecodeRune(s.substr(i), cp);
        if (is_printable(cp) && !(cp == 0xFFFD && n == 1)) {
            out.append(s.substr(i, n));
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(cp));
            out += buf;
        }
        i += n;
    }
    return out;
}

std::string escape_query(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (is_alnum(c) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += ch;
        } else if (ch == ' ') {
            out += '+';
        } else {
            out += '%';
            out += k_upper_hex[c >> 4];
            out += k_upper_hex[c & 0xF];
        }
    }
    return out;
}

std::string escape_for(Escaper e, std::string_view s) {
    switch (e) {
    case Escaper::None:
    case Escaper::Html:
        return escape_html_text(s, true);
    case Escaper::Attr:
        return strict_attr(s);
    case Escaper::Url:
        return url_escape(s);
    case Escaper::UrlStart:
        return safe_url_start(s) ? url_escape(s) : std::string("#ZgotmplZ");
    case Escaper::Js:
        return strict_js(s);
    case Escaper::Css:
        return strict_css(s);
    case Escaper::Comment:
        return {};
    }
    return {};
}

}  // namespace cr::lib::tmpl::detail
