#include <cr/commands/common/docker.hpp>

#include <cr/commands/common/helpers.hpp>
#include <cr/framework/process/process.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/cli/context.hpp>

namespace cr::cmd {

std::string CheckDockerCommand(const lib::cli::Context& c, fw::PluginContext& context, fw::terminal::UI& ui) {
    if (c.NArg() > 0) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);

    auto docker = fw::process::LookPath("docker");
    if (!docker) {
        FailWithError(i18n::T("CRC0045E", {{"DockerCmd", fw::terminal::CommandColor("docker")}}), ui);
    }
    return *docker;
}

}  // namespace cr::cmd
