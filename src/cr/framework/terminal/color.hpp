#pragma once
// Colours of the terminal output. The colour decision is process-wide: it is
// made once at start-up (`InitColors`) and the colour functions below consult
// it, so that commands can colour values inside their messages before handing
// them to the UI. Tests switch it with `ScopedColors`.
#include <string>
#include <string_view>

namespace cr::fw::terminal {

using Color = int;

inline constexpr Color k_red = 31;
inline constexpr Color k_green = 32;
inline constexpr Color k_yellow = 33;
inline constexpr Color k_magenta = 35;
inline constexpr Color k_cyan = 36;
inline constexpr Color k_default_foreground = 39;

// Whether colours are on: `VELMORA_COLOR` exactly "false" turns them off,
// exactly "true" turns them on, otherwise they follow `stdout_is_console`.
// A null `velmora_color` means the variable is unset.
bool DecideColors(const char* velmora_color, bool stdout_is_console);

// Makes the process-wide decision from the environment and isatty(1).
void InitColors();

bool ColorsEnabled();
void SetColorsEnabled(bool enabled);
// Whether standard output is a console (set by `InitColors`).
bool TerminalSupportsColors();

// Sets the colour decision for a scope and restores the previous one.
class ScopedColors {
public:
    explicit ScopedColors(bool enabled);
    ~ScopedColors();
    ScopedColors(const ScopedColors&) = delete;
    ScopedColors& operator=(const ScopedColors&) = delete;

private:
    bool m_previous;
};

// `text` wrapped in ESC[1;<color>m ... ESC[0m when colours are on, else unchanged.
std::string ColorizeBold(std::string_view text, Color color);

std::string HeaderColor(std::string_view text);
std::string CommandColor(std::string_view text);
std::string AdvisoryColor(std::string_view text);
std::string FailureColor(std::string_view text);
std::string SuccessColor(std::string_view text);
std::string WarningColor(std::string_view text);
std::string EntityNameColor(std::string_view text);
std::string PromptColor(std::string_view text);
std::string TableContentHeaderColor(std::string_view text);

// Removes every colour sequence (ESC [ n(;n)? m|K) from `text`.
std::string Decolorize(std::string_view text);

// Terminal cells taken by `text` once its colour sequences are removed: wide
// and fullwidth characters and emoji count 2, combining marks, non-printing and
// unassigned code points 0, everything else 1.
int DisplayWidth(std::string_view text);

}  // namespace cr::fw::terminal
