#pragma once
// What the commands that drive the local docker client check first.
#include <cr/commands/common/forward.hpp>

#include <string>

namespace cr::lib::cli {
class Context;
}

namespace cr::cmd {

// The checks a command driving docker makes first: no arguments, a logged-in
// session, docker on PATH. Returns docker's path; fails the command otherwise.
std::string CheckDockerCommand(const lib::cli::Context& c, fw::PluginContext& context, fw::terminal::UI& ui);

}  // namespace cr::cmd
