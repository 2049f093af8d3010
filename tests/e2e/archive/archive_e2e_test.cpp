// `kvx-archive-load` and `login` end to end: the built plug-in against cr-sandbox
// (registry and ChartMuseum), with a fake `docker` script first on PATH that logs
// its arguments and standard input and answers as told.
#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/processes.hpp"
#include "support/run_exe.hpp"
#include "support/sandbox.hpp"
#include "support/tar.hpp"
#include "support/transcript.hpp"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// name -> content of the regular files of a gzip-compressed tar held in memory.
std::map<std::string, std::string> ReadTgz(const std::string& bytes) {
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

std::string Sha256Hex(const std::string& data) {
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
int ClosedPort() {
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
// With a file fail-<verb> it prints that file, writes to standard error and exits with 1.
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
                                 "  cat \"$state/fail-$1\"; echo \"$1: refused (standard error)\" >&2; exit 1\n"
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
    std::string log() const { return ReadFile(m_state / "log"); }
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

TerminalRun RunOnTerminal(const std::vector<std::string>& args, RunOptions options) {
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
Fault Delay(std::string method, std::string path, int ms) {
    Fault fault;
    fault.method = std::move(method);
    fault.path = std::move(path);
    fault.delay_ms = ms;
    fault.delay_only = true;
    return fault;
}

// `screen` without its status lines ("\r", a text without a line break,
// "ESC[K"); they are appended to `status` in order.
std::string WithoutStatusLines(const std::string& screen, std::vector<std::string>* status = nullptr) {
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

    static TranscriptRunner* s_runner;
    TempHome work;
    fs::path dir;
    std::string archive;
    FakeDocker docker{fs::path(work.Path()) / "docker"};
};

TranscriptRunner* ArchiveE2E::s_runner = nullptr;

const std::string k_import_lines =
    "Unpacking archive to '{unpack}'...\n"
    "Found 2 images and 1 chart to import.\n"
    "Importing 'ns/app:1.0' and pushing it to '{registry}/mara-apps/ns/app:1.0'...\n"
    "load output 1\nload output 2\ntag output 1\ntag output 2\npush output 1\npush output 2\n\n"
    "Importing 'tools:2' and pushing it to '{registry}/mara-apps/tools:2'...\n"
    "load output 1\nload output 2\ntag output 1\ntag output 2\npush output 1\npush output 2\n\n"
    "Extracting chart 'charts/shop-0.1.0.tgz' to '{run}/kvx-import/charts'.\n";

TEST_F(ArchiveE2E, ImportsImagesAndUploadsTheRewrittenChart) {
    Transcript t = Load("FullImport", {"--chartmuseum-uri", runner().sandbox().http_url()});
    t.out = k_import_lines + "Uploading chart 'charts/shop-0.1.0.tgz' to ChartMuseum...\n\nOK\n";
    t.err = "";
    t.requests = {"GET /health", "GET /api/v1/namespaces", "POST /api/charts"};
    runner().run(t);

    // load, tag and push per image in manifest order, load reading the unpacked archive.
    EXPECT_EQ(docker.log(), DockerCalls());
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});

    // The chart kept in the charts folder is the one ChartMuseum received and stored.
    const std::string chart = ReadFile(dir / "run" / "kvx-import" / "charts" / "shop-0.1.0.tgz");
    const auto uploads = ChartUploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].body_size, chart.size());
    EXPECT_EQ(uploads[0].header("authorization"), "");
    std::string listed;
    ASSERT_EQ(http_exchange(runner().sandbox().http_port(), "GET", "/api/charts", {}, "", listed), 200);
    EXPECT_EQ(nlohmann::json::parse(listed), nlohmann::json({{"shop-0.1.0", "sha256:" + Sha256Hex(chart)}}));

    const auto files = ReadTgz(chart);
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files.at("shop/Chart.yaml"), k_chart_yaml);
    EXPECT_EQ(files.at("shop/templates/deploy.yaml"), "kind: Deployment\n");
    EXPECT_EQ(files.at("shop/values.yaml"),
              "image:\n  repository: " + Registry() + "/mara-apps/ns/app\n  tag: \"1.0\"\nrepository: top\n");
}

TEST_F(ArchiveE2E, DockerFailuresStopTheRunAndRemoveTheUnpackFolder) {
    const std::string head = "Unpacking archive to '{unpack}'...\n"
                             "Found 2 images and 1 chart to import.\n"
                             "Importing 'ns/app:1.0' and pushing it to '{registry}/mara-apps/ns/app:1.0'...\n";
    struct Case {
        const char* name;
        const char* verb;
        std::string out;
        std::size_t calls;
    };
    const Case cases[] = {
        {"FailedLoad", "load", head + "open images/app.tar: invalid tar header\nFAILED\nexit status 1\n\n\n", 1},
        {"FailedPush", "push",
         head + "load output 1\nload output 2\ntag output 1\ntag output 2\n"
                "denied: requested access to the resource is denied\n"
                "FAILED\nFailed to push image to registry. Run 'ostrelcloud cr login' and try again.\n\n\n",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        docker.reset();
        docker.fail(c.verb, c.verb == std::string("load") ? "open images/app.tar: invalid tar header\n"
                                                          : "denied: requested access to the resource is denied\n");
        Transcript t = Load(c.name);
        t.status = 1;
        t.out = c.out;
        t.requests = {"GET /api/v1/namespaces"};
        runner().run(t);
        EXPECT_EQ(docker.log(), DockerCalls(c.calls));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

TEST_F(ArchiveE2E, ChartMuseumDownOrRefusing) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
    const std::string museum = runner().sandbox().http_url();
    auto down = [](const std::string& uri) {
        return "FAILED\nThere was a problem connecting to ChartMuseum at URI: " + uri +
               ". Ensure that ChartMuseum is running and try again.\n\n\n";
    };

    Transcript wrong_port = Load("WrongPort", {"--chartmuseum-uri", closed + "/charts"});
    wrong_port.status = 1;
    wrong_port.out = down(closed + "/charts");
    wrong_port.requests = {"none"};

    Transcript unhealthy = Load("Unhealthy", {"--chartmuseum-uri", museum});
    unhealthy.faults = {Fault{.method = "GET", .path = "/health", .status = 503, .body = ""}};
    unhealthy.status = 1;
    unhealthy.out = down(museum);
    unhealthy.requests = {"GET /health"};

    Transcript refused = Load("UploadRefused", {"--chartmuseum-uri", museum});
    refused.faults = {Fault{.method = "POST", .path = "/api/charts", .status = 507, .body = "full"}};
    refused.status = 1;
    refused.out = k_import_lines +
                  "Uploading chart 'charts/shop-0.1.0.tgz' to ChartMuseum...\n"
                  "FAILED\nError from ChartMuseum: 507 Insufficient Storage\n\n\n";
    refused.requests = {"GET /health", "GET /api/v1/namespaces", "POST /api/charts"};

    for (const Transcript& t : {wrong_port, unhealthy}) {
        SCOPED_TRACE(t.name);
        docker.reset();
        runner().run(t);
        // Nothing happened before the check: no folder, no docker call.
        EXPECT_FALSE(fs::exists(dir / "run" / "kvx-import"));
        EXPECT_EQ(docker.log(), "");
    }
    docker.reset();
    runner().run(refused);
    EXPECT_EQ(docker.log(), DockerCalls());
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(dir / "run" / "kvx-import" / "charts" / "shop-0.1.0.tgz"));
}

// A ChartMuseum that asks for basic authentication: the password is asked for
// when only the user is given, and read from standard input.
class ArchiveAuthE2E : public ArchiveE2E {
protected:
    static void SetUpTestSuite() {
        SandboxOptions options;
        options.chartmuseum_user = "helm";
        options.chartmuseum_password = "s3cret";
        s_runner = new TranscriptRunner(options);
    }
};

TEST_F(ArchiveAuthE2E, PromptsForThePasswordOfTheUser) {
    const std::vector<std::string> flags = {"--chartmuseum-uri", runner().sandbox().http_url(), "--chartmuseum-user",
                                            "helm"};
    const std::string prompt = "ChartMuseum password> ";

    Transcript right = Load("PromptedPassword", flags);
    right.stdin_text = "s3cret\n";
    right.out = prompt + "\n" + k_import_lines + "Uploading chart 'charts/shop-0.1.0.tgz' to ChartMuseum...\n\nOK\n";
    runner().run(right);
    auto uploads = ChartUploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("authorization"), "Basic aGVsbTpzM2NyZXQ=");  // helm:s3cret
    EXPECT_EQ(uploads[0].status, 201);

    Transcript wrong = Load("WrongPassword", flags);
    wrong.stdin_text = "guess\n";
    wrong.status = 1;
    wrong.out = prompt + "\n" + k_import_lines +
                "Uploading chart 'charts/shop-0.1.0.tgz' to ChartMuseum...\n"
                "FAILED\nError from ChartMuseum: 401 Unauthorized\n\n\n";
    runner().run(wrong);

    docker.reset();
    Transcript none = Load("NoPasswordToRead", flags);
    none.status = 1;
    none.out = prompt + "\nFAILED\nFailed to read ChartMuseum password.\n\n\n";
    none.requests = {"GET /health"};
    runner().run(none);
    EXPECT_EQ(docker.log(), "");
}

// Each docker output line reaches the plug-in's standard output while docker
// still runs: the fake waits after its first line until it finds that line in
// the plug-in's output file.
TEST_F(ArchiveE2E, DockerLinesAreRelayedAsTheyArrive) {
    const fs::path output = dir / "output.txt";
    docker.watch(output);
    RunOptions options;
    options.env = runner().sandbox().write_home(work.Path());
    options.home = work.Path();
    options.env["PATH"] = docker.path_env();
    options.cwd = (dir / "run").string();
    const RunResult r = RunProgram(
        "/bin/sh", {"-c", "exec \"$0\" \"$@\" >\"$OUT\"", PluginExecutable(), "kvx-archive-load", "--archive", archive,
                    "--namespace", "mara-apps"},
        [&] {
            RunOptions o = options;
            o.env["OUT"] = output.string();
            return o;
        }());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string expected = ExpandPlaceholders(
        "Unpacking archive to '{unpack}'...\n"
        "Found 2 images and 1 chart to import.\n"
        "Importing 'ns/app:1.0' and pushing it to '{registry}/mara-apps/ns/app:1.0'...\n"
        "load output 1\nload saw line 1 relayed\nload output 2\n"
        "tag output 1\ntag saw line 1 relayed\ntag output 2\n"
        "push output 1\npush saw line 1 relayed\npush output 2\n\n"
        "Importing 'tools:2' and pushing it to '{registry}/mara-apps/tools:2'...\n"
        "load output 1\nload saw line 1 relayed\nload output 2\n"
        "tag output 1\ntag saw line 1 relayed\ntag output 2\n"
        "push output 1\npush saw line 1 relayed\npush output 2\n\n"
        "Extracting chart 'charts/shop-0.1.0.tgz' to '{run}/kvx-import/charts'.\n\nOK\n",
        runner().placeholders());
    const std::string actual = ReadFile(output);
    EXPECT_TRUE(MatchesPattern(expected, actual)) << actual;
}

// A signal sent to the plug-in while docker runs (by `kill`, or a closing
// session): docker is stopped, and the import ends with status 2 and no
// failure message; the unpack folder goes.
TEST_F(ArchiveE2E, SignalsStopTheImportAndRemoveTheUnpackFolder) {
    for (const char* name : {"INT", "TERM", "HUP"}) {
        SCOPED_TRACE(name);
        docker.reset();
        docker.signal("tag", name);
        Transcript t = Load(std::string("Signal") + name);
        t.status = 2;
        t.out = "Unpacking archive to '{unpack}'...\n"
                "Found 2 images and 1 chart to import.\n"
                "Importing 'ns/app:1.0' and pushing it to '{registry}/mara-apps/ns/app:1.0'...\n"
                "load output 1\nload output 2\n";
        t.err = "";
        t.requests = {"GET /api/v1/namespaces"};
        runner().run(t);
        EXPECT_TRUE(WaitUntilGone(docker.pid(), std::chrono::seconds(1)));
        EXPECT_EQ(docker.log(), DockerCalls(2));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

// On a terminal the unpacking shows its progress and the chart upload a
// status line on standard error, each cleared when its step ends; apart from
// them the terminal shows exactly what a pipe receives.
TEST_F(ArchiveE2E, ProgressOnATerminal) {
    runner().sandbox().inject(Delay("POST", "/api/charts", 700));
    RunOptions options;
    options.env = runner().sandbox().write_home(work.Path());
    options.home = work.Path();
    options.env["PATH"] = docker.path_env();
    options.cwd = (dir / "run").string();
    const TerminalRun r = RunOnTerminal({"kvx-archive-load", "--archive", archive, "--namespace", "mara-apps",
                                         "--chartmuseum-uri", runner().sandbox().http_url()},
                                        options);
    runner().sandbox().clear_faults();
    ASSERT_EQ(r.status, 0) << r.screen;
    EXPECT_TRUE(MatchesPattern(
        ExpandPlaceholders(k_import_lines + "Uploading chart 'charts/shop-0.1.0.tgz' to ChartMuseum...\n\nOK\n",
                           runner().placeholders()),
        WithoutStatusLines(r.screen)))
        << r.screen;

    // Bytes read of the archive's size, then erased before the next line.
    const std::size_t unpacking = r.screen.find("'...\n") + 5;
    const std::string unpack = r.screen.substr(unpacking, r.screen.find("Found 2 images") - unpacking);
    EXPECT_TRUE(MatchesPattern("\r[{*}] {*}%  {*} of {*}\x1b[K{*}\r\x1b[K", unpack))
        << unpack;
    // One spinning line for the upload, erased before the closing lines.
    const std::string upload = r.screen.substr(r.screen.find("to ChartMuseum...\n") + 18);
    EXPECT_TRUE(MatchesPattern("\r| charts/shop-0.1.0.tgz  {*} B\x1b[K{*}\r\x1b[K\nOK\n", upload)) << upload;
}

// image-list, exemption-list and vulnerability-assessment: after half a second
// of waiting, a spinner with the step's text, removed before the first line of
// the result (not for the bare list of --quiet).
TEST_F(ArchiveE2E, ListsWaitWithASpinnerOnATerminal) {
    struct Case {
        std::vector<std::string> args;
        std::string spinner;  // first frame; empty: none
    };
    const Case cases[] = {
        // (images whose age is counted in hours and more: both runs show the same ages)
        {{"image-list", "--restrict", "mara-apps"}, "\r| Listing images...\x1b[K"},
        {{"image-list", "--quiet", "--restrict", "mara-apps"}, ""},
        {{"exemption-list"}, "\r| Listing exemptions...\x1b[K"},
        {{"vulnerability-assessment", "127.0.0.1/mara-apps/storefront:1.4.2"},
         "\r| Checking security issues for '127.0.0.1/mara-apps/storefront:1.4.2'...\x1b[K"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        RunOptions options;
        options.env = runner().sandbox().write_home(work.Path());
        options.home = work.Path();
        options.env["VELMORA_COLOR"] = "false";
        const RunResult plain = RunPlugin(c.args, options);
        ASSERT_EQ(plain.status, 0) << plain.out;

        runner().sandbox().inject(Delay("GET", "/api/*", 1500));
        const TerminalRun r = RunOnTerminal(c.args, options);
        runner().sandbox().clear_faults();
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> status;
        EXPECT_EQ(WithoutStatusLines(r.screen, &status), plain.out);
        if (c.spinner.empty()) {
            EXPECT_EQ(status, std::vector<std::string>{});
            continue;
        }
        ASSERT_GE(status.size(), 2u) << r.screen;
        EXPECT_EQ(status.front(), c.spinner);
        EXPECT_EQ(status.back(), "\r\x1b[K");
        // The frames and their erasure come in one piece, before the result.
        const std::size_t first = r.screen.find(c.spinner);
        const std::size_t last = r.screen.rfind("\r\x1b[K") + 4;
        EXPECT_EQ(WithoutStatusLines(r.screen.substr(first, last - first)), "");
        EXPECT_FALSE(r.screen.substr(last).empty());
    }
}

// `login`: docker is run as `docker login -u iamrefresh --password-stdin <host>`.
class LoginE2E : public ArchiveE2E {
protected:
    // A run in `home` (set up for the sandbox) with the fake docker on PATH.
    RunOptions LoginOptions(const TempHome& home) {
        RunOptions options;
        options.env = runner().sandbox().write_home(home.Path());
        options.home = home.Path();
        options.env["PATH"] = docker.path_env();
        options.env["DOCKER_CONTENT_TRUST"] = std::nullopt;
        return options;
    }
};

TEST_F(LoginE2E, TheRefreshTokenGoesOnStandardInputOnly) {
    TempHome home;
    const RunOptions options = LoginOptions(home);
    const RunResult r = RunPlugin({"login"}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Logging in to '" + Registry() + "'...\nLogged in to '" + Registry() + "'.\n\nOK\n");
    const std::string token =
        nlohmann::json::parse(*home.ReadFile(home.HostConfigPath()))["IAMRefreshToken"].get<std::string>();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(docker.log(),
              "CALL [login] [-u] [iamrefresh] [--password-stdin] [" + Registry() + "]\nSTDIN [" + token + "]\n");
}

// A signal while docker login runs stops docker, then ends the plug-in as
// the signal does.
TEST_F(LoginE2E, SignalsStopDockerLogin) {
    TempHome home;
    const RunOptions options = LoginOptions(home);
    for (const auto& [name, number] : {std::pair{"INT", SIGINT}, std::pair{"TERM", SIGTERM}, std::pair{"HUP", SIGHUP}}) {
        SCOPED_TRACE(name);
        docker.reset();
        docker.signal("login", name);
        const RunResult r = RunPlugin({"login"}, options);
        EXPECT_EQ(r.status, 128 + number) << r.out << r.err;
        EXPECT_EQ(r.out, "Logging in to '" + Registry() + "'...\n");
        const pid_t pid = docker.pid();
        EXPECT_NE(pid, 0);
        EXPECT_TRUE(WaitUntilGone(pid, std::chrono::seconds(1)));
        if (pid != 0 && !WaitUntilGone(pid, std::chrono::milliseconds(0))) {
            ::kill(pid, SIGKILL);
        }
        EXPECT_TRUE(MatchesPattern("CALL [login] [-u] [iamrefresh] [--password-stdin] [{*}]\nSTDIN [{*}]\n",
                                   docker.log()))
            << docker.log();
    }
}

TEST_F(LoginE2E, FailuresAndContentTrust) {
    const std::string trust_block =
        "\nTo set up your Docker client with content trust, export the following environment variable:\n";
    auto row = [&](const char* name, int status, std::string out) {
        Transcript t;
        t.name = name;
        t.args = {"login"};
        t.env["PATH"] = docker.path_env();
        t.env["DOCKER_CONTENT_TRUST"] = std::nullopt;
        t.env["SHELL"] = std::nullopt;
        t.status = status;
        t.out = std::move(out);
        return t;
    };
    const std::string ok = "Logging in to '{registry}'...\nLogged in to '{registry}'.\n";

    Transcript refused = row("Refused", 1,
                             "Logging in to '{registry}'...\nFAILED\nFailed to 'docker login' to '{registry}' with error: "
                             "Error response from daemon: unauthorized\nlogin: refused (standard error)\n.\n\n\n");
    Transcript missing = row("DockerMissing", 1,
                             "FAILED\nCould not locate 'docker'. Check your 'docker' installation and path.\n\n\n");
    missing.env["PATH"] = (dir / "run").string();  // an empty folder
    missing.requests = {"none"};
    Transcript trust_export = row("TrustWithShell", 0, ok + trust_block +
                                                           "export DOCKER_CONTENT_TRUST_SERVER=https://{registry}:4443\n\nOK\n");
    trust_export.env["DOCKER_CONTENT_TRUST"] = "1";
    trust_export.env["SHELL"] = "/bin/bash";
    Transcript trust_set = row("TrustWithoutShell", 0,
                               ok + trust_block + "SET DOCKER_CONTENT_TRUST_SERVER=https://{registry}:4443\n\nOK\n");
    trust_set.env["DOCKER_CONTENT_TRUST"] = "true";
    Transcript trust_off = row("TrustOff", 0, ok + "\nOK\n");
    trust_off.env["DOCKER_CONTENT_TRUST"] = "false";

    for (const Transcript& t : {refused, missing, trust_export, trust_set, trust_off}) {
        SCOPED_TRACE(t.name);
        docker.reset();
        if (t.name == "Refused") {
            docker.fail("login", "Error response from daemon: unauthorized\n");
        }
        runner().run(t);
        if (t.name == "DockerMissing") {
            EXPECT_EQ(docker.log(), "");
        } else {
            EXPECT_TRUE(MatchesPattern("CALL [login] [-u] [iamrefresh] [--password-stdin] [{*}]\nSTDIN [{*}]\n",
                                       docker.log()))
                << docker.log();
        }
    }
}

}  // namespace
}  // namespace cr::test
