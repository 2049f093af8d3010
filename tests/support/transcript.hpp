// Transcript tests: the built plug-in run against cr-sandbox, one table row per
// scenario, the user's whole view compared at once.
//
//   const Transcript k_cases[] = {
//       {.name = "ListEmpty", .args = {"namespace-list"}, .status = 0,
//        .out = "Listing namespaces...\n\nOK\n"},
//   };
//   TranscriptSuite fixture;                   // one sandbox for the suite
//   fixture.run(k_cases[0]);                   // EXPECTs on status, out, err, requests
//
// In the expected texts:
//   {registry}  the sandbox's registry host (127.0.0.1:<port>)
//   {host}      the host of image references (127.0.0.1)
//   {http}      the plain-HTTP base URL (ChartMuseum, admin)
//   {api}       the HTTPS base URL
//   {*}         any run of characters within one line (incident ids, tokens, ages)
// plus whatever the suite adds with `placeholders`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_exe.hpp"
#include "support/sandbox.hpp"

namespace cr::test {

struct Transcript {
    std::string name;                       // test name: letters, digits and '_'
    std::vector<std::string> args;
    std::string stdin_text;
    std::vector<Fault> faults;              // injected just before the checked run
    int status = 0;
    std::string out;                        // whole standard output
    std::optional<std::string> err;         // whole standard error, when checked
    // "METHOD /path" of the service requests of the checked run (admin, regions and
    // IAM token requests left out), when checked; {"none"} = no request at all.
    std::vector<std::string> requests;
    HomeOptions home;
    // Text members of the host's config.json replaced once the home is written
    // (for example "APIEndpoint" of a staging environment).
    std::map<std::string, std::string> host_config;
    // Plug-in settings stored once the home is written.
    // Placeholders ({api}, ...) are expanded in both.
    std::map<std::string, std::string> plugin_settings;
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;                        // working directory of the runs; the test's own when empty
    // Runs made first in the same home, each expected to end with status 0
    // (settings written by one run, read by the next).
    std::vector<std::vector<std::string>> before;
    // Runs made afterwards in the same home, with their expected whole output.
    std::vector<std::pair<std::vector<std::string>, std::string>> after;
};

// Prints the name for GoogleTest's value-parameterised tests.
void PrintTo(const Transcript& t, std::ostream* os);
std::string TranscriptName(const Transcript& t);

// True when `actual` matches `pattern`, where "{*}" matches any run of characters
// other than a newline.
bool MatchesPattern(const std::string& pattern, const std::string& actual);

// Replaces every "{name}" of `values` in `text`.
std::string ExpandPlaceholders(std::string text, const std::map<std::string, std::string>& values);

class TranscriptRunner {
public:
    explicit TranscriptRunner(SandboxOptions options = {});

    Sandbox& sandbox() { return *m_sandbox; }
    // Extra placeholders for the expected texts.
    std::map<std::string, std::string>& placeholders() { return m_placeholders; }
    // Called with the home folder before the runs (to add files there).
    std::function<void(const TempHome&)> prepare_home;

    // Resets the sandbox, writes a fresh home and checks the transcript.
    void run(const Transcript& t);
    // The result of the checked run, for extra checks by the caller.
    const RunResult& last() const { return m_last; }

private:
    void expect_text(const std::string& what, const std::string& expected, const std::string& actual);

    std::unique_ptr<Sandbox> m_sandbox;
    std::map<std::string, std::string> m_placeholders;
    RunResult m_last;
};

// A value-parameterised suite over Transcript rows, one sandbox for the suite:
//   class ImagesE2E : public TranscriptTest<ImagesE2E> {};
//   TEST_P(ImagesE2E, Transcript) { runner().run(GetParam()); }
//   INSTANTIATE_TEST_SUITE_P(Default, ImagesE2E, ::testing::ValuesIn(k_rows), TranscriptParamName());
// A suite seeds its sandbox by defining
//   static SandboxOptions sandbox_options(const TempHome& dir);
// (files it writes go to `dir`, which lives as long as the suite).
template <typename Derived>
class TranscriptTest : public ::testing::TestWithParam<Transcript> {
public:
    static SandboxOptions sandbox_options(const TempHome&) { return {}; }

protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<TempHome>();
        s_runner = std::make_unique<TranscriptRunner>(Derived::sandbox_options(*s_dir));
    }
    static void TearDownTestSuite() {
        s_runner.reset();
        s_dir.reset();
    }
    static TranscriptRunner& runner() { return *s_runner; }

private:
    static inline std::unique_ptr<TempHome> s_dir;
    static inline std::unique_ptr<TranscriptRunner> s_runner;
};

struct TranscriptParamName {
    std::string operator()(const ::testing::TestParamInfo<Transcript>& info) const { return info.param.name; }
};

}  // namespace cr::test
