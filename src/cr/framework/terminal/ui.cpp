/*
 * Sends all user output through one stream: Ok, Warn and Failed end in Say, which flushes after
 * each line. Prompts and tables are created over the same streams. UI stores references to them,
 * so the streams must outlive it.
 */
#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/framework/terminal/ui.hpp>

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

namespace cr::fw::terminal {

using fw::i18n::T;

UI::UI(std::istream& in, std::ostream& out, std::ostream& err, UIOptions options)
    : m_in(in), m_out(out), m_err(err), m_options(options) {}

void UI::Say(std::string_view text) {
    m_out << text << '\n';
    m_out.flush();
}

void UI::Ok() { Say(SuccessColor(T("OK"))); }

void UI::Warn(std::string_view text) { Say(WarningColor(text)); }

void UI::Failed(std::string_view text) {
    Say(FailureColor(T("FAILED")));
    Say(text);
    Say("");
}

Prompt UI::Prompt(std::string message, std::optional<PromptOptions> options) {
    // Qualified because inside UI the plain name Prompt means this method, not the class.
    return terminal::Prompt(std::move(message), {}, options.value_or(PromptOptions{}), m_in, m_out,
                            m_options.input_is_console);
}

Prompt UI::ChoicesPrompt(std::string message, std::vector<std::string> choices,
                         std::optional<PromptOptions> options) {
    return terminal::Prompt(std::move(message), std::move(choices), options.value_or(PromptOptions{}), m_in,
                            m_out, m_options.input_is_console);
}

Table UI::Table(std::vector<std::string> headers) { return terminal::Table(m_out, std::move(headers)); }

std::ostream& UI::Writer() { return m_out; }
std::ostream& UI::ErrorWriter() { return m_err; }
std::istream& UI::Reader() { return m_in; }

std::unique_ptr<UI> NewStdUI() {
    UIOptions options;
    options.input_is_console = isatty(STDIN_FILENO) == 1;
    const char* term = std::getenv("TERM");
    // Status lines need a terminal on standard error and a TERM other than "dumb"; an unset TERM
    // is accepted. Otherwise status_fd stays -1.
    if (isatty(STDERR_FILENO) == 1 && (term == nullptr || std::string_view(term) != "dumb")) {
        options.status_fd = STDERR_FILENO;
    }
    return std::make_unique<UI>(std::cin, std::cout, std::cerr, options);
}

}  // namespace cr::fw::terminal
