// The handler-table entries: each command over a registry client for the session.
#include <cr/commands/tokens/tokens.hpp>
#include <cr/service/core/corvell_client.hpp>

namespace cr::cmd {
namespace {
template <typename Command>
void runWithRegistryClient(const lib::cli::Context& c, Env& env) {
    auto api = svc::NewCorvellAPIClient(env.context);
    Command(env.ui, env.context, *api).Run(c);
}
}  // namespace

void RunTokenList(const lib::cli::Context& c, Env& env) { runWithRegistryClient<Tokens>(c, env); }
void RunTokenAdd(const lib::cli::Context& c, Env& env) { runWithRegistryClient<TokenAdd>(c, env); }
void RunTokenGet(const lib::cli::Context& c, Env& env) { runWithRegistryClient<TokenGet>(c, env); }
void RunTokenRm(const lib::cli::Context& c, Env& env) { runWithRegistryClient<TokenRm>(c, env); }

}  // namespace cr::cmd
