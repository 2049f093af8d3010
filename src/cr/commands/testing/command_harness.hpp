#pragma once
// What a command test needs: a UI over in-memory streams (colours off), a host
// context in a temporary folder (logged in, or not), a fake service client, a
// fixed clock, and the command line parsed the way the application parses it.
//
//   RegistryHarness h;                                        // logged in
//   int status = h.run([&] { SomeCommand(h.ui, *h.context, h.api).Run(ctx); });
//   EXPECT_EQ(h.output(), "...");
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <cr/commands/testing/fake_registry_client.hpp>
#include <cr/commands/testing/fake_va_client.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/terminal/test_ui.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/cli/context.hpp>

#include "support/run_exe.hpp"

namespace cr::cmd::testing {

// 2026-01-01T00:00:00Z
inline constexpr std::int64_t k_now_seconds = 1767225600;

inline std::chrono::system_clock::time_point FixedNow() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(k_now_seconds));
}

inline constexpr const char* k_production_endpoint = "https://cloud.ostrelcloud.example";
inline constexpr const char* k_staging_endpoint = "https://api.stage1.ostrelcloud.example";

template <typename Client>
class BasicCommandHarness {
public:
    explicit BasicCommandHarness(bool logged_in = true, std::string input = {},
                                 const std::string& api_endpoint = k_production_endpoint)
        : ui(std::move(input)),
          m_home(R"({"APIEndpoint": ")" + api_endpoint + R"(", "SDKVersion": "0.1.1", "IAMToken": ")" +
                 (logged_in ? "Bearer token" : "") + R"(", "Account": {"GUID": "acc-guid", "Name": "Acme"}})") {
        context = std::make_unique<fw::PluginContext>(m_home.ConfigDir(), "container-registry",
                                                      [](const std::string&) {});
    }
    ~BasicCommandHarness() { context.reset(); }
    BasicCommandHarness(const BasicCommandHarness&) = delete;
    BasicCommandHarness& operator=(const BasicCommandHarness&) = delete;

    // Runs `fn` and returns the exit status the shell would give: 0, or 1
    // after an abort (the shell's closing line is added to the output).
    template <typename Fn>
    int run(Fn&& fn) {
        try {
            fn();
            return 0;
        } catch (const cr::Abort& abort) {
            ui.Writer() << abort.text << "\n";
            return 1;
        }
    }

    std::string output() const { return ui.Out(); }
    // The host configuration folder.
    std::filesystem::path dir() const { return m_home.ConfigDir(); }

    fw::terminal::ScopedColors colors{false};
    fw::terminal::TestUI ui;
    std::unique_ptr<fw::PluginContext> context;
    Client api;

private:
    test::TempHome m_home;
};

inline lib::cli::Context parse(const std::string& command, const std::vector<lib::cli::Flag>& flags,
                               const std::vector<std::string>& args) {
    return lib::cli::Context::Parse(command, flags, args, [command] { return "HELP OF " + command + "\n"; })
        .value();
}

// The harness over a fake registry client, and over a fake scanning client.
using RegistryHarness = BasicCommandHarness<FakeRegistryClient>;
using ScanningHarness = BasicCommandHarness<FakeVAClient>;

}  // namespace cr::cmd::testing
