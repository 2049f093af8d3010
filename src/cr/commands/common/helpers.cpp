/*
 * Prints failures and service messages for commands, and ends the command where the failure is
 * final. The ending functions write their text first and then call abort_with, so control does not
 * come back to their caller. IsLoggedIn relies on this: when it returns, the session has both a
 * login and an endpoint.
 */
#include <cr/commands/common/helpers.hpp>
#include <cr/commands/common/image_name.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/terminal/ui.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/registry/registry_client.hpp>

#include <ostream>

namespace cr::cmd {
namespace {

using fw::terminal::UI;

void say_failed(UI& ui) { ui.Say(fw::terminal::FailureColor(i18n::T("CRC0017I"))); }

}  // namespace

void FailWithUsage(const lib::cli::Context& command_line, UI& ui) {
    say_failed(ui);
    ui.Say(i18n::T("CRC0018I") + "\n");
    ui.Writer() << command_line.CommandHelp() << std::flush;
    abort_with("");
}

void FailWithError(std::string_view message, UI& ui) {
    say_failed(ui);
    // Say ends the line itself, so this newline produces the empty line after the message.
    ui.Say(std::string(message) + "\n");
    abort_with("");
}

void WriteCorvellErrors(UI& ui, const std::vector<std::string>& errors) {
    say_failed(ui);
    for (const std::string& error : errors) {
        ui.Say(error);
    }
}

void WriteCorvellMessage(fw::PluginContext& context, UI& ui, svc::RegistryClient& client) {
    const std::string message = client.GetMessage(context);
    if (!message.empty()) {
        // The text comes from the registry, so it passes through SafeText before it reaches the
        // terminal.
        ui.Say("\n" + lib::SafeText(message));
    }
}

bool GetBool(std::string_view name, const lib::cli::Context& command_line, UI& /*ui*/) {
    return command_line.Bool(name);
}

bool IsLoggedIn(fw::PluginContext& context, UI& ui) {
    if (context.IsLoggedIn() && !context.APIEndpoint().empty()) {
        return true;
    }
    const std::string command = fw::terminal::CommandColor(context.CLIName() + " login");
    // No return follows because FailWithError is [[noreturn]]; callers may therefore ignore the
    // result.
    FailWithError(i18n::T("CRC0016E", {{"Command", command}}), ui);
}

std::optional<std::string> ValidateImageName(std::string_view name) {
    if (IsImageReference(name)) {
        return std::nullopt;
    }
    return i18n::T("CRI0101E");
}

}  // namespace cr::cmd
