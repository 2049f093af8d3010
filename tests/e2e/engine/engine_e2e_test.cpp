// The docker-facing commands against a real docker engine and the sandbox's
// real registry: a private dockerd (tests/support/docker_engine.hpp) pushes to
// and pulls from cr-sandbox, and the plug-in's login, image commands,
// kvx-archive-load and build are checked against what the engine and the
// registry then hold. Every image is made locally (docker import, docker save).
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/docker_engine.hpp"
#include "support/run_exe.hpp"
#include "support/sandbox.hpp"
#include "support/tar.hpp"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

// The child of `parent` running `name`, or 0.
pid_t childNamed(pid_t parent, const std::string& name) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid ...
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == name.substr(0, 15)) {
            return static_cast<pid_t>(std::stol(line.substr(0, open)));
        }
    }
    return 0;
}

// One engine and one sandbox for the whole suite: starting them is the slow part.
class EngineE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_engine = std::make_unique<DockerEngine>();
        if (!s_engine->Running()) {
            s_skip = s_engine->SkipReason();
            return;
        }
        s_sandbox = std::make_unique<Sandbox>();
        if (!ServesRegistry()) {
            s_skip = "cr-sandbox serves no registry protocol (/v2/): is docker-registry installed?";
        }
    }
    static void TearDownTestSuite() {
        s_sandbox.reset();
        s_engine.reset();
    }

    void SetUp() override {
        if (!s_skip.empty()) {
            GTEST_SKIP() << s_skip;
        }
        sandbox().reset();
        options.env = sandbox().write_home(home.Path());
        for (const auto& [name, value] : engine().Env()) {
            options.env[name] = value;
        }
        options.home = home.Path();
        options.cwd = home.Path();
        options.timeout = std::chrono::seconds(300);
    }

    static bool ServesRegistry();
    static DockerEngine& engine() { return *s_engine; }
    static Sandbox& sandbox() { return *s_sandbox; }
    std::string registry() const { return s_sandbox->registry_host(); }

    RunResult plugin(const std::vector<std::string>& args, const std::string& input = "") {
        RunOptions run = options;
        run.stdin_text = input;
        return RunPlugin(args, run);
    }
    RunResult docker(const std::vector<std::string>& args, const std::string& input = "") {
        return engine().Docker(args, input, std::chrono::seconds(300));
    }
    // The plug-in's login, which every push needs first.
    void login() {
        RunResult r = plugin({"login"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_EQ(r.out, "Logging in to '" + registry() + "'...\nLogged in to '" + registry() + "'.\n\nOK\n");
    }
    // An image `reference` in the engine, made from one file of `size` random bytes.
    void makeImage(const std::string& reference, std::size_t size = 64) {
        std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(reference)));
        std::string data(size, '\0');
        for (char& ch : data) {
            ch = static_cast<char>(random());
        }
        const fs::path tar = fs::path(home.Path()) / "layer.tar";
        WriteTar(tar, {{"data.bin", data}}, false);
        RunResult r = docker({"import", tar.string(), reference});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    // The plug-in's image-list rows "REPOSITORY:TAG" (quiet form).
    std::vector<std::string> listed(const std::string& ns) {
        RunResult r = plugin({"image-list", "--quiet", "--restrict", ns});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> rows;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            rows.push_back(line);
        }
        return rows;
    }
    bool listedHas(const std::string& ns, const std::string& reference) {
        const auto rows = listed(ns);
        return std::find(rows.begin(), rows.end(), reference) != rows.end();
    }

    TempHome home;
    RunOptions options;

    static inline std::unique_ptr<DockerEngine> s_engine;
    static inline std::unique_ptr<Sandbox> s_sandbox;
    static inline std::string s_skip;
};

bool EngineE2E::ServesRegistry() {
    // The sandbox's registry answers on its HTTPS port only; the plain port's
    // answer to /v2/ tells nothing, so ask the engine's client: a login attempt
    // with wrong credentials is refused by a registry, and fails otherwise.
    RunResult r = s_engine->Docker({"login", "-u", "nobody", "--password-stdin", s_sandbox->registry_host()},
                                   "wrong\n", std::chrono::seconds(60));
    return r.status != 0 && (r.err.find("unauthorized") != std::string::npos ||
                             r.err.find("401") != std::string::npos);
}

TEST_F(EngineE2E, PushedImagesAreListedInspectedScannedAndRemoved) {
    login();
    const std::string image = registry() + "/mara-apps/engine-tiny:1";
    makeImage(image, 3 * 1000 * 1000);
    const auto storage = [&] {
        RunResult r = plugin({"quota"});
        std::smatch m;
        static const std::regex k_storage(R"(Storage\s+\S+ \S+\s+(\d+) MB)");
        EXPECT_TRUE(std::regex_search(r.out, m, k_storage)) << r.out;
        return m.empty() ? 0 : std::stoi(m[1]);
    };
    const int before = storage();
    RunResult pushed = docker({"push", image});
    ASSERT_EQ(pushed.status, 0) << pushed.out << pushed.err;
    EXPECT_GE(storage(), before + 2);

    // Listed with the registry's host and port, as docker names it.
    EXPECT_TRUE(listedHas("mara-apps", image));
    RunResult inspected = plugin({"image-inspect", image});
    EXPECT_EQ(inspected.status, 0) << inspected.out << inspected.err;
    EXPECT_NE(inspected.out.find("linux"), std::string::npos) << inspected.out;
    RunResult scanned = plugin({"va", image});
    EXPECT_EQ(scanned.status, 0) << scanned.out << scanned.err;

    // Another account's namespace is refused.
    const std::string foreign = registry() + "/acme-shared/engine-tiny:1";
    ASSERT_EQ(docker({"tag", image, foreign}).status, 0);
    RunResult refused = docker({"push", foreign});
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_NE(refused.err.find("denied"), std::string::npos) << refused.err;

    // Removed: gone from the list, and a pull fails.
    RunResult removed = plugin({"image-rm", image});
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_FALSE(listedHas("mara-apps", image));
    ASSERT_EQ(docker({"rmi", image, foreign}).status, 0);
    RunResult pulled = docker({"pull", image});
    EXPECT_NE(pulled.status, 0) << pulled.out << pulled.err;
}

TEST_F(EngineE2E, AReadOnlyTokenPullsButCannotPush) {
    login();
    const std::string image = registry() + "/mara-apps/engine-readonly:1";
    makeImage(image);
    ASSERT_EQ(docker({"push", image}).status, 0);

    RunResult token = plugin({"token-add", "-q", "--description", "engine read-only"});
    ASSERT_EQ(token.status, 0) << token.out << token.err;
    std::string value = token.out.substr(0, token.out.find('\n'));
    ASSERT_FALSE(value.empty());
    RunResult logged = docker({"login", "-u", "token", "--password-stdin", registry()}, value + "\n");
    ASSERT_EQ(logged.status, 0) << logged.out << logged.err;

    ASSERT_EQ(docker({"rmi", image}).status, 0);
    RunResult pulled = docker({"pull", image});
    EXPECT_EQ(pulled.status, 0) << pulled.out << pulled.err;
    RunResult pushed = docker({"push", image});
    EXPECT_NE(pushed.status, 0) << pushed.out << pushed.err;
}

TEST_F(EngineE2E, APushOverTheStorageQuotaIsRefused) {
    login();
    RunResult set = plugin({"quota-set", "--storage", "100"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    const std::string image = registry() + "/mara-apps/engine-over-quota:1";
    makeImage(image, 200 * 1000);
    RunResult pushed = docker({"push", image});
    EXPECT_NE(pushed.status, 0) << pushed.out;
    EXPECT_NE(pushed.err.find("denied"), std::string::npos) << pushed.err;
    EXPECT_NE(pushed.err.find("quota"), std::string::npos) << pushed.err;
    EXPECT_FALSE(listedHas("mara-apps", image));
}

// A KVX archive made of real parts: two images written by `docker save` and a
// chart whose values file names one of them.
class KvxEngineE2E : public EngineE2E {
protected:
    // kvx.tgz in the home; `values` is the chart's values file (none when empty).
    void writeArchive(const std::string& values, const std::string& name = "kvx.tgz") {
        const fs::path src = fs::path(home.Path()) / "kvx-src";
        fs::remove_all(src);
        fs::create_directories(src / "images");
        fs::create_directories(src / "charts");
        for (const auto& [repo, file] : {std::pair{"shop/web", "web.tar"}, std::pair{"shop/worker", "worker.tar"}}) {
            makeImage(std::string(repo) + ":1.0");
            RunResult saved = docker({"save", "-o", (src / "images" / file).string(), std::string(repo) + ":1.0"});
            ASSERT_EQ(saved.status, 0) << saved.err;
            ASSERT_EQ(docker({"rmi", std::string(repo) + ":1.0"}).status, 0);
        }
        std::vector<TarEntry> chart = {{"shop/Chart.yaml", "apiVersion: v2\nname: shop\nversion: 0.1.0\n"},
                                       {"shop/templates/deployment.yaml", "kind: Deployment\n"}};
        if (!values.empty()) {
            chart.push_back({"shop/values.yaml", values});
        }
        WriteTar(src / "charts" / "shop-0.1.0.tgz", chart, true);
        WriteTar(fs::path(home.Path()) / name,
                 {{"manifest.json", R"({"manifest-revision": "1",
                      "charts": [{"archive": "charts/shop-0.1.0.tgz", "images": ["shop/web:1.0"]}],
                      "images": [{"image": "shop/web", "tag": "1.0", "archive": "images/web.tar"},
                                 {"image": "shop/worker", "tag": "1.0", "archive": "images/worker.tar"}]})"},
                  {"images/web.tar", readFile(src / "images" / "web.tar")},
                  {"images/worker.tar", readFile(src / "images" / "worker.tar")},
                  {"charts/shop-0.1.0.tgz", readFile(src / "charts" / "shop-0.1.0.tgz")}},
                 true);
    }
    static std::string readFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    RunResult load(const std::string& archive = "kvx.tgz") {
        return plugin({"kvx-archive-load", "--archive", archive, "--namespace", "mara-apps", "--chartmuseum-uri",
                       sandbox().http_url()});
    }
};

TEST_F(KvxEngineE2E, AnArchiveImportsAndImportsAgain) {
    login();
    writeArchive("image:\n  repository: shop/web\n  tag: \"1.0\"\n");
    RunResult first = load();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_TRUE(listedHas("mara-apps", registry() + "/mara-apps/shop/web:1.0"));
    EXPECT_TRUE(listedHas("mara-apps", registry() + "/mara-apps/shop/worker:1.0"));
    const std::string chart = readFile(fs::path(home.Path()) / "kvx-import" / "charts" / "shop-0.1.0.tgz");

    RunResult second = load();
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("Chart 'charts/shop-0.1.0.tgz' is already in ChartMuseum with the same content.\n"),
              std::string::npos)
        << second.out;
    EXPECT_EQ(readFile(fs::path(home.Path()) / "kvx-import" / "charts" / "shop-0.1.0.tgz"), chart);
}

TEST_F(KvxEngineE2E, ABadChartStopsTheImportBeforeAnyPush) {
    login();
    writeArchive("");
    RunResult r = load();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FAILED\ncharts/shop-0.1.0.tgz: Did not find a values.yaml file"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Importing"), std::string::npos) << r.out;
    EXPECT_FALSE(listedHas("mara-apps", registry() + "/mara-apps/shop/web:1.0"));
}

// The registry goes away between the two pushes: docker's own reason is shown
// under the failure, and nothing is reported as success.
TEST_F(KvxEngineE2E, TheRegistryStoppingHalfWayIsReportedWithDockersReason) {
    login();
    writeArchive("image:\n  repository: shop/web\n");
    // A docker in front of the engine's client that stops the sandbox's
    // registry (its child docker-registry) just before the second image is pushed.
    const pid_t registry_pid = childNamed(sandbox().pid(), "docker-registry");
    ASSERT_GT(registry_pid, 0);
    const fs::path bin = fs::path(home.Path()) / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "docker") << "#!/bin/sh\n"
                                     "case \"$1 $2\" in\n"
                                     "  \"push \"*/shop/worker:1.0) kill -KILL " << registry_pid << " ;;\n"
                                     "esac\n"
                                     "exec " << engine().Client() << " \"$@\"\n";
    fs::permissions(bin / "docker", fs::perms(0755));
    options.env["PATH"] = bin.string() + ":" + *options.env["PATH"];
    RunResult r = load();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // docker's reason under the message; no login advice, since docker's
    // credentials were not what failed.
    static const std::regex k_failure(
        "\nFAILED\nFailed to push image to registry\\.\n.*(503|502|connection refused|EOF).*\n");
    EXPECT_TRUE(std::regex_search(r.out, k_failure)) << r.out;
    EXPECT_EQ(r.out.find("\nOK\n"), std::string::npos) << r.out;
    // docker retries each layer a few times, counting down every second: one
    // line per attempt, not one per second.
    std::size_t retries = 0;
    for (std::size_t at = r.out.find(": Retrying in "); at != std::string::npos;
         at = r.out.find(": Retrying in ", at + 1)) {
        ++retries;
    }
    EXPECT_GE(retries, 1u) << r.out;
    EXPECT_LE(retries, 6u) << r.out;
}

// The README's docker recipe, run as written with the two programs and the
// engine's client on PATH.
TEST_F(EngineE2E, TheReadmeDockerRecipeRunsAsWritten) {
    std::ifstream readme(std::string(CR_SOURCE_DIR) + "/README.md");
    std::string script;
    bool in_section = false;
    bool in_block = false;
    for (std::string line; std::getline(readme, line);) {
        if (!in_section) {
            in_section = line == "### With a docker engine";
        } else if (!in_block) {
            in_block = line == "```sh";
        } else if (line == "```") {
            break;
        } else {
            script += line + "\n";
        }
    }
    ASSERT_FALSE(script.empty()) << "README.md has no docker recipe";
    home.WriteFile("recipe.sh", script);
    RunOptions run;
    run.env = engine().Env();
    run.env["PATH"] = std::string(CR_BUILD_DIR) + ":" + *run.env["PATH"];
    run.env["DOCKER_CONFIG"] = std::nullopt;  // the recipe sets its own
    run.cwd = home.Path();
    run.timeout = std::chrono::seconds(300);
    RunResult r = RunProgram("/bin/bash", {home.Path() + "/recipe.sh"}, run);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("all docker checks passed\n"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace cr::test
