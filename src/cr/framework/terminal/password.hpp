#pragma once
// Echo-off reading of one line from the console on standard input.
#include <iosfwd>
#include <optional>
#include <string>

namespace cr::fw::terminal {

// Turns echo off on standard input, reads one line from `in` (normally the
// stream over standard input), restores the console. An interrupt or
// termination signal meanwhile restores the console and ends the process with
// status 2. Returns the error text, nothing on success.
std::optional<std::string> ReadPassword(std::istream& in, std::string& line);

}  // namespace cr::fw::terminal
