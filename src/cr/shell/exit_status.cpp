/*
 * Turns the outcome of a run into the process exit status, in two stages. RunWithAbortHandler
 * wraps the command and converts what it throws: AbortStatus decides whether the text is a number,
 * which silently becomes the status, while other text is printed and gives 1. FinishOutput takes
 * the resulting status and can still change it when the flush shows that output was lost. It
 * therefore has to come last, since a write made after it goes unchecked.
 */
#include <cr/framework/terminal/std_output.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/text/strings.hpp>
#include <cr/shell/exit_status.hpp>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <ostream>
#include <string>

namespace cr::shell {

std::optional<int> AbortStatus(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // A second sign is refused here because from_chars itself accepts a minus: without this test
    // "+-5" would pass as a number.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
        return std::nullopt;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    // The process status keeps the low bits, as the operating system does.
    const unsigned long long bits = negative ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    // "-1" becomes 0 - 1 in unsigned arithmetic, keeps its low 32 bits 0xFFFFFFFF and comes back
    // as -1; "4294967303" comes back as 7.
    return static_cast<int>(static_cast<unsigned int>(bits & 0xFFFFFFFFULL));
}

int RunWithAbortHandler(const std::function<int()>& body, std::ostream& out) {
    const auto report = [&out](std::string_view text) {
        if (const std::optional<int> status = AbortStatus(text)) {
            out << std::flush;
            return *status;
        }
        out << text << '\n' << std::flush;
        return static_cast<int>(k_exit_failure);
    };
    try {
        return body();
    } catch (const Abort& abort) {
        return report(abort.text);
    } catch (const std::bad_alloc&) {
        // Whatever ran out, the library's own text ("std::bad_alloc") tells
        // the user nothing.
        return report("FAILED\nNot enough memory to complete the command.");
    } catch (const std::exception& error) {
        // A fault below the command that nothing caught: still a failure the
        // user must recognise as one, with the library's text as the reason.
        return report(std::string("FAILED\n") + error.what());
    }
}

int FinishOutput(int status) {
    const auto flushed = fw::terminal::FlushStandardOutputs();
    if (flushed) {
        return status;
    }
    const fw::terminal::WriteFailure& failure = flushed.error();
    if (failure.fd == STDOUT_FILENO) {
        if (failure.error == EPIPE) {
            // raise has no effect while SIGPIPE is ignored, so the default action, which ends the
            // process, is put back first.
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
        }
        std::cerr << i18n::T("CRC0610E", {{"Error", lib::ErrnoText(failure.error)}}) << '\n' << std::flush;
    }
    // A status that already tells of a failure is kept: 3 stays 3, while 0 becomes 1.
    return status == k_exit_ok ? k_exit_failure : status;
}

}  // namespace cr::shell
