#pragma once
// Where requests go: `region`, `region-set`, `api` and `info`.
#include <string>
#include <string_view>

#include <cr/commands/common/command.hpp>

namespace cr::svc {
class RegistryClient;
}

namespace cr::cmd {

// The endpoint the `api` command stores for `argument`: the first development
// environment whose exact name equals it or whose host fragment it contains,
// else the argument unchanged.
std::string DevelopmentEndpointFor(std::string_view argument);

// Shows the targeted region and its registry host.
CR_SERVICE_COMMAND(Region, svc::RegistryClient);
// Targets another region, by name or from a numbered list.
CR_SERVICE_COMMAND(RegionSet, svc::RegistryClient);
// Shows the registry API endpoint; in staging, overrides it. (A member cannot
// share the class's name, so its client is `client` here.)
class API {
public:
    API(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api)
        : ui(ui), context(context), client(api) {}
    void Run(const lib::cli::Context& c);
    fw::terminal::UI& ui;
    fw::PluginContext& context;
    svc::RegistryClient& client;
};
// Shows hosts, endpoints, account and organisation (and tokens with --verbose).
CR_SERVICE_COMMAND(Info, svc::RegistryClient);

void RunRegion(const lib::cli::Context& c, Env& env);
void RunRegionSet(const lib::cli::Context& c, Env& env);
void RunAPI(const lib::cli::Context& c, Env& env);
void RunInfo(const lib::cli::Context& c, Env& env);

}  // namespace cr::cmd
