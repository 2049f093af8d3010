/*
 * Runs a container registry as a child process on the loopback interface. Starting it picks a
 * port, writes the certificate and a YAML configuration into the configured folder, then forks and
 * executes the registry with that file. A successful start says only that the fork worked; the
 * wait that follows polls the port and also notices when the child has exited. The process ID is
 * the state they share: positive while there is a child to reap, -1 once it is reaped, so a second
 * stop does nothing.
 */
#include "registry_child.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "util.hpp"

namespace cr::emu {

const char* const k_registry_program = "/usr/bin/docker-registry";

namespace {

// A port that nothing listens on now (the child binds it a moment later).
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // The zeroed address leaves the port at 0, which makes bind pick an unused one; getsockname
    // then reads it back. A result of 0 means that one of the calls failed.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

bool write_file(const std::string& path, const std::string& text) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // A short write counts as a failure. The descriptor is closed either way, because close comes
    // first in the condition below.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

// YAML double-quoted scalar.
std::string yaml_quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

bool RegistryChild::start(const RegistryChildConfig& config, std::string& error) {
    int port = free_port();
    if (port == 0) {
        error = "no free port for the registry";
        return false;
    }
    m_address = {"127.0.0.1", port};
    std::string cert = config.folder + "/token-ca.pem";
    std::string conf = config.folder + "/registry.yml";
    std::string storage = config.folder + "/storage";
    m_log = config.folder + "/registry.log";
    ::mkdir(storage.c_str(), 0700);
    std::string yaml = "version: 0.1\n"
                       "log:\n  level: warn\n  accesslog:\n    disabled: true\n"
                       "storage:\n  filesystem:\n    rootdirectory: " + yaml_quoted(storage) + "\n"
                       "  delete:\n    enabled: true\n"
                       "  maintenance:\n    uploadpurging:\n      enabled: false\n"
                       "http:\n  addr: " + yaml_quoted("127.0.0.1:" + std::to_string(port)) + "\n"
                       "  secret: " + yaml_quoted(random_hex(16)) + "\n"
                       "  relativeurls: true\n"
                       "auth:\n  token:\n"
                       "    realm: " + yaml_quoted(config.realm) + "\n"
                       "    service: " + yaml_quoted(config.service) + "\n"
                       "    issuer: " + yaml_quoted(config.issuer) + "\n"
                       "    rootcertbundle: " + yaml_quoted(cert) + "\n";
    if (!write_file(cert, config.token_cert_pem) || !write_file(conf, yaml)) {
        error = "cannot write the registry's configuration in " + config.folder;
        return false;
    }
    // Taken before the fork, so that the child can tell whether this process is still its parent.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        error = "cannot start " + std::string(k_registry_program);
        return false;
    }
    if (pid == 0) {
        // Dies with the sandbox, however the sandbox ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before prctl, the signal would never come, so the child compares
        // parents afterwards and gives up if it was handed to another.
        if (::getppid() != parent) ::_exit(127);
        // Blocked signals and an ignored SIGPIPE would survive the exec; with SIGTERM blocked,
        // stop() would have to wait for its SIGKILL.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int in = ::open("/dev/null", O_RDONLY);
        int log = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || log < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::setpgid(0, 0);  // a terminal's Ctrl-C reaches the sandbox, which stops it
        ::execl(k_registry_program, k_registry_program, "serve", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A failed exec does not show here: the child exits with 127 and wait_ready() finds out when
    // it reaps it.
    m_pid = pid;
    return true;
}

bool RegistryChild::wait_ready(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (m_pid <= 0) return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // Once reaped, the ID may be given to another process, so it is cleared to keep stop()
            // from signalling a stranger.
            m_pid = -1;
            return false;
        }
        BackendReply reply;
        std::string error;
        // Any HTTP status counts as ready, since a registry with token authentication normally
        // answers 401 to this request.
        if (backend_request(m_address, "GET", "/v2/", {}, "", reply, 64 * 1024, error) && reply.status > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void RegistryChild::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // 300 polls of 10 ms give the registry about 3 seconds to finish. An error from waitpid also
    // ends the wait, as there is then no child to reap.
    for (int i = 0; i < 300; ++i) {
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid || r < 0) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

}  // namespace cr::emu
