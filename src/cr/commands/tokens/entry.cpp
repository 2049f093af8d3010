// The handler-table entries: each command over a registry client for the session.
#include <cr/commands/tokens/tokens.hpp>
#include <cr/commands/common/run_with_client.hpp>

namespace cr::cmd {
void RunTokenList(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<Tokens>(c, env); }
void RunTokenAdd(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<TokenAdd>(c, env); }
void RunTokenGet(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<TokenGet>(c, env); }
void RunTokenRm(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<TokenRm>(c, env); }

}  // namespace cr::cmd
