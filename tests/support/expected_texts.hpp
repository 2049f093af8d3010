#pragma once
// What many transcripts expect the plug-in to print, written once.
#include <string>

namespace cr::test {

// A command of a logged-out session.
inline const std::string k_not_logged_in =
    "FAILED\n"
    "You are not logged in to Ostrel Cloud.\n"
    "Log in by running the 'vx login' command.\n"
    "\n"
    "\n";

// The registry's 500 answer without a body of its own.
inline const std::string k_server_error =
    "FAILED\n"
    "An internal server error occurred. Try again later. \n"
    "Incident ID:  {*}\n"
    "\n";

// "Incorrect Usage" and the command's help (from its "NAME:" line on).
inline std::string UsageFailure(const std::string& help) { return "FAILED\nIncorrect Usage\n\n" + help + "\n"; }

}  // namespace cr::test
