#pragma once
// A text cut at every `sep`: n separators give n + 1 pieces, empty pieces
// kept ("a..b" on '.' is "a", "", "b"; "" is one empty piece). The pieces
// point into `text`.
#include <string_view>
#include <vector>

namespace cr::lib {

inline std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        auto at = text.find(sep, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace cr::lib
