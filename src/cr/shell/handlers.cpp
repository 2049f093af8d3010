// The handler table: the command object of each command word. Its handler
// makes the object over a new client for the session (the registry API client,
// or the scanning service's for the scanning commands) and runs it.
#include <cr/shell/handlers.hpp>

#include <type_traits>

#include <cr/commands/archive/archive.hpp>
#include <cr/commands/build/build.hpp>
#include <cr/commands/exemptions/exemptions.hpp>
#include <cr/commands/images/images.hpp>
#include <cr/commands/inspect/inspect.hpp>
#include <cr/commands/login/login.hpp>
#include <cr/commands/namespaces/namespaces.hpp>
#include <cr/commands/quotas/quotas.hpp>
#include <cr/commands/region/region.hpp>
#include <cr/commands/tokens/tokens.hpp>
#include <cr/commands/vulnerability/vulnerability.hpp>
#include <cr/service/core/corvell_client.hpp>

namespace cr::shell {
namespace {

// Adapts a command class to the plain function signature the table stores. Each instantiation is a
// separate function, so the table needs no state: the client and the command object are made anew
// for each call and are gone when it returns. An abort thrown by Run passes through here
// untouched.
template <typename Command>
void runCommand(const lib::cli::Context& command_line, cmd::Env& env) {
    using Client = typename Command::Client;
    // Without this check a command with some third client type would fall into the else branch
    // below and be given the registry client.
    static_assert(std::is_same_v<Client, svc::RegistryClient> || std::is_same_v<Client, svc::VAClient>);
    // Both arms are compiled for each command, so the two factories must return types that convert
    // to one common type. The client is a named local because the command below is a temporary
    // working on *api, which has to outlive Run.
    const auto api = std::is_same_v<Client, svc::VAClient> ? svc::NewVAAPIClient(env.context)
                                                          : svc::NewCorvellAPIClient(env.context);
    Command(env.ui, env.context, *api).Run(command_line);
}

// The names must equal the catalogue's main names, not its aliases; a command missing here still
// appears in the application, but without an action. The order has no effect on help or metadata,
// which follow the catalogue. If a name were entered twice, FindHandler would return the first.
constexpr HandlerBinding k_handlers[] = {
    {"namespace-add", runCommand<cmd::NamespaceAdd>},
    {"namespace-rm", runCommand<cmd::NamespaceRm>},
    {"namespace-list", runCommand<cmd::NamespaceList>},
    {"info", runCommand<cmd::Info>},
    {"api", runCommand<cmd::API>},
    {"image-list", runCommand<cmd::ImageList>},
    {"image-rm", runCommand<cmd::ImageRemove>},
    {"image-inspect", runCommand<cmd::ImageInspect>},
    {"login", runCommand<cmd::Login>},
    {"quota", runCommand<cmd::Quota>},
    {"quota-set", runCommand<cmd::QuotaSet>},
    {"plan", runCommand<cmd::Plan>},
    {"plan-upgrade", runCommand<cmd::PlanUpgrade>},
    {"vulnerability-assessment", runCommand<cmd::VulnerabilityReport>},
    {"token-list", runCommand<cmd::Tokens>},
    {"token-add", runCommand<cmd::TokenAdd>},
    {"token-rm", runCommand<cmd::TokenRm>},
    {"token-get", runCommand<cmd::TokenGet>},
    {"build", runCommand<cmd::ImageBuild>},
    {"region-set", runCommand<cmd::RegionSet>},
    {"region", runCommand<cmd::Region>},
    {"kvx-archive-load", runCommand<cmd::LoadKVXArchive>},
    {"exemption-list", runCommand<cmd::ExemptionList>},
    {"exemption-add", runCommand<cmd::ExemptionAdd>},
    {"exemption-rm", runCommand<cmd::ExemptionRemove>},
    {"exemption-types", runCommand<cmd::ExemptionTypes>},
    {"iam-policies-enable", runCommand<cmd::EnableIAM>},
};

}  // namespace

// The span refers to a static array, so callers may keep it, and the handlers in it, for the life
// of the process.
std::span<const HandlerBinding> HandlerTable() { return k_handlers; }

}  // namespace cr::shell
