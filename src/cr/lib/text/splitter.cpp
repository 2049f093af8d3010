/*
 * Wraps text one line at a time, with remainderString as the only state carried between calls.
 * NextFragment takes the first line of that text, fits as many of its words as maxLength allows
 * and stores what is left back, so each call continues where the last one stopped.
 * CreateMultiLineString calls it until a fragment comes back empty.
 */
#include <cr/lib/text/splitter.hpp>

#include <cr/lib/text/display_width.hpp>
#include <cr/lib/text/split.hpp>
#include <cr/lib/text/strings.hpp>

#include <cstddef>
#include <vector>

namespace cr::lib {

std::string Splitter::NextFragment() {
    if (remainderString.empty()) {
        return {};
    }
    std::string_view text = Trim(remainderString, " \n");
    std::string_view line = text.substr(0, text.find('\n'));

    std::vector<std::string_view> words = SplitAll(line, ' ');

    const auto indent = static_cast<std::size_t>(indentSpaces > 0 ? indentSpaces : 0);
    const auto max_len = static_cast<std::size_t>(maxLength > 0 ? maxLength : 0);
    std::string current;
    std::size_t consumed_words = 0;
    std::size_t consumed_bytes = 0;  // word bytes of the consumed words
    for (std::string_view word : words) {
        // With >= a word that exactly fills the line is handled here too; after other words it
        // waits for the next call.
        if (word.size() + indent >= max_len) {
            if (current.empty()) {
                current = std::string(word);
                ++consumed_words;
                consumed_bytes += word.size();
            }
            break;
        }
        std::string candidate = current + " " + std::string(word);
        if (TrimLeft(candidate, " ").size() + indent > max_len) {
            break;
        }
        current = std::string(Trim(candidate, " "));
        ++consumed_words;
        consumed_bytes += word.size();
    }

    // Words plus the single spaces between them: "alpha beta" gives 9 + 2 - 1 = 10. Empty words
    // from runs of spaces are counted too, so the offset stays right.
    std::size_t cut = consumed_words == 0 ? 0 : consumed_bytes + consumed_words - 1;
    std::string_view rest = cut >= text.size() ? std::string_view{} : text.substr(cut);
    remainderString = std::string(Trim(rest, " \n"));
    return std::string(indent, ' ') + current;
}

std::string Splitter::CreateMultiLineString() {
    std::string result = NextFragment();
    for (;;) {
        std::string fragment = NextFragment();
        if (fragment.empty()) {
            break;
        }
        result += '\n';
        result += fragment;
    }
    return result;
}

std::string CalculateUnderline(std::string_view text) {
    return std::string(static_cast<std::size_t>(DisplayWidth(text)), '=');
}

}  // namespace cr::lib
