/*
 * Counts terminal cells in two stages. A byte loop settles text that is pure ASCII without calling
 * utf8proc. The first byte from 0x80 up drops that count, and the whole text is measured again
 * from its start, one code point at a time.
 */
#include <cr/lib/text/display_width.hpp>

#include <utf8proc.h>

namespace cr::lib {

int DisplayWidth(std::string_view text) {
    // Plain ASCII (most table cells): one cell per printable byte, none for
    // control bytes. A byte past ASCII takes the full way.
    int printable = 0;
    bool ascii = true;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) {
            ascii = false;
            break;
        }
        printable += (b >= 0x20 && b != 0x7f) ? 1 : 0;
    }
    if (ascii) {
        return printable;
    }
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto remaining = static_cast<utf8proc_ssize_t>(text.size());
    int width = 0;
    while (remaining > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(bytes, remaining, &cp);
        // A result of zero or less means no character could be read here; stepping one byte keeps
        // the loop moving, so a cut-off E6 97 counts 2.
        if (n <= 0) {
            width += 1;
            bytes += 1;
            remaining -= 1;
            continue;
        }
        bytes += n;
        remaining -= n;
        utf8proc_category_t category = utf8proc_category(cp);
        if (category == UTF8PROC_CATEGORY_CN || category == UTF8PROC_CATEGORY_CC ||
            category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_MN ||
            category == UTF8PROC_CATEGORY_ME) {
            continue;
        }
        int w = utf8proc_charwidth(cp);
        width += w < 0 ? 0 : w;
    }
    return width;
}

}  // namespace cr::lib
