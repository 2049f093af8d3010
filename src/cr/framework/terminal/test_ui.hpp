#pragma once
// A UI over in-memory streams for tests: scripted input, captured output.
//
//   cr::fw::terminal::TestUI ui("y\n");
//   run_command(ui);
//   EXPECT_EQ(ui.Out(), "...");
#include <cr/framework/terminal/ui.hpp>

#include <sstream>
#include <string>

namespace cr::fw::terminal {

namespace detail {
struct TestStreams {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
};
}  // namespace detail

class TestUI : private detail::TestStreams, public UI {
public:
    explicit TestUI(std::string input = {}, UIOptions options = {})
        : UI(TestStreams::in, TestStreams::out, TestStreams::err, options) {
        TestStreams::in.str(std::move(input));
    }

    // Everything written to the output / error stream so far.
    std::string Out() const { return TestStreams::out.str(); }
    std::string Err() const { return TestStreams::err.str(); }
    // Forgets what was written so far.
    void ClearOutput() {
        TestStreams::out.str({});
        TestStreams::err.str({});
    }
    // Replaces the input that prompts will read.
    void SetInput(std::string input) {
        TestStreams::in.clear();
        TestStreams::in.str(std::move(input));
    }
};

}  // namespace cr::fw::terminal
