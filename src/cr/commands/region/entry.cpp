// The handler-table entries: each command over a registry client for the session.
#include <cr/commands/region/region.hpp>
#include <cr/service/core/corvell_client.hpp>

namespace cr::cmd {
namespace {
template <typename Command>
void runWithRegistryClient(const lib::cli::Context& c, Env& env) {
    auto api = svc::NewCorvellAPIClient(env.context);
    Command(env.ui, env.context, *api).Run(c);
}
}  // namespace

void RunRegion(const lib::cli::Context& c, Env& env) { runWithRegistryClient<Region>(c, env); }
void RunRegionSet(const lib::cli::Context& c, Env& env) { runWithRegistryClient<RegionSet>(c, env); }
void RunAPI(const lib::cli::Context& c, Env& env) { runWithRegistryClient<API>(c, env); }
void RunInfo(const lib::cli::Context& c, Env& env) { runWithRegistryClient<Info>(c, env); }

}  // namespace cr::cmd
