#pragma once
// Column alignment of help output: the text before each tab character is a
// cell; cells in the same column of consecutive lines are padded with blanks
// to the widest of them plus two blanks (at least one character wide). The
// text after a line's last tab is not part of a column, and a line without a
// tab ends every column block above it. Widths count characters, not bytes.
#include <string>
#include <string_view>

namespace cr::lib::cli {

std::string Align(std::string_view text);

}  // namespace cr::lib::cli
