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

#define CR_REGION_COMMAND(Name)                                                         \
    class Name {                                                                       \
    public:                                                                            \
        Name(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api) \
            : ui(ui), context(context), API(api) {}                                    \
        void Run(const lib::cli::Context& c);                                          \
        fw::terminal::UI& ui;                                                          \
        fw::PluginContext& context;                                                    \
        svc::RegistryClient& API;                                                      \
    };

// Shows the targeted region and its registry host.
CR_REGION_COMMAND(Region)
// Targets another region, by name or from a numbered list.
CR_REGION_COMMAND(RegionSet)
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
CR_REGION_COMMAND(Info)

#undef CR_REGION_COMMAND

void RunRegion(const lib::cli::Context& c, Env& env);
void RunRegionSet(const lib::cli::Context& c, Env& env);
void RunAPI(const lib::cli::Context& c, Env& env);
void RunInfo(const lib::cli::Context& c, Env& env);

}  // namespace cr::cmd
