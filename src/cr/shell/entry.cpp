#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/framework/plugin/plugin.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/terminal/std_output.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/shell/entry.hpp>
#include <cr/shell/exit_status.hpp>
#include <cr/shell/plugin.hpp>

#include <string_view>

namespace cr::shell {

int MainEntry(int argc, char** argv) {
    fw::terminal::InstallStandardOutputs();
    // The locale is chosen before anything is translated (the catalogue included).
    i18n::InitFromHostConfig();
    RegPlugin plugin;
    if (argc > 0 && argv[0] != nullptr) {
        std::string_view program = argv[0];
        if (const std::size_t slash = program.find_last_of('/'); slash != std::string_view::npos) {
            program.remove_prefix(slash + 1);
        }
        if (!program.empty()) {
            plugin.SetHelpName(std::string(program));
        }
    }
    fw::terminal::InitColors();
    // The framework's texts speak the plug-in's language: the locale chosen above, which also
    // covers a host configuration without `Locale` (system locale) and one spelled otherwise
    // than a catalogue, rather than the context's raw setting.
    fw::SetFrameworkLocaleSwitch([](const std::string&) { fw::i18n::SetLocale(i18n::CurrentLocale()); });
    return FinishOutput(fw::Start(plugin, argc, argv));
}

}  // namespace cr::shell
