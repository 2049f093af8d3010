// The handler-table entries: each command over a scanning client for the session.
#include <cr/commands/exemptions/exemptions.hpp>
#include <cr/service/core/corvell_client.hpp>

namespace cr::cmd {
namespace {
template <typename Command>
void runWithScanningClient(const lib::cli::Context& c, Env& env) {
    // `api` is declared before the command is built, so it outlives the temporary command, whose
    // Run finishes within the next statement.
    auto api = svc::NewVAAPIClient(env.context);
    Command(env.ui, env.context, *api).Run(c);
}
}  // namespace

// The four entries share one signature, so a handler table can hold them alike; only the command
// class differs.
void RunExemptionList(const lib::cli::Context& c, Env& env) { runWithScanningClient<ExemptionList>(c, env); }
void RunExemptionAdd(const lib::cli::Context& c, Env& env) { runWithScanningClient<ExemptionAdd>(c, env); }
void RunExemptionRemove(const lib::cli::Context& c, Env& env) { runWithScanningClient<ExemptionRemove>(c, env); }
void RunExemptionTypes(const lib::cli::Context& c, Env& env) { runWithScanningClient<ExemptionTypes>(c, env); }

}  // namespace cr::cmd
