#pragma once
// The parsed command line of one command: option values by name and the
// positional arguments. Handlers receive it from the application; tests build
// it with `Context::Parse`.
#include <cr/lib/expected/expected.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cr::lib::cli {

enum class FlagKind {
    Switch,  // on/off; `--name`, `--name=true`, `--name=false`
    Value,   // one text; `--name value` or `--name=value`, the last one given wins
    List,    // a text that may be given several times; every value is kept
};

// One option as a command declares it. `name` holds every accepted name,
// comma-separated ("quiet, q"); blanks around each name are ignored. A name of
// one character is written with one dash in help, longer names with two, but
// either form is accepted on the command line.
struct Flag {
    std::string name;
    FlagKind kind = FlagKind::Switch;
    std::string usage;
};

class Context {
public:
    Context() = default;

    // The value of the value option `name` (any of its names); empty when it was
    // not given or `name` is not declared.
    std::string String(std::string_view name) const;
    // Whether the switch `name` is on; false when not given or not declared.
    bool Bool(std::string_view name) const;
    // Every value given to the list option `name`, in command-line order.
    std::vector<std::string> StringSlice(std::string_view name) const;
    // Whether the option `name` (under any of its names) appeared on the command line.
    bool IsSet(std::string_view name) const;
    // The positional arguments, in order.
    const std::vector<std::string>& Args() const { return m_args; }
    std::size_t NArg() const { return m_args.size(); }

    // The command word that is running, as declared ("namespace-list").
    const std::string& CommandName() const { return m_command_name; }
    // The command's help text exactly as `help <command>` prints it (aligned,
    // ending with its empty line). Empty for a context built by default.
    std::string CommandHelp() const { return m_help ? m_help() : std::string(); }

    // Parses `args` (the words after the command word) the way the application
    // parses a command line for a command declaring `flags`. Fails with the
    // parser's message ("flag provided but not defined: -x") when it rejects
    // the words. `help` renders the command's help for `CommandHelp` (may be empty).
    static Expected<Context> Parse(std::string command_name, const std::vector<Flag>& flags,
                                   const std::vector<std::string>& args,
                                   std::function<std::string()> help = {});

private:
    struct Slot {
        std::vector<std::string> names;
        FlagKind kind = FlagKind::Switch;
        bool set = false;
        std::string value;
        std::vector<std::string> values;
    };
    const Slot* find(std::string_view name) const;

    friend struct ContextAccess;

    std::string m_command_name;
    std::vector<Slot> m_slots;
    std::vector<std::string> m_args;
    std::function<std::string()> m_help;
};

}  // namespace cr::lib::cli
