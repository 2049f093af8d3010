#pragma once
// The "stop now" channel of the plug-in: a command that has printed its failure
// throws `Abort`; the shell's single handler turns it into the exit status
// (a decimal integer text ends the process with that number and prints nothing,
// any other text is printed followed by a line break and the status is 1).
// Deliberately not derived from std::exception so generic handlers never swallow it.
#include <string>
#include <utility>

namespace cr {

struct Abort {
    std::string text;
};

[[noreturn]] inline void abort_with(std::string text = {}) { throw Abort{std::move(text)}; }

}  // namespace cr
