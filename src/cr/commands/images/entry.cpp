// The handler-table entry: the command over a registry client for the session.
#include <cr/commands/images/images.hpp>
#include <cr/service/core/corvell_client.hpp>

namespace cr::cmd {

void RunImageList(const lib::cli::Context& c, Env& env) {
    auto api = svc::NewCorvellAPIClient(env.context);
    ImageList(env.ui, env.context, *api).Run(c);
}

}  // namespace cr::cmd
