#pragma once
// Running an external program: found on PATH, started without a shell with
// separate arguments, fed a standard input, its output relayed line by line as
// it arrives, and its last part kept. `execCommand` is the replaceable process
// runner (tests may swap it).
//
// The program runs in a process group of its own. A stop signal (see
// interrupt.hpp) while it runs stops that group: asked to terminate, then
// killed after `k_stop_grace`; the runner returns once the program has ended.
// Memory stays bounded whatever the program writes: lines longer than
// `k_line_limit` are relayed in pieces, and only the last `k_kept_output`
// bytes of the output are kept.
#include <cr/lib/expected/expected.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cr::fw::process {

inline constexpr std::chrono::milliseconds k_stop_grace{2000};
inline constexpr std::size_t k_line_limit = 64 * 1024;
inline constexpr std::size_t k_kept_output = 64 * 1024;

// The absolute path of `name` found on PATH, or nothing. Only PATH entries
// that are absolute folders are searched: an empty entry (a leading or
// trailing ':', or '::') and a relative one ('.', 'bin') name the current
// folder, whose content is not ours to run. The first program such an entry
// would have given (as execvp would pick it) goes to `ignored` when asked
// for, so that the caller can say why nothing was found. A `name` holding
// a '/' is taken as it stands, made absolute against the current folder.
std::optional<std::string> LookPath(std::string_view name, std::string* ignored = nullptr);

struct ProcessOptions {
    std::string path;               // executable (as found by LookPath)
    std::vector<std::string> args;  // arguments after the program name
    std::string input;              // written to standard input, then closed
    bool merge_stderr = false;      // standard error goes with standard output
    // Standard error kept apart in `ProcessResult::error_output` (its last
    // `k_kept_output` bytes); without this or `merge_stderr` it is discarded.
    bool keep_stderr = false;
    // Called with each complete output line (without the line break) as it arrives,
    // and with a last unterminated line at the end. A line longer than
    // `k_line_limit` bytes comes in pieces of at most that size, cut between
    // UTF-8 characters.
    std::function<void(std::string_view)> on_line;
};

struct ProcessResult {
    // What the program wrote (standard output, + error when merged): all of it,
    // or its last `k_kept_output` bytes (from a character's start) when `output_cut`.
    std::string output;
    bool output_cut = false;
    // What the program wrote on standard error with `keep_stderr`: all of it,
    // or its last `k_kept_output` bytes (from a character's start) when `error_output_cut`.
    std::string error_output;
    bool error_output_cut = false;
    // Fails with "exit status N", "signal: ...", "interrupted" (a stop signal
    // came before the start), or why it could not start.
    Expected<void> outcome;
};

using ExecCommandFn = std::function<ProcessResult(const ProcessOptions&)>;

// The process runner in use; defaults to RunProcess.
ExecCommandFn& execCommand();

// Runs the program `options` describe and waits for the program to end.
ProcessResult RunProcess(const ProcessOptions& options);

}  // namespace cr::fw::process
