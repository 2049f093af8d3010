// The handler-table entries: each command over a registry client for the session.
#include <cr/commands/namespaces/namespaces.hpp>
#include <cr/service/core/corvell_client.hpp>

namespace cr::cmd {
namespace {
template <typename Command>
void runWithRegistryClient(const lib::cli::Context& c, Env& env) {
    auto api = svc::NewCorvellAPIClient(env.context);
    Command(env.ui, env.context, *api).Run(c);
}
}  // namespace

void RunNamespaceAdd(const lib::cli::Context& c, Env& env) { runWithRegistryClient<NamespaceAdd>(c, env); }
void RunNamespaceRm(const lib::cli::Context& c, Env& env) { runWithRegistryClient<NamespaceRm>(c, env); }
void RunNamespaceList(const lib::cli::Context& c, Env& env) { runWithRegistryClient<NamespaceList>(c, env); }

}  // namespace cr::cmd
