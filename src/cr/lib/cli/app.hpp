#pragma once
// The command-line application: a list of commands with options, the built-in
// `help` command and the global `--help`/`--version` options, and the help
// layouts. `App::Run` parses the words, prints help, version and usage errors
// itself and calls the named command's action with the parsed command line.
#include <cr/lib/cli/context.hpp>

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace cr::lib::cli {

struct Command {
    std::string name;
    std::vector<std::string> aliases;
    std::string usage;
    std::string description;
    std::vector<Flag> flags;
    // Called with the parsed command line. A command without an action prints
    // its own help.
    std::function<void(const Context&)> action;

    bool HasName(std::string_view word) const;
    // The name followed by the aliases.
    std::vector<std::string> Names() const;
};

// The one-line form of an option in help: each name with "-" (one character)
// or "--", followed by " value" unless it is a switch, joined by ", ", then a
// tab and the usage text ("--output value, -o value\t...").
std::string FlagHelpLine(const Flag& flag);

// The headings of the command help layout (translated by the caller).
struct CommandHelpHeadings {
    std::string name = "NAME:";
    std::string usage = "USAGE:";
    std::string options = "OPTIONS:";
};

// The command help before alignment: heading, "<name> - <description>", an
// empty line, the usage heading and the usage text, the options section when
// the command has options, and a closing empty line.
std::string CommandHelpText(const Command& command, const CommandHelpHeadings& headings);

// Renders a command's help text (with tabs; the application aligns it).
using CommandHelpRenderer = std::function<std::string(const Command&)>;

class App {
public:
    std::string name;
    std::string usage = "A new cli application";
    std::string help_name;
    std::string version;
    std::vector<Command> commands;
    CommandHelpRenderer command_help;  // default: CommandHelpText with English headings

    // Runs the application over `args`, whose first word stands for the program
    // name and is skipped. Help, version and usage errors go to `out`; an
    // unknown help topic goes to `err`. Returns the exit status: 0, or 3 for an
    // unknown command word. Whatever a command's action throws passes through.
    int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;

    // The application help, aligned.
    std::string AppHelp() const;
    // The help of `command`, aligned.
    std::string CommandHelp(const Command& command) const;
    // The command with this name or alias (the built-in `help` included), or null.
    const Command* Find(std::string_view word) const;

private:
    int run_command(const Command& command, const std::vector<std::string>& words, std::ostream& out,
                    std::ostream& err) const;
    int show_command_help(std::string_view word, std::ostream& out, std::ostream& err) const;
    const Command& help_command() const;
};

}  // namespace cr::lib::cli
