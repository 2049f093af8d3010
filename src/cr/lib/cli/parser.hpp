#pragma once
// Internal: the option parser shared by the application and `Context::Parse`.
#include <cr/lib/cli/context.hpp>

#include <optional>
#include <string>
#include <vector>

namespace cr::lib::cli {

// Where the parser gave up, if it did.
enum class ParseFailure {
    None,
    Syntax,     // a word the parser rejects; message like "flag provided but not defined: -x"
    TwoForms,   // two names of the same option were used together
};

struct ParseResult {
    ParseFailure failure = ParseFailure::None;
    std::string message;
};

// Gives the parser write access to a context under construction.
struct ContextAccess {
    // Declares `flags` on `context` (no values yet).
    static void Declare(Context& context, const std::vector<Flag>& flags);
    // Parses `words` left to right: options until the first positional word
    // (or "--", which is consumed); everything from there on is positional.
    static ParseResult Parse(Context& context, const std::vector<std::string>& words);
    static void SetIdentity(Context& context, std::string command_name,
                             std::function<std::string()> help);
};

// The word order a command's parser sees: the words before the first option
// word move behind the options; "--" and what follows stay at the end.
std::vector<std::string> ReorderCommandWords(const std::vector<std::string>& words);

}  // namespace cr::lib::cli
