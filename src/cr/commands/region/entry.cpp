// The handler-table entries: each command over a registry client for the session.
#include <cr/commands/region/region.hpp>
#include <cr/commands/common/run_with_client.hpp>

namespace cr::cmd {
void RunRegion(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<Region>(c, env); }
void RunRegionSet(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<RegionSet>(c, env); }
void RunAPI(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<API>(c, env); }
void RunInfo(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<Info>(c, env); }

}  // namespace cr::cmd
