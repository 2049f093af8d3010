#pragma once
// What every command handler receives: the parsed command line and the
// process-wide services of the plug-in.
#include <cr/lib/cli/context.hpp>

namespace cr::fw {
class PluginContext;
namespace terminal {
class UI;
}
}  // namespace cr::fw

namespace cr::cmd {

struct Env {
    fw::terminal::UI& ui;
    fw::PluginContext& context;
};

// A command's entry point: builds the command object with its client and runs it.
// Failures end the command through `cr::abort_with` (see helpers.hpp).
using Handler = void (*)(const lib::cli::Context&, Env&);

}  // namespace cr::cmd
