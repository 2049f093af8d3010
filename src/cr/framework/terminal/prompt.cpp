/*
 * Asks a question on an output stream, reads one line and stores the converted answer through the
 * typed pointer the caller passed. Resolve picks one of two loops: a free answer converted by the
 * pointer's type, or a number chosen from a list. Both build the question once, then call
 * ReadAnswer until an answer is accepted. A bad answer prints a hint and asks again, or ends the
 * prompt under NoLoop; a failed read ends it in either mode. The destination is written after an
 * answer has passed its checks, so a failed prompt leaves the old value in place.
 */
#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/terminal/prompt.hpp>
#include <cr/framework/terminal/password.hpp>
#include <cr/lib/text/strings.hpp>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <istream>
#include <limits>
#include <ostream>
#include <type_traits>

namespace cr::fw::terminal {

namespace {

using fw::i18n::T;

// Shortest text that reads back as `value`, exponent form for very small or large values.
template <class F>
std::string FormatFloat(F value) {
    char buffer[64];
    auto sci = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, sci.ptr);
    auto e = text.find('e');
    if (e == std::string::npos) {
        return text;  // inf, nan
    }
    int exponent = std::atoi(text.c_str() + e + 1);
    // Exponents from -4 to 20 are written in plain digits, the rest in scientific form: 100000
    // gives "100000", 1e21 gives "1e+21" and 0.00001 gives "1e-05". The limits also keep the plain
    // form well within the buffer.
    if (exponent < -4 || exponent >= 21) {
        std::string mantissa = text.substr(0, e);
        std::string sign = exponent < 0 ? "-" : "+";
        std::string digits = std::to_string(exponent < 0 ? -exponent : exponent);
        if (digits.size() < 2) {
            digits = "0" + digits;
        }
        return mantissa + "e" + sign + digits;
    }
    auto fixed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, fixed.ptr);
}

// The variant's index selects the name, so the entries must keep the order of the types in
// Destination.
std::string TypeName(const Destination& destination) {
    static const char* const names[] = {"nil",     "*bool",   "*int8",    "*int16",    "*int32",
                                        "*int64",  "*uint8",  "*uint16",  "*uint32",   "*uint64",
                                        "*float32", "*float64", "*string", "*interface {}"};
    return names[destination.index()];
}

// Covers both the nullptr_t alternative and a typed pointer that is null. CurrentValueText and
// Convert dereference without a check, so ResolveSingle asks this first.
bool IsNull(const Destination& destination) {
    return std::visit(
        [](auto p) -> bool {
            if constexpr (std::is_same_v<decltype(p), std::nullptr_t>) {
                return true;
            } else {
                return p == nullptr;
            }
        },
        destination);
}

std::string CurrentValueText(const Destination& destination) {
    return std::visit(
        [](auto p) -> std::string {
            using P = decltype(p);
            if constexpr (std::is_same_v<P, std::nullptr_t>) {
                return "<nil>";
            } else {
                using V = std::remove_pointer_t<P>;
                if constexpr (std::is_same_v<V, bool>) {
                    return *p ? "true" : "false";
                } else if constexpr (std::is_same_v<V, std::string>) {
                    return *p;
                } else if constexpr (std::is_floating_point_v<V>) {
                    return FormatFloat(*p);
                } else if constexpr (std::is_integral_v<V>) {
                    if constexpr (std::is_signed_v<V>) {
                        return std::to_string(static_cast<long long>(*p));
                    } else {
                        return std::to_string(static_cast<unsigned long long>(*p));
                    }
                } else {
                    // The remaining type is DynamicValue, so a second visit looks at the kind held
                    // inside it; int64_t and uint64_t end in its last branch.
                    return std::visit(
                        [](const auto& v) -> std::string {
                            using D = std::decay_t<decltype(v)>;
                            if constexpr (std::is_same_v<D, std::monostate>) {
                                return "<nil>";
                            } else if constexpr (std::is_same_v<D, bool>) {
                                return v ? "true" : "false";
                            } else if constexpr (std::is_same_v<D, std::string>) {
                                return v;
                            } else if constexpr (std::is_same_v<D, double>) {
                                return FormatFloat(v);
                            } else {
                                return std::to_string(v);
                            }
                        },
                        *p);
                }
            }
        },
        destination);
}

// Accepts these four words in any ASCII letter case. Other text, "true" and "1" included, gives
// NotBool and leaves `out` unchanged.
Expected<void, PromptError> ParseBool(const std::string& answer, bool& out) {
    std::string lower = lib::ToLowerASCII(answer);
    if (lower == "y" || lower == "yes") {
        out = true;
        return {};
    }
    if (lower == "n" || lower == "no") {
        out = false;
        return {};
    }
    return Unexpected(PromptError::Of(InputError::NotBool));
}

// The whole text must be one decimal number that fits I. An overflow is reported through `ec`, so
// "300" for an int8_t gives NotNumber; an early stop, as on "12a", shows in `ptr`. Parsing fills a
// local, so `out` keeps its value on failure.
template <class I>
Expected<void, PromptError> ParseInteger(const std::string& answer, I& out) {
    std::string_view text = answer;
    // from_chars takes a leading minus for signed types but no plus, so one plus is dropped here.
    // A second sign is refused, because "+-5" would otherwise be read as -5. Unsigned types skip
    // this step and reject "+5".
    if constexpr (std::is_signed_v<I>) {
        if (!text.empty() && text.front() == '+') {
            text.remove_prefix(1);
            if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
                return Unexpected(PromptError::Of(InputError::NotNumber));
            }
        }
    }
    I value{};
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        return Unexpected(PromptError::Of(InputError::NotNumber));
    }
    out = value;
    return {};
}

template <class F>
Expected<void, PromptError> ParseFloating(const std::string& answer, F& out) {
    if (answer.empty()) {
        return Unexpected(PromptError::Of(InputError::NotFloat));
    }
    // strtod does not clear errno on success, so an ERANGE left from earlier would make a good
    // number look bad.
    errno = 0;
    char* end = nullptr;
    double value = std::strtod(answer.c_str(), &end);
    // The end pointer must reach the end of the answer, which rejects "1.5x"; ERANGE rejects a
    // number too large for a double, such as "1e400".
    if (end != answer.c_str() + answer.size() || errno == ERANGE) {
        return Unexpected(PromptError::Of(InputError::NotFloat));
    }
    out = static_cast<F>(value);
    return {};
}

Expected<void, PromptError> Convert(const std::string& answer, Destination destination) {
    return std::visit(
        [&](auto p) -> Expected<void, PromptError> {
            using P = decltype(p);
            if constexpr (std::is_same_v<P, std::nullptr_t>) {
                return Unexpected(PromptError{"Unable to set value of unknown type 'nil'", InputError::None});
            } else {
                using V = std::remove_pointer_t<P>;
                if constexpr (std::is_same_v<V, bool>) {
                    return ParseBool(answer, *p);
                } else if constexpr (std::is_same_v<V, std::string>) {
                    *p = answer;
                    return {};
                } else if constexpr (std::is_floating_point_v<V>) {
                    return ParseFloating(answer, *p);
                } else if constexpr (std::is_integral_v<V>) {
                    return ParseInteger(answer, *p);
                } else {
                    // The kind held at run time picks the parser. The result is built in a
                    // separate D and assigned on success, so the kind stays the same: an int64_t 7
                    // answered with "12" becomes int64_t 12, and answered with "abc" it stays 7.
                    return std::visit(
                        [&](const auto& held) -> Expected<void, PromptError> {
                            using D = std::decay_t<decltype(held)>;
                            if constexpr (std::is_same_v<D, std::monostate>) {
                                return Unexpected(
                                    PromptError{"Unable to set value of unknown type '<nil>'", InputError::None});
                            } else {
                                D fresh{};
                                // The string branch does not set this, so it relies on a
                                // default-constructed result meaning success.
                                Expected<void, PromptError> converted;
                                if constexpr (std::is_same_v<D, bool>) {
                                    converted = ParseBool(answer, fresh);
                                } else if constexpr (std::is_same_v<D, std::string>) {
                                    fresh = answer;
                                } else if constexpr (std::is_same_v<D, double>) {
                                    converted = ParseFloating(answer, fresh);
                                } else {
                                    converted = ParseInteger(answer, fresh);
                                }
                                if (converted) {
                                    *p = fresh;
                                }
                                return converted;
                            }
                        },
                        *p);
                }
            }
        },
        destination);
}

// Gives ResolveSingle the hint to print before it asks again. Errors of kind None, such as a
// ValidateFunc rejection, have no fixed hint and show their own message.
std::string ReaskText(const PromptError& error) {
    switch (error.kind) {
        case InputError::InputEmpty:
            return T("Please enter value.");
        case InputError::NotNumber:
            return T("Please enter a valid number.");
        case InputError::NotFloat:
            return T("Please enter a valid floating number.");
        case InputError::NotBool:
            return T("Please enter 'y', 'n', 'yes' or 'no'.");
        default:
            return error.message;
    }
}

}  // namespace

// The texts are not translated; they are what the caller receives under NoLoop, while ReaskText
// chooses the user's wording from the kind.
PromptError PromptError::Of(InputError kind) {
    switch (kind) {
        case InputError::InputEmpty:
            return {"input is empty", kind};
        case InputError::NotNumber:
            return {"input is not a number", kind};
        case InputError::NotFloat:
            return {"input is not a floating point number", kind};
        case InputError::NotBool:
            return {"input must be 'y', 'n', 'yes' or 'no'", kind};
        case InputError::OutOfRange:
            return {"input is out of range", kind};
        case InputError::None:
            break;
    }
    return {"", InputError::None};
}

Expected<std::string> ReadLine(std::istream& in) {
    std::string bytes;
    char c = 0;
    while (true) {
        // Input "yes" that ends without a newline fails here with "EOF"; the three bytes are not
        // taken as an answer.
        if (!in.get(c)) {
            return Fail(in.eof() ? "EOF" : "read error");
        }
        if (c == '\n') {
            break;
        }
        // No answer holds a NUL or comes near the limit: such input (a file
        // or device given as standard input by mistake) ends the prompt at
        // once instead of growing without end.
        if (c == '\0') {
            return Fail(T("the answer contains a NUL character"));
        }
        // Checking before the append lets 65536 bytes followed by a newline pass, while one more
        // byte fails. White space counts, since trimming comes later.
        if (bytes.size() == k_answer_limit) {
            return Fail(T("the answer is longer than 64 KiB"));
        }
        bytes += c;
    }
    return lib::TrimASCIISpace(bytes);
}

// Keeps pointers to both streams, so they must outlive the Prompt.
Prompt::Prompt(std::string message, std::vector<std::string> choices, PromptOptions options, std::istream& in,
               std::ostream& out, bool input_is_console)
    : m_message(std::move(message)),
      m_choices(std::move(choices)),
      m_options(std::move(options)),
      m_in(&in),
      m_out(&out),
      m_input_is_console(input_is_console) {}

// A non-empty choice list selects the numbered menu. ValidateFunc is consulted for single answers
// and not for choices.
Expected<void, PromptError> Prompt::Resolve(Destination destination) {
    if (!m_choices.empty()) {
        return ResolveChoices(destination);
    }
    return ResolveSingle(destination);
}

Expected<std::string, PromptError> Prompt::ReadAnswer(const std::string& question) {
    *m_out << question << PromptColor(">") << ' ';
    // The question ends without a line break, so a buffered stream could hold it back while the
    // read waits for the user.
    m_out->flush();
    Expected<std::string> answer;
    // Echo-off reading needs a console; from a pipe or file the line is read normally and just not
    // written out. The line break is added in both cases because the input's own one does not
    // appear in the output.
    if (m_options.HideInput) {
        if (m_input_is_console) {
            answer = ReadPassword(*m_in);
        } else {
            answer = ReadLine(*m_in);
        }
        *m_out << '\n';
    } else {
        answer = ReadLine(*m_in);
        // A console already shows what is typed. For other input the answer is written out, so the
        // output reads like a typed session.
        if (answer && !m_input_is_console) {
            *m_out << *answer << '\n';
        }
    }
    m_out->flush();
    // Both loops return this error at once, whatever NoLoop says, so end of input cannot make them
    // ask forever.
    if (!answer) {
        return Unexpected(
            PromptError{T("Could not read from input: ") + answer.error().message(), InputError::None});
    }
    return std::move(*answer);
}

Expected<void, PromptError> Prompt::ResolveSingle(Destination destination) {
    if (IsNull(destination)) {
        return Unexpected(PromptError{m_message + " (invalid destination: nil)", InputError::None});
    }
    // An empty DynamicValue has no kind to convert an answer to, so it is refused before anything
    // is asked. The dereference relies on the null check above.
    if (auto* dynamic = std::get_if<DynamicValue*>(&destination);
        dynamic != nullptr && std::holds_alternative<std::monostate>(**dynamic)) {
        return Unexpected(
            PromptError{m_message + " (invalid destination: pointer to an interface of an unknown type <nil>)",
                        InputError::None});
    }

    std::string question = m_message;
    // The suffix shows what an empty answer keeps: " [Y/n]" for true, " [y/N]" for false, " (8)"
    // for an integer holding 8. Under Required there is no default to take, so a bool shows "
    // [y/n]" and other types show nothing.
    if (!m_options.HideDefault) {
        bool* as_bool = nullptr;
        if (auto* b = std::get_if<bool*>(&destination)) {
            as_bool = *b;
        }
        bool dynamic_bool = false;
        if (auto* d = std::get_if<DynamicValue*>(&destination); d != nullptr && std::holds_alternative<bool>(**d)) {
            dynamic_bool = true;
        }
        if (as_bool != nullptr || dynamic_bool) {
            bool current = as_bool != nullptr ? *as_bool : std::get<bool>(**std::get_if<DynamicValue*>(&destination));
            if (m_options.Required) {
                question += " [y/n]";
            } else {
                question += current ? " [Y/n]" : " [y/N]";
            }
        } else if (!m_options.Required) {
            question += " (" + CurrentValueText(destination) + ")";
        }
    }

    while (true) {
        auto read = ReadAnswer(question);
        if (!read) {
            return Unexpected(std::move(read).error());
        }
        const std::string& answer = *read;
        std::optional<PromptError> error;
        // An empty answer without Required sets no error and skips conversion, so the prompt
        // succeeds and the destination keeps its value.
        if (!answer.empty()) {
            // The validator sees the text before conversion, and a rejection skips Convert, so a
            // refused answer does not reach the destination.
            if (m_options.ValidateFunc) {
                if (auto rejected = m_options.ValidateFunc(answer)) {
                    error = PromptError{*rejected, InputError::None};
                }
            }
            if (!error) {
                if (auto converted = Convert(answer, destination); !converted) {
                    error = std::move(converted).error();
                }
            }
        } else if (m_options.Required) {
            error = PromptError::Of(InputError::InputEmpty);
        }
        if (!error) {
            return {};
        }
        if (m_options.NoLoop) {
            return Unexpected(std::move(*error));
        }
        *m_out << FailureColor(ReaskText(*error)) << '\n';
    }
}

Expected<void, PromptError> Prompt::ResolveChoices(Destination destination) {
    auto* text_destination = std::get_if<std::string*>(&destination);
    if (text_destination == nullptr) {
        return Unexpected(
            PromptError{m_message + " (unsupported destination type: " + TypeName(destination) + ")",
                        InputError::None});
    }
    if (*text_destination == nullptr) {
        return Unexpected(PromptError{m_message + " (invalid destination: nil)", InputError::None});
    }
    std::string& target = **text_destination;

    std::string question = m_message;
    int default_number = 0;
    for (std::size_t i = 0; i < m_choices.size(); ++i) {
        question += "\n" + std::to_string(i + 1) + ". " + m_choices[i];
        // The search goes on after a match, so among duplicate choices the last one gives the
        // default number. With choices a, b, c and target "b" the question ends in " (2)"; with no
        // match it ends in " ()".
        if (m_choices[i] == target) {
            default_number = static_cast<int>(i + 1);
        }
    }
    question += T("\nEnter a number");
    if (!m_options.HideDefault && !m_options.Required) {
        question += default_number > 0 ? " (" + std::to_string(default_number) + ")" : " ()";
    }

    const auto count = static_cast<long long>(m_choices.size());
    while (true) {
        auto read = ReadAnswer(question);
        if (!read) {
            return Unexpected(std::move(read).error());
        }
        const std::string& answer = *read;
        std::optional<PromptError> error;
        long long chosen = 0;
        if (!answer.empty()) {
            long long number = 0;
            // Text that is no number, or one too large for long long, gives NotNumber; a number
            // off the menu gives OutOfRange. With three choices, "x" is the first case and "4" the
            // second.
            if (!ParseInteger(answer, number)) {
                error = PromptError::Of(InputError::NotNumber);
            } else if (number < 1 || number > count) {
                error = PromptError::Of(InputError::OutOfRange);
            } else {
                chosen = number;
            }
        } else if (m_options.Required) {
            error = PromptError::Of(InputError::InputEmpty);
        }
        if (!error) {
            // Zero means an empty answer was accepted; the target then stays as it is, even if it
            // matches none of the choices. Menu numbers start at 1, so answer 2 stores
            // m_choices[1].
            if (chosen > 0) {
                target = m_choices[static_cast<std::size_t>(chosen - 1)];
            }
            return {};
        }
        if (m_options.NoLoop) {
            return Unexpected(std::move(*error));
        }
        // One hint serves all the error kinds here; the kind itself reaches the caller under
        // NoLoop.
        std::string reask = T("Please enter a number between 1 to {{.Count}}.", {{"Count", std::to_string(count)}});
        *m_out << FailureColor(reask) << '\n';
    }
}

}  // namespace cr::fw::terminal
