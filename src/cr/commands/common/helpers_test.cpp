/*
 * Checks what the command helpers print and how they end a command, with a TestUI capturing the
 * output. Where a helper must end the command, expect_abort catches the Abort and hands back its
 * text, so the same test can go on to check the output. The session tests build a PluginContext
 * over a temporary home whose JSON configuration decides whether the user counts as logged in.
 */
#include <cr/commands/common/helpers.hpp>
#include <cr/commands/testing/fake_registry_client.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/terminal/test_ui.hpp>
#include <cr/lib/abort/abort.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "support/run_exe.hpp"

namespace cr::cmd {
namespace {

using fw::terminal::TestUI;

// Runs `body`, which must end the command, and returns the abort text.
std::string expect_abort(const std::function<void()>& body) {
    // Another type of exception is not caught here and leaves the test as an error of its own.
    try {
        body();
    } catch (const Abort& abort) {
        return abort.text;
    }
    // Reached when body returns normally. ADD_FAILURE does not stop the test, so the marker below
    // also makes a comparison with the expected empty text fail.
    ADD_FAILURE() << "the command did not end";
    return "<no abort>";
}

TEST(HelpersTest, FailuresPrintFailedTheReasonAndEndTheCommand) {
    // Colours are off for this scope because the expected texts hold no colour codes.
    fw::terminal::ScopedColors colors(false);
    {
        TestUI ui;
        EXPECT_EQ(expect_abort([&] { FailWithError("disk 100% full", ui); }), "");
        EXPECT_EQ(ui.Out(), "FAILED\ndisk 100% full\n\n");
    }
    {
        TestUI ui;
        // The last argument supplies the help text. Its own two newlines end the expected output,
        // since FailWithUsage adds none after it.
        const lib::cli::Context command_line =
            lib::cli::Context::Parse("namespace-list", {}, {"extra"}, [] { return std::string("HELP\n\n"); })
                .value();
        EXPECT_EQ(expect_abort([&] { FailWithUsage(command_line, ui); }), "");
        EXPECT_EQ(ui.Out(), "FAILED\nIncorrect Usage\n\nHELP\n\n");
    }
    {
        TestUI ui;
        // Called without expect_abort because this helper returns to its caller.
        WriteCorvellErrors(ui, {"first error", "second %d error"});
        EXPECT_EQ(ui.Out(), "FAILED\nfirst error\nsecond %d error\n");
    }
    {
        TestUI ui;
        WriteCorvellErrors(ui, {});
        EXPECT_EQ(ui.Out(), "FAILED\n");
    }
}

TEST(HelpersTest, FailedIsInTheFailureColourWhenColoursAreOn) {
    fw::terminal::ScopedColors colors(true);
    TestUI ui;
    // With no errors the coloured word is the whole output, so the comparison covers the colour
    // codes alone.
    WriteCorvellErrors(ui, {});
    EXPECT_EQ(ui.Out(), fw::terminal::FailureColor("FAILED") + "\n");
}

TEST(HelpersTest, GetBoolReadsSwitches) {
    TestUI ui;
    // One switch with a long and a short name: -q on the command line is read back as "quiet".
    const std::vector<lib::cli::Flag> flags{{"quiet, q", lib::cli::FlagKind::Switch, ""}};
    EXPECT_TRUE(GetBool("quiet", lib::cli::Context::Parse("x", flags, {"-q"}).value(), ui));
    EXPECT_FALSE(GetBool("quiet", lib::cli::Context::Parse("x", flags, {}).value(), ui));
    EXPECT_FALSE(GetBool("quiet", lib::cli::Context::Parse("x", flags, {"--quiet=false"}).value(), ui));
}

TEST(HelpersTest, ValidateImageNameFollowsTheReferenceGrammar) {
    // One character over the limit of 128; the table also holds a tag of exactly 128, which
    // passes.
    const std::string long_tag(129, 'a');
    // The letter a is a hexadecimal digit, so this is a well-formed digest; the short "abc" in the
    // table falls below the 32 digits the pattern needs.
    const std::string digest = "@sha256:" + std::string(64, 'a');
    struct Case {
        std::string name;
        bool valid;
    };
    // Capitals are allowed in a host but not in a path, so "ns/Repo" fails. A separator must stand
    // between two alphanumeric runs, which rules out "ns/repo_" and the empty part in "ns//repo".
    const Case cases[] = {
        {"ns/repo", true},
        {"ns/repo:tag", true},
        {"registry.ostrelcloud.example:5000/ns/repo:1.0", true},
        {"localhost/ns/re_po__x.y-z---w", true},
        {"ns/repo" + digest, true},
        {"ns/repo:tag" + digest, true},
        {"ns/repo:" + std::string(128, 'a'), true},
        {"repo", true},
        {"ns/Repo", false},
        {"ns/repo:" + long_tag, false},
        {"ns/repo:.tag", false},
        {"ns/repo:-tag", false},
        {"ns//repo", false},
        {"ns/repo@sha256:abc", false},
        {"ns/repo_", false},
        {"", false},
        {"ns/repo tag", false},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> error = ValidateImageName(c.name);
        EXPECT_EQ(!error.has_value(), c.valid) << c.name;
        if (error) {
            EXPECT_EQ(*error, "The supplied image name was invalid.\nCorrect the image name, and try again.");
        }
    }
}

// Turns a configuration error reported by the context into a test failure instead of letting it
// pass unnoticed.
fw::ConfigErrorHandler failing_handler() {
    return [](const std::string& error) { ADD_FAILURE() << error; };
}

TEST(HelpersTest, WriteCorvellMessageShowsOnlyAMessageThatIsThere) {
    // Declared before the context built on its folder, so it is destroyed after it.
    test::TempHome home("{}");
    fw::PluginContext context(home.ConfigDir(), "container-registry", failing_handler());
    TestUI ui;
    testing::FakeRegistryClient quiet;
    WriteCorvellMessage(context, ui, quiet);
    EXPECT_EQ(ui.Out(), "");
    testing::FakeRegistryClient talking;
    talking.message = "Maintenance at 5% load";
    WriteCorvellMessage(context, ui, talking);
    EXPECT_EQ(ui.Out(), "\nMaintenance at 5% load\n");
}

TEST(HelpersTest, IsLoggedInNeedsATokenAndAnEndpoint) {
    fw::terminal::ScopedColors colors(false);
    // Cleared so that the 'vx login' in the expected text does not depend on the environment of
    // the test run.
    unsetenv("VELMORA_CLI");
    const std::string failure =
        "FAILED\nYou are not logged in to Ostrel Cloud.\nLog in by running the 'vx login' command.\n\n";
    {
        // A token without an endpoint here, an endpoint without a token in the next block: either
        // gap alone must give the same failure.
        test::TempHome home(R"({"IAMToken":"Bearer abc","APIEndpoint":"","SDKVersion":"0.1.1"})");
        fw::PluginContext context(home.ConfigDir(), "container-registry", failing_handler());
        TestUI ui;
        EXPECT_EQ(expect_abort([&] { IsLoggedIn(context, ui); }), "");
        EXPECT_EQ(ui.Out(), failure);
    }
    {
        test::TempHome home(R"({"IAMToken":"","APIEndpoint":"https://api.ostrelcloud.example","SDKVersion":"0.1.1"})");
        fw::PluginContext context(home.ConfigDir(), "container-registry", failing_handler());
        TestUI ui;
        EXPECT_EQ(expect_abort([&] { IsLoggedIn(context, ui); }), "");
        EXPECT_EQ(ui.Out(), failure);
    }
    {
        test::TempHome home(
            R"({"IAMToken":"Bearer abc","APIEndpoint":"https://api.ostrelcloud.example","SDKVersion":"0.1.1"})");
        fw::PluginContext context(home.ConfigDir(), "container-registry", failing_handler());
        TestUI ui;
        // No expect_abort here: an Abort would escape the test body and fail the test.
        EXPECT_TRUE(IsLoggedIn(context, ui));
        EXPECT_EQ(ui.Out(), "");
    }
}

}  // namespace
}  // namespace cr::cmd
