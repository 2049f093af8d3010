// The handler-table entries: each command over a registry client for the session.
#include <cr/commands/inspect/inspect.hpp>
#include <cr/service/core/corvell_client.hpp>

namespace cr::cmd {
namespace {
template <typename Command>
void runWithRegistryClient(const lib::cli::Context& c, Env& env) {
    auto api = svc::NewCorvellAPIClient(env.context);
    Command(env.ui, env.context, *api).Run(c);
}
}  // namespace

void RunImageInspect(const lib::cli::Context& c, Env& env) { runWithRegistryClient<ImageInspect>(c, env); }
void RunImageRm(const lib::cli::Context& c, Env& env) { runWithRegistryClient<ImageRemove>(c, env); }

}  // namespace cr::cmd
