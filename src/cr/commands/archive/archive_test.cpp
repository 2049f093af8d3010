#include <cr/commands/archive/archive.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <cr/commands/testing/command_harness.hpp>
#include <cr/commands/testing/fake_docker.hpp>
#include <cr/framework/process/process.hpp>
#include <cr/framework/rest/http.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/archive/archive.hpp>

#include "support/files.hpp"
#include "support/tar.hpp"

namespace cr::cmd {
namespace {

namespace fs = std::filesystem;
using testing::FakeDocker;
using testing::RegistryHarness;
using test::ReadFileBytes;
using test::WriteTar;

// ChartMuseum stand-in: answers the health check and the upload as told, keeps the requests.
class FakeChartMuseum : public fw::Transport {
public:
    bool down = false;
    bool upload_down = false;  // the upload fails without an answer
    int upload_status = 201;
    std::string upload_status_text = "201 Created";
    std::vector<fw::HttpRequest> requests;
    std::function<void()> on_upload;  // runs while an upload is answered

    // Charts kept as ChartMuseum serves them (<uri>/charts/<name>-<version>.tgz);
    // with `keep`, an upload while one is kept is answered 409 as ChartMuseum does.
    bool keep = false;
    std::string kept;
    std::string kept_url = "http://cm.test/charts/mychart-0.1.0.tgz";

    fw::RoundTripResult RoundTrip(fw::HttpRequest& request) override {
        requests.push_back(request);
        if (request.method == "POST" && on_upload) {
            on_upload();
        }
        if (down || (upload_down && request.method == "POST")) {
            return {std::nullopt, fw::TransportError{"connection refused"}};
        }
        fw::HttpResponse response;
        if (request.method == "GET" && request.url.find("/charts/") != std::string::npos) {
            const bool found = keep && request.url == kept_url;
            response.status_code = found ? 200 : 404;
            response.status = found ? "200 OK" : "404 Not Found";
            response.body = found ? kept : R"({"error":"not found"})";
        } else if (request.method == "GET") {
            response.status_code = 200;
            response.status = "200 OK";
        } else if (keep && !kept.empty()) {
            response.status_code = 409;
            response.status = "409 Conflict";
            response.body = R"({"error":"file already exists"})";
        } else {
            response.status_code = upload_status;
            response.status = upload_status_text;
            if (keep) {
                kept = request.body;
            }
        }
        return {response, std::nullopt};
    }
};

const std::vector<lib::cli::Flag> k_flags = {
    lib::cli::Flag{"archive", lib::cli::FlagKind::Value, ""}, lib::cli::Flag{"namespace", lib::cli::FlagKind::Value, ""}, lib::cli::Flag{"chartmuseum-uri", lib::cli::FlagKind::Value, ""},
    lib::cli::Flag{"chartmuseum-user", lib::cli::FlagKind::Value, ""}, lib::cli::Flag{"chartmuseum-password", lib::cli::FlagKind::Value, ""}};

class KVXArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_old_cwd = fs::current_path();
        dir = fs::temp_directory_path() / ("cr-kvx-test-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "src");
        fs::current_path(dir);
        h.api.namespaces = std::vector<std::string>{"other", "team"};
        museum = std::make_shared<FakeChartMuseum>();
        WriteTar(dir / "src" / "chart.tgz",
                 {{"mychart/Chart.yaml", "apiVersion: v2\nname: mychart\nversion: \"0.1.0\" # released\n"},
                  {"mychart/values.yaml",
                   "image:\n  repository: ns/app\n  tag: 1.0\nrepository: top\nside:\n  repository: \"ns/side\"\n"},
                  {"mychart/sub/values.yaml", "nothing: here\n"}},
                 true);
        WriteTar(dir / "kvx.TGZ",
                 {{"manifest.json",
                   R"({"manifest-revision": "1", "charts": [{"archive": "charts/mychart.tgz", "images": ["ns/app"]}],
                        "images": [{"image": "ns/app", "tag": "1.0", "archive": "images/app.tar"},
                                   {"image": "side", "tag": "2", "archive": "images/side.tar"}]})"},
                  {"images/app.tar", "app image"},
                  {"images/side.tar", "side image"},
                  {"charts/mychart.tgz", ReadFileBytes(dir / "src" / "chart.tgz")}},
                 true);
    }
    void TearDown() override {
        fs::current_path(m_old_cwd);
        fs::remove_all(dir);
    }

    // The exit status as the shell gives it: an abort with a number ends with
    // that number and prints nothing.
    int run(std::vector<std::string> args) {
        auto c = testing::parse("kvx-archive-load", k_flags, args);
        try {
            LoadKVXArchive(h.ui, *h.context, h.api, [](fw::PluginContext&) { return std::string("reg.test"); },
                           museum)
                .Run(c);
            return 0;
        } catch (const cr::Abort& abort) {
            if (!abort.text.empty() && std::all_of(abort.text.begin(), abort.text.end(), ::isdigit)) {
                return std::stoi(abort.text);
            }
            h.ui.Writer() << abort.text << "\n";
            return 1;
        }
    }

    // bad.tgz: a manifest whose second image is `image`:`tag` (JSON-escaped here).
    void write_manifest(const std::string& image, const std::string& tag) {
        const auto json = [](const std::string& text) {
            std::string out = "\"";
            for (unsigned char ch : text) {
                char escaped[8];
                if (ch < 0x20 || ch == '"' || ch == '\\') {
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
                    out += escaped;
                } else {
                    out += static_cast<char>(ch);
                }
            }
            return out + "\"";
        };
        WriteTar(dir / "bad.tgz",
                 {{"manifest.json", R"({"charts": [], "images": [{"image": "ok", "tag": "1", "archive": "images/app.tar"},
                                        {"image": )" + json(image) + R"(, "tag": )" + json(tag) +
                                        R"(, "archive": "images/side.tar"}]})"},
                  {"images/app.tar", "app image"},
                  {"images/side.tar", "side image"}},
                 true);
    }

    // Folders left in kvx-import besides charts (the unpack folders).
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        if (fs::exists(dir / "kvx-import")) {
            for (const auto& e : fs::directory_iterator(dir / "kvx-import")) {
                if (e.path().filename() != "charts") {
                    out.push_back(e.path().filename().string());
                }
            }
        }
        return out;
    }

    fs::path dir;
    FakeDocker docker;
    RegistryHarness h{true, "secret\n"};
    std::shared_ptr<FakeChartMuseum> museum;

private:
    fs::path m_old_cwd;
};

TEST_F(KVXArchiveTest, ImportsImagesAndChartsAndUploadsWithAPromptedPassword) {
    ASSERT_EQ(run({"--archive", "kvx.TGZ", "--namespace", "team", "--chartmuseum-uri", "http://cm.test:8080/x",
                   "--chartmuseum-user", "bob"}),
              0)
        << h.output();
    const std::string out = h.output();
    const fs::path import = fs::canonical(dir) / "kvx-import";
    const std::string unpack_line = "Unpacking archive to '" + import.string() + "/";
    ASSERT_NE(out.find(unpack_line), std::string::npos) << out;
    const std::string id = out.substr(out.find(unpack_line) + unpack_line.size(), 36);
    EXPECT_EQ(id[14], '4');
    const std::string unpack = (import / id).string();
    EXPECT_EQ(out,
              "ChartMuseum password> \n" + unpack_line + id + "'...\n"
              "Found 2 images and 1 chart to import.\n"
              "Importing 'ns/app:1.0' and pushing it to 'reg.test/team/ns/app:1.0'...\n"
              "load line 1\nload line 2\ntag line 1\ntag line 2\npush line 1\npush line 2\n\n"
              "Importing 'side:2' and pushing it to 'reg.test/team/side:2'...\n"
              "load line 1\nload line 2\ntag line 1\ntag line 2\npush line 1\npush line 2\n\n"
              "Extracting chart 'charts/mychart.tgz' to '" + (import / "charts").string() + "'.\n"
              "Uploading chart 'charts/mychart.tgz' to ChartMuseum...\n\nOK\n");
    EXPECT_EQ(docker.log(), "ARGS load -i " + unpack + "/images/app.tar\nSTDIN \n"
                            "ARGS tag ns/app:1.0 reg.test/team/ns/app:1.0\nSTDIN \n"
                            "ARGS push reg.test/team/ns/app:1.0\nSTDIN \n"
                            "ARGS load -i " + unpack + "/images/side.tar\nSTDIN \n"
                            "ARGS tag side:2 reg.test/team/side:2\nSTDIN \n"
                            "ARGS push reg.test/team/side:2\nSTDIN \n");
    EXPECT_TRUE(leftovers().empty());

    const fs::path chart = import / "charts" / "mychart.tgz";
    ASSERT_TRUE(fs::exists(chart));
    EXPECT_EQ(fs::status(chart).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    ASSERT_EQ(ErrorText(lib::UnpackTar(chart, dir / "check")), std::nullopt);
    EXPECT_EQ(ReadFileBytes(dir / "check" / "mychart" / "values.yaml"),
              "image:\n  repository: reg.test/team/ns/app\n  tag: 1.0\nrepository: top\nside:\n"
              "  repository: \"reg.test/team/ns/side\"\n");
    EXPECT_EQ(ReadFileBytes(dir / "check" / "mychart" / "Chart.yaml"),
              "apiVersion: v2\nname: mychart\nversion: \"0.1.0\" # released\n");

    ASSERT_EQ(museum->requests.size(), 2u);
    EXPECT_EQ(museum->requests[0].url, "http://cm.test:8080/health");
    EXPECT_EQ(museum->requests[1].method, "POST");
    EXPECT_EQ(museum->requests[1].url, "http://cm.test:8080/x/api/charts");
    EXPECT_EQ(museum->requests[1].header.Get("Authorization"), "Basic Ym9iOnNlY3JldA==");  // bob:secret
    EXPECT_EQ(museum->requests[1].body, ReadFileBytes(chart));
}

TEST_F(KVXArchiveTest, FailuresCleanUpTheUnpackFolder) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> args;
        const char* failure;  // text after "FAILED\n"
    };
    const std::vector<Case> cases = {
        // docker's own reason follows the message, its last lines only, terminal-safe.
        {"failed load",
         [&] { docker.fail("load", "Error processing tar file(exit status 1): unexpected EOF\n", "Loading...\n"); },
         {},
         "exit status 1\nError processing tar file(exit status 1): unexpected EOF\n"},
        {"failed tag", [&] { docker.fail("tag", "Error response from daemon: No such image: ns/app:1.0\n"); }, {},
         "exit status 1\nError response from daemon: No such image: ns/app:1.0\n"},
        // The login advice only where docker's credentials were refused.
        {"refused push",
         [&] {
             docker.fail("push", "denied: storage quota exceeded\n", "The push refers to repository [x]\n");
         },
         {},
         "Failed to push image to registry.\ndenied: storage quota exceeded\n"},
        {"unauthorized push",
         [&] {
             std::string noise;
             for (int i = 0; i < 30; ++i) {
                 noise += "noise " + std::to_string(i) + "\n";
             }
             docker.fail("push", noise + "unauthorized: authentication \x1b[31mrequired\n\n");
         },
         {},
         "Failed to push image to registry. Run 'ostrelcloud cr login' and try again.\nnoise 21\nnoise 22\n"
         "noise 23\nnoise 24\nnoise 25\nnoise 26\nnoise 27\nnoise 28\nnoise 29\n"
         "unauthorized: authentication ^[[31mrequired\n"},
        {"zip", [] {}, {"--archive", "kvx.zip"}, "archive was not a tar or tar.gz\n"},
        {"refused upload", [&] { museum->upload_status_text = "500 Internal Server Error", museum->upload_status = 500; },
         {"--chartmuseum-uri", "http://cm.test", "--chartmuseum-password", "p"},
         "Error from ChartMuseum: 500 Internal Server Error\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "kvx-import");
        for (const char* verb : {"load", "tag", "push"}) {
            fs::remove(docker.dir / ("fail-" + std::string(verb)));
            fs::remove(docker.dir / ("fail-" + std::string(verb) + ".out"));
        }
        h.ui.ClearOutput();
        c.arrange();
        std::vector<std::string> args = {"--namespace", "team"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.args.empty() || c.args[0] != "--archive") {
            args.insert(args.end(), {"--archive", "kvx.TGZ"});
        }
        EXPECT_EQ(run(args), 1) << c.what;
        const std::string out = h.output();
        EXPECT_NE(out.find("FAILED\n" + std::string(c.failure) + "\n\n"), std::string::npos) << c.what << out;
        EXPECT_TRUE(leftovers().empty()) << c.what;
    }
}

// A password in the ChartMuseum URI is never shown; the requests keep to the
// ChartMuseum named.
TEST_F(KVXArchiveTest, PasswordOfTheChartMuseumURINeverShown) {
    museum->down = true;
    EXPECT_EQ(run({"--archive", "kvx.TGZ", "--namespace", "team", "--chartmuseum-uri", "http://bob:secret@cm.test"}), 1);
    EXPECT_EQ(h.output(), "FAILED\nThere was a problem connecting to ChartMuseum at URI: http://bob:xxxxx@cm.test. "
                          "Ensure that ChartMuseum is running and try again.\n\n\n");

    museum->down = false;
    museum->upload_down = true;
    h.ui.ClearOutput();
    EXPECT_EQ(run({"--archive", "kvx.TGZ", "--namespace", "team", "--chartmuseum-uri", "http://bob:secret@cm.test"}), 1);
    EXPECT_NE(h.output().find("FAILED\nError from ChartMuseum: connection refused\n"), std::string::npos) << h.output();
    EXPECT_EQ(h.output().find("secret"), std::string::npos) << h.output();
    for (const auto& request : museum->requests) {
        EXPECT_EQ(request.redirects, fw::RedirectPolicy::SameOrigin) << request.url;
    }
}

TEST_F(KVXArchiveTest, ChecksBeforeUnpacking) {
    museum->down = true;
    EXPECT_EQ(run({"--archive", "kvx.TGZ", "--namespace", "team", "--chartmuseum-uri", "http://cm.test"}), 1);
    EXPECT_EQ(h.output(), "FAILED\nThere was a problem connecting to ChartMuseum at URI: http://cm.test. Ensure that "
                          "ChartMuseum is running and try again.\n\n\n");
    EXPECT_TRUE(h.api.calls.empty());

    h.ui.ClearOutput();
    EXPECT_EQ(run({"--archive", "kvx.TGZ", "--namespace", "nope"}), 1);
    EXPECT_EQ(h.output(), "FAILED\nYou are not authorized to access namespace 'nope' in registry 'reg.test'.\n\n\n");

    h.ui.ClearOutput();
    EXPECT_EQ(run({"--archive", "kvx.TGZ"}), 1);
    EXPECT_NE(h.output().find("Incorrect Usage"), std::string::npos);
    EXPECT_EQ(docker.log(), "");
}

TEST_F(KVXArchiveTest, RefusesManifestNamesThatAreNotImageNamesBeforeAnyDockerCall) {
    struct Case {
        std::string image;
        std::string tag;
        std::string error;  // after "FAILED\n"
    };
    const std::vector<Case> cases = {
        {"--help", "x", R"(manifest.json: images[1]: "--help:x" is not a valid image name)"},
        {"ns/app", "--force", R"(manifest.json: images[1]: tag "--force" is not a valid tag)"},
        {"app\nFAKE ROW", "1", R"(manifest.json: images[1]: "app\nFAKE ROW:1" is not a valid image name)"},
        {"app\x1b[2J", "1", R"(manifest.json: images[1]: "app\x1b[2J:1" is not a valid image name)"},
        {"app", "1\x1b]52;c;eA==\a", R"(manifest.json: images[1]: tag "1\x1b]52;c;eA==\a" is not a valid tag)"},
        {"app", "", R"(manifest.json: images[1]: tag "" is not a valid tag)"},
        {"", "1", R"(manifest.json: images[1]: ":1" is not a valid image name)"},
        {"App", "1", R"(manifest.json: images[1]: "App:1" is not a valid image name)"},
        {"app@sha256:0123456789abcdef0123456789abcdef", "1",
         R"(manifest.json: images[1]: "app@sha256:0123456789abcdef0123456789abcdef:1" is not a valid image name)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        write_manifest(c.image, c.tag);
        h.ui.ClearOutput();
        EXPECT_EQ(run({"--archive", "bad.tgz", "--namespace", "team"}), 1);
        const std::string out = h.output();
        EXPECT_NE(out.find("FAILED\n" + c.error + "\n\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Importing"), std::string::npos) << out;
        EXPECT_EQ(docker.log(), "");
        EXPECT_TRUE(leftovers().empty());
    }

    // The remote name counts too: a registry host from the regions document
    // that would read as an option is refused the same way.
    write_manifest("ns/app", "1.0");
    h.ui.ClearOutput();
    auto c = testing::parse("kvx-archive-load", k_flags, {"--archive", "bad.tgz", "--namespace", "team"});
    EXPECT_EQ(h.run([&] {
        LoadKVXArchive(h.ui, *h.context, h.api, [](fw::PluginContext&) { return std::string("-reg"); }, museum).Run(c);
    }),
              1);
    EXPECT_NE(h.output().find(R"(manifest.json: images[0]: "-reg/team/ok:1" is not a valid image name)"),
              std::string::npos)
        << h.output();
    EXPECT_EQ(docker.log(), "");
}

TEST_F(KVXArchiveTest, TheImportFolderIsPrivateAndNeverALink) {
    // Created fresh: private to the user.
    ASSERT_EQ(run({"--archive", "kvx.TGZ", "--namespace", "team"}), 0) << h.output();
    EXPECT_EQ(fs::status(dir / "kvx-import").permissions() & fs::perms::all, fs::perms::owner_all);
    // Found as a plain folder of this user: used as it is.
    h.ui.ClearOutput();
    EXPECT_EQ(run({"--archive", "kvx.TGZ", "--namespace", "team"}), 0) << h.output();
    fs::remove(docker.dir / "log");

    // A link or a file in its place is refused before anything is written;
    // what the link points at stays as it was.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere / "charts");
    std::ofstream(elsewhere / "charts" / "mychart.tgz") << "precious";
    fs::permissions(elsewhere / "charts" / "mychart.tgz", static_cast<fs::perms>(0600));
    const std::string import = (fs::canonical(dir) / "kvx-import").string();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"link", [&] { fs::create_directory_symlink(elsewhere, dir / "kvx-import"); },
         import + ": is a symbolic link; remove it or run the command in another folder"},
        {"file", [&] { std::ofstream(dir / "kvx-import") << "x"; }, import + ": not a directory"},
        {"charts link",
         [&] {
             fs::create_directory(dir / "kvx-import");
             fs::create_directory_symlink(elsewhere / "charts", dir / "kvx-import" / "charts");
         },
         import + "/charts: is a symbolic link; remove it or run the command in another folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "kvx-import");
        c.arrange();
        h.ui.ClearOutput();
        EXPECT_EQ(run({"--archive", "kvx.TGZ", "--namespace", "team"}), 1);
        EXPECT_EQ(h.output(), "FAILED\n" + c.error + "\n\n\n");
        EXPECT_EQ(docker.log(), "");
        EXPECT_EQ(ReadFileBytes(elsewhere / "charts" / "mychart.tgz"), "precious");
        EXPECT_EQ(fs::status(elsewhere / "charts" / "mychart.tgz").permissions() & fs::perms::all,
                  static_cast<fs::perms>(0600));
        EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    }

    // A link where the chart copy goes is not written through either.
    fs::remove_all(dir / "kvx-import");
    fs::create_directories(dir / "kvx-import" / "charts");
    fs::create_symlink(elsewhere / "charts" / "mychart.tgz", dir / "kvx-import" / "charts" / "mychart.tgz");
    h.ui.ClearOutput();
    EXPECT_EQ(run({"--archive", "kvx.TGZ", "--namespace", "team"}), 1);
    EXPECT_NE(h.output().find("FAILED\nopen " + import + "/charts/mychart.tgz: is a symbolic link\n"),
              std::string::npos)
        << h.output();
    EXPECT_EQ(ReadFileBytes(elsewhere / "charts" / "mychart.tgz"), "precious");
    EXPECT_TRUE(leftovers() == std::vector<std::string>{});
}

// An interrupt, a termination request or a hang-up during the import stops
// it at the next step with status 2 and removes the unpack folder; work
// already done (a pushed image, a written chart) stays.
TEST_F(KVXArchiveTest, AnInterruptStopsTheImportAndRemovesTheUnpackFolder) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        // During the first push: docker ends, nothing further runs.
        fs::remove(docker.dir / "log");
        fs::remove_all(dir / "kvx-import");
        h.ui.ClearOutput();
        {
            const fw::process::ExecCommandFn real = fw::process::execCommand();
            fw::process::execCommand() = [&](const fw::process::ProcessOptions& options) {
                auto result = real(options);
                if (options.args.at(0) == "push") {
                    std::raise(signal);
                }
                return result;
            };
            EXPECT_EQ(run({"--archive", "kvx.TGZ", "--namespace", "team"}), 2);
            fw::process::execCommand() = real;
        }
        const std::string out = h.output();
        EXPECT_NE(out.find("push line 2\n"), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.find("push line 2\n")), "push line 2\n") << out;
        EXPECT_EQ(docker.log().find("load -i " + (fs::canonical(dir) / "kvx-import").string()), 5u);
        EXPECT_EQ(docker.log().find("side"), std::string::npos);
        EXPECT_TRUE(leftovers().empty());

        // During a chart upload: the chart written stays, nothing follows.
        fs::remove_all(dir / "kvx-import");
        h.ui.ClearOutput();
        museum->on_upload = [signal] { std::raise(signal); };
        EXPECT_EQ(run({"--archive", "kvx.TGZ", "--namespace", "team", "--chartmuseum-uri", "http://cm.test",
                       "--chartmuseum-password", "p"}),
                  2);
        museum->on_upload = nullptr;
        const std::string tail = "Uploading chart 'charts/mychart.tgz' to ChartMuseum...\n";
        EXPECT_EQ(h.output().substr(h.output().size() - std::min(h.output().size(), tail.size())), tail)
            << h.output();
        EXPECT_TRUE(fs::exists(dir / "kvx-import" / "charts" / "mychart.tgz"));
        EXPECT_TRUE(leftovers().empty());

        // The handlers in place before the command are back.
        struct sigaction now {};
        ASSERT_EQ(sigaction(signal, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

// docker counts down once a second before each retry of a layer: one line
// per attempt reaches the output, and the reason of the final failure follows.
TEST_F(KVXArchiveTest, RetryCountdownsShowOneLinePerAttempt) {
    std::string countdowns = "The push refers to repository [reg.test/team/ns/app]\n5f70bf18a086: Preparing\n";
    for (int seconds : {5, 10, 15}) {
        for (int left = seconds; left > 0; --left) {
            countdowns += "5f70bf18a086: Retrying in " + std::to_string(left) + (left == 1 ? " second\n" : " seconds\n");
        }
    }
    docker.fail("push", "received unexpected HTTP status: 502 Bad Gateway\n", countdowns);
    EXPECT_EQ(run({"--archive", "kvx.TGZ", "--namespace", "team"}), 1);
    const std::string out = h.output();
    const std::string expected =
        "The push refers to repository [reg.test/team/ns/app]\n5f70bf18a086: Preparing\n"
        "5f70bf18a086: Retrying in 5 seconds\n5f70bf18a086: Retrying in 10 seconds\n"
        "5f70bf18a086: Retrying in 15 seconds\n"
        "FAILED\nFailed to push image to registry.\nreceived unexpected HTTP status: 502 Bad Gateway\n";
    const auto from = out.find("tag line 2\n");
    ASSERT_NE(from, std::string::npos) << out;
    EXPECT_EQ(out.substr(from + 11, expected.size()), expected) << out;
}

// The whole archive is checked before docker runs: a chart that cannot be
// rewritten or a missing image archive stops the import with nothing pushed,
// naming the chart and the file.
TEST_F(KVXArchiveTest, ABadChartStopsTheImportBeforeAnyDockerCall) {
    struct Case {
        const char* what;
        std::vector<test::TarEntry> chart;
        std::string image_archive;
        std::string error;  // after "FAILED\n"
    };
    const std::vector<Case> cases = {
        {"no values file", {{"shop/Chart.yaml", "name: shop\n"}}, "images/app.tar",
         "charts/shop.tgz: Did not find a values.yaml file containing image.repository attribute (the chart has no "
         "values.yaml)"},
        {"no repository line",
         {{"shop/Chart.yaml", "name: shop\n"}, {"shop/values.yaml", "image:\n  tag: 1\n"},
          {"shop/charts/db/values.yaml", "repository: top-level\n"}},
         "images/app.tar",
         "charts/shop.tgz: Did not find a values.yaml file containing image.repository attribute (no indented "
         "repository line in shop/charts/db/values.yaml, shop/values.yaml)"},
        {"image archive missing", {{"shop/values.yaml", "image:\n  repository: app\n"}}, "images/gone.tar",
         "manifest.json: images[0]: images/gone.tar: no such image archive in the archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteTar(dir / "bad.tgz",
                 {{"manifest.json", R"({"charts": [{"archive": "charts/shop.tgz"}],
                                       "images": [{"image": "app", "tag": "1", "archive": ")" +
                                        c.image_archive + R"("}]})"},
                  {"images/app.tar", "app image"},
                  {"charts/shop.tgz", test::TarBytes(c.chart, true)}},
                 true);
        h.ui.ClearOutput();
        EXPECT_EQ(run({"--archive", "bad.tgz", "--namespace", "team"}), 1);
        EXPECT_NE(h.output().find("FAILED\n" + c.error + "\n\n\n"), std::string::npos) << h.output();
        EXPECT_EQ(docker.log(), "");
        EXPECT_TRUE(leftovers().empty());
    }
}

// The same archive imported twice gives the same chart bytes; ChartMuseum
// holding that very chart is no failure, a different chart under the same
// version is, with ChartMuseum's own message.
TEST_F(KVXArchiveTest, ASecondRunOfTheSameArchiveSucceeds) {
    museum->keep = true;
    const std::vector<std::string> args = {"--archive", "kvx.TGZ", "--namespace", "team", "--chartmuseum-uri",
                                           "http://cm.test", "--chartmuseum-password", "p"};
    ASSERT_EQ(run(args), 0) << h.output();
    const std::string first = ReadFileBytes(dir / "kvx-import" / "charts" / "mychart.tgz");
    EXPECT_EQ(museum->kept, first);
    // Times in whole seconds would show in the archive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    h.ui.ClearOutput();
    ASSERT_EQ(run(args), 0) << h.output();
    EXPECT_EQ(ReadFileBytes(dir / "kvx-import" / "charts" / "mychart.tgz"), first);
    EXPECT_NE(h.output().find("Uploading chart 'charts/mychart.tgz' to ChartMuseum...\n"
                              "Chart 'charts/mychart.tgz' is already in ChartMuseum with the same content.\n\nOK\n"),
              std::string::npos)
        << h.output();
    EXPECT_EQ(museum->requests.back().url, "http://cm.test/charts/mychart-0.1.0.tgz");
    EXPECT_EQ(museum->requests.back().header.Get("Authorization"), "");

    museum->kept = "another chart";
    h.ui.ClearOutput();
    EXPECT_EQ(run(args), 1);
    EXPECT_NE(h.output().find("FAILED\nError from ChartMuseum: charts/mychart.tgz: file already exists\n"),
              std::string::npos)
        << h.output();
}

TEST(ValuesYamlTest, RewritesIndentedRepositoryLines) {
    struct Case {
        std::string in;
        std::optional<std::string> out;  // nothing: file unchanged
    };
    const fs::path file = fs::temp_directory_path() / ("cr-values-" + std::to_string(::getpid()) + ".yaml");
    for (const Case& c : std::vector<Case>{
             {"image:\n  repository: ns/app\n", "image:\n  repository: p/ns/ns/app\n"},
             {"image:\n  repository: \"ns/app\" # c\n", "image:\n  repository: p/ns/\"ns/app\" # c\n"},
             {"image:\n\trepository:  \"ns/app\"", "image:\n\trepository:  \"p/ns/ns/app\""},
             {"repository: ns/app\n", std::nullopt},
             {"image:\n  repo: x\n", std::nullopt}}) {
        std::ofstream(file) << c.in;
        std::string error;
        auto size = updateValuesYaml(file, "p/ns", error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(size.has_value(), c.out.has_value()) << c.in;
        EXPECT_EQ(ReadFileBytes(file), c.out.value_or(c.in));
    }
    fs::remove(file);
}

}  // namespace
}  // namespace cr::cmd
