/*
 * Joins the command catalogue with the handler table and runs one command line over the result.
 * GetMetadata describes the commands to the host, while GetCliApp builds them into an application
 * and looks up each handler by name. Both ask for the hidden-command switch themselves, so they
 * agree as long as it doesn't change in between. Run makes a UI if none was set, then sets the
 * logger, calls CheckInitialized and runs the application, all inside the abort handler.
 */
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/terminal/ui.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/shell/catalogue.hpp>
#include <cr/shell/exit_status.hpp>
#include <cr/shell/handlers.hpp>
#include <cr/shell/plugin.hpp>

#include <cstdlib>
#include <iostream>

namespace cr::shell {

RegPlugin::RegPlugin() = default;
// Defined here because the header only forward-declares UI, and destroying the unique_ptr needs
// the complete type.
RegPlugin::~RegPlugin() = default;

// Has to be called before Run to take effect for that run; a null pointer leads Run back to the
// standard UI.
void RegPlugin::SetUI(std::unique_ptr<fw::terminal::UI> ui) { m_ui = std::move(ui); }

fw::PluginMetadata RegPlugin::GetMetadata() {
    fw::PluginMetadata metadata;
    metadata.Name = k_plugin_name;
    metadata.Version = k_plugin_version;
    metadata.MinCliVersion = k_min_cli_version;
    metadata.Namespaces = GetCatalogue().namespaces;
    metadata.Commands = GetPluginCommandDefinition(HiddenCommandsEnabled());
    return metadata;
}

lib::cli::App RegPlugin::GetCliApp(fw::PluginContext& context, fw::terminal::UI& ui) const {
    const Catalogue& catalogue = GetCatalogue();
    lib::cli::App app;
    app.name = k_plugin_name;
    app.version = k_plugin_version.String();
    app.help_name = m_help_name;
    app.command_help = RenderCommandHelp;
    const bool hidden = HiddenCommandsEnabled();
    app.commands.reserve(catalogue.commands.size() + (hidden ? catalogue.hidden.size() : 0));
    const auto add = [&](const CatalogueEntry& entry) {
        lib::cli::Command command{entry.name, entry.aliases, entry.usage, entry.description, entry.flags, {}};
        // A command without a handler keeps an empty action, as the hidden one does.
        if (const cmd::Handler handler = FindHandler(entry.name)) {
            // The action holds references to the context and the UI, so both must outlive the
            // application; the handler is a plain pointer and is copied.
            command.action = [handler, &context, &ui](const lib::cli::Context& command_line) {
                cmd::Env env{ui, context};
                handler(command_line, env);
            };
        }
        app.commands.push_back(std::move(command));
    };
    for (const CatalogueEntry& entry : catalogue.commands) {
        add(entry);
    }
    if (hidden) {
        for (const CatalogueEntry& entry : catalogue.hidden) {
            add(entry);
        }
    }
    return app;
}

int RegPlugin::Run(fw::PluginContext& context, const std::vector<std::string>& args) {
    // Done outside the abort handler, which already needs this UI's writer as its output.
    if (!m_ui) {
        m_ui = fw::terminal::NewStdUI();
    }
    fw::terminal::UI& ui = *m_ui;
    return RunWithAbortHandler(
        [&] {
            const char* trace = std::getenv("VELMORA_TRACE");
            // An empty VELMORA_TRACE counts as unset and leaves the choice to the context's
            // setting.
            fw::SetLogger(fw::NewLogger(trace != nullptr && *trace != '\0' ? std::string(trace) : context.Trace()));
            CheckInitialized(context);
            const lib::cli::App app = GetCliApp(context, ui);
            // The first word stands in for the program name; the user's words follow it.
            std::vector<std::string> words{"cr"};
            words.insert(words.end(), args.begin(), args.end());
            const int status = app.Run(words, ui.Writer(), ui.ErrorWriter());
            (void)fw::CloseLogger();
            return status;
        },
        ui.Writer());
}

}  // namespace cr::shell
