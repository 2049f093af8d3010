// `kvx-archive-load` end to end: the built plug-in against cr-sandbox (registry
// and ChartMuseum) with the fake `docker`: the import, its failures, the
// ChartMuseum's password, docker's lines as they arrive and signals.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive_fixture.hpp"

namespace cr::test {
namespace {

// Follows one successful import on every side: its output and requests in the transcript, docker's
// calls in the fake's log, and the rewritten chart both on disk and in ChartMuseum's listing.
TEST_F(ArchiveE2E, ImportsImagesAndUploadsTheRewrittenChart) {
    Transcript t = Load("FullImport", {"--chartmuseum-uri", runner().sandbox().http_url()});
    t.out = k_import_lines + "Uploading chart 'charts/shop-0.1.0.tgz' to ChartMuseum...\n\nOK\n";
    t.err = "";
    t.requests = {"GET /health", "GET /api/v1/namespaces", "POST /api/charts"};
    // The run has to come before DockerCalls(), which takes the unpack folder from the "Unpacking
    // archive to" message of the last run.
    runner().run(t);

    // load, tag and push per image in manifest order, load reading the unpacked archive.
    EXPECT_EQ(docker.log(), DockerCalls());
    // Leftovers() skips the charts folder, so an empty list means the unpack folder is gone while
    // the charts may stay.
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});

    // The chart kept in the charts folder is the one ChartMuseum received and stored.
    const std::string chart = ReadFileBytes(dir / "run" / "kvx-import" / "charts" / "shop-0.1.0.tgz");
    const auto uploads = ChartUploads();
    // Has to be an ASSERT, because uploads[0] below needs an element to exist.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].body_size, chart.size());
    EXPECT_EQ(uploads[0].header("authorization"), "");
    std::string listed;
    ASSERT_EQ(http_exchange(runner().sandbox().http_port(), "GET", "/api/charts", {}, "", listed), 200);
    // The nested braces build an object with a single key, so a second chart in the listing, or a
    // digest of other bytes than the file on disk, fails here.
    EXPECT_EQ(nlohmann::json::parse(listed), nlohmann::json({{"shop-0.1.0", "sha256:" + Sha256Hex(chart)}}));

    const auto files = ReadTgz(chart);
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files.at("shop/Chart.yaml"), k_chart_yaml);
    EXPECT_EQ(files.at("shop/templates/deploy.yaml"), "kind: Deployment\n");
    // Only the image repository named in the manifest changes: ns/app becomes
    // {registry}/mara-apps/ns/app. The quoted tag and the top-level "repository: top" stay as they
    // were.
    EXPECT_EQ(files.at("shop/values.yaml"),
              "image:\n  repository: " + Registry() + "/mara-apps/ns/app\n  tag: \"1.0\"\nrepository: top\n");
}

// The same import run twice: the chart comes out the same, and ChartMuseum
// already holding it is no failure.
TEST_F(ArchiveE2E, ASecondImportFindsTheChartInChartMuseum) {
    Transcript t = Load("ImportedTwice", {"--chartmuseum-uri", runner().sandbox().http_url()});
    // Copies the arguments as they are now, so the first import also gets the ChartMuseum URI.
    t.before = {t.args};
    t.out = k_import_lines +
            "Uploading chart 'charts/shop-0.1.0.tgz' to ChartMuseum...\n"
            "Chart 'charts/shop-0.1.0.tgz' is already in ChartMuseum with the same content.\n\nOK\n";
    // These are the requests of one import, not of both. The GET after the POST fetches the stored
    // chart, on which the "same content" message depends.
    t.requests = {"GET /health", "GET /api/v1/namespaces", "POST /api/charts", "GET /charts/shop-0.1.0.tgz"};
    runner().run(t);
}

TEST_F(ArchiveE2E, DockerFailuresStopTheRunAndRemoveTheUnpackFolder) {
    // Both cases fail on the first image, so they share the output up to its "Importing" line.
    const std::string head = "Unpacking archive to '{unpack}'...\n"
                             "Found 2 images and 1 chart to import.\n"
                             "Importing 'ns/app:1.0' and pushing it to '{registry}/mara-apps/ns/app:1.0'...\n";
    struct Case {
        const char* name;
        const char* verb;
        std::string out;
        // Length of the expected prefix of DockerCalls(), counting the failing call too, since the
        // fake logs a call before it fails.
        std::size_t calls;
    };
    // A failing verb prints no output lines of its own. In FailedPush, load and tag print two
    // lines each and push fails as the third call, hence 3; in FailedLoad the very first call
    // fails, hence 1.
    const Case cases[] = {
        {"FailedLoad", "load", head + "FAILED\nexit status 1\nopen images/app.tar: invalid tar header\n\n\n", 1},
        {"FailedPush", "push",
         head + "load output 1\nload output 2\ntag output 1\ntag output 2\n"
                "FAILED\nFailed to push image to registry.\ndenied: requested access to the resource is denied\n\n\n",
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's log and its fail-load file; with that file left, the push
        // case would already stop at load.
        docker.reset();
        docker.fail(c.verb, c.verb == std::string("load") ? "open images/app.tar: invalid tar header\n"
                                                          : "denied: requested access to the resource is denied\n");
        Transcript t = Load(c.name);
        t.status = 1;
        t.out = c.out;
        // No ChartMuseum URI is given, so neither a health check nor an upload is expected.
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

    // The path after the port shows that the message repeats the whole URI as it was given.
    Transcript wrong_port = Load("WrongPort", {"--chartmuseum-uri", closed + "/charts"});
    wrong_port.status = 1;
    wrong_port.out = down(closed + "/charts");
    wrong_port.requests = {"none"};

    Transcript unhealthy = Load("Unhealthy", {"--chartmuseum-uri", museum});
    // A server that answers, but with 503, must give the same message as one that cannot be
    // reached.
    unhealthy.faults = {Fault{.method = "GET", .path = "/health", .status = 503, .body = ""}};
    unhealthy.status = 1;
    unhealthy.out = down(museum);
    unhealthy.requests = {"GET /health"};

    Transcript refused = Load("UploadRefused", {"--chartmuseum-uri", museum});
    // The health check passes here, so the failure comes only at the upload, after both images
    // have been pushed.
    refused.faults = {Fault{.method = "POST", .path = "/api/charts", .status = 507, .body = "full"}};
    refused.status = 1;
    refused.out = k_import_lines +
                  "Uploading chart 'charts/shop-0.1.0.tgz' to ChartMuseum...\n"
                  "FAILED\nError from ChartMuseum: 507 Insufficient Storage\n\n\n";
    refused.requests = {"GET /health", "GET /api/v1/namespaces", "POST /api/charts"};

    // These two rows must run before the refused one: all three share the run folder, and the
    // refused import creates the kvx-import folder that is checked to be absent here.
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
    // The rewritten chart outlives a refused upload; only the unpack folder is removed.
    EXPECT_TRUE(fs::exists(dir / "run" / "kvx-import" / "charts" / "shop-0.1.0.tgz"));
}

// A ChartMuseum that asks for basic authentication: the password is asked for
// when only the user is given, and read from standard input.
class ArchiveAuthE2E : public ArchiveE2E {
protected:
    // Hides the base suite's setup but fills the same static s_runner, which the inherited
    // TearDownTestSuite deletes and sets back to null.
    static void SetUpTestSuite() {
        SandboxOptions options;
        options.chartmuseum_user = "helm";
        options.chartmuseum_password = "s3cret";
        s_runner = new TranscriptRunner(options);
    }
};

TEST_F(ArchiveAuthE2E, PromptsForThePasswordOfTheUser) {
    // The user without a password is what triggers the prompt.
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

    // A wrong password is noticed only at the upload, so the output still holds the complete
    // import of both images.
    Transcript wrong = Load("WrongPassword", flags);
    wrong.stdin_text = "guess\n";
    wrong.status = 1;
    wrong.out = prompt + "\n" + k_import_lines +
                "Uploading chart 'charts/shop-0.1.0.tgz' to ChartMuseum...\n"
                "FAILED\nError from ChartMuseum: 401 Unauthorized\n\n\n";
    runner().run(wrong);

    // The two runs above have logged docker calls; without the reset the empty log expected below
    // could not hold.
    docker.reset();
    Transcript none = Load("NoPasswordToRead", flags);
    none.status = 1;
    none.out = prompt + "\nFAILED\nFailed to read ChartMuseum password.\n\n\n";
    // The health check does not wait for the password, but the namespaces request and the
    // unpacking do.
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
    // Starts the program directly instead of through the transcript runner, because standard
    // output must go to a file the fake can read during the run.
    RunOptions options;
    options.env = runner().sandbox().write_home(work.Path());
    options.home = work.Path();
    // Must follow the assignment of env, which would replace this PATH.
    options.env["PATH"] = docker.path_env();
    options.cwd = (dir / "run").string();
    // The shell opens the output file and then execs the plug-in, passed as $0, so the status is
    // the plug-in's own.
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
    const std::string actual = ReadFileBytes(output);
    // A pattern match is needed because {unpack} expands to a path ending in {*}, the folder name
    // that differs from run to run.
    EXPECT_TRUE(MatchesPattern(expected, actual)) << actual;
}

// A signal sent to the plug-in while docker runs (by `kill`, or a closing
// session): docker is stopped, and the import ends with status 2 and no
// failure message; the unpack folder goes.
TEST_F(ArchiveE2E, SignalsStopTheImportAndRemoveTheUnpackFolder) {
    for (const char* name : {"INT", "TERM", "HUP"}) {
        SCOPED_TRACE(name);
        docker.reset();
        // The signal is sent during tag, so load has already printed its two lines and tag has
        // printed none.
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
        // The limit of 1 s is shorter than the fake's 5 s sleep, so docker ending by itself cannot
        // pass for being stopped.
        EXPECT_TRUE(WaitUntilGone(docker.pid(), std::chrono::seconds(1)));
        // Two calls, load and tag. A fake that was not stopped would add "tag went on" to the log
        // and break the equality.
        EXPECT_EQ(docker.log(), DockerCalls(2));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace cr::test
