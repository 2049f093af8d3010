// The handler-table entries: each command over a registry client for the session.
#include <cr/commands/namespaces/namespaces.hpp>
#include <cr/commands/common/run_with_client.hpp>

namespace cr::cmd {
void RunNamespaceAdd(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<NamespaceAdd>(c, env); }
void RunNamespaceRm(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<NamespaceRm>(c, env); }
void RunNamespaceList(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<NamespaceList>(c, env); }

}  // namespace cr::cmd
