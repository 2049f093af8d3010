// The handler-table entries: each command over a registry client for the session.
#include <cr/commands/inspect/inspect.hpp>
#include <cr/commands/common/run_with_client.hpp>

namespace cr::cmd {
void RunImageInspect(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<ImageInspect>(c, env); }
void RunImageRm(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<ImageRemove>(c, env); }

}  // namespace cr::cmd
