#include <cr/framework/process/process.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cr::fw::process {
namespace {

TEST(ProcessRunnerTest, RelaysLinesAsTheyComeAndReportsExitStatus) {
    ProcessOptions options;
    options.path = *LookPath("sh");
    options.args = {"-c", "read x; echo \"got $x\"; printf 'no newline'; echo err >&2; exit 3"};
    options.input = "hello\n";
    std::vector<std::string> lines;
    options.on_line = [&](std::string_view line) { lines.emplace_back(line); };
    ProcessResult r = RunProcess(options);
    EXPECT_EQ(r.error, std::string("exit status 3"));
    EXPECT_EQ(r.output, "got hello\nno newline");
    EXPECT_EQ(lines, (std::vector<std::string>{"got hello", "no newline"}));

    options.args = {"-c", "exit 0"};
    options.input = std::string(1 << 20, 'x');  // never read: must not block or kill us
    EXPECT_EQ(RunProcess(options).error, std::nullopt);
    EXPECT_EQ(LookPath("surely-not-a-program-here"), std::nullopt);
}

}  // namespace
}  // namespace cr::fw::process
