#include <cr/framework/terminal/password.hpp>
#include <cr/framework/terminal/prompt.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace cr::fw::terminal {

namespace {

// Signals that end the process: the first two end it with status 2, the
// others by the signal itself, as without the prompt.
constexpr int k_ending_signals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};
// Signals that stop it; SIGCONT resumes it.
constexpr int k_stopping_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Shared with the handlers; written only while the handled signals are
// blocked or from the handlers themselves (which block each other).
struct termios g_saved_state;
struct termios g_hidden_state;
volatile sig_atomic_t g_prompt_open = 0;
volatile sig_atomic_t g_echo_off = 0;

// The console shows what is typed again, if this prompt turned echo off.
void Restore() {
    if (g_echo_off != 0) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_state);
        g_echo_off = 0;
    }
}

// Turns echo off while the prompt is open and the process owns the console: a
// process in the background leaves the console to whoever is in front, and
// hides its input once it is brought back (SIGCONT). Returns errno of a
// failure, 0 otherwise.
int HideIfInFront() {
    if (g_prompt_open == 0 || g_echo_off != 0) {
        return 0;
    }
    const pid_t front = tcgetpgrp(STDIN_FILENO);
    if (front != -1 && front != getpgrp()) {
        return 0;
    }
    while (tcsetattr(STDIN_FILENO, TCSANOW, &g_hidden_state) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    g_echo_off = 1;
    return 0;
}

// Takes the default action of `signal` now: the handler is reset and the
// signal, blocked while its handler runs, is raised and let through.
void TakeDefaultAction(int signal) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal, &default_action, nullptr);
    raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

extern "C" void OnEndingSignal(int signal) {
    Restore();
    if (signal == SIGINT || signal == SIGTERM) {
        _exit(2);
    }
    TakeDefaultAction(signal);
}

void Install(int signal, void (*handler)(int), struct sigaction* old);

extern "C" void OnStoppingSignal(int signal) {
    const int saved_errno = errno;
    Restore();
    TakeDefaultAction(signal);
    // Continued: handle the next stop the same way. Echo goes off again in the
    // SIGCONT handler, which runs once this one returns.
    Install(signal, OnStoppingSignal, nullptr);
    errno = saved_errno;
}

extern "C" void OnContinue(int) {
    const int saved_errno = errno;
    HideIfInFront();
    errno = saved_errno;
}

// Every handled signal, blocked while a handler runs and around changes of the
// shared state. With SIGTTOU blocked, changing the console from a background
// process does not stop it.
sigset_t HandledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : k_ending_signals) {
        sigaddset(&set, signal);
    }
    for (const int signal : k_stopping_signals) {
        sigaddset(&set, signal);
    }
    sigaddset(&set, SIGCONT);
    return set;
}

void Install(int signal, void (*handler)(int), struct sigaction* old) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = HandledSignals();
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, old);
}

constexpr std::size_t k_handled_count = std::size(k_ending_signals) + std::size(k_stopping_signals) + 1;

// Installs the handlers for as long as it lives; puts the old ones back.
class PromptSignals {
public:
    PromptSignals() {
        std::size_t i = 0;
        for (const int signal : k_ending_signals) {
            Install(signal, OnEndingSignal, &m_old[i++]);
        }
        for (const int signal : k_stopping_signals) {
            Install(signal, OnStoppingSignal, &m_old[i++]);
        }
        Install(SIGCONT, OnContinue, &m_old[i]);
    }
    ~PromptSignals() {
        std::size_t i = 0;
        for (const int signal : k_ending_signals) {
            sigaction(signal, &m_old[i++], nullptr);
        }
        for (const int signal : k_stopping_signals) {
            sigaction(signal, &m_old[i++], nullptr);
        }
        sigaction(SIGCONT, &m_old[i], nullptr);
    }
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;

private:
    struct sigaction m_old[k_handled_count] {};
};

// Blocks the handled signals for as long as it lives.
class BlockedSignals {
public:
    BlockedSignals() {
        const sigset_t handled = HandledSignals();
        sigprocmask(SIG_BLOCK, &handled, &m_old);
    }
    ~BlockedSignals() { sigprocmask(SIG_SETMASK, &m_old, nullptr); }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

private:
    sigset_t m_old{};
};

}  // namespace

Expected<std::string> ReadPassword(std::istream& in) {
    struct termios saved {};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        return Fail(std::strerror(errno));
    }
    PromptSignals handlers;
    int error = 0;
    {
        BlockedSignals blocked;
        g_saved_state = saved;
        g_hidden_state = saved;
        g_hidden_state.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        g_prompt_open = 1;
        error = HideIfInFront();
        if (error != 0) {
            g_prompt_open = 0;
        }
    }
    if (error != 0) {
        return Fail(std::strerror(error));
    }
    Expected<std::string> line = ReadLine(in);
    BlockedSignals blocked;
    g_prompt_open = 0;
    Restore();
    return line;
}

}  // namespace cr::fw::terminal
