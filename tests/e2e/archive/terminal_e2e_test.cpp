// The plug-in on a pseudo-terminal: the progress and status lines of
// kvx-archive-load and the spinner of the lists, each gone when its step ends.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive_fixture.hpp"

namespace cr::test {
namespace {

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

}  // namespace
}  // namespace cr::test
