#pragma once
// The plug-in object: answers the host's metadata request and runs one user
// command per process.
#include <cr/framework/plugin/plugin.hpp>
#include <cr/lib/cli/app.hpp>

#include <memory>
#include <string>
#include <vector>

namespace cr::fw::terminal {
class UI;
}

namespace cr::shell {

inline constexpr const char* k_plugin_name = "container-registry";
inline constexpr fw::VersionType k_plugin_version{0, 1, 341};
inline constexpr fw::VersionType k_min_cli_version{0, 4, 2};

class RegPlugin : public fw::Plugin {
public:
    RegPlugin();
    ~RegPlugin() override;

    // `help_name` is the file name of the running executable, shown in the
    // application help.
    void SetHelpName(std::string help_name) { m_help_name = std::move(help_name); }
    // Uses `ui` instead of the standard terminal UI (tests).
    void SetUI(std::unique_ptr<fw::terminal::UI> ui);

    fw::PluginMetadata GetMetadata() override;

    // Sets up tracing and the terminal, reconciles the stored region with the
    // host endpoint and runs the command line `args`. Returns the exit status;
    // every abort of a command ends here.
    int Run(fw::PluginContext& context, const std::vector<std::string>& args) override;

    // The command-line application of the catalogue with every handler bound
    // to `context` and `ui`.
    lib::cli::App GetCliApp(fw::PluginContext& context, fw::terminal::UI& ui) const;

private:
    std::unique_ptr<fw::terminal::UI> m_ui;
    std::string m_help_name = k_plugin_name;
};

// Forgets a stored region override when the host has been pointed at another
// API endpoint since the last run, and remembers the endpoint.
void CheckInitialized(fw::PluginContext& context);

}  // namespace cr::shell
