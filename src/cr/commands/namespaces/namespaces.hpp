#pragma once
// Namespace commands: `namespace-add`, `namespace-rm` (after a confirmation)
// and `namespace-list` (alias `namespaces`).
#include <functional>
#include <string>

#include <cr/commands/common/command.hpp>

namespace cr::cmd {

// Whether `name` is a valid namespace name (4 to 30 of a-z 0-9 _ -, starting
// and ending with a letter or digit).
bool IsValidNamespace(const std::string& name);

class NamespaceAdd : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    // Creates the namespace named by the single argument; an owned one is a warning.
    void Run(const lib::cli::Context& c);
};

// The registry host of the targeted region, for messages.
using RegistryDNSLookup = std::function<std::string(fw::PluginContext&)>;
RegistryDNSLookup DefaultRegistryDNSLookup();

class NamespaceRm : public ServiceCommand<svc::RegistryClient> {
public:
    NamespaceRm(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api,
                RegistryDNSLookup registry_dns = DefaultRegistryDNSLookup());
    // Deletes the namespace named by the single argument once the user confirms.
    void Run(const lib::cli::Context& c);

private:
    RegistryDNSLookup m_registry_dns;
};

class NamespaceList : public ServiceCommand<svc::RegistryClient> {
public:
    using ServiceCommand::ServiceCommand;
    // Lists the account's namespaces in server order.
    void Run(const lib::cli::Context& c);
};

}  // namespace cr::cmd
