/*
 * Starts a program as a fresh process for a test, feeds its standard input and collects its
 * output, error text and exit status, and keeps the temporary home such a run can use. RunProgram
 * does the work and the RunPlugin forms only choose the program and the home. It builds arguments
 * and environment first, forks, then moves data through pipes in one poll loop until both output
 * streams end or the time is up, and finally reaps the child. A run that times out is killed and
 * still returns what was captured.
 */
#include <support/run_exe.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cr::test {

namespace {

namespace fs = std::filesystem;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Variables of the parent that would steer the plug-in away from what a test sets up.
bool IsSteering(const std::string& name) {
    return StartsWith(name, "VELMORA_") || StartsWith(name, "registry-") || name == "CR_HIDDEN" ||
           name == "IAM_ENDPOINT" || name == "HOMEDRIVE" || name == "HOMEPATH" || name == "USERPROFILE" ||
           name == "LANG" || name == "LANGUAGE" || StartsWith(name, "LC_") || name == "DOCKER_CONTENT_TRUST" ||
           name == "CR_HTTP_TIMEOUT_MS";
}

// Layers the environment, later steps winning: the inherited variables without the steering ones,
// then LANG, then the home, then the caller's entries. Because the filter applies only to
// inherited names, a test can still set a steering variable itself through `options.env`.
std::map<std::string, std::string> ChildEnvironment(const RunOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string name = entry.substr(0, eq);
        if (!IsSteering(name)) {
            env[name] = entry.substr(eq + 1);
        }
    }
    env["LANG"] = "en_US.UTF-8";
    if (!options.home.empty()) {
        env["VELMORA_HOME"] = options.home;
    }
    for (const auto& [name, value] : options.env) {
        if (value) {
            env[name] = *value;
        } else {
            env.erase(name);
        }
    }
    return env;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// In the child: points `fd` where `target` says (a captured stream is already in place).
void Redirect(int fd, StreamTarget target, int broken_pipe) {
    if (target == StreamTarget::DevFull) {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, fd);
        close(full);
    } else if (target == StreamTarget::Closed) {
        close(fd);
    } else if (target == StreamTarget::BrokenPipe) {
        // The copy made by dup2 does not carry close-on-exec, so the stream stays open across
        // execve while the original descriptor closes.
        dup2(broken_pipe, fd);
    }
}

}  // namespace

TempHome::TempHome() {
    std::string pattern = (fs::temp_directory_path() / "cr-home-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    m_path = name.data();
}

TempHome::~TempHome() {
    // A destructor must not throw, so errors are collected here and dropped.
    std::error_code ignored;
    // Tests may leave folders without permissions behind; give them back first.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links. Without the symlink check, a link to a folder outside the
        // home would get that folder's permissions changed.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

std::string TempHome::ConfigDir() const { return m_path + "/.velmora"; }
std::string TempHome::HostConfigPath() const { return ConfigDir() + "/config.json"; }
std::string TempHome::CFConfigPath() const { return ConfigDir() + "/.cf/config.json"; }
std::string TempHome::PluginConfigPath(const std::string& plugin) const {
    return ConfigDir() + "/plugins/" + plugin + "/config.json";
}

void TempHome::WriteFile(const std::string& path, const std::string& content) const {
    fs::path target = fs::path(path).is_absolute() ? fs::path(path) : fs::path(m_path) / path;
    fs::create_directories(target.parent_path());
    // Close-on-exec: tests run plug-ins from several threads, and a plug-in started while this
    // descriptor is open must not keep it, or running the file written here (a fake docker)
    // fails with "text file busy".
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < content.size()) {
        // write may take fewer bytes than asked, so `done` advances by what was accepted and the
        // loop sends the rest.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + target.string());
        }
        done += static_cast<std::size_t>(n);
    }
    // Some write errors are reported only at close, so its result counts as part of the write.
    if (::close(fd) != 0) {
        throw std::runtime_error("cannot write " + target.string());
    }
}

std::optional<std::string> TempHome::ReadFile(const std::string& path) const {
    fs::path target = fs::path(path).is_absolute() ? fs::path(path) : fs::path(m_path) / path;
    std::ifstream in(target, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string PluginExecutable() { return std::string(CR_BUILD_DIR) + "/container-registry"; }

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    RunResult result;
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    int broken[2];
    // Close-on-exec keeps these descriptors out of programs started by other threads. A stray copy
    // of a write end would hold back the end of file that the reader waits for.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(broken, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // With the one reading end gone before the fork, a write to broken[1] fails with a broken pipe
    // in the child too.
    close(broken[0]);

    // Everything the child needs is prepared before fork.
    std::vector<std::string> argv_storage;
    argv_storage.push_back(program);
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside `argv_storage`, so they are taken only after it is
    // complete: growing the vector could move the strings and leave the pointers dangling. The
    // environment below follows the same order.
    for (auto& a : argv_storage) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (const auto& [name, value] : ChildEnvironment(options)) {
        env_storage.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : env_storage) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // Runs after the dup2 calls, so a stream that stays Captured keeps its pipe and the other
        // targets replace it.
        Redirect(STDOUT_FILENO, options.stdout_to, broken[1]);
        Redirect(STDERR_FILENO, options.stderr_to, broken[1]);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            _exit(126);
        }
        execve(program.c_str(), argv.data(), envp.data());
        const char message[] = "exec failed\n";
        [[maybe_unused]] auto ignored = write(STDERR_FILENO, message, sizeof message - 1);
        // _exit skips the exit handlers and stream buffers copied from the test process, which
        // would otherwise run or be flushed a second time.
        _exit(127);
    }
    // The parent drops its copies of the child's ends. If it kept out_pipe[1] or err_pipe[1],
    // reading would not reach end of file and the loop would last until the timeout.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(broken[1]);
    // With blocking descriptors, a large input could stop the parent in write while the child is
    // stopped writing output that nobody reads.
    SetNonBlocking(in_pipe[1]);
    SetNonBlocking(out_pipe[0]);
    SetNonBlocking(err_pipe[0]);

    // A child that exits early must not kill the test with SIGPIPE.
    struct sigaction ignore_pipe {};
    ignore_pipe.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    // Installed after the fork because an ignored signal stays ignored across execve, which would
    // change how the child meets a broken pipe. The old setting returns once the child is reaped.
    sigaction(SIGPIPE, &ignore_pipe, &old_pipe);

    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // Closing at once gives the child an immediate end of file instead of a read that waits.
    if (options.stdin_text.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    int out_fd = out_pipe[0];
    int err_fd = err_pipe[0];
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // The loop ends when both outputs reach end of file, not when the child exits, so a process
    // the child left behind with an inherited stream keeps it going up to the timeout.
    while (out_fd >= 0 || err_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        std::vector<pollfd> fds;
        if (in_fd >= 0) {
            fds.push_back({in_fd, POLLOUT, 0});
        }
        if (out_fd >= 0) {
            fds.push_back({out_fd, POLLIN, 0});
        }
        if (err_fd >= 0) {
            fds.push_back({err_fd, POLLIN, 0});
        }
        // Waits at most one second at a time, then works out the remaining time again. An
        // interrupted poll leaves the `revents` fields at zero, so the loop below skips them.
        int ready = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (const auto& p : fds) {
            if (p.revents == 0) {
                continue;
            }
            if (p.fd == in_fd) {
                ssize_t n = write(in_fd, options.stdin_text.data() + written, options.stdin_text.size() - written);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                }
                // A failed write, such as a broken pipe from a child that stopped reading, drops
                // the rest of the input but lets the output be read on.
                if ((n < 0 && errno != EAGAIN) || written == options.stdin_text.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
            } else {
                char buffer[65536];
                ssize_t n = read(p.fd, buffer, sizeof buffer);
                // The sink is picked before the descriptor is set to -1 below, since it is found
                // by comparing with `out_fd`.
                std::string& sink = p.fd == out_fd ? result.out : result.err;
                if (n > 0) {
                    sink.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EAGAIN) {
                    close(p.fd);
                    (p.fd == out_fd ? out_fd : err_fd) = -1;
                }
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    sigaction(SIGPIPE, &old_pipe, nullptr);
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A child killed at the timeout by SIGKILL, signal 9, gives 128 + 9 = 137.
        result.status = 128 + WTERMSIG(status);
    }
    return result;
}

RunResult RunPlugin(const std::vector<std::string>& args, const RunOptions& options) {
    return RunProgram(PluginExecutable(), args, options);
}

RunResult RunPlugin(const TempHome& home, const std::vector<std::string>& args, RunOptions options) {
    // `options` is this call's own copy, so the caller's is not changed.
    options.home = home.Path();
    return RunProgram(PluginExecutable(), args, options);
}

}  // namespace cr::test
