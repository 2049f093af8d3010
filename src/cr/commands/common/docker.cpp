#include <cr/commands/common/docker.hpp>

#include <cr/commands/common/helpers.hpp>
#include <cr/framework/process/process.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/cli/context.hpp>
#include <cr/lib/text/terminal_safe.hpp>

namespace cr::cmd {

std::string CheckDockerCommand(const lib::cli::Context& c, fw::PluginContext& context, fw::terminal::UI& ui) {
    if (c.NArg() > 0) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);

    std::string ignored;
    auto docker = fw::process::LookPath("docker", &ignored);
    if (!docker && !ignored.empty()) {
        // Only a docker of the current folder (an empty or relative PATH
        // entry): it gets the refresh token, so it is never run.
        FailWithError(i18n::T("CRC0800E", {{"DockerCmd", fw::terminal::CommandColor("docker")},
                                           {"Path", fw::terminal::EntityNameColor(lib::SafeLine(ignored))}}),
                      ui);
    }
    if (!docker) {
        FailWithError(i18n::T("CRC0045E", {{"DockerCmd", fw::terminal::CommandColor("docker")}}), ui);
    }
    return *docker;
}

}  // namespace cr::cmd
