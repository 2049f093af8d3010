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
    return terminal::Prompt(std::move(message), {}, options.value_or(PromptOptions{}), m_in, m_out,
                            m_options.input_is_console);
}

Prompt UI::ChoicesPrompt(std::string message, std::vector<std::string> choices,
                         std::optional<PromptOptions> options) {
    return terminal::Prompt(std::move(message), std::move(choices), options.value_or(PromptOptions{}), m_in,
                            m_out, m_options.input_is_console);
}

Answer<std::string> UI::Ask(std::string_view message) {
    PromptOptions options;
    options.HideDefault = true;
    options.NoLoop = true;
    Answer<std::string> answer;
    answer.error = Prompt(std::string(message), options).Resolve(&answer.value);
    return answer;
}

Answer<std::string> UI::AskForPassword(std::string_view message) {
    PromptOptions options;
    options.HideInput = true;
    options.HideDefault = true;
    options.NoLoop = true;
    Answer<std::string> answer;
    answer.error = Prompt(std::string(message), options).Resolve(&answer.value);
    return answer;
}

Answer<bool> UI::Confirm(std::string_view message) { return ConfirmWithDefault(false, message); }

Answer<bool> UI::ConfirmWithDefault(bool default_value, std::string_view message) {
    PromptOptions options;
    options.HideDefault = true;
    options.NoLoop = true;
    Answer<bool> answer;
    answer.value = default_value;
    answer.error = Prompt(std::string(message), options).Resolve(&answer.value);
    return answer;
}

Answer<int> UI::SelectOne(const std::vector<std::string>& choices, std::string_view message) {
    PromptOptions options;
    options.HideDefault = true;
    std::string selected;
    Answer<int> answer;
    answer.value = -1;
    answer.error = ChoicesPrompt(std::string(message), choices, options).Resolve(&selected);
    if (answer.error) {
        return answer;
    }
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (choices[i] == selected) {
            answer.value = static_cast<int>(i);
            break;
        }
    }
    return answer;
}

Table UI::Table(std::vector<std::string> headers) { return terminal::Table(m_out, std::move(headers)); }

std::ostream& UI::Writer() { return m_out; }
std::ostream& UI::ErrorWriter() { return m_err; }
std::istream& UI::Reader() { return m_in; }

std::unique_ptr<UI> NewStdUI() {
    UIOptions options;
    options.input_is_console = isatty(STDIN_FILENO) == 1;
    const char* term = std::getenv("TERM");
    if (isatty(STDERR_FILENO) == 1 && (term == nullptr || std::string_view(term) != "dumb")) {
        options.status_fd = STDERR_FILENO;
    }
    return std::make_unique<UI>(std::cin, std::cout, std::cerr, options);
}

}  // namespace cr::fw::terminal
