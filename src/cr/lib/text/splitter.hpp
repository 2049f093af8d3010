#pragma once
// Wrapping of long texts into lines for table cells, and heading underlines.
// The wrapping counts bytes; the underline counts display columns.
#include <string>
#include <string_view>

namespace cr::lib {

// Wraps a text into lines of at most `maxLength` bytes (indentation included),
// breaking only at single spaces; a line feed always ends a line, blank lines
// and runs of spaces are not reproduced, and a word that does not fit stands
// alone on a line of its own, unbroken. Used once: it consumes its text.
struct Splitter {
    int maxLength = 0;
    std::string remainderString;
    int indentSpaces = 0;

    // The next line (indented), or empty text when the text is used up.
    std::string NextFragment();
    // All lines joined by line feeds, no line feed at the end. Empty input gives
    // empty text; input of only spaces and line feeds gives the indentation alone.
    std::string CreateMultiLineString();
};

// `=` repeated as many times as `text` takes columns on the terminal (`DisplayWidth`), so that
// it is as wide as the heading also under CJK characters or accented letters; for ASCII that is
// one `=` per byte.
std::string CalculateUnderline(std::string_view text);

}  // namespace cr::lib
