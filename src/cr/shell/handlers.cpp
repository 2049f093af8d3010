// The handler table. One line per command: to wire a command, include its
// family header below and replace `NotYetAvailable` on its line with the
// family's Run function (for example `cmd::RunNamespaceAdd`).
#include <cr/shell/handlers.hpp>
#include <cr/commands/archive/archive.hpp>
#include <cr/commands/build/build.hpp>
#include <cr/commands/exemptions/exemptions.hpp>
#include <cr/commands/login/login.hpp>
#include <cr/commands/vulnerability/vulnerability.hpp>

namespace cr::shell {
namespace {

constexpr HandlerBinding k_handlers[] = {
    {"namespace-add", NotYetAvailable},
    {"namespace-rm", NotYetAvailable},
    {"namespace-list", NotYetAvailable},
    {"info", NotYetAvailable},
    {"api", NotYetAvailable},
    {"image-list", NotYetAvailable},
    {"image-rm", NotYetAvailable},
    {"image-inspect", NotYetAvailable},
    {"login", cmd::RunLogin},
    {"quota", NotYetAvailable},
    {"quota-set", NotYetAvailable},
    {"plan", NotYetAvailable},
    {"plan-upgrade", NotYetAvailable},
    {"vulnerability-assessment", cmd::RunVulnerabilityReport},
    {"token-list", NotYetAvailable},
    {"token-add", NotYetAvailable},
    {"token-rm", NotYetAvailable},
    {"token-get", NotYetAvailable},
    {"build", cmd::RunImageBuild},
    {"region-set", NotYetAvailable},
    {"region", NotYetAvailable},
    {"kvx-archive-load", cmd::RunLoadKVXArchive},
    {"exemption-list", cmd::RunExemptionList},
    {"exemption-add", cmd::RunExemptionAdd},
    {"exemption-rm", cmd::RunExemptionRemove},
    {"exemption-types", cmd::RunExemptionTypes},
    {"iam-policies-enable", NotYetAvailable},
};

}  // namespace

std::span<const HandlerBinding> HandlerTable() { return k_handlers; }

}  // namespace cr::shell
