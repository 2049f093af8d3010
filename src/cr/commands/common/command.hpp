#pragma once
// How a command is declared, and what its handler receives.
#include <cr/commands/common/forward.hpp>
#include <cr/lib/cli/context.hpp>

namespace cr::cmd {

// The process-wide services of the plug-in, handed to every handler.
struct Env {
    fw::terminal::UI& ui;
    fw::PluginContext& context;
};

// A command's entry in the shell's handler table: makes the command object
// over a new client for the session and runs it with the parsed command line.
// Failures end the command through `cr::abort_with` (see helpers.hpp).
using Handler = void (*)(const lib::cli::Context&, Env&);

// Every command object derives from ServiceCommand: it holds the UI, the host
// context and the service client `API` (a RegistryClient or a VAClient; a fake
// in tests), and adds its Run. A command that needs more (a clock, a registry
// host look-up) declares its own constructor, with those after `api`.
//
//   // Shows the account's pricing plan.
//   class Plan : public ServiceCommand<svc::RegistryClient> {
//   public:
//       using ServiceCommand::ServiceCommand;
//       void Run(const lib::cli::Context& c);
//   };
template <typename ClientType>
class ServiceCommand {
public:
    using Client = ClientType;

    ServiceCommand(fw::terminal::UI& ui, fw::PluginContext& context, Client& api)
        : ui(ui), context(context), API(api) {}

    fw::terminal::UI& ui;
    fw::PluginContext& context;
    Client& API;
};

}  // namespace cr::cmd
