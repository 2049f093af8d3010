// `login` end to end: docker login with the refresh token on standard input,
// signals while it runs, its failures and content trust.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive_fixture.hpp"

namespace cr::test {
namespace {

// `login`: docker is run as `docker login -u iamrefresh --password-stdin <host>`.
class LoginE2E : public ArchiveE2E {
protected:
    // A run in `home` (set up for the sandbox) with the fake docker on PATH.
    RunOptions LoginOptions(const TempHome& home) {
        // write_home prepares the folder and returns its environment, and the assignment replaces
        // the whole map. The PATH with the fake docker and the content trust entry must therefore
        // be set after it.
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
    // The expected token is read after the run, so it is the one the plug-in left in the config,
    // even if the run replaced it.
    const std::string token =
        nlohmann::json::parse(*home.ReadFile(home.HostConfigPath()))["IAMRefreshToken"].get<std::string>();
    // An empty token would let a login that sends nothing pass the comparison below.
    ASSERT_FALSE(token.empty());
    // The log is compared as a whole: a second docker call or a token among the arguments would
    // make it differ.
    EXPECT_EQ(docker.log(),
              "CALL [login] [-u] [iamrefresh] [--password-stdin] [" + Registry() + "]\nSTDIN [" + token + "]\n");
}

// A signal while docker login runs stops docker, then ends the plug-in as
// the signal does.
TEST_F(LoginE2E, SignalsStopDockerLogin) {
    TempHome home;
    const RunOptions options = LoginOptions(home);
    // The fake docker takes the signal's name and the exit status needs its number: INT is 2 and
    // gives 130, TERM is 15 and gives 143, HUP is 1 and gives 129.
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
        // A wait of zero just asks again whether docker is gone, so a failed check leaves no
        // process behind. The test for 0 matters: kill(0, SIGKILL) would hit the test's own
        // process group.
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
    // Each row starts with content trust and SHELL unset, so the caller's environment cannot
    // change the output; rows that need them set them afterwards.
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
    // This stops before the closing OK because the content trust hint goes between the two.
    const std::string ok = "Logging in to '{registry}'...\nLogged in to '{registry}'.\n";

    // The fake docker's error ends in a newline and no period; the message is expected with the
    // newline gone and a period added.
    Transcript refused = row("Refused", 1,
                             "Logging in to '{registry}'...\nFAILED\nFailed to 'docker login' to '{registry}' with error: "
                             "Error response from daemon: unauthorized.\n\n\n");
    // No "Logging in" line comes first: docker is looked for before anything is announced.
    Transcript missing = row("DockerMissing", 1,
                             "FAILED\nCould not locate 'docker'. Check your 'docker' installation and path.\n\n\n");
    missing.env["PATH"] = (dir / "run").string();  // an empty folder
    missing.requests = {"none"};
    Transcript trust_export = row("TrustWithShell", 0, ok + trust_block +
                                                           "export DOCKER_CONTENT_TRUST_SERVER=https://127.0.0.1:4443\n\nOK\n");
    trust_export.env["DOCKER_CONTENT_TRUST"] = "1";
    trust_export.env["SHELL"] = "/bin/bash";
    Transcript trust_set = row("TrustWithoutShell", 0,
                               ok + trust_block + "SET DOCKER_CONTENT_TRUST_SERVER=https://127.0.0.1:4443\n\nOK\n");
    trust_set.env["DOCKER_CONTENT_TRUST"] = "true";
    Transcript trust_off = row("TrustOff", 0, ok + "\nOK\n");
    trust_off.env["DOCKER_CONTENT_TRUST"] = "false";

    for (const Transcript& t : {refused, missing, trust_export, trust_set, trust_off}) {
        SCOPED_TRACE(t.name);
        docker.reset();
        // The failure is armed after the reset and for this row alone; the other rows need a
        // docker that accepts the login.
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
