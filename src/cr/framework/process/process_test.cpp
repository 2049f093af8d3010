#include <cr/framework/process/interrupt.hpp>
#include <cr/framework/process/process.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <support/processes.hpp>

namespace cr::fw::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProcessRunnerTest, RelaysLinesAsTheyComeAndReportsExitStatus) {
    ProcessOptions options;
    options.path = *LookPath("sh");
    options.args = {"-c", "read x; echo \"got $x\"; printf 'no newline'; echo err >&2; exit 3"};
    options.input = "hello\n";
    std::vector<std::string> lines;
    options.on_line = [&](std::string_view line) { lines.emplace_back(line); };
    ProcessResult r = RunProcess(options);
    EXPECT_EQ(ErrorText(r.outcome), std::string("exit status 3"));
    EXPECT_EQ(r.output, "got hello\nno newline");
    EXPECT_EQ(lines, (std::vector<std::string>{"got hello", "no newline"}));

    options.args = {"-c", "exit 0"};
    options.input = std::string(1 << 20, 'x');  // never read: must not block or kill us
    EXPECT_EQ(ErrorText(RunProcess(options).outcome), std::nullopt);
    EXPECT_EQ(LookPath("surely-not-a-program-here"), std::nullopt);
}

// Only absolute PATH entries are searched; a program of the current folder,
// reached through an empty or relative entry, is reported as ignored.
TEST(LookPathTest, NeverGivesAProgramOfTheCurrentFolder) {
    const fs::path root = fs::temp_directory_path() / ("cr-lookpath-" + std::to_string(::getpid()));
    fs::create_directories(root / "bin");
    fs::create_directories(root / "abs");
    for (const auto& program : {root / "prog", root / "bin" / "prog", root / "abs" / "prog"}) {
        std::ofstream(program) << "#!/bin/sh\n";
        fs::permissions(program, fs::perms::owner_all);
    }
    const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    const fs::path cwd = fs::current_path();
    fs::current_path(root);
    const std::string abs = (root / "abs").string();
    const struct {
        std::string path;
        std::optional<std::string> found;
        std::string ignored;
    } cases[] = {
        {":/nonexistent", std::nullopt, "./prog"},
        {"/nonexistent:", std::nullopt, "./prog"},
        {"/nonexistent::/also-not", std::nullopt, "./prog"},
        {".", std::nullopt, "./prog"},
        {"bin:.", std::nullopt, "bin/prog"},
        {":" + abs, abs + "/prog", "./prog"},
        {abs + ":", abs + "/prog", ""},
        {"", std::nullopt, "./prog"},
    };
    for (const auto& c : cases) {
        ::setenv("PATH", c.path.c_str(), 1);
        std::string ignored;
        EXPECT_EQ(LookPath("prog", &ignored), c.found) << c.path;
        EXPECT_EQ(ignored, c.ignored) << c.path;
    }
    EXPECT_EQ(LookPath("bin/prog"), (root / "bin" / "prog").string());
    fs::current_path(cwd);
    ::setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(root);
}

// Standard error kept apart: relayed lines are standard output's only, the
// error's tail is bounded like the output's, and what the program wrote on
// it just before ending is not lost.
TEST(ProcessRunnerTest, KeepsStandardErrorApart) {
    ProcessOptions options;
    options.path = *LookPath("sh");
    options.keep_stderr = true;
    options.args = {"-c", "echo out; echo first >&2; head -c 200000 /dev/zero | tr '\\0' e >&2; "
                          "echo; echo 'the reason' >&2; exit 1"};
    std::vector<std::string> lines;
    options.on_line = [&](std::string_view line) { lines.emplace_back(line); };
    ProcessResult r = RunProcess(options);
    EXPECT_EQ(ErrorText(r.outcome), std::string("exit status 1"));
    EXPECT_EQ(lines, (std::vector<std::string>{"out", ""}));
    EXPECT_EQ(r.output, "out\n\n");
    EXPECT_TRUE(r.error_output_cut);
    EXPECT_EQ(r.error_output.size(), k_kept_output);
    EXPECT_EQ(r.error_output.substr(0, 3), "eee");
    EXPECT_EQ(r.error_output.substr(r.error_output.size() - 12), "ethe reason\n");

    // A child that leaves standard error open behind it does not hold the runner.
    options.args = {"-c", "echo gone >&2; (exec sleep 5 >/dev/null &); exit 0"};
    const auto start = std::chrono::steady_clock::now();
    r = RunProcess(options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(r.error_output, "gone\n");
}

// Output of any size goes through in bounded memory: a line longer than the
// limit arrives in pieces cut between characters, and only the output's last
// part is kept, from a character's start, marked as cut.
TEST(ProcessRunnerTest, LongLinesComeInPiecesAndOnlyTheLastOutputIsKept) {
    const std::string euro = "\xE2\x82\xAC";
    std::string euros;
    for (int i = 0; i < 50000; ++i) {
        euros += euro;
    }
    const std::string ys(200000, 'y');

    ProcessOptions options;
    options.path = *LookPath("sh");
    options.args = {"-c", "yes " + euro + " | head -n 50000 | tr -d '\\n'; echo; "
                          "head -c 200000 /dev/zero | tr '\\0' y; echo; echo last; exit 1"};
    std::vector<std::string> lines;
    options.on_line = [&](std::string_view line) { lines.emplace_back(line); };
    ProcessResult r = RunProcess(options);
    EXPECT_EQ(ErrorText(r.outcome), std::string("exit status 1"));
    ASSERT_EQ(lines.size(), 8u);
    std::string joined;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_LE(lines[i].size(), k_line_limit);
        EXPECT_EQ(lines[i].size() % 3, 0u) << "piece " << i << " cuts a character";
        joined += lines[i];
    }
    EXPECT_TRUE(joined == euros);
    joined.clear();
    for (std::size_t i = 3; i < 7; ++i) {
        EXPECT_LE(lines[i].size(), k_line_limit);
        joined += lines[i];
    }
    EXPECT_TRUE(joined == ys);
    EXPECT_EQ(lines[7], "last");
    EXPECT_TRUE(r.output_cut);
    EXPECT_EQ(r.output.size(), k_kept_output);
    EXPECT_TRUE(r.output == (ys + "\nlast\n").substr(ys.size() + 6 - k_kept_output));

    // A cut inside a character starts the kept part at the next one.
    options.args = {"-c", "yes " + euro + " | head -n 30000 | tr -d '\\n'"};
    options.on_line = nullptr;
    r = RunProcess(options);
    EXPECT_EQ(ErrorText(r.outcome), std::nullopt);
    EXPECT_TRUE(r.output_cut);
    EXPECT_EQ(r.output.size(), k_kept_output - 1);
    EXPECT_TRUE(r.output == euros.substr(0, r.output.size()));

    options.args = {"-c", "head -c 1000 /dev/zero"};
    r = RunProcess(options);
    EXPECT_FALSE(r.output_cut);
    EXPECT_EQ(r.output, std::string(1000, '\0'));
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "cr-process-XXXXXX").string();
        path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

// Waits for the forked test process `pid`; one that outlives `limit` is
// killed and reported. Returns its wait status.
int wait_limited(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "the test process still runs after " << limit.count() << " s";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return status;
}

// A stop signal while a child runs: the child and what it started are
// stopped (killed when they ignore the request) before this process acts on
// the signal. Without a scope of the caller's, the signal then has its usual
// effect; with one, the runner returns and the caller decides.
TEST(ProcessRunnerTest, StopSignalsStopTheChildAndWhatItStarted) {
    struct Case {
        int signal;
        bool caller_scope;
        bool child_ignores_stop;
    };
    for (const Case c : {Case{SIGINT, false, false}, Case{SIGTERM, false, true}, Case{SIGHUP, false, false},
                         Case{SIGHUP, true, false}, Case{SIGTERM, true, true}}) {
        SCOPED_TRACE(::testing::Message() << "signal " << c.signal << (c.caller_scope ? ", caller's scope" : "")
                                          << (c.child_ignores_stop ? ", child ignores SIGTERM" : ""));
        TempDir dir;
        const std::string trap = c.child_ignores_stop ? "trap '' TERM; " : "";
        const std::string script = trap + "sleep 30 & echo $! >'" + (dir.path / "sleep").string() + "'; echo $$ >'" +
                                   (dir.path / "shell").string() + "'; wait";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::optional<InterruptScope> scope;
            if (c.caller_scope) {
                scope.emplace();
            }
            ProcessOptions options;
            options.path = "/bin/sh";
            options.args = {"-c", script};
            const ProcessResult r = RunProcess(options);
            ::_exit(scope && !r.outcome ? 100 + InterruptScope::Take() : 99);
        }
        const pid_t shell = test::WaitForPidFile(dir.path / "shell", 10s);
        const pid_t sleeper = test::WaitForPidFile(dir.path / "sleep", 10s);
        ASSERT_NE(shell, 0);
        ASSERT_NE(sleeper, 0);
        ::kill(child, c.signal);
        const int status = wait_limited(child, 20s);
        if (c.caller_scope) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 100 + c.signal) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        }
        EXPECT_TRUE(test::WaitUntilGone(shell, 1s));
        EXPECT_TRUE(test::WaitUntilGone(sleeper, 1s));
        for (pid_t left : {shell, sleeper}) {
            if (!test::WaitUntilGone(left, 0ms)) {
                ::kill(left, SIGKILL);
            }
        }
    }
}

// A relay that fails (its output cannot be written) leaves the runner with
// the program stopped, not running on unseen.
TEST(ProcessRunnerTest, AFailingRelayStopsTheChild) {
    TempDir dir;
    ProcessOptions options;
    options.path = "/bin/sh";
    options.args = {"-c", "echo $$ >'" + (dir.path / "shell").string() + "'; echo first; exec sleep 30"};
    options.on_line = [](std::string_view) { throw std::runtime_error("write error"); };
    EXPECT_THROW(RunProcess(options), std::runtime_error);
    const pid_t pid = test::WaitForPidFile(dir.path / "shell", 0ms);
    ASSERT_NE(pid, 0);
    EXPECT_TRUE(test::WaitUntilGone(pid, 1s));
    if (!test::WaitUntilGone(pid, 0ms)) {
        ::kill(pid, SIGKILL);
    }
}

// A hang-up the process ignores (as under nohup) stays ignored.
TEST(ProcessRunnerTest, AnIgnoredHangUpLetsTheChildFinish) {
    TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGHUP, SIG_IGN);
        const InterruptScope scope;
        ProcessOptions options;
        options.path = "/bin/sh";
        options.args = {"-c", "echo $$ >'" + (dir.path / "shell").string() + "'; sleep 0.3; echo done"};
        const ProcessResult r = RunProcess(options);
        ::_exit(r.outcome && r.output == "done\n" && InterruptScope::Signal() == 0 ? 0 : 1);
    }
    ASSERT_NE(test::WaitForPidFile(dir.path / "shell", 10s), 0);
    ::kill(child, SIGHUP);
    const int status = wait_limited(child, 20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace cr::fw::process
