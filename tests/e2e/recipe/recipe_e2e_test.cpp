// The README shows users how to drive cr-sandbox from their own scripts; these
// tests take the examples out of README.md and run them, so that they cannot rot.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_exe.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace cr::test;
using nlohmann::json;

std::vector<std::string> readme_lines() {
    std::ifstream in(std::string(CR_SOURCE_DIR) + "/README.md");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The first ```sh block after the heading `heading`; empty when there is none.
std::string shell_block_after(const std::string& heading) {
    std::string block;
    bool in_section = false;
    bool in_block = false;
    for (const std::string& line : readme_lines()) {
        if (!in_section) {
            in_section = line == heading;
        } else if (!in_block) {
            in_block = line == "```sh";
        } else if (line == "```") {
            return block;
        } else {
            block += line + "\n";
        }
    }
    return "";
}

TEST(ReadmeRecipe, TheScriptTestingAgainstTheSandboxRunsAsWritten) {
    const std::string script = shell_block_after("## Testing your scripts against cr-sandbox");
    ASSERT_FALSE(script.empty()) << "README.md has no script in that section";
    TempHome dir;
    dir.WriteFile("recipe.sh", script);

    // As a user runs it: the two programs on PATH, nothing of the test's set-up.
    RunOptions options;
    const char* path = std::getenv("PATH");
    options.env["PATH"] = std::string(CR_BUILD_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    options.cwd = dir.Path();
    RunResult r = RunProgram("/bin/bash", {dir.Path() + "/recipe.sh"}, options);

    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "GET /api/v1/namespaces?\n"
              "GET /api/v1/quotas?\n"
              "GET /api/v1/images?vulnerabilities=true\n"
              "all checks passed\n");
}

// The example fault of an action: the first `{...}` of the last column of its row
// in the README's table of fault actions.
std::string example_fault(const std::string& action) {
    const std::string row_start = "| `" + action + "` |";
    for (const std::string& line : readme_lines()) {
        if (line.rfind(row_start, 0) != 0) {
            continue;
        }
        auto last_cell = line.rfind(" | ");
        auto begin = line.find("`{", last_cell);
        auto end = line.find("}`", begin);
        if (last_cell == std::string::npos || begin == std::string::npos || end == std::string::npos) {
            return "";
        }
        return line.substr(begin + 1, end - begin);
    }
    return "";
}

TEST(ReadmeRecipe, EveryFaultActionHasAnExampleTheSandboxAccepts) {
    Sandbox sandbox;
    for (const char* action : {"respond", "drop", "truncate", "delay"}) {
        SCOPED_TRACE(action);
        const std::string example = example_fault(action);
        ASSERT_FALSE(example.empty()) << "no example for this action in README.md";
        json fault = json::parse(example, nullptr, false);
        ASSERT_TRUE(fault.is_object()) << example;
        EXPECT_EQ(fault.value("action", ""), action);
        sandbox.clear_faults();
        EXPECT_NO_THROW(sandbox.admin("POST", "/_sandbox/faults", example));
        json pending = json::parse(sandbox.admin("GET", "/_sandbox/faults"));
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0]["action"], action);
        EXPECT_EQ(pending[0]["path"], fault["path"]);
    }
}

}  // namespace
