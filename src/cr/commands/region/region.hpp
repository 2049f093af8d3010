#pragma once
// Where requests go: `region`, `region-set`, `api` and `info`.
#include <string>
#include <string_view>

#include <cr/commands/common/command.hpp>

namespace cr::cmd {

// The endpoint the `api` command stores for `argument`: the first development
// environment whose exact name equals it or whose host fragment it contains,
// else the argument unchanged.
std::string DevelopmentEndpointFor(std::string_view argument);

// Shows the targeted region and its registry host.
class Region : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    void Run(const lib::cli::Context& c);
};

// Targets another region, by name or from a numbered list.
class RegionSet : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    void Run(const lib::cli::Context& c);
};

// Shows the registry API endpoint; in staging, overrides it. (Inside this
// class its own name hides the inherited member `API`, which its code reaches
// as `ServiceCommand::API`.)
class API : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    void Run(const lib::cli::Context& c);
};

// Shows hosts, endpoints, account and organisation (and tokens with --verbose).
class Info : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    void Run(const lib::cli::Context& c);
};

}  // namespace cr::cmd
