#pragma once
// The one place that turns the way a run ended into the process exit status.
#include <functional>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace cr::shell {

enum ExitStatus : int {
    k_exit_ok = 0,             // success, help, usage error reported by the parser
    k_exit_failure = 1,        // a command failed (or any other abort with a text)
    k_exit_config_error = 2,   // configuration error before the plug-in runs; interrupt at a password prompt
    k_exit_unknown_command = 3,
};

// The number an abort text stands for: a decimal integer with an optional sign.
std::optional<int> AbortStatus(std::string_view text);

// Runs `body` and returns its status. An abort under way ends here: a decimal
// integer text gives that status and prints nothing; any other text is
// printed on `out` with a line break and gives status 1. Unexpected
// exceptions are reported the same way, with their message; running out of
// memory is reported as "FAILED" and a plain sentence.
int RunWithAbortHandler(const std::function<int()>& body, std::ostream& out);

// The status the process ends with once its output is flushed. When a write to
// standard output or standard error failed during the run, the output the user
// relies on is lost: a failure on standard output is reported on standard
// error (which may fail too), and a run that would have ended with 0 ends with
// 1. A reader that went away (a broken pipe) ends the process by SIGPIPE, as
// it does when the signal is not ignored.
int FinishOutput(int status);

}  // namespace cr::shell
