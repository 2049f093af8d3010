#pragma once
// Running an external program: found on PATH, started without a shell with
// separate arguments, fed a standard input, its output relayed line by line as
// it arrives and collected. `execCommand` is the replaceable process runner
// (tests may swap it).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cr::fw::process {

// The full path of `name` found on PATH (as execvp would pick it), or nothing.
std::optional<std::string> LookPath(std::string_view name);

struct ProcessOptions {
    std::string path;               // executable (as found by LookPath)
    std::vector<std::string> args;  // arguments after the program name
    std::string input;              // written to standard input, then closed
    bool merge_stderr = false;      // standard error goes with standard output; else discarded
    // Called with each complete output line (without the line break) as it arrives,
    // and with a last unterminated line at the end.
    std::function<void(std::string_view)> on_line;
};

struct ProcessResult {
    std::string output;                // everything the program wrote (standard output, + error when merged)
    std::optional<std::string> error;  // "exit status N", "signal: ...", or why it could not start
};

using ExecCommandFn = std::function<ProcessResult(const ProcessOptions&)>;

// The process runner in use; defaults to RunProcess.
ExecCommandFn& execCommand();

// Runs the program `options` describe and waits for the program to end.
ProcessResult RunProcess(const ProcessOptions& options);

}  // namespace cr::fw::process
