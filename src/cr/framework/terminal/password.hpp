#pragma once
// Echo-off reading of one line from the console on standard input.
#include <cr/lib/expected/expected.hpp>

#include <iosfwd>
#include <string>

namespace cr::fw::terminal {

// Turns echo off on standard input, reads one line from `in` (normally the
// stream over standard input), restores the console. Whatever ends or stops
// the process meanwhile restores the console first: an interrupt or
// termination signal ends the process with status 2; SIGQUIT and SIGHUP end it
// as they would without the prompt; SIGTSTP, SIGTTIN and SIGTTOU stop it, and
// echo goes off again when it continues in the foreground. Fails with the
// reason the console could not be set up, or as `ReadLine`.
Expected<std::string> ReadPassword(std::istream& in);

}  // namespace cr::fw::terminal
