#include <cr/lib/text/splitter.hpp>

#include <cr/lib/text/display_width.hpp>
#include <cr/lib/text/split.hpp>

#include <cstddef>
#include <vector>

namespace cr::lib {

namespace {

std::string_view trim(std::string_view s, std::string_view chars) {
    auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) {
        return {};
    }
    auto e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

std::string_view trim_left(std::string_view s, std::string_view chars) {
    auto b = s.find_first_not_of(chars);
    return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

}  // namespace

std::string Splitter::NextFragment() {
    if (remainderString.empty()) {
        return {};
    }
    std::string_view text = trim(remainderString, " \n");
    std::string_view line = text.substr(0, text.find('\n'));

    std::vector<std::string_view> words = SplitAll(line, ' ');

    const auto indent = static_cast<std::size_t>(indentSpaces > 0 ? indentSpaces : 0);
    const auto max_len = static_cast<std::size_t>(maxLength > 0 ? maxLength : 0);
    std::string current;
    std::size_t consumed_words = 0;
    std::size_t consumed_bytes = 0;  // word bytes of the consumed words
    for (std::string_view word : words) {
        if (word.size() + indent >= max_len) {
            if (current.empty()) {
                current = std::string(word);
                ++consumed_words;
                consumed_bytes += word.size();
            }
            break;
        }
        std::string candidate = current + " " + std::string(word);
        if (trim_left(candidate, " ").size() + indent > max_len) {
            break;
        }
        current = std::string(trim(candidate, " "));
        ++consumed_words;
        consumed_bytes += word.size();
    }

    std::size_t cut = consumed_words == 0 ? 0 : consumed_bytes + consumed_words - 1;
    std::string_view rest = cut >= text.size() ? std::string_view{} : text.substr(cut);
    remainderString = std::string(trim(rest, " \n"));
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
