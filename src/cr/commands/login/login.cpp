#include <cr/commands/login/login.hpp>

#include <cstdlib>
#include <string>

#include <cr/commands/common/colors.hpp>
#include <cr/commands/common/docker.hpp>
#include <cr/commands/common/helpers.hpp>
#include <cr/commands/common/image_name.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/process/process.hpp>
#include <cr/framework/terminal/ui.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/cli/context.hpp>
#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/regions/regions.hpp>

namespace cr::cmd {
namespace {

using i18n::T;
namespace process = fw::process;

constexpr const char* k_docker_user = "iamrefresh";

// The host name of a registry host with an optional port ("host:port",
// "[v6 address]:port"), without the port.
std::string hostName(const std::string& registry) {
    const std::size_t colon = registry.rfind(':');
    if (colon == std::string::npos || colon + 1 == registry.size() ||
        registry.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
        return registry;
    }
    if (registry.front() == '[' ? registry[colon - 1] != ']' : registry.find(':') != colon) {
        return registry;  // a colon of a bare v6 address, no port
    }
    return registry.substr(0, colon);
}

}  // namespace

bool dctEnabled() {
    const char* value = std::getenv("DOCKER_CONTENT_TRUST");
    if (value == nullptr || *value == '\0') {
        return false;
    }
    const std::string v = value;
    for (const char* f : {"0", "f", "F", "false", "False", "FALSE"}) {
        if (v == f) {
            return false;
        }
    }
    return true;  // the true words, and anything unreadable
}

std::string getEnvVarKeyword() { return std::getenv("SHELL") != nullptr ? "export" : "SET"; }

Login::Login(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api,
             std::function<std::string(fw::PluginContext&)> registry_dns)
    : ServiceCommand(ui, context, api), m_registry_dns(std::move(registry_dns)) {
    if (!m_registry_dns) {
        m_registry_dns = [](fw::PluginContext& ctx) { return svc::GetRegistryDNS(ctx); };
    }
}

void Login::Run(const lib::cli::Context& c) {
    const std::string docker = CheckDockerCommand(c, context, ui);
    const std::string token = context.IAMRefreshToken();
    if (token.empty()) {
        FailWithError(T("CRC0016E", {{"Command", CommandColor(context.CLIName() + " login")}}), ui);
    }
    const std::string registry = m_registry_dns(context);
    // The host (from the regions document) is docker's last argument: it must
    // be a host name with an optional port, never a word docker reads as an option.
    if (registry.find('/') != std::string::npos || !IsImageReference(registry + "/x")) {
        FailWithError("invalid registry host name " + lib::gofmt::Quote(registry), ui);
    }
    const std::string shown_registry = EntityNameColor(lib::SafeLine(registry));
    ui.Say(T("CRC0042I", {{"RegistryDNS", shown_registry}}));

    // The token travels on standard input: a command line is visible to every local user.
    process::ProcessOptions options;
    options.path = docker;
    options.args = {"login", "-u", k_docker_user, "--password-stdin", registry};
    options.input = token + "\n";
    options.merge_stderr = true;
    process::ProcessResult result = process::execCommand()(options);
    if (!result.outcome) {
        // docker's output ends in a line break: the message's own end follows it directly.
        std::string_view raw = result.output;
        while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) {
            raw.remove_suffix(1);
        }
        std::string output = lib::SafeText(raw);
        if (result.output_cut) {
            output = T("CRC0620I", {{"Size", std::to_string(process::k_kept_output / 1024)}}) + "\n" + output;
        }
        FailWithError(T("CRC0044E", {{"DockerLoginCmd", CommandColor("docker login")},
                                     {"RegistryDNS", shown_registry},
                                     {"Error", output}}),
                      ui);
    }
    ui.Say(T("CRC0043I", {{"RegistryDNS", shown_registry}}));
    WriteCorvellMessage(context, ui, API);

    if (dctEnabled()) {
        ui.Say("");
        ui.Say(T("CRC0046I"));
        // The content-trust server listens on its own port of the registry's host.
        ui.Say(CommandColor(getEnvVarKeyword() + " DOCKER_CONTENT_TRUST_SERVER=https://" +
                            lib::SafeLine(hostName(registry)) + ":4443"));
    }
    ui.Say("");
    ui.Ok();
}

}  // namespace cr::cmd
