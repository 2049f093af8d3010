/*
 * Takes a command line from raw words to a command's action, and builds the help texts shown on
 * the way. App::Run parses the global flags, looks up the first remaining word and hands the rest
 * to run_command, which parses the command's own flags before calling the action. Usage mistakes
 * print a message with help on `out` and return 0, while an unknown word goes to `err` and returns
 * 3. Help texts are put together with tabs between their columns and pass through Align just
 * before they are returned.
 */
#include <cr/lib/cli/aligner.hpp>
#include <cr/lib/cli/app.hpp>
#include <cr/lib/cli/parser.hpp>

#include <ostream>

namespace cr::lib::cli {
namespace {

// Returns the same object on each call. run_command recognises the help command by its address, so
// a copy of it would not be treated as help.
const Command& builtin_help() {
    static const Command command{
        "help", {"h"}, "Shows a list of commands or help for one command", "", {}, {},
    };
    return command;
}

// One flag with two names, separated by a comma; the code asks for it as "help".
const Flag& help_flag() {
    static const Flag flag{"help, h", FlagKind::Switch, "show help"};
    return flag;
}

const Flag& version_flag() {
    static const Flag flag{"version, v", FlagKind::Switch, "print the version"};
    return flag;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out.append(separator);
        }
        out.append(parts[i]);
    }
    return out;
}

}  // namespace

bool Command::HasName(std::string_view word) const {
    if (name == word) {
        return true;
    }
    for (const std::string& alias : aliases) {
        if (alias == word) {
            return true;
        }
    }
    return false;
}

// The main name comes first and the aliases follow in their given order, which is how AppHelp
// prints them: "help, h".
std::vector<std::string> Command::Names() const {
    std::vector<std::string> names{name};
    names.insert(names.end(), aliases.begin(), aliases.end());
    return names;
}

// Splits the flag's names at the commas, trims blanks and puts one dash before a single character
// and two before a longer name. "help, h" with usage "show help" becomes "--help, -h", a tab and
// "show help"; a flag that is not a switch gets " value" after each name.
std::string FlagHelpLine(const Flag& flag) {
    std::string line;
    std::string_view rest = flag.name;
    while (true) {
        const std::size_t comma = rest.find(',');
        // Without a comma the position is npos, and substr then takes the whole rest as the last
        // name.
        std::string_view name = rest.substr(0, comma);
        while (!name.empty() && name.front() == ' ') {
            name.remove_prefix(1);
        }
        while (!name.empty() && name.back() == ' ') {
            name.remove_suffix(1);
        }
        line += name.size() == 1 ? "-" : "--";
        line += name;
        if (flag.kind != FlagKind::Switch) {
            line += " value";
        }
        if (comma == std::string_view::npos) {
            break;
        }
        line += ", ";
        rest.remove_prefix(comma + 1);
    }
    return line + "\t" + flag.usage;
}

// Leaves the tabs of the flag lines in place, since App::CommandHelp aligns the result. The flags
// come from the command itself, so the help flag that run_command adds to its own copy is not
// listed.
std::string CommandHelpText(const Command& command, const CommandHelpHeadings& headings) {
    std::string text = headings.name + "\n" + command.name + " - " + command.description + "\n\n" +
                       headings.usage + "\n   " + command.usage + "\n";
    if (!command.flags.empty()) {
        text += "\n" + headings.options + "\n";
        for (const Flag& flag : command.flags) {
            text += "   " + FlagHelpLine(flag) + "\n";
        }
    }
    return text + "\n";
}

const Command& App::help_command() const { return builtin_help(); }

// The app's own commands are searched first, so one that is called "help" or "h" hides the
// built-in. The result points into `commands` or to the static help command and is null when
// nothing matches.
const Command* App::Find(std::string_view word) const {
    for (const Command& command : commands) {
        if (command.HasName(word)) {
            return &command;
        }
    }
    if (help_command().HasName(word)) {
        return &help_command();
    }
    return nullptr;
}

std::string App::AppHelp() const {
    std::string text = "NAME:\n   " + name;
    if (!usage.empty()) {
        text += " - " + usage;
    }
    text += "\n\nUSAGE:\n   " + help_name + " [global options] command [command options] [arguments...]";
    if (!version.empty()) {
        text += "\n\nVERSION:\n   " + version;
    }
    // The heading lines contain no tab and so end a column block: commands and global options are
    // aligned independently of each other.
    text += "\n\nCOMMANDS:";
    const auto add = [&text](const Command& command) {
        text += "\n     " + join(command.Names(), ", ") + "\t" + command.usage;
    };
    for (const Command& command : commands) {
        add(command);
    }
    add(help_command());
    text += "\n\nGLOBAL OPTIONS:\n   " + FlagHelpLine(help_flag()) + "\n   " + FlagHelpLine(version_flag()) + "\n";
    return Align(text);
}

// A command_help function, when set, replaces the default text; its result is aligned in the same
// way, so it may use tabs too.
std::string App::CommandHelp(const Command& command) const {
    return Align(command_help ? command_help(command) : CommandHelpText(command, CommandHelpHeadings{}));
}

int App::show_command_help(std::string_view word, std::ostream& out, std::ostream& err) const {
    if (const Command* command = Find(word)) {
        out << CommandHelp(*command) << std::flush;
        return 0;
    }
    err << "No help topic for '" << word << "'\n" << std::flush;
    return 3;
}

int App::Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const {
    // Drops the program name. An empty list is handled separately because begin() + 1 would lie
    // past its end.
    const std::vector<std::string> words(args.empty() ? args.begin() : args.begin() + 1, args.end());
    Context global;
    // The flags have to be declared before the words are parsed against them.
    ContextAccess::Declare(global, {help_flag(), version_flag()});
    const ParseResult result = ContextAccess::Parse(global, words);
    if (result.failure == ParseFailure::TwoForms) {
        out << result.message << "\n" << AppHelp() << std::flush;
        return 0;
    }
    if (result.failure == ParseFailure::Syntax) {
        out << "Incorrect Usage. " << result.message << "\n\n" << AppHelp() << std::flush;
        return 0;
    }
    // Checked before the version, so help wins when both flags are given.
    if (global.Bool("help")) {
        out << AppHelp() << std::flush;
        return 0;
    }
    if (global.Bool("version")) {
        out << name << " version " << version << "\n" << std::flush;
        return 0;
    }
    const std::vector<std::string>& rest = global.Args();
    if (rest.empty()) {
        out << AppHelp() << std::flush;
        return 0;
    }
    if (const Command* command = Find(rest.front())) {
        return run_command(*command, std::vector<std::string>(rest.begin() + 1, rest.end()), out, err);
    }
    // Find has just failed for this word, so this call prints the "No help topic" message and
    // returns 3.
    return show_command_help(rest.front(), out, err);
}

int App::run_command(const Command& command, const std::vector<std::string>& words, std::ostream& out,
                     std::ostream& err) const {
    // The help flag is added to a copy, which leaves the command's own list and its help text
    // unchanged.
    std::vector<Flag> flags = command.flags;
    flags.push_back(help_flag());
    Context context;
    ContextAccess::Declare(context, flags);
    const ParseResult result = ContextAccess::Parse(context, ReorderCommandWords(words));
    if (result.failure == ParseFailure::Syntax) {
        out << "Incorrect Usage: " << result.message << "\n\n";
        show_command_help(command.name, out, err);
        return 0;
    }
    if (result.failure == ParseFailure::TwoForms) {
        out << result.message << "\n\n";
        show_command_help(command.name, out, err);
        return 0;
    }
    if (context.Bool("help")) {
        show_command_help(command.name, out, err);
        return 0;
    }
    // Compared by address, so a command of the app that merely shares the name "help" runs its own
    // action instead. Only the first argument is used as the topic.
    if (&command == &help_command()) {
        if (context.NArg() > 0) {
            return show_command_help(context.Args().front(), out, err);
        }
        out << AppHelp() << std::flush;
        return 0;
    }
    // A command without an action answers with its help text.
    if (!command.action) {
        return show_command_help(command.name, out, err);
    }
    // The callback holds `this` and `command` by reference, which is fine during the action call
    // below but not for use after this function returns.
    ContextAccess::SetIdentity(context, command.name, [this, &command] { return CommandHelp(command); });
    // Flushed first so that earlier output appears before anything the action writes to the same
    // place by another route.
    out << std::flush;
    command.action(context);
    return 0;
}

}  // namespace cr::lib::cli
