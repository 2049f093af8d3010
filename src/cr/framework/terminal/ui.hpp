#pragma once
// The plug-in's single channel to the user: lines, "OK", warnings, failures,
// tables and interactive prompts. Everything goes to the output stream given to
// the constructor; prompts read the input stream given to the constructor.
//
// Texts passed to `Say`, `Warn`, `Failed`, ... are already formatted
// (the callers fill their templates first); each call writes the text as given.
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/terminal/prompt.hpp>
#include <cr/framework/terminal/table.hpp>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cr::fw::terminal {

// How the UI may treat its input.
struct UIOptions {
    // The input stream is the process's standard input and that is a console:
    // answers are not echoed back, passwords are read with echo off.
    bool input_is_console = false;
    // Where transient status lines (progress, spinners) may be drawn: standard
    // error's descriptor when that is a terminal, -1 for none.
    int status_fd = -1;
};

class UI {
public:
    // `err` is for diagnostics that must not mix with the command's output
    // (the UI itself never writes to it).
    UI(std::istream& in, std::ostream& out, std::ostream& err, UIOptions options = {});
    virtual ~UI() = default;

    UI(const UI&) = delete;
    UI& operator=(const UI&) = delete;

    // Writes `text` and a line break. An empty text writes an empty line.
    void Say(std::string_view text);
    // Writes the translated "OK" in the success colour and a line break.
    void Ok();
    // Writes `text` in the warning colour as one line.
    void Warn(std::string_view text);
    // Writes the translated "FAILED" in the failure colour, then `text`, then an
    // empty line. Does not end the process.
    void Failed(std::string_view text);

    // A single-value prompt over this UI's streams; options default to all false.
    terminal::Prompt Prompt(std::string message, std::optional<PromptOptions> options = std::nullopt);
    // A prompt offering `choices` (numbered from 1).
    terminal::Prompt ChoicesPrompt(std::string message, std::vector<std::string> choices,
                                   std::optional<PromptOptions> options = std::nullopt);

    // A table writing to the output stream.
    terminal::Table Table(std::vector<std::string> headers);

    // The output stream (template output of the list commands goes here).
    std::ostream& Writer();
    std::ostream& ErrorWriter();
    std::istream& Reader();
    const UIOptions& Options() const { return m_options; }

private:
    std::istream& m_in;
    std::ostream& m_out;
    std::ostream& m_err;
    UIOptions m_options;
};

}  // namespace cr::fw::terminal

namespace cr::fw::terminal {
// The standard UI: standard input, standard output, standard error; input
// counts as a console when standard input is one.
std::unique_ptr<UI> NewStdUI();
}  // namespace cr::fw::terminal
