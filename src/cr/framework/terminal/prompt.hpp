#pragma once
// Interactive prompts: a question, an answer read from the input, converted
// into a destination, re-asked on bad input unless `NoLoop` is set.
#include <cr/lib/expected/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cr::fw::terminal {

// Which well-known input error a `PromptError` is (compare kinds, not texts).
enum class InputError {
    None,        // any other error (a validator's, a read error, a bad destination)
    InputEmpty,  // "input is empty"
    NotNumber,   // "input is not a number"
    NotFloat,    // "input is not a floating point number"
    NotBool,     // "input must be 'y', 'n', 'yes' or 'no'"
    OutOfRange,  // "input is out of range"
};

struct PromptError {
    std::string message;
    InputError kind = InputError::None;

    static PromptError Of(InputError kind);
};

struct PromptOptions {
    bool Required = false;
    bool HideInput = false;
    bool HideDefault = false;
    bool NoLoop = false;
    // Returns an error text for a rejected answer, nothing to accept it.
    std::function<std::optional<std::string>(const std::string&)> ValidateFunc;
};

// A value whose kind is decided at run time; the prompt replaces it with a
// fresh value of the same kind.
using DynamicValue = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

// Where an answer goes. `nullptr` is reported as an invalid destination.
using Destination =
    std::variant<std::nullptr_t, bool*, std::int8_t*, std::int16_t*, std::int32_t*, std::int64_t*,
                 std::uint8_t*, std::uint16_t*, std::uint32_t*, std::uint64_t*, float*, double*,
                 std::string*, DynamicValue*>;

class Prompt {
public:
    // `input_is_console`: `in` is the process's standard input and that is a
    // console (answers are not echoed; hidden input uses echo-off reading).
    Prompt(std::string message, std::vector<std::string> choices, PromptOptions options, std::istream& in,
           std::ostream& out, bool input_is_console);

    // Asks until the destination is filled (see `PromptOptions`). Fails with
    // the error that ended the prompt.
    Expected<void, PromptError> Resolve(Destination destination);

private:
    Expected<void, PromptError> ResolveSingle(Destination destination);
    Expected<void, PromptError> ResolveChoices(Destination destination);
    // Writes the question and the prompt sign, reads one answer.
    Expected<std::string, PromptError> ReadAnswer(const std::string& question);

    std::string m_message;
    std::vector<std::string> m_choices;
    PromptOptions m_options;
    std::istream* m_in;
    std::ostream* m_out;
    bool m_input_is_console;
};

// The longest answer a prompt reads (64 KiB, without the line break).
inline constexpr std::size_t k_answer_limit = 64 * 1024;

// Reads one line from `in` a byte at a time up to a newline (not kept), trims
// surrounding white space. End of input or a read error before the newline
// fails ("EOF" for end of input, else "read error") and drops the partial line;
// so does a NUL byte or a line longer than `k_answer_limit`, at once (the
// translated "the answer contains a NUL character", "the answer is longer
// than 64 KiB"), leaving the rest of the input unread.
Expected<std::string> ReadLine(std::istream& in);

}  // namespace cr::fw::terminal
