/*
 * Wraps text in colour sequences, strips them again and measures what is left. Two process-wide
 * atomic flags hold the state; both start false, so text stays plain until InitColors,
 * SetColorsEnabled or ScopedColors turns colours on. The named colour functions go through
 * ColorizeBold, which reads the flag on each call. In the other direction, Decolorize asks
 * SequenceAt at each position how many bytes to skip, and DisplayWidth measures the stripped text.
 */
#include <cr/framework/terminal/color.hpp>

#include <cr/lib/text/display_width.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace cr::fw::terminal {

namespace {

std::atomic<bool> g_colors_enabled{false};
std::atomic<bool> g_supports_colors{false};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the digits run (1 or 2 digits) at `pos`, 0 if none.
std::size_t DigitRun(std::string_view text, std::size_t pos) {
    std::size_t n = 0;
    while (n < 2 && pos + n < text.size() && IsDigit(text[pos + n])) {
        ++n;
    }
    return n;
}

// Length of a colour sequence ESC [ (d{1,2}(;d{1,2})?)? [m|K] at `pos`, 0 if none.
// The regular expression is leftmost-first greedy: an optional group is taken
// when it leads to a match, so try the longest forms first.
std::size_t SequenceAt(std::string_view text, std::size_t pos) {
    // Both introducer bytes must be present, so an ESC as the last byte is ordinary text.
    if (pos + 1 >= text.size() || text[pos] != '\x1b' || text[pos + 1] != '[') {
        return 0;
    }
    auto is_end = [&](std::size_t p) { return p < text.size() && (text[p] == 'm' || text[p] == '|' || text[p] == 'K'); };
    std::size_t start = pos + 2;
    // Candidates: digits (1 or 2), optional ';' digits (1 or 2), then end char.
    std::size_t first = DigitRun(text, start);
    // For ESC[1;33m at 0, start is 2 and a is 1, so p is 3, the semicolon; b is 2 and the m sits
    // at 6, which gives length 7. The counters are unsigned, so the loops stop at 1, and an empty
    // run skips them.
    for (std::size_t a = first; a >= 1; --a) {
        std::size_t p = start + a;
        if (p < text.size() && text[p] == ';') {
            std::size_t second = DigitRun(text, p + 1);
            for (std::size_t b = second; b >= 1; --b) {
                if (is_end(p + 1 + b)) {
                    return p + 2 + b - pos;
                }
            }
        }
        if (is_end(p)) {
            return p + 1 - pos;
        }
    }
    // No digits at all: ESC[m and ESC[K are three bytes long.
    if (is_end(start)) {
        return start + 1 - pos;
    }
    // Longer forms, such as three digits or a third parameter, match nothing and stay in the text.
    return 0;
}

}  // namespace

bool DecideColors(const char* velmora_color, bool stdout_is_console) {
    if (velmora_color != nullptr && std::strcmp(velmora_color, "false") == 0) {
        return false;
    }
    if (velmora_color != nullptr && std::strcmp(velmora_color, "true") == 0) {
        return true;
    }
    return stdout_is_console;
}

void InitColors() {
    bool console = isatty(STDOUT_FILENO) == 1;
    // Records the console alone, so VELMORA_COLOR can force colours on while this stays false.
    g_supports_colors = console;
    g_colors_enabled = DecideColors(std::getenv("VELMORA_COLOR"), console);
}

bool ColorsEnabled() { return g_colors_enabled; }
void SetColorsEnabled(bool enabled) { g_colors_enabled = enabled; }
bool TerminalSupportsColors() { return g_supports_colors; }

// The initializer saves the flag before the body overwrites it. Nested scopes unwind in reverse
// order, each putting back what it found.
ScopedColors::ScopedColors(bool enabled) : m_previous(g_colors_enabled) { g_colors_enabled = enabled; }
ScopedColors::~ScopedColors() { g_colors_enabled = m_previous; }

std::string ColorizeBold(std::string_view text, Color color) {
    if (!g_colors_enabled) {
        return std::string(text);
    }
    std::string out = "\x1b[1;";
    out += std::to_string(color);
    out += 'm';
    out += text;
    out += "\x1b[0m";
    return out;
}

// 39 keeps the terminal's own foreground, so a header stands out by bold alone.
std::string HeaderColor(std::string_view text) { return ColorizeBold(text, k_default_foreground); }
std::string CommandColor(std::string_view text) { return ColorizeBold(text, k_yellow); }
std::string AdvisoryColor(std::string_view text) { return ColorizeBold(text, k_yellow); }
std::string FailureColor(std::string_view text) { return ColorizeBold(text, k_red); }
std::string SuccessColor(std::string_view text) { return ColorizeBold(text, k_green); }
std::string WarningColor(std::string_view text) { return ColorizeBold(text, k_magenta); }
std::string EntityNameColor(std::string_view text) { return ColorizeBold(text, k_cyan); }
std::string PromptColor(std::string_view text) { return ColorizeBold(text, k_cyan); }
std::string TableContentHeaderColor(std::string_view text) { return ColorizeBold(text, k_cyan); }

std::string Decolorize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = SequenceAt(text, i);
        if (n > 0) {
            i += n;
        } else {
            // An ESC that starts no sequence is copied like any other byte.
            out += text[i];
            ++i;
        }
    }
    return out;
}

int DisplayWidth(std::string_view text) {
    // Most cells hold no colour sequence: measure them as they stand.
    if (text.find('\x1b') == std::string_view::npos) {
        return lib::DisplayWidth(text);
    }
    return lib::DisplayWidth(Decolorize(text));
}

}  // namespace cr::fw::terminal
