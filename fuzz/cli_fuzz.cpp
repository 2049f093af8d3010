// libFuzzer target for the command-line parser (see run.sh). The input is
// split into words at NUL and line-break bytes and run through an application
// made of the plug-in's real command catalogue (hidden commands included),
// whose actions read back every option and argument. The words after the
// first are also parsed directly for the command the first word names.
#include <cr/lib/cli/app.hpp>
#include <cr/shell/catalogue.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

void read_back(const cr::lib::cli::Context& line, const std::vector<cr::lib::cli::Flag>& flags) {
    for (const cr::lib::cli::Flag& flag : flags) {
        std::size_t start = 0;
        while (start <= flag.name.size()) {
            std::size_t end = flag.name.find(',', start);
            if (end == std::string::npos) {
                end = flag.name.size();
            }
            std::string name = flag.name.substr(start, end - start);
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
            (void)line.String(name);
            (void)line.Bool(name);
            (void)line.StringSlice(name);
            (void)line.IsSet(name);
            start = end + 1;
        }
    }
    for (const std::string& arg : line.Args()) {
        (void)arg.size();
    }
    (void)line.CommandHelp();
}

const cr::lib::cli::App& application() {
    static const cr::lib::cli::App app = [] {
        const cr::shell::Catalogue& catalogue = cr::shell::GetCatalogue();
        cr::lib::cli::App built;
        built.name = "container-registry";
        built.version = "1.0.0";
        built.help_name = "velmora cr";
        built.command_help = cr::shell::RenderCommandHelp;
        for (const auto* entries : {&catalogue.commands, &catalogue.hidden}) {
            for (const cr::shell::CatalogueEntry& entry : *entries) {
                cr::lib::cli::Command command{entry.name, entry.aliases, entry.usage, entry.description, entry.flags, {}};
                const std::vector<cr::lib::cli::Flag> flags = entry.flags;
                command.action = [flags](const cr::lib::cli::Context& line) { read_back(line, flags); };
                built.commands.push_back(std::move(command));
            }
        }
        return built;
    }();
    return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::vector<std::string> words{"cr"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == '\0' || c == '\n') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    words.push_back(word);

    const cr::lib::cli::App& app = application();
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.Run(words, out, err);
    if (status != 0 && status != 3) {
        __builtin_trap();
    }

    if (const cr::lib::cli::Command* command = app.Find(words[1])) {
        const std::vector<std::string> rest(words.begin() + 2, words.end());
        const auto line = cr::lib::cli::Context::Parse(command->name, command->flags, rest);
        if (line) {
            read_back(*line, command->flags);
        } else if (line.error().message().empty()) {
            __builtin_trap();  // a refusal always says why
        }
    }
    return 0;
}
