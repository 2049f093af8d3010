#pragma once
// How wide a text is on a terminal.
#include <string_view>

namespace cr::lib {

// Terminal cells taken by the UTF-8 `text` (taken as it stands: colour sequences are not
// removed here): wide and fullwidth characters and emoji count 2, combining marks, non-printing
// and unassigned code points 0, an invalid byte 1 (it shows as a replacement character),
// everything else 1.
int DisplayWidth(std::string_view text);

}  // namespace cr::lib
