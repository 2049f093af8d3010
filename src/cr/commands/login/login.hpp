#pragma once
// `login`: logs the local Docker client in to the registry of the targeted
// region with the user's IAM refresh token.
#include <cr/commands/common/command.hpp>

#include <functional>
#include <string>

namespace cr::cmd {

class Login : public ServiceCommand<svc::RegistryClient> {
public:
    // `registry_dns` gives the registry host of the targeted region (GetRegistryDNS when empty).
    Login(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api,
          std::function<std::string(fw::PluginContext&)> registry_dns = {});
    void Run(const lib::cli::Context& c);

private:
    std::function<std::string(fw::PluginContext&)> m_registry_dns;
};

// Whether DOCKER_CONTENT_TRUST asks for content trust.
bool dctEnabled();
// "export" when SHELL is set (even empty), else "SET".
std::string getEnvVarKeyword();

}  // namespace cr::cmd
