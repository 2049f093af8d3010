#include <cr/framework/process/process.hpp>

#include <cr/framework/process/interrupt.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace cr::fw::process {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

// The length of the longest start of `text` of at most `limit` bytes that
// does not end inside a UTF-8 sequence (`limit` itself when the text there is
// no valid UTF-8).
std::size_t character_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    const auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    for (std::size_t n = limit; n + 3 >= limit && n > 0; --n) {
        if (!continuation(n)) {
            return n;
        }
    }
    return limit;
}

// Splits output into lines for `on_line` as it arrives, holding at most
// `k_line_limit` bytes of an unfinished line.
class LineRelay {
public:
    explicit LineRelay(const std::function<void(std::string_view)>& on_line) : m_on_line(on_line) {}

    void Add(std::string_view data) {
        while (!data.empty()) {
            const std::size_t end = data.find('\n');
            if (end == std::string_view::npos) {
                m_pending.append(data);
                while (m_pending.size() > k_line_limit) {
                    const std::size_t n = character_cut(m_pending, k_line_limit);
                    m_on_line(std::string_view(m_pending).substr(0, n));
                    m_pending.erase(0, n);
                }
                return;
            }
            if (m_pending.empty()) {
                emit(data.substr(0, end));
            } else {
                m_pending.append(data.substr(0, end));
                emit(m_pending);
                m_pending.clear();
            }
            data.remove_prefix(end + 1);
        }
    }
    void Finish() {
        if (!m_pending.empty()) {
            emit(m_pending);
            m_pending.clear();
        }
    }

private:
    void emit(std::string_view line) {
        while (line.size() > k_line_limit) {
            const std::size_t n = character_cut(line, k_line_limit);
            m_on_line(line.substr(0, n));
            line.remove_prefix(n);
        }
        m_on_line(line);
    }

    const std::function<void(std::string_view)>& m_on_line;
    std::string m_pending;
};

// The last `k_kept_output` bytes of the output, trimmed in amortised linear time.
class OutputTail {
public:
    void Add(std::string_view data) {
        m_text.append(data);
        if (m_text.size() > 2 * k_kept_output) {
            drop(m_text.size() - k_kept_output);
        }
    }
    // Moves the kept text into `output` (`cut`: whether its start is missing),
    // from the start of a character when cut.
    void Finish(std::string& output, bool& cut) {
        if (m_text.size() > k_kept_output) {
            drop(m_text.size() - k_kept_output);
        }
        if (m_cut) {
            std::size_t skip = 0;
            while (skip < 3 && skip < m_text.size() && (static_cast<unsigned char>(m_text[skip]) & 0xC0) == 0x80) {
                ++skip;
            }
            m_text.erase(0, skip);
        }
        output = std::move(m_text);
        cut = m_cut;
    }

private:
    void drop(std::size_t n) {
        m_text.erase(0, n);
        m_cut = true;
    }

    std::string m_text;
    bool m_cut = false;
};

using Clock = std::chrono::steady_clock;

// Stops the process group of `pid` on request: asks it to terminate once,
// kills it when the grace time is over. A runner left early (an exception
// from `on_line`) kills the group and reaps the program on its way out.
class GroupStopper {
public:
    explicit GroupStopper(pid_t pid) : m_pid(pid) {}
    ~GroupStopper() {
        if (!m_reaped) {
            Kill();
            while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    GroupStopper(const GroupStopper&) = delete;
    GroupStopper& operator=(const GroupStopper&) = delete;

    bool Stopping() const { return m_stopping; }
    void Request() {
        if (!m_stopping) {
            m_stopping = true;
            m_deadline = Clock::now() + k_stop_grace;
            ::kill(-m_pid, SIGTERM);
        }
    }
    // Milliseconds left before the kill (at least 0); -1 when not stopping.
    int MillisecondsLeft() const {
        if (!m_stopping) {
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
    }
    bool Overdue() const { return m_stopping && Clock::now() >= m_deadline; }
    // The rest of the group goes with its leader; the leader, not yet reaped,
    // keeps the group's number from being reused.
    void Kill() { ::kill(-m_pid, SIGKILL); }
    // Waits for the program's end and reaps it; its wait status, or -1 with errno.
    int Reap(int& status) {
        int rc;
        while ((rc = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
        }
        m_reaped = true;
        return rc;
    }

private:
    pid_t m_pid;
    bool m_reaped = false;
    bool m_stopping = false;
    Clock::time_point m_deadline{};
};

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name, std::string* ignored) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (p.front() != '/') {
            std::error_code ec;
            const auto cwd = std::filesystem::current_path(ec);
            if (ec) {
                return std::nullopt;
            }
            p = (cwd / p).string();
        }
        return is_executable_file(p) ? std::optional<std::string>(p) : std::nullopt;
    }
    const char* env = std::getenv("PATH");
    std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string dir = path.substr(start, end - start);
        start = end + 1;
        const bool absolute = !dir.empty() && dir.front() == '/';
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
        if (!is_executable_file(candidate)) {
            continue;
        }
        if (absolute) {
            return candidate;
        }
        if (ignored != nullptr && ignored->empty()) {
            *ignored = candidate;
        }
    }
    return std::nullopt;
}

ExecCommandFn& execCommand() {
    static ExecCommandFn fn = RunProcess;
    return fn;
}

ProcessResult RunProcess(const ProcessOptions& options) {
    // A stop signal from here on stops the child before this process acts on it.
    const InterruptScope interrupts;
    ProcessResult result;
    if (InterruptScope::Signal() != 0) {
        result.outcome = Fail("interrupted");
        return result;
    }
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        result.outcome = Fail(std::string("pipe: ") + std::strerror(errno));
        return result;
    }
    Fd in_read{in_pipe[0]}, in_write{in_pipe[1]};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.outcome = Fail(std::string("pipe: ") + std::strerror(errno));
        return result;
    }
    Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
    int err_pipe[2] = {-1, -1};
    if (options.keep_stderr && !options.merge_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        result.outcome = Fail(std::string("pipe: ") + std::strerror(errno));
        return result;
    }
    Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    if (options.merge_stderr) {
        posix_spawn_file_actions_adddup2(&actions, out_write.fd, 2);
    } else if (err_write.fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> argv_store;
    argv_store.push_back(options.path.substr(options.path.rfind('/') == std::string::npos ? 0 : options.path.rfind('/') + 1));
    argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // A program that stops reading its input must not kill this process.
    ::signal(SIGPIPE, SIG_IGN);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A group of its own, so that stopping it reaches whatever it starts; the
    // program never reads the terminal (its input and output are pipes).
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, options.path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        result.outcome = Fail("fork/exec " + options.path + ": " + std::strerror(rc));
        return result;
    }
    in_read.reset();
    out_write.reset();
    err_write.reset();

    GroupStopper stopper(pid);
    const int wake_fd = InterruptScope::WakeFd();
    const auto check_stop = [&] {
        if (InterruptScope::Signal() != 0 && !stopper.Stopping()) {
            stopper.Request();
            in_write.reset();
        }
    };
    // How long a poll may wait: `wanted` (-1: no limit), but never past the
    // kill while stopping.
    const auto poll_timeout = [&](int wanted) {
        const int left = stopper.MillisecondsLeft();
        if (left >= 0) {
            return wanted < 0 ? left : std::min(wanted, left);
        }
        // Without a wake pipe, a stop signal is looked for now and then.
        return wake_fd < 0 && wanted < 0 ? 100 : wanted;
    };

    // Feed the input and read the output together, so neither side blocks.
    std::size_t written = 0;
    if (options.input.empty()) {
        in_write.reset();
    } else {
        ::fcntl(in_write.fd, F_SETFL, ::fcntl(in_write.fd, F_GETFL) | O_NONBLOCK);
    }
    LineRelay relay(options.on_line);
    OutputTail tail;
    OutputTail error_tail;
    char buffer[16384];
    // Standard error is read until it closes, or until standard output has
    // closed (a grandchild may keep it open; what it wrote so far is kept).
    const auto read_error = [&] {
        const ssize_t r = ::read(err_read.fd, buffer, sizeof buffer);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
        if (r <= 0) {
            err_read.reset();
            return;
        }
        error_tail.Add(std::string_view(buffer, static_cast<std::size_t>(r)));
    };
    while (out_read.fd >= 0) {
        check_stop();
        if (stopper.Overdue()) {
            break;
        }
        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = {out_read.fd, POLLIN, 0};
        const nfds_t input_at = in_write.fd >= 0 ? n++ : 0;
        if (input_at != 0) {
            fds[input_at] = {in_write.fd, POLLOUT, 0};
        }
        const nfds_t error_at = err_read.fd >= 0 ? n++ : 0;
        if (error_at != 0) {
            fds[error_at] = {err_read.fd, POLLIN, 0};
        }
        if (wake_fd >= 0 && !stopper.Stopping()) {
            fds[n++] = {wake_fd, POLLIN, 0};
        }
        const int ready = ::poll(fds, n, poll_timeout(-1));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        if (input_at != 0 && (fds[input_at].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t w = ::write(in_write.fd, options.input.data() + written, options.input.size() - written);
            if (w > 0) {
                written += static_cast<std::size_t>(w);
            }
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
                in_write.reset();
            }
        }
        if (error_at != 0 && (fds[error_at].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            read_error();
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t r = ::read(out_read.fd, buffer, sizeof buffer);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (r <= 0) {
                out_read.reset();
                break;
            }
            const std::string_view data(buffer, static_cast<std::size_t>(r));
            tail.Add(data);
            if (options.on_line) {
                relay.Add(data);
            }
        }
    }
    if (options.on_line) {
        relay.Finish();
    }
    tail.Finish(result.output, result.output_cut);
    in_write.reset();
    out_read.reset();

    // The program has closed its output (or is overdue); wait for its end
    // without reaping it, so that its group can still be killed.
    for (int delay = 1;; delay = std::min(delay * 2, 50)) {
        siginfo_t info{};
        const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((waited == 0 && info.si_pid == pid) || (waited < 0 && errno != EINTR)) {
            break;
        }
        check_stop();
        if (stopper.Overdue()) {
            stopper.Kill();
            break;
        }
        pollfd wake{wake_fd, POLLIN, 0};
        const bool watch = wake_fd >= 0 && !stopper.Stopping();
        ::poll(&wake, watch ? 1 : 0, poll_timeout(delay));
    }
    if (stopper.Stopping()) {
        stopper.Kill();  // what it started and left behind
    }
    // The program has ended: what is left on standard error, without waiting
    // for a writer that keeps it open.
    if (err_read.fd >= 0) {
        ::fcntl(err_read.fd, F_SETFL, ::fcntl(err_read.fd, F_GETFL) | O_NONBLOCK);
        while (err_read.fd >= 0) {
            const ssize_t r = ::read(err_read.fd, buffer, sizeof buffer);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                break;
            }
            error_tail.Add(std::string_view(buffer, static_cast<std::size_t>(r)));
        }
        err_read.reset();
    }
    error_tail.Finish(result.error_output, result.error_output_cut);
    int status = 0;
    if (stopper.Reap(status) < 0) {
        result.outcome = Fail(std::string("wait: ") + std::strerror(errno));
        return result;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        result.outcome = Fail("exit status " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
        result.outcome = Fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
    } else if (stopper.Stopping()) {
        result.outcome = Fail("interrupted");
    }
    return result;
}

}  // namespace cr::fw::process
