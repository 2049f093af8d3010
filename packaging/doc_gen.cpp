// Build-time writer of the manual pages and the bash completion, from what the
// programs say about themselves: the plug-in's command catalogue (its metadata
// answer, JSON) and cr-sandbox's --help text. So the pages follow every new
// command, flag or option without being edited by hand.
//
//   cr_doc_gen plugin-man METADATA.json TEMPLATE VERSION DATE OUT
//   cr_doc_gen plugin-completion METADATA.json OUT
//   cr_doc_gen sandbox-man HELP.txt TEMPLATE VERSION DATE OUT
//
// TEMPLATE is a manual page with @VERSION@, @DATE@ and one line @GENERATED@,
// which becomes the commands (plug-in) or the sections of the help (sandbox).
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(s.substr(first, s.find_last_not_of(' ') - first + 1));
}

// Text for roff: backslashes escaped, and a line that would start with a
// control character guarded.
std::string roff(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\'')) {
            out += "\\&";
        }
        if (c == '\\') {
            out += "\\e";
        } else {
            out += c;
        }
        line_start = c == '\n';
    }
    return out;
}

// A word the user types (an option, a command line): hyphens are minus signs,
// so that the page can be searched and copied from.
std::string literal(std::string_view text) {
    std::string out;
    for (char c : roff(text)) {
        if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    return out;
}

std::string fill_template(const std::string& templ, const std::string& version, const std::string& date,
                          const std::string& generated) {
    std::string out;
    for (const std::string& line : lines_of(templ)) {
        if (line == "@GENERATED@") {
            out += generated;
            continue;
        }
        std::string filled = line;
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"@VERSION@", version}, {"@DATE@", date}}) {
            for (auto at = filled.find(key); at != std::string::npos; at = filled.find(key, at + value.size())) {
                filled.replace(at, key.size(), value);
            }
        }
        out += filled + "\n";
    }
    return out;
}

// "quiet, q" -> {"--quiet", "-q"}
std::vector<std::string> flag_names(const std::string& names) {
    std::vector<std::string> out;
    std::stringstream in(names);
    std::string name;
    while (std::getline(in, name, ',')) {
        name = trim(name);
        if (!name.empty()) {
            out.push_back((name.size() == 1 ? "-" : "--") + name);
        }
    }
    return out;
}

const nlohmann::json& commands_of(const nlohmann::json& metadata) {
    const nlohmann::json& commands = metadata.at("Commands");
    if (!commands.is_array() || commands.empty()) {
        throw std::runtime_error("the metadata lists no commands");
    }
    return commands;
}

std::string plugin_commands(const nlohmann::json& metadata) {
    std::string out = ".SH COMMANDS\n";
    for (const nlohmann::json& command : commands_of(metadata)) {
        const std::string name = command.at("Name");
        const std::string alias = command.value("Alias", "");
        out += ".SS " + literal(name) + (alias.empty() ? "" : ", " + literal(alias)) + "\n";
        out += roff(command.value("Description", "")) + "\n";
        // The usage: command lines as typed, the words that explain them as text.
        bool literal_block = false;
        bool text_block = false;
        for (const std::string& line : lines_of(command.value("Usage", ""))) {
            const bool typed = line.rfind("ostrelcloud ", 0) == 0;
            if (typed && !literal_block) {
                out += ".PP\n.nf\n";
            } else if (!typed) {
                out += literal_block ? ".fi\n.PP\n" : text_block ? ".br\n" : ".PP\n";
            }
            literal_block = typed;
            text_block = !typed;
            out += (typed ? literal(line) : roff(line)) + "\n";
        }
        if (literal_block) {
            out += ".fi\n";
        }
        for (const nlohmann::json& flag : command.value("Flags", nlohmann::json::array())) {
            if (flag.value("Hidden", false)) {
                continue;
            }
            std::string head;
            for (const std::string& n : flag_names(flag.at("Name"))) {
                head += (head.empty() ? "" : ", ") + std::string("\\fB") + literal(n) + "\\fR";
            }
            if (flag.value("HasValue", false)) {
                head += " \\fIvalue\\fR";
            }
            out += ".TP\n" + head + "\n" + roff(flag.value("Description", "")) + "\n";
        }
    }
    return out;
}

std::string plugin_completion(const nlohmann::json& metadata) {
    std::string words;
    std::string cases;
    for (const nlohmann::json& command : commands_of(metadata)) {
        std::string names = command.at("Name");
        words += (words.empty() ? "" : " ") + names;
        if (std::string alias = command.value("Alias", ""); !alias.empty()) {
            words += " " + alias;
            names += "|" + alias;
        }
        std::string flags;
        for (const nlohmann::json& flag : command.value("Flags", nlohmann::json::array())) {
            if (!flag.value("Hidden", false)) {
                for (const std::string& n : flag_names(flag.at("Name"))) {
                    flags += n + " ";
                }
            }
        }
        cases += "        " + names + ") flags=\"" + flags + "--help\" ;;\n";
    }
    return "# bash completion for container-registry: its commands, and the flags of each.\n"
           "# Generated from the plug-in's command catalogue when the package is built.\n"
           "_container_registry()\n"
           "{\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} command= flags= i\n"
           "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "        case ${COMP_WORDS[i]} in\n"
           "            -*) ;;\n"
           "            *) command=${COMP_WORDS[i]}; break ;;\n"
           "        esac\n"
           "    done\n"
           "    if [[ -z $command ]]; then\n"
           "        if [[ $cur == -* ]]; then\n"
           "            COMPREPLY=($(compgen -W '--help --version' -- \"$cur\"))\n"
           "        else\n"
           "            COMPREPLY=($(compgen -W '" + words + "' -- \"$cur\"))\n"
           "        fi\n"
           "        return\n"
           "    fi\n"
           "    case $command in\n" + cases +
           "        *) return ;;\n"
           "    esac\n"
           "    # Arguments and option values fall back to file names (complete -o default).\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
           "    fi\n"
           "}\n"
           "complete -o default -F _container_registry container-registry\n";
}

// cr-sandbox --help: the usage line, a description, then sections. A section
// starts with a line "Heading:" after a blank line; its lines are paragraphs
// (not indented), rows "  TERM   DESCRIPTION" whose description continues on
// lines indented to its column, or examples (indented, without such a gap).
std::string sandbox_sections(const std::string& help) {
    std::vector<std::string> lines = lines_of(help);
    std::string out;
    std::size_t i = 0;
    if (lines.empty() || lines[0].rfind("Usage: ", 0) != 0) {
        throw std::runtime_error("the help does not start with a usage line");
    }
    const std::string usage = lines[0].substr(7);
    const auto space = usage.find(' ');
    out += ".SH SYNOPSIS\n.B " + literal(usage.substr(0, space)) + "\n";
    if (space != std::string::npos) {
        out += literal(usage.substr(space + 1)) + "\n";
    }
    out += ".SH DESCRIPTION\n";
    ++i;

    enum class Block { None, Paragraph, Example, Row };
    Block block = Block::None;
    const auto indent_of = [](const std::string& line) { return line.find_first_not_of(' '); };
    for (bool previous_blank = true; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (trim(line).empty()) {
            if (block == Block::Example) {
                out += ".fi\n";
            }
            block = Block::None;
            previous_blank = true;
            continue;
        }
        const bool heading = previous_blank && line[0] != ' ' && line.back() == ':';
        previous_blank = false;
        if (heading) {
            std::string title = line.substr(0, line.size() - 1);
            for (char& c : title) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            out += ".SH " + title + "\n";
            block = Block::None;
            continue;
        }
        const std::size_t indent = indent_of(line);
        if (indent == 0) {
            if (block == Block::Example) {
                out += ".fi\n";
            }
            if (block != Block::Paragraph) {
                out += ".PP\n";
            }
            out += roff(line) + "\n";
            block = Block::Paragraph;
            continue;
        }
        if (indent > 2 && (block == Block::Row || block == Block::Example)) {
            // The description of a row, or an example, goes on.
            out += (block == Block::Row ? roff(trim(line)) : literal(line.substr(2))) + "\n";
            continue;
        }
        // A row: the term ends at the column its continuation lines start at,
        // else at the first gap of two blanks.
        std::size_t column = std::string::npos;
        if (i + 1 < lines.size() && indent_of(lines[i + 1]) != std::string::npos && indent_of(lines[i + 1]) > 2 &&
            indent_of(lines[i + 1]) < line.size() && line[indent_of(lines[i + 1]) - 1] == ' ') {
            column = indent_of(lines[i + 1]);
        } else if (auto gap = line.find("  ", 2); gap != std::string::npos) {
            column = line.find_first_not_of(' ', gap);
        }
        if (column == std::string::npos) {
            if (block != Block::Example) {
                out += ".PP\n.nf\n";
            }
            out += literal(line.substr(2)) + "\n";
            block = Block::Example;
            continue;
        }
        if (block == Block::Example) {
            out += ".fi\n";
        }
        out += ".TP\n\\fB" + literal(trim(line.substr(0, column))) + "\\fR\n" + roff(line.substr(column)) + "\n";
        block = Block::Row;
    }
    if (block == Block::Example) {
        out += ".fi\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 6 && args[0] == "plugin-man") {
            const auto metadata = nlohmann::json::parse(read_file(args[1]));
            write_file(args[5], fill_template(read_file(args[2]), args[3], args[4], plugin_commands(metadata)));
        } else if (args.size() == 3 && args[0] == "plugin-completion") {
            write_file(args[2], plugin_completion(nlohmann::json::parse(read_file(args[1]))));
        } else if (args.size() == 6 && args[0] == "sandbox-man") {
            write_file(args[5], fill_template(read_file(args[2]), args[3], args[4], sandbox_sections(read_file(args[1]))));
        } else {
            std::fputs("usage: cr_doc_gen plugin-man|plugin-completion|sandbox-man ...\n", stderr);
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cr_doc_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
