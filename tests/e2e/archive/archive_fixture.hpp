#pragma once
// What the kvx-archive-load, login and terminal end-to-end tests share: the
// built plug-in against cr-sandbox (registry and ChartMuseum), with a fake
// `docker` script first on PATH that logs its arguments and standard input and
// answers as told, an archive of two images and a chart, and runs on a
// pseudo-terminal.
#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/run_exe.hpp"
#include "support/sandbox.hpp"
#include "support/tar.hpp"
#include "support/transcript.hpp"


namespace cr::test {

namespace fs = std::filesystem;

// name -> content of the regular files of a gzip-compressed tar held in memory.
inline std::map<std::string, std::string> ReadTgz(const std::string& bytes) {
    std::map<std::string, std::string> out;
    struct archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    archive_read_open_memory(a, bytes.data(), bytes.size());
    struct archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        std::string& content = out[archive_entry_pathname(e)];
        char buf[4096];
        la_ssize_t n = 0;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
            content.append(buf, static_cast<std::size_t>(n));
        }
    }
    archive_read_free(a);
    return out;
}

inline std::string Sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

// A loopback port nobody listens on.
inline int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The fake `docker`: appends "CALL [arg] [arg]..." and, when given, "STDIN [input]"
// to its log, plus "FILE [content]" for the archive of a load. With a file
// signal-<verb> it writes its process number to `pid`, sends the signal named
// there to the plug-in (its parent), and goes on 5 s later unless stopped.
// With a file fail-<verb> it prints that file on standard error, as docker prints
// its errors, and exits with 1.
// Otherwise it prints "<verb> output 1" and "<verb> output 2" (and a line on
// standard error). With a file `watch` naming the plug-in's output file, it
// waits after its first line until that line shows up there and says so.
class FakeDocker {
public:
    explicit FakeDocker(const fs::path& dir) : m_bin(dir / "bin"), m_state(dir / "state") {
        fs::create_directories(m_bin);
        fs::create_directories(m_state);
        const fs::path script = m_bin / "docker";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "state='" << m_state.string() << "'\n"
                                 "{ printf 'CALL'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >>\"$state/log\"\n"
                                 "input=$(cat)\n"
                                 "if [ -n \"$input\" ]; then printf 'STDIN [%s]\\n' \"$input\" >>\"$state/log\"; fi\n"
                                 "if [ \"$1\" = load ] && [ -f \"$3\" ]; then\n"
                                 "  printf 'FILE [%s]\\n' \"$(cat \"$3\")\" >>\"$state/log\"\n"
                                 "fi\n"
                                 "if [ -f \"$state/signal-$1\" ]; then\n"
                                 "  echo $$ >\"$state/pid\"; kill -s \"$(cat \"$state/signal-$1\")\" $PPID\n"
                                 "  sleep 5; echo \"$1 went on\" >>\"$state/log\"\n"
                                 "fi\n"
                                 "if [ -f \"$state/fail-$1\" ]; then\n"
                                 "  cat \"$state/fail-$1\" >&2; exit 1\n"
                                 "fi\n"
                                 "echo \"$1 output 1\"\n"
                                 "if [ -f \"$state/watch\" ]; then\n"
                                 "  out=$(cat \"$state/watch\"); i=0\n"
                                 "  while [ $i -lt 400 ] && ! grep -qx \"$1 output 1\" \"$out\"; do sleep 0.05; i=$((i+1)); done\n"
                                 "  if grep -qx \"$1 output 1\" \"$out\"; then echo \"$1 saw line 1 relayed\";\n"
                                 "  else echo \"$1 line 1 not relayed\"; fi\n"
                                 "fi\n"
                                 "echo \"$1 standard error\" >&2\n"
                                 "echo \"$1 output 2\"\n";
        ::chmod(script.c_str(), 0755);
    }

    // PATH with the fake first and only system folders behind it (never a real docker).
    std::string path_env() const { return m_bin.string() + ":/usr/bin:/bin"; }
    void fail(const std::string& verb, const std::string& output) {
        std::ofstream(m_state / ("fail-" + verb)) << output;
    }
    void watch(const fs::path& output_file) { std::ofstream(m_state / "watch") << output_file.string(); }
    void signal(const std::string& verb, const std::string& name) { std::ofstream(m_state / ("signal-" + verb)) << name; }
    // Forgets the log and the failures.
    void reset() {
        for (const auto& e : fs::directory_iterator(m_state)) {
            fs::remove(e.path());
        }
    }
    std::string log() const { return ReadFileBytes(m_state / "log"); }
    // The process number a signalling run wrote, or 0.
    pid_t pid() const { return WaitForPidFile(m_state / "pid", std::chrono::milliseconds(0)); }

private:
    fs::path m_bin;
    fs::path m_state;
};

// A run of the plug-in with standard output and standard error on one
// pseudo-terminal, 200 columns wide: what the terminal received, with its
// "\r\n" line ends turned back into "\n".
struct TerminalRun {
    int status = -1;
    std::string screen;
};

inline TerminalRun RunOnTerminal(const std::vector<std::string>& args, RunOptions options) {
    int master = -1;
    int slave = -1;
    struct winsize size {};
    size.ws_col = 200;
    size.ws_row = 50;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return {};
    }
    TerminalRun run;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                run.screen.append(buffer, static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // EIO: the last terminal side is closed
            }
        }
    });
    options.env["CR_TEST_TTY"] = std::string(::ttyname(slave));
    options.env["TERM"] = "xterm";
    options.env["VELMORA_COLOR"] = "false";
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >\"$CR_TEST_TTY\" 2>&1", PluginExecutable()};
    shell.insert(shell.end(), args.begin(), args.end());
    run.status = RunProgram("/bin/sh", shell, options).status;
    ::close(slave);
    reader.join();
    ::close(master);
    for (std::size_t at = 0; (at = run.screen.find("\r\n", at)) != std::string::npos;) {
        run.screen.erase(at, 1);
    }
    return run;
}

// The next request of `method` to `path` waits `ms` before it is served.
inline Fault Delay(std::string method, std::string path, int ms) {
    Fault fault;
    fault.method = std::move(method);
    fault.path = std::move(path);
    fault.delay_ms = ms;
    fault.delay_only = true;
    return fault;
}

// `screen` without its status lines ("\r", a text without a line break,
// "ESC[K"); they are appended to `status` in order.
inline std::string WithoutStatusLines(const std::string& screen, std::vector<std::string>* status = nullptr) {
    std::string out;
    std::size_t at = 0;
    while (at < screen.size()) {
        const std::size_t start = screen.find('\r', at);
        const std::size_t end = start == std::string::npos ? start : screen.find("\x1b[K", start);
        if (end == std::string::npos || screen.find('\n', start) < end) {
            out += screen.substr(at, start == std::string::npos ? std::string::npos : start + 1 - at);
            at = start == std::string::npos ? screen.size() : start + 1;
            continue;
        }
        out += screen.substr(at, start - at);
        if (status != nullptr) {
            status->push_back(screen.substr(start, end + 3 - start));
        }
        at = end + 3;
    }
    return out;
}

const std::string k_values_yaml = "image:\n  repository: ns/app\n  tag: \"1.0\"\nrepository: top\n";
const std::string k_chart_yaml = "apiVersion: v2\nname: shop\nversion: 0.1.0\n";

class ArchiveE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_runner = new TranscriptRunner(); }
    static void TearDownTestSuite() {
        delete s_runner;
        s_runner = nullptr;
    }

    void SetUp() override {
        dir = fs::canonical(work.Path());
        fs::create_directories(dir / "run");
        archive = (dir / "kvx.tgz").string();
        std::ofstream(archive, std::ios::binary) << TarBytes(
            {{"manifest.json",
              R"({"manifest-revision": "1",
                  "charts": [{"archive": "charts/shop-0.1.0.tgz", "images": ["ns/app:1.0"]}],
                  "images": [{"image": "ns/app", "tag": "1.0", "archive": "images/app.tar"},
                             {"image": "tools", "tag": "2", "archive": "images/tools.tar"}]})"},
             {"images/app.tar", "app image"},
             {"images/tools.tar", "tools image"},
             {"charts/shop-0.1.0.tgz", TarBytes({{"shop/Chart.yaml", k_chart_yaml},
                                                 {"shop/values.yaml", k_values_yaml},
                                                 {"shop/templates/deploy.yaml", "kind: Deployment\n"}},
                                                true)}},
            true);
        runner().placeholders()["run"] = (dir / "run").string();
        runner().placeholders()["unpack"] = (dir / "run" / "kvx-import").string() + "/{*}";
    }

    static TranscriptRunner& runner() { return *s_runner; }

    // A kvx-archive-load row run in the folder `run` with the fake docker on PATH.
    Transcript Load(std::string name, std::vector<std::string> extra = {}) {
        Transcript t;
        t.name = std::move(name);
        t.args = {"kvx-archive-load", "--archive", archive, "--namespace", "mara-apps"};
        t.args.insert(t.args.end(), extra.begin(), extra.end());
        t.env["PATH"] = docker.path_env();
        t.cwd = (dir / "run").string();
        return t;
    }

    // Entries of kvx-import other than the charts folder (unpack folders left behind).
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> out;
        if (fs::exists(dir / "run" / "kvx-import")) {
            for (const auto& e : fs::directory_iterator(dir / "run" / "kvx-import")) {
                if (e.path().filename() != "charts") {
                    out.push_back(e.path().filename().string());
                }
            }
        }
        return out;
    }

    std::vector<ReceivedRequest> ChartUploads() {
        std::vector<ReceivedRequest> out;
        for (auto& r : runner().sandbox().requests()) {
            if (r.method == "POST" && r.path == "/api/charts") {
                out.push_back(r);
            }
        }
        return out;
    }

    std::string Registry() { return runner().sandbox().registry_host(); }

    // The docker calls of a run that imports both images (up to `steps` of them).
    std::string DockerCalls(std::size_t steps = 6) const {
        const std::string reg = s_runner->sandbox().registry_host();
        const std::vector<std::string> calls = {
            "CALL [load] [-i] [" + unpack_prefix() + "images/app.tar]\nFILE [app image]\n",
            "CALL [tag] [ns/app:1.0] [" + reg + "/mara-apps/ns/app:1.0]\n",
            "CALL [push] [" + reg + "/mara-apps/ns/app:1.0]\n",
            "CALL [load] [-i] [" + unpack_prefix() + "images/tools.tar]\nFILE [tools image]\n",
            "CALL [tag] [tools:2] [" + reg + "/mara-apps/tools:2]\n",
            "CALL [push] [" + reg + "/mara-apps/tools:2]\n",
        };
        std::string out;
        for (std::size_t i = 0; i < steps && i < calls.size(); ++i) {
            out += calls[i];
        }
        return out;
    }
    // "<run>/kvx-import/<uuid>/" of the last run, from its unpacking message.
    std::string unpack_prefix() const {
        const std::string& out = s_runner->last().out;
        const std::string head = "Unpacking archive to '";
        const auto at = out.find(head);
        if (at == std::string::npos) {
            return "?";
        }
        const auto end = out.find('\'', at + head.size());
        return out.substr(at + head.size(), end - at - head.size()) + "/";
    }

    static inline TranscriptRunner* s_runner = nullptr;
    TempHome work;
    fs::path dir;
    std::string archive;
    FakeDocker docker{fs::path(work.Path()) / "docker"};
};

const std::string k_import_lines =
    "Unpacking archive to '{unpack}'...\n"
    "Found 2 images and 1 chart to import.\n"
    "Importing 'ns/app:1.0' and pushing it to '{registry}/mara-apps/ns/app:1.0'...\n"
    "load output 1\nload output 2\ntag output 1\ntag output 2\npush output 1\npush output 2\n\n"
    "Importing 'tools:2' and pushing it to '{registry}/mara-apps/tools:2'...\n"
    "load output 1\nload output 2\ntag output 1\ntag output 2\npush output 1\npush output 2\n\n"
    "Extracting chart 'charts/shop-0.1.0.tgz' to '{run}/kvx-import/charts'.\n";

}  // namespace cr::test
