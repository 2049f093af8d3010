#pragma once
// The shared failure output of the commands and a few small checks. The
// failure functions print "FAILED" in the failure colour and their reason on
// the UI, then end the command with `cr::abort_with("")`: the shell prints one
// more empty line and the process ends with status 1. Everything goes to the
// UI's output; texts are printed as they are (a "%" stays a "%").
#include <cr/commands/common/forward.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/cli/context.hpp>
#include <cr/lib/expected/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cr::cmd {

// "FAILED", "Incorrect Usage" and an empty line, then the running command's
// help; ends the command.
[[noreturn]] void FailWithUsage(const lib::cli::Context& command_line, fw::terminal::UI& ui);

// "FAILED", `message` and an empty line; ends the command.
[[noreturn]] void FailWithError(std::string_view message, fw::terminal::UI& ui);

// "FAILED" and each error on its own line. Returns: the caller aborts next
// (`cr::abort_with("")`).
void WriteCorvellErrors(fw::terminal::UI& ui, const std::vector<std::string>& errors);

// The value of a service call that succeeded; for one that failed, "FAILED"
// and its errors (WriteCorvellErrors), then the command ends.
template <typename T>
T ValueOrAbort(fw::terminal::UI& ui, Expected<T> outcome) {
    if (!outcome) {
        WriteCorvellErrors(ui, outcome.error().messages());
        abort_with();
    }
    return std::move(outcome).value();
}

// Nothing for a service call that succeeded; ends the command as ValueOrAbort
// for one that failed.
inline void AbortOnError(fw::terminal::UI& ui, const Expected<void>& outcome) {
    if (!outcome) {
        WriteCorvellErrors(ui, outcome.error().messages());
        abort_with();
    }
}

// The registry's current service message after an empty line; nothing when
// the registry has none.
void WriteCorvellMessage(fw::PluginContext& context, fw::terminal::UI& ui, svc::RegistryClient& client);

// Whether the switch `name` is on in `command_line` (false when not given).
bool GetBool(std::string_view name, const lib::cli::Context& command_line, fw::terminal::UI& ui);

// True when the host session has an IAM token and an API endpoint; otherwise
// fails with the "not logged in" message naming '<cli name> login'.
bool IsLoggedIn(fw::PluginContext& context, fw::terminal::UI& ui);

// Nothing when `name` is a valid image reference ([host[:port]/]path[:tag][@digest]),
// else the translated error text.
std::optional<std::string> ValidateImageName(std::string_view name);

}  // namespace cr::cmd
