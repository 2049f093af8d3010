// The handler-table entries: each command over a registry client for the session.
#include <cr/commands/quotas/quotas.hpp>
#include <cr/commands/common/run_with_client.hpp>

namespace cr::cmd {
void RunQuota(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<Quota>(c, env); }
void RunQuotaSet(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<QuotaSet>(c, env); }
void RunPlan(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<Plan>(c, env); }
void RunPlanUpgrade(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<PlanUpgrade>(c, env); }
void RunEnableIAM(const lib::cli::Context& c, Env& env) { RunWithRegistryClient<EnableIAM>(c, env); }

}  // namespace cr::cmd
