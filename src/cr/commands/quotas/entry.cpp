// The handler-table entries: each command over a registry client for the session.
#include <cr/commands/quotas/quotas.hpp>
#include <cr/service/core/corvell_client.hpp>

namespace cr::cmd {
namespace {
template <typename Command>
void runWithRegistryClient(const lib::cli::Context& c, Env& env) {
    auto api = svc::NewCorvellAPIClient(env.context);
    Command(env.ui, env.context, *api).Run(c);
}
}  // namespace

void RunQuota(const lib::cli::Context& c, Env& env) { runWithRegistryClient<Quota>(c, env); }
void RunQuotaSet(const lib::cli::Context& c, Env& env) { runWithRegistryClient<QuotaSet>(c, env); }
void RunPlan(const lib::cli::Context& c, Env& env) { runWithRegistryClient<Plan>(c, env); }
void RunPlanUpgrade(const lib::cli::Context& c, Env& env) { runWithRegistryClient<PlanUpgrade>(c, env); }
void RunEnableIAM(const lib::cli::Context& c, Env& env) { runWithRegistryClient<EnableIAM>(c, env); }

}  // namespace cr::cmd
