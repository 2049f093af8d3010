// The handler table. One line per command: to wire a command, include its
// family header below and replace `NotYetAvailable` on its line with the
// family's Run function (for example `cmd::RunNamespaceAdd`).
#include <cr/shell/handlers.hpp>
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

namespace cr::shell {
namespace {

constexpr HandlerBinding k_handlers[] = {
    {"namespace-add", cmd::RunNamespaceAdd},
    {"namespace-rm", cmd::RunNamespaceRm},
    {"namespace-list", cmd::RunNamespaceList},
    {"info", cmd::RunInfo},
    {"api", cmd::RunAPI},
    {"image-list", cmd::RunImageList},
    {"image-rm", cmd::RunImageRm},
    {"image-inspect", cmd::RunImageInspect},
    {"login", cmd::RunLogin},
    {"quota", cmd::RunQuota},
    {"quota-set", cmd::RunQuotaSet},
    {"plan", cmd::RunPlan},
    {"plan-upgrade", cmd::RunPlanUpgrade},
    {"vulnerability-assessment", cmd::RunVulnerabilityReport},
    {"token-list", cmd::RunTokenList},
    {"token-add", cmd::RunTokenAdd},
    {"token-rm", cmd::RunTokenRm},
    {"token-get", cmd::RunTokenGet},
    {"build", cmd::RunImageBuild},
    {"region-set", cmd::RunRegionSet},
    {"region", cmd::RunRegion},
    {"kvx-archive-load", cmd::RunLoadKVXArchive},
    {"exemption-list", cmd::RunExemptionList},
    {"exemption-add", cmd::RunExemptionAdd},
    {"exemption-rm", cmd::RunExemptionRemove},
    {"exemption-types", cmd::RunExemptionTypes},
    {"iam-policies-enable", cmd::RunEnableIAM},
};

}  // namespace

std::span<const HandlerBinding> HandlerTable() { return k_handlers; }

}  // namespace cr::shell
