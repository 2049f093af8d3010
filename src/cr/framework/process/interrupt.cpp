/*
 * Notes the first stop signal while a scope lives and, if nobody took it, raises it again when the
 * outermost scope ends. The handler stores the signal and writes a byte to a pipe, which wakes a
 * poll on WakeFd; the constructor resets this state and installs the handler, the destructor
 * restores the old one. The state is global, so nested scopes share one noted signal.
 */
#include <cr/framework/process/interrupt.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace cr::fw::process {
namespace {

constexpr std::array<int, 3> k_stop_signals = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> g_signal{0};
std::atomic<bool> g_taken{false};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free flags");

// The self-pipe that wakes a waiting runner; made once, kept for the process's life.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};

int g_depth = 0;
std::array<struct sigaction, k_stop_signals.size()> g_previous{};

extern "C" void note_stop_signal(int signal) {
    const int saved_errno = errno;
    int none = 0;
    // Swaps only from 0, so the first signal wins: SIGINT followed by SIGTERM leaves SIGINT.
    g_signal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
    const int fd = g_wake_write.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        // A full pipe makes this fail without blocking, which does no harm: it is readable
        // already.
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

void make_wake_pipe() {
    if (g_wake_read.load() >= 0) {
        char buffer[64];
        // Empties bytes left from an earlier scope, which would wake the next poll at once;
        // O_NONBLOCK ends the loop.
        while (::read(g_wake_read.load(), buffer, sizeof buffer) > 0) {
        }
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wake_read.store(fds[0]);
        g_wake_write.store(fds[1]);
    }
}

}  // namespace

InterruptScope::InterruptScope() {
    if (g_depth++ > 0) {
        return;
    }
    // Reset before the handlers go in, or a signal arriving in between would be lost.
    g_signal.store(0, std::memory_order_relaxed);
    g_taken.store(false, std::memory_order_relaxed);
    make_wake_pipe();
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    // Reads and writes under way go on; the runner waits on the wake pipe.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < k_stop_signals.size(); ++i) {
        sigaction(k_stop_signals[i], nullptr, &g_previous[i]);
        if (g_previous[i].sa_handler != SIG_IGN) {
            sigaction(k_stop_signals[i], &action, nullptr);
        }
    }
}

InterruptScope::~InterruptScope() {
    if (--g_depth > 0) {
        return;
    }
    for (std::size_t i = 0; i < k_stop_signals.size(); ++i) {
        sigaction(k_stop_signals[i], &g_previous[i], nullptr);
    }
    // The old handling is back by now, so raise reaches that and not note_stop_signal.
    const int signal = g_signal.load(std::memory_order_relaxed);
    if (signal != 0 && !g_taken.load(std::memory_order_relaxed)) {
        g_taken.store(true, std::memory_order_relaxed);
        ::raise(signal);
    }
}

int InterruptScope::Signal() { return g_signal.load(std::memory_order_relaxed); }

int InterruptScope::Take() {
    // The signal stays noted after a Take, so RunProcess in the same scope still refuses to start.
    const int signal = Signal();
    if (signal != 0) {
        g_taken.store(true, std::memory_order_relaxed);
    }
    return signal;
}

int InterruptScope::WakeFd() { return g_wake_read.load(std::memory_order_relaxed); }

}  // namespace cr::fw::process
