/*
 * Runs a private dockerd whose socket, data, log and configuration sit in one temporary folder,
 * and runs the matching client against it. The constructor checks the preconditions, forks the
 * daemon and polls until a client call succeeds; its failure returns leave the cause in
 * m_skip_reason. From then on m_pid and m_dir record what has to be undone. Stop() ends the
 * processes first, then detaches mounts, then deletes the folder, because a running engine or a
 * live mount would get in the way of the deletion.
 */
#include "support/docker_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace cr::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder with its x bit set would pass access() alone, hence the test for a regular file. stat
// follows links, so a link to a program counts.
bool executable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// `name` on PATH or in the system's program folders (dockerd lives in sbin,
// which a test's PATH may lack).
std::optional<fs::path> find_program(const std::string& name) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // Appended last, so a program on the caller's own PATH wins over these folders.
    path += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && executable(fs::path(dir) / name)) {
            return fs::path(dir) / name;
        }
    }
    return std::nullopt;
}

// The client installed with `dockerd`: beside it, or in the bin folder next to
// its sbin folder.
std::optional<fs::path> client_of(const fs::path& dockerd) {
    // Links are resolved first, so the search starts beside the real binary: /usr/sbin/dockerd
    // leads to /usr/sbin/docker, then /usr/bin/docker.
    const fs::path dir = fs::canonical(dockerd).parent_path();
    for (const fs::path& candidate : {dir / "docker", dir.parent_path() / "bin" / "docker"}) {
        if (executable(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Signal 0 only asks whether the process exists. The guard matters because kill() takes 0 and
// negative numbers as process groups.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A missing or unreadable file gives 0, which alive() rejects.
pid_t read_pid(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

}  // namespace

DockerEngine::DockerEngine() {
    if (::geteuid() != 0) {
        m_skip_reason = "a private docker engine needs root (CI runs the tests as root)";
        return;
    }
    const auto dockerd = find_program("dockerd");
    if (!dockerd) {
        m_skip_reason = "dockerd is not installed (Debian package docker.io)";
        return;
    }
    const auto client = client_of(*dockerd);
    if (!client) {
        m_skip_reason = "no docker client installed beside " + dockerd->string();
        return;
    }
    m_client = client->string();

    // A short folder: the engine's sockets live below it.
    char templ[] = "/tmp/cr-engine-XXXXXX";
    // mkdtemp writes the final name into templ, so it has to be a writable array and not a
    // literal.
    if (::mkdtemp(templ) == nullptr) {
        m_skip_reason = "cannot make a folder for the engine";
        return;
    }
    m_dir = templ;
    m_host = "unix://" + m_dir + "/docker.sock";
    fs::create_directories(m_dir + "/bin");
    fs::create_directories(m_dir + "/client-config");
    // A folder holding just this link lets Env() put the chosen client first on PATH without
    // bringing other programs along.
    fs::create_symlink(m_client, m_dir + "/bin/docker");
    // Its own configuration: no mirrors, no extra registries (127.0.0.0/8 is
    // always treated as an insecure registry, which the sandbox needs), and
    // its identity key kept out of /etc/docker.
    std::ofstream(m_dir + "/daemon.json") << R"({"registry-mirrors": [], "insecure-registries": [], )"
                                          << R"("deprecated-key-path": ")" << m_dir << R"(/key.json"})" << "\n";

    // The vfs driver needs no copy-on-write support from the kernel, and without bridge and
    // iptables the host's network set-up stays untouched. The paths below m_dir keep this engine
    // apart from one already running on the machine.
    const std::vector<std::string> args = {
        dockerd->string(),
        "--storage-driver=vfs",
        "--bridge=none",
        "--iptables=false",
        "--ip-masq=false",
        "--host", m_host,
        "--data-root", m_dir + "/data",
        "--exec-root", m_dir + "/exec",
        "--pidfile", m_dir + "/docker.pid",
        "--config-file", m_dir + "/daemon.json",
    };
    const std::string log = m_dir + "/dockerd.log";
    const pid_t pid = ::fork();
    // The child gets its own session, so a Ctrl-C in the terminal does not reach it, and both its
    // outputs go to the log. If execv fails, _exit ends it without running the test program's exit
    // handlers or flushing its copied buffers.
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // execv wants a null-terminated array of pointers; the characters stay owned by args.
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // The folder exists by now; the destructor's Stop() removes it.
    if (pid < 0) {
        m_skip_reason = "cannot start dockerd";
        return;
    }
    m_pid = pid;

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // waitpid has reaped the process, so its number may be reused; -1 keeps Stop() from
            // signalling a stranger.
            m_pid = -1;
            // The log has to be read before Stop() deletes it with the folder.
            m_skip_reason = "dockerd could not start: " + Log(1024);
            Stop();
            return;
        }
        // The socket file alone does not prove that the engine answers, so the client must also
        // get the server's version. Testing for the file first avoids starting a client in vain.
        if (fs::exists(m_dir + "/docker.sock") &&
            Docker({"version", "--format", "{{.Server.Version}}"}, "", 10s).status == 0) {
            return;
        }
        std::this_thread::sleep_for(200ms);
    }
    m_skip_reason = "dockerd did not answer within 60 s: " + Log(1024);
    Stop();
}

DockerEngine::~DockerEngine() { Stop(); }

std::string DockerEngine::BinDir() const { return m_dir + "/bin"; }

std::map<std::string, std::optional<std::string>> DockerEngine::Env() const {
    const char* path = std::getenv("PATH");
    // DOCKER_HOST selects this engine. The variables without a value could otherwise send the
    // client to another engine or make it demand TLS.
    return {{"DOCKER_HOST", m_host},
            {"DOCKER_CONFIG", m_dir + "/client-config"},
            {"DOCKER_CONTEXT", std::nullopt},
            {"DOCKER_TLS_VERIFY", std::nullopt},
            {"DOCKER_CERT_PATH", std::nullopt},
            {"PATH", BinDir() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
}

RunResult DockerEngine::Docker(const std::vector<std::string>& args, const std::string& input,
                               std::chrono::seconds timeout) const {
    RunOptions options;
    options.env = Env();
    options.stdin_text = input;
    options.timeout = timeout;
    return RunProgram(m_client, args, options);
}

std::string DockerEngine::Log(std::size_t max_bytes) const {
    std::ifstream in(m_dir + "/dockerd.log", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    // Keeps the end of the log, where the cause of a failed start is likely: of 5000 bytes with a
    // limit of 1024, those from 3976 on.
    return text.size() > max_bytes ? text.substr(text.size() - max_bytes) : text;
}

// Can run twice, from a failed constructor and again from the destructor: resetting m_pid and
// clearing m_dir turn the second call into a no-op.
void DockerEngine::Stop() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            // After 20 s SIGKILL follows, which a process cannot catch, so the blocking waitpid
            // after it can reap the daemon.
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        m_pid = -1;
    }
    // Needed before the clean-up below: with an empty m_dir the mount prefix would be "/" and
    // match every mount point.
    if (m_dir.empty()) {
        return;
    }
    // The containerd the engine started goes with it; one left behind is ended.
    const pid_t containerd = read_pid(m_dir + "/exec/containerd/containerd.pid");
    if (alive(containerd)) {
        ::kill(containerd, SIGKILL);
        // containerd is not a direct child, so waitpid cannot wait for it; this polls for up to
        // 100 times 20 ms, about 2 s.
        for (int i = 0; i < 100 && alive(containerd); ++i) {
            std::this_thread::sleep_for(20ms);
        }
    }
    // Whatever the engine mounted below its folder, innermost first.
    std::vector<std::string> mounts;
    std::ifstream table("/proc/self/mounts");
    for (std::string device, point, rest; table >> device >> point && std::getline(table, rest);) {
        if (point.rfind(m_dir + "/", 0) == 0) {
            mounts.push_back(point);
        }
    }
    // Sorting through reverse iterators gives descending order, which puts data/a/b before data/a.
    std::sort(mounts.rbegin(), mounts.rend());
    for (const auto& point : mounts) {
        ::umount2(point.c_str(), MNT_DETACH);
    }
    // With an error_code, remove_all reports file system errors without throwing, which matters
    // because the destructor comes through here.
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
    m_dir.clear();
}

}  // namespace cr::test
