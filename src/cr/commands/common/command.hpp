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

// What a command object holds: the UI, the host context and its service client
// (`API`, a fake in tests).
//   class Plan : public ServiceCommand<svc::RegistryClient> {
//   public:
//       using ServiceCommand::ServiceCommand;
//       void Run(const lib::cli::Context& c);
//   };
template <typename Client>
struct ServiceCommand {
    ServiceCommand(fw::terminal::UI& ui, fw::PluginContext& context, Client& api)
        : ui(ui), context(context), API(api) {}
    fw::terminal::UI& ui;
    fw::PluginContext& context;
    Client& API;
};

// A command class that only adds its Run to ServiceCommand.
#define CR_SERVICE_COMMAND(Name, Client)                 \
    class Name : public ::cr::cmd::ServiceCommand<Client> { \
    public:                                              \
        using ServiceCommand::ServiceCommand;            \
        void Run(const lib::cli::Context& c);            \
    }

}  // namespace cr::cmd
