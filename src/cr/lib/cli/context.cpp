/*
 * Turns the words after a command into option values and positional arguments, and answers lookups
 * on the result. Declaring the options creates one slot for each, holding its names; parsing then
 * fills the slots and, on success, the arguments. The parser stops at the first positional word,
 * so words are reordered beforehand to let options follow arguments. `Context::Parse` runs these
 * steps in order and turns a parser failure into an error. The parser and the getters find a slot
 * by any of its names, and the earliest declared match wins.
 */
#include <cr/lib/cli/context.hpp>
#include <cr/lib/cli/parser.hpp>
#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/text/strings.hpp>

#include <utility>

namespace cr::lib::cli {
namespace {

// The boolean spellings the parser accepts after "=".
std::optional<bool> parse_bool(std::string_view text) {
    // The match is exact, so "yes", "tRUE" and an empty text give no value, which the caller can
    // tell apart from a valid false.
    for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (text == yes) {
            return true;
        }
    }
    for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (text == no) {
            return false;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> ReorderCommandWords(const std::vector<std::string>& words) {
    std::ptrdiff_t first_option = -1;
    std::ptrdiff_t terminator = -1;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            terminator = static_cast<std::ptrdiff_t>(i);
            // Words behind "--" are positional even if they begin with a dash, so they must not be
            // taken for the first option.
            break;
        }
        if (word == "-") {
            continue;
        }
        if (first_option == -1 && !word.empty() && word.front() == '-') {
            first_option = static_cast<std::ptrdiff_t>(i);
        }
    }
    if (first_option == -1) {
        // Without an option before "--" there is nothing to move: {"--", "-q"} stays as it is, and
        // the parser then consumes "--".
        return words;
    }
    const auto at = [&](std::ptrdiff_t i) { return words.begin() + i; };
    // Joins three slices: from the first option up to "--", the words before that option, then
    // "--" and the rest. For {"a", "-q", "--", "b"} the indexes are 1 and 2, giving {"-q"}, {"a"}
    // and {"--", "b"}. The words after the first option keep their order.
    std::vector<std::string> result(at(first_option), terminator == -1 ? words.end() : at(terminator));
    result.insert(result.end(), words.begin(), at(first_option));
    if (terminator != -1) {
        result.insert(result.end(), at(terminator), words.end());
    }
    return result;
}

void ContextAccess::Declare(Context& context, const std::vector<Flag>& flags) {
    for (const Flag& flag : flags) {
        Context::Slot slot;
        slot.kind = flag.kind;
        std::string_view rest = flag.name;
        // Cuts one name per pass: "quiet, q" yields "quiet", then " q", trimmed to "q". On the
        // last pass `comma` is `npos`, so `substr` takes all that is left. Empty names are
        // dropped, since an empty entry could never be matched by the parser.
        while (true) {
            const std::size_t comma = rest.find(',');
            const std::string_view name = Trim(rest.substr(0, comma), " ");
            if (!name.empty()) {
                slot.names.emplace_back(name);
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
        context.m_slots.push_back(std::move(slot));
    }
}

ParseResult ContextAccess::Parse(Context& context, const std::vector<std::string>& words) {
    // Which declared names were used, per slot, to detect two forms of one option.
    std::vector<std::vector<bool>> used(context.m_slots.size());
    for (std::size_t s = 0; s < context.m_slots.size(); ++s) {
        used[s].assign(context.m_slots[s].names.size(), false);
    }
    ParseResult result;
    std::size_t i = 0;
    while (i < words.size()) {
        const std::string& word = words[i];
        // The size test catches both an empty word and a lone "-", which are positional. `i` stays
        // on the word, so it becomes the first argument.
        if (word.size() < 2 || word.front() != '-') {
            break;
        }
        std::size_t dashes = 1;
        if (word[1] == '-') {
            dashes = 2;
            if (word.size() == 2) {
                // Steps past "--" before leaving the loop, so it does not appear among the
                // arguments.
                ++i;
                break;
            }
        }
        std::string name = word.substr(dashes);
        // Rejects a third dash and a missing name, as in "---q" or "--=x".
        if (name.empty() || name.front() == '-' || name.front() == '=') {
            result.failure = ParseFailure::Syntax;
            result.message = "bad flag syntax: " + word;
            break;
        }
        ++i;
        bool has_value = false;
        std::string value;
        // Splits at the first "=", so "--opt=a=b" gives the value "a=b". `has_value` is kept apart
        // from the text because "--opt=" supplies an empty value and must not take the next word.
        if (const std::size_t eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        Context::Slot* slot = nullptr;
        std::size_t slot_index = 0;
        std::size_t name_index = 0;
        for (std::size_t s = 0; s < context.m_slots.size() && slot == nullptr; ++s) {
            for (std::size_t n = 0; n < context.m_slots[s].names.size(); ++n) {
                if (context.m_slots[s].names[n] == name) {
                    slot = &context.m_slots[s];
                    slot_index = s;
                    name_index = n;
                    break;
                }
            }
        }
        if (slot == nullptr) {
            result.failure = ParseFailure::Syntax;
            result.message = "flag provided but not defined: -" + name;
            break;
        }
        // A switch takes a value only through "=". In "-q false" the switch is on and "false" is
        // the first positional word.
        if (slot->kind == FlagKind::Switch) {
            bool on = true;
            if (has_value) {
                const std::optional<bool> parsed = parse_bool(value);
                if (!parsed) {
                    result.failure = ParseFailure::Syntax;
                    result.message = "invalid boolean value " + gofmt::Quote(value) + " for -" + name + ": parse error";
                    break;
                }
                on = *parsed;
            }
            // Stores one normalized spelling, so "-q=T" becomes "true", the text `Context::Bool`
            // compares with.
            slot->value = on ? "true" : "false";
        } else {
            // Takes the next word unexamined, so even "-q" or "--" can be a value. `i` has already
            // moved past the option word.
            if (!has_value && i < words.size()) {
                value = words[i];
                ++i;
                has_value = true;
            }
            if (!has_value) {
                result.failure = ParseFailure::Syntax;
                result.message = "flag needs an argument: -" + name;
                break;
            }
            if (slot->kind == FlagKind::List) {
                // Must come before the move below, which empties `value`. A list option thus keeps
                // every value in `values` and the latest one in `value`.
                slot->values.push_back(value);
            }
            slot->value = std::move(value);
        }
        slot->set = true;
        used[slot_index][name_index] = true;
    }
    if (result.failure == ParseFailure::None) {
        // `i` is now at the first positional word or at the end. After a failure the arguments are
        // left alone, but options read before it keep their values.
        context.m_args.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
        // Two names of one option on the same command line are refused.
        for (std::size_t s = 0; s < context.m_slots.size(); ++s) {
            const Context::Slot& slot = context.m_slots[s];
            const std::string* first = nullptr;
            for (std::size_t n = 0; n < slot.names.size(); ++n) {
                if (!used[s][n]) {
                    continue;
                }
                if (first != nullptr) {
                    result.failure = ParseFailure::TwoForms;
                    // The order follows the declaration, not the command line: for "quiet, q" the
                    // text ends in "q quiet" whichever was typed first. Repeating a single name is
                    // accepted, because it marks just one entry in `used`.
                    result.message = "Cannot use two forms of the same flag: " + slot.names[n] + " " + *first;
                    return result;
                }
                first = &slot.names[n];
            }
        }
    }
    return result;
}

void ContextAccess::SetIdentity(Context& context, std::string command_name, std::function<std::string()> help) {
    context.m_command_name = std::move(command_name);
    context.m_help = std::move(help);
}

// The pointer refers into `m_slots` and is valid only while that vector is unchanged.
const Context::Slot* Context::find(std::string_view name) const {
    for (const Slot& slot : m_slots) {
        for (const std::string& declared : slot.names) {
            if (declared == name) {
                return &slot;
            }
        }
    }
    return nullptr;
}

std::string Context::String(std::string_view name) const {
    const Slot* slot = find(name);
    // The kind is not checked: a switch that was given returns "true" or "false", and a list
    // option its last value.
    return slot == nullptr ? std::string() : slot->value;
}

bool Context::Bool(std::string_view name) const {
    const Slot* slot = find(name);
    // The kind test keeps a value option that was given the text "true" from reading as a switch
    // that is on.
    return slot != nullptr && slot->kind == FlagKind::Switch && slot->value == "true";
}

std::vector<std::string> Context::StringSlice(std::string_view name) const {
    const Slot* slot = find(name);
    // Only list options fill `values`, so a value option yields an empty vector here even when it
    // was given.
    return slot == nullptr ? std::vector<std::string>() : slot->values;
}

bool Context::IsSet(std::string_view name) const {
    const Slot* slot = find(name);
    // Tells whether the option was given, not what it holds: true for "--quiet=false" and for
    // "--format=" as well.
    return slot != nullptr && slot->set;
}

Expected<Context> Context::Parse(std::string command_name, const std::vector<Flag>& flags,
                                 const std::vector<std::string>& args, std::function<std::string()> help) {
    Context context;
    ContextAccess::Declare(context, flags);
    // Slots must be declared first, or every option would be rejected as not defined. The caller
    // gets only the message of a failure, not its `ParseFailure` kind.
    const ParseResult result = ContextAccess::Parse(context, ReorderCommandWords(args));
    if (result.failure != ParseFailure::None) {
        return Fail(result.message);
    }
    ContextAccess::SetIdentity(context, std::move(command_name), std::move(help));
    return context;
}

}  // namespace cr::lib::cli
