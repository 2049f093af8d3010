#pragma once
// The usual handler-table entry: the command object over a registry client
// made for this session.
#include <cr/commands/common/command.hpp>
#include <cr/service/core/corvell_client.hpp>

namespace cr::cmd {

template <typename Command>
void RunWithRegistryClient(const lib::cli::Context& c, Env& env) {
    auto api = svc::NewCorvellAPIClient(env.context);
    Command(env.ui, env.context, *api).Run(c);
}

}  // namespace cr::cmd
