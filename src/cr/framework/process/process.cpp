#include <cr/framework/process/process.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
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
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) {
            dir = ".";
        }
        std::string candidate = dir + "/" + std::string(name);
        if (is_executable_file(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

ExecCommandFn& execCommand() {
    static ExecCommandFn fn = RunProcess;
    return fn;
}

ProcessResult RunProcess(const ProcessOptions& options) {
    ProcessResult result;
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    Fd in_read{in_pipe[0]}, in_write{in_pipe[1]};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    if (options.merge_stderr) {
        posix_spawn_file_actions_adddup2(&actions, out_write.fd, 2);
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
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, options.path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        result.error = "fork/exec " + options.path + ": " + std::strerror(rc);
        return result;
    }
    in_read.reset();
    out_write.reset();

    // Feed the input and read the output together, so neither side blocks.
    std::size_t written = 0;
    if (options.input.empty()) {
        in_write.reset();
    } else {
        ::fcntl(in_write.fd, F_SETFL, ::fcntl(in_write.fd, F_GETFL) | O_NONBLOCK);
    }
    std::string pending;
    char buffer[16384];
    while (out_read.fd >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        fds[n++] = {out_read.fd, POLLIN, 0};
        if (in_write.fd >= 0) {
            fds[n++] = {in_write.fd, POLLOUT, 0};
        }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (n > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t w = ::write(in_write.fd, options.input.data() + written, options.input.size() - written);
            if (w > 0) {
                written += static_cast<std::size_t>(w);
            }
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
                in_write.reset();
            }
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
            result.output.append(buffer, static_cast<std::size_t>(r));
            if (options.on_line) {
                pending.append(buffer, static_cast<std::size_t>(r));
                std::size_t pos;
                while ((pos = pending.find('\n')) != std::string::npos) {
                    options.on_line(std::string_view(pending).substr(0, pos));
                    pending.erase(0, pos + 1);
                }
            }
        }
    }
    if (options.on_line && !pending.empty()) {
        options.on_line(pending);
    }
    in_write.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            result.error = std::string("wait: ") + std::strerror(errno);
            return result;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        result.error = "exit status " + std::to_string(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        result.error = std::string("signal: ") + ::strsignal(WTERMSIG(status));
    }
    return result;
}

}  // namespace cr::fw::process
