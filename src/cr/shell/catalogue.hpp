#pragma once
// The command catalogue: every command of the plug-in with its alias,
// translated description and usage text, and its options. The host's view
// (metadata) and the command-line application are both made from it. It is
// translated once, on first use, in the plug-in's locale, and read-only after.
#include <cr/framework/plugin/plugin.hpp>
#include <cr/lib/cli/app.hpp>

#include <string>
#include <vector>

namespace cr::shell {

struct CatalogueEntry {
    std::string name;
    std::vector<std::string> aliases;
    std::string usage;
    std::string description;
    std::string category;  // the namespace word, "cr"
    std::vector<lib::cli::Flag> flags;
};

struct Catalogue {
    std::vector<CatalogueEntry> commands;  // CliCommands, in order
    std::vector<CatalogueEntry> hidden;    // CliCommandsHidden
    std::vector<fw::Namespace> namespaces;
    lib::cli::CommandHelpHeadings help_headings;  // of the command help layout
    // CommandHelpTemplate: the command help layout in the template language,
    // executed with the command's Name, Description, ShortName (always empty),
    // Usage and Flags (their one-line forms).
    std::string help_template;
};

// The translated catalogue (built on the first call).
const Catalogue& GetCatalogue();

// Whether the hidden commands are offered: CR_HIDDEN is set and not empty.
bool HiddenCommandsEnabled();

// The metadata form of the catalogue: the visible entries, then the hidden
// ones when `include_hidden` (announced without their alias).
std::vector<fw::Command> GetPluginCommandDefinition(bool include_hidden);

// The command help of `command`: the catalogue's help template executed for
// it (before alignment).
std::string RenderCommandHelp(const lib::cli::Command& command);

}  // namespace cr::shell
