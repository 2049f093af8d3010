// Output the user never sees must not read as success: with standard output on
// a full disk or closed, a command ends with status 1 and says why on standard
// error; with standard error lost as well it still ends with 1. A reader that
// goes away ends the run quietly by SIGPIPE, as it always has.
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_exe.hpp"
#include "support/sandbox.hpp"

namespace cr::test {
namespace {

constexpr const char* k_lost = "Unable to write the command's output to standard output: ";

class LostOutput : public ::testing::Test {
protected:
    RunResult Run(const std::vector<std::string>& args, StreamTarget out, StreamTarget err = StreamTarget::Captured,
                  std::map<std::string, std::optional<std::string>> env = {}) {
        RunOptions options;
        options.env = m_sandbox.write_home(m_home.Path());
        options.home = m_home.Path();
        options.stdout_to = out;
        options.stderr_to = err;
        options.timeout = std::chrono::seconds(60);
        for (auto& [name, value] : env) {
            options.env[name] = value;
        }
        return RunPlugin(args, options);
    }

    Sandbox m_sandbox;
    TempHome m_home;
};

TEST_F(LostOutput, StandardOutputThatFailsEndsWithStatusOneAndSaysWhy) {
    struct Case {
        std::vector<std::string> args;
        StreamTarget out;
        const char* reason;
    };
    const Case cases[] = {
        {{"namespace-list"}, StreamTarget::DevFull, "'no space left on device'"},
        {{"namespace-list"}, StreamTarget::Closed, "'bad file descriptor'"},
        // The token exists now; the user must learn that its value was lost.
        {{"token-add", "--description", "lost"}, StreamTarget::DevFull, "'no space left on device'"},
        {{"token-add", "-q", "--description", "lost"}, StreamTarget::Closed, "'bad file descriptor'"},
        // Output that never reaches a command: help, version and metadata.
        {{}, StreamTarget::DevFull, "'no space left on device'"},
        {{"--version"}, StreamTarget::Closed, "'bad file descriptor'"},
        {{"SendMetadata"}, StreamTarget::DevFull, "'no space left on device'"},
        // A command that fails as well.
        {{"namespace-rm", "no-such-namespace"}, StreamTarget::DevFull, "'no space left on device'"},
    };
    for (const Case& c : cases) {
        const std::string name = c.args.empty() ? "(no arguments)" : c.args.front();
        const RunResult result = Run(c.args, c.out);
        EXPECT_FALSE(result.timed_out) << name;
        EXPECT_EQ(result.status, 1) << name << "\n" << result.err;
        EXPECT_EQ(result.err, std::string(k_lost) + c.reason + ".\nThe output is incomplete or missing.\n") << name;
    }
}

TEST_F(LostOutput, UnknownCommandKeepsItsStatusWhenItsMessageIsLost) {
    const RunResult result = Run({"no-such-command"}, StreamTarget::Captured, StreamTarget::DevFull);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "");
}

TEST_F(LostOutput, BothStreamsLostStillFails) {
    for (const StreamTarget err : {StreamTarget::DevFull, StreamTarget::Closed}) {
        const RunResult result = Run({"namespace-list"}, StreamTarget::DevFull, err);
        EXPECT_EQ(result.status, 1);
    }
}

TEST_F(LostOutput, TraceOnStandardErrorThatFailsFailsTheRun) {
    const RunResult result = Run({"namespace-list"}, StreamTarget::Captured, StreamTarget::DevFull,
                                 {{"VELMORA_TRACE", "true"}});
    EXPECT_EQ(result.status, 1);
    // The command's own output is complete.
    EXPECT_NE(result.out.find("OK\n"), std::string::npos) << result.out;
}

TEST_F(LostOutput, ReaderThatWentAwayEndsTheRunQuietlyBySigpipe) {
    const RunResult result = Run({"namespace-list"}, StreamTarget::BrokenPipe);
    EXPECT_EQ(result.status, 128 + SIGPIPE);
    EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace cr::test
