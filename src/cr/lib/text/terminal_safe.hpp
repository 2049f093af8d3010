#pragma once
// Text from elsewhere (a server's answer, an archive's manifest) made inert for
// the terminal: whatever it holds, printing it cannot move the cursor, clear the
// screen, set the clipboard or forge a line. Apply it to the value before it is
// coloured or put into a message, never to the finished output: the plug-in's
// own colours are escape sequences too.
//
// What is shown instead (everything else is kept byte for byte):
//   - C0 controls (0x00-0x1F) and DEL in caret notation: ESC is "^[", BEL "^G",
//     CR "^M", LF "^J", NUL "^@", DEL "^?" (the character 0x40 above the byte,
//     "?" for DEL). Tab is kept.
//   - C1 controls (U+0080-U+009F, encoded as UTF-8) as "\u" and four lower-case
//     hex digits, e.g. "\u009b".
//   - Format characters (general category Cf: the bidirectional overrides and
//     isolates that reorder a line, zero-width spaces and joiners, the byte
//     order mark, ...) the same way, "\u202e", so that two names that differ
//     only by an invisible character never look alike; above U+FFFF as "\U"
//     and eight hex digits.
//   - Every byte that is not part of a well-formed UTF-8 sequence (stray
//     continuation bytes, overlong forms, surrogates, code points above
//     U+10FFFF, cut-off sequences) as "\x" and two lower-case hex digits, e.g.
//     "\x9b"; the bytes after it are read afresh.
// A "^" or "\" already in the text stays as it is: the result is for reading,
// not for decoding back. Both functions are idempotent.
#include <string>
#include <string_view>

namespace cr::lib {

// True for a format character (general category Cf), which a terminal shows as
// nothing or uses to reorder the text around it.
bool IsFormatCharacter(char32_t cp);

// A single-line field (a table cell, a name, an id, a tag, a value printed by a
// --format template): line breaks are shown too ("^J", "^M"), so the field can
// never start a line of its own.
std::string SafeLine(std::string_view text);

// A text that may span lines (a message of the day, an error message, a trace
// dump): LF and CR LF are kept as line breaks; a CR not followed by LF is shown
// as "^M".
std::string SafeText(std::string_view text);

// A multi-line table cell (a wrapped description): LF is kept, since the table
// spreads a cell over several lines at LF; every CR is shown as "^M", since a
// CR inside a row would let the rest of the row overwrite its start.
std::string SafeLines(std::string_view text);

}  // namespace cr::lib
