/*
 * Turns JSON values into indented text with markup characters and line separators escaped, and
 * strips the bracketed tag from parser messages. Both overloads dump the value first and then
 * escape the finished text in one pass.
 */
#include <cr/framework/host/json_text.hpp>

namespace cr::fw {

namespace {

std::string EscapeMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
            // The dump keeps non-ASCII text raw, so U+2028 and U+2029 arrive as the bytes E2 80 A8
            // and E2 80 A9, and the last byte picks the escape.
            out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Markup characters can only occur inside strings of the dumped text, so a
// plain replacement is safe.
std::string IndentedJson(const nlohmann::json& value) {
    // Invalid UTF-8 is written as U+FFFD; the default handler would throw instead.
    return EscapeMarkup(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string IndentedJson(const nlohmann::ordered_json& value) {
    return EscapeMarkup(value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string CleanJsonError(const std::string& what) {
    if (!what.empty() && what[0] == '[') {
        auto end = what.find("] ");
        // A message with no closing "] " is returned whole.
        if (end != std::string::npos) {
            return what.substr(end + 2);
        }
    }
    return what;
}

}  // namespace cr::fw
