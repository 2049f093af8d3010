/*
 * Runs the login command with a fake docker program and checks what that program received and what
 * the user sees. The fixture clears the environment variables that change the output, sets a
 * refresh token and supplies the registry host through a lambda, so no region lookup takes place.
 * docker.log() holds the arguments and standard input of the runs; an empty log proves that docker
 * was never started. Harness output piles up, so a test that runs the command several times clears
 * it in between.
 */
#include <cr/commands/login/login.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <cr/commands/testing/command_harness.hpp>
#include <cr/commands/testing/fake_docker.hpp>

namespace cr::cmd {
namespace {

using testing::FakeDocker;
using testing::RegistryHarness;

constexpr const char* k_token = "REFRESH-SECRET-42";

class LoginTest : public ::testing::Test {
protected:
    // Both variables change the text that login prints, so values from the developer's own shell
    // must not leak in. The token is needed because login stops early when it is empty.
    void SetUp() override {
        ::unsetenv("DOCKER_CONTENT_TRUST");
        ::unsetenv("SHELL");
        h.context->SetIAMRefreshToken(k_token);
    }
    void TearDown() override {
        ::unsetenv("DOCKER_CONTENT_TRUST");
        // An empty m_shell means there was no SHELL value to put back.
        if (!m_shell.empty()) {
            ::setenv("SHELL", m_shell.c_str(), 1);
        }
    }
    // The registry parameter is captured by reference; that holds because the command finishes
    // before this function returns.
    int run(std::vector<std::string> args = {}, std::string registry = "registry.test") {
        auto c = testing::parse("login", {}, args);
        return h.run([&] { Login(h.ui, *h.context, h.api, [&](fw::PluginContext&) { return registry; }).Run(c); });
    }

    // Initialized when the fixture is constructed, which is before SetUp removes SHELL.
    std::string m_shell = std::getenv("SHELL") != nullptr ? std::getenv("SHELL") : "";
    FakeDocker docker;
    RegistryHarness h;
};

TEST_F(LoginTest, PassesTheTokenOnStandardInputOnly) {
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(h.output(), "Logging in to 'registry.test'...\nLogged in to 'registry.test'.\n\nOK\n");
    EXPECT_EQ(docker.log(), "ARGS login -u iamrefresh --password-stdin registry.test\nSTDIN " + std::string(k_token) + "\n");
    const std::string log = docker.log();
    // The token has to be in the log, but not in its first line, which holds the command line that
    // other local users could see.
    EXPECT_EQ(log.substr(0, log.find('\n')).find(k_token), std::string::npos);
}

TEST_F(LoginTest, RefusalShowsDockerOutputAndNeverTheToken) {
    docker.fail("login", "Error response from daemon: unauthorized\n");
    EXPECT_EQ(run(), 1);
    // docker's closing line break is stripped, so the full stop of the message follows
    // "unauthorized" directly.
    EXPECT_EQ(h.output(),
              "Logging in to 'registry.test'...\nFAILED\nFailed to 'docker login' to 'registry.test' with error: "
              "Error response from daemon: unauthorized.\n\n\n");
    EXPECT_EQ(h.output().find(k_token), std::string::npos);
}

// A refusal with huge output shows only its last part, saying so.
TEST_F(LoginTest, RefusalWithHugeOutputShowsItsEnd) {
    // 4 MiB of filler, far above the 64 KiB that is kept, so the start is dropped and only the end
    // with the reason survives.
    docker.fail("login", std::string(4 << 20, 'x') + "\nthe reason\n");
    EXPECT_EQ(run(), 1);
    const std::string out = h.output();
    const std::string head = "Logging in to 'registry.test'...\nFAILED\nFailed to 'docker login' to 'registry.test' with error: "
                             "(output cut: only its last 64 KiB follow)\nxxx";
    EXPECT_EQ(out.substr(0, head.size()), head);
    // 64 KiB of kept output plus at most 2 KiB for the message around it.
    EXPECT_LT(out.size(), 66u * 1024);
    const std::string end = "x\nthe reason.\n\n\n";
    // std::min keeps the unsigned subtraction from wrapping when the output is shorter than the
    // expected end; the comparison then fails normally instead of substr throwing.
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), end.size())), end);
}

TEST_F(LoginTest, FailsBeforeRunningDocker) {
    {
        docker.remove();
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(h.output(), "FAILED\nCould not locate 'docker'. Check your 'docker' installation and path.\n\n\n");
    }
    h.ui.ClearOutput();
    // docker is still removed at this point, yet the usage error appears: arguments are checked
    // before docker is searched for.
    EXPECT_EQ(run({"extra"}), 1);
    EXPECT_NE(h.output().find("Incorrect Usage"), std::string::npos);
}

// A docker found only through an empty or relative PATH entry lies in the
// current folder: it would get the refresh token, so it is never run.
TEST_F(LoginTest, NeverRunsADockerOfTheCurrentFolder) {
    const auto cwd = std::filesystem::current_path();
    // Two ways to name the current folder: the empty entry before the colon, run from the folder
    // that holds docker, and the relative entry "bin", run from its parent. /nonexistent supplies
    // no docker in either case.
    for (const auto& [folder, path] : {std::pair{docker.dir / "bin", std::string(":/nonexistent")},
                                       std::pair{docker.dir, std::string("/nonexistent:bin")}}) {
        SCOPED_TRACE(path);
        std::filesystem::current_path(folder);
        ::setenv("PATH", path.c_str(), 1);
        h.ui.ClearOutput();
        EXPECT_EQ(run(), 1);
        // The working folder belongs to the whole process, so it is put back before the next round
        // and the other tests.
        std::filesystem::current_path(cwd);
        const std::string shown = path[0] == ':' ? "./docker" : "bin/docker";
        EXPECT_EQ(h.output(), "FAILED\nCould not locate 'docker' in an absolute folder of PATH. The 'docker' at '" +
                                  shown +
                                  "' was ignored: it was found through an empty or relative PATH entry, which names "
                                  "the current folder. Check your 'docker' installation and PATH.\n\n\n");
    }
    EXPECT_EQ(docker.log(), "");
}

// A registry host that docker would read as an option, or that is no host
// name at all, never reaches docker.
TEST_F(LoginTest, RefusesARegistryHostThatIsNoHostName) {
    // "reg.test/other" is caught by the check for a slash, the others by the reference check on
    // the host with "/x" appended; the empty host, for example, becomes "/x".
    for (const std::string host : {"--help", "-H", "", "reg.test/other", "reg.test\n-x", "reg\x1b[2J.test"}) {
        SCOPED_TRACE(host);
        h.ui.ClearOutput();
        EXPECT_EQ(run({}, host), 1);
        // rfind with position 0 matches only at the very start, so this also shows that nothing
        // was printed before the refusal. The host is quoted, which keeps the raw escape character
        // out of the output.
        EXPECT_EQ(h.output().rfind("FAILED\ninvalid registry host name \"", 0), 0u) << h.output();
        EXPECT_EQ(h.output().find('\x1b'), std::string::npos);
    }
    // Has to come before the run below, which is accepted and does reach docker.
    EXPECT_EQ(docker.log(), "");
    h.ui.ClearOutput();
    EXPECT_EQ(run({}, "127.0.0.1:8443"), 0) << h.output();
}

TEST_F(LoginTest, MissingRefreshTokenAsksForHostLogin) {
    h.context->SetIAMRefreshToken("");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(h.output(), "FAILED\nYou are not logged in to Ostrel Cloud.\nLog in by running the 'vx login' command.\n\n\n");
    EXPECT_EQ(docker.log(), "");
}

TEST_F(LoginTest, ContentTrustBlock) {
    struct Case {
        const char* trust;  // nullptr: unset
        bool shell;
        bool block;
    };
    // Only the empty value and the listed false words turn content trust off, so "yes" turns it on
    // although it is no recognized true word.
    for (const Case& c : {Case{nullptr, true, false}, Case{"", true, false}, Case{"0", true, false},
                          Case{"FALSE", false, false}, Case{"1", true, true}, Case{"yes", false, true},
                          Case{"True", false, true}}) {
        if (c.trust != nullptr) {
            ::setenv("DOCKER_CONTENT_TRUST", c.trust, 1);
        } else {
            ::unsetenv("DOCKER_CONTENT_TRUST");
        }
        // SHELL is set but empty on purpose: the keyword depends on whether the variable exists,
        // not on its value.
        if (c.shell) {
            ::setenv("SHELL", "", 1);
        } else {
            ::unsetenv("SHELL");
        }
        h.ui.ClearOutput();
        EXPECT_EQ(run(), 0);
        std::string expected = "Logging in to 'registry.test'...\nLogged in to 'registry.test'.\n";
        if (c.block) {
            expected += "\nTo set up your Docker client with content trust, export the following environment variable:\n" +
                        std::string(c.shell ? "export" : "SET") +
                        " DOCKER_CONTENT_TRUST_SERVER=https://registry.test:4443\n";
        }
        EXPECT_EQ(h.output(), expected + "\nOK\n") << (c.trust ? c.trust : "unset");
    }

    // The content-trust server is on the registry's host name, never after its port.
    ::setenv("DOCKER_CONTENT_TRUST", "1", 1);
    h.ui.ClearOutput();
    EXPECT_EQ(run({}, "127.0.0.1:42237"), 0);
    EXPECT_NE(h.output().find(" DOCKER_CONTENT_TRUST_SERVER=https://127.0.0.1:4443\n"), std::string::npos)
        << h.output();
}

}  // namespace
}  // namespace cr::cmd
