// Two plug-in processes saving settings at the same time: the settings file is
// replaced whole, so a reader (or the next run) never sees a half-written file.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_exe.hpp"
#include "support/sandbox.hpp"

namespace cr::test {
namespace {

TEST(ConcurrentSaves, SettingsFileAlwaysParses) {
    Sandbox sandbox;
    TempHome home;
    RunOptions options;
    options.env = sandbox.write_home(home.Path());
    options.home = home.Path();
    const std::string settings = home.PluginConfigPath();
    const std::string host = home.HostConfigPath();

    constexpr int k_rounds = 8;
    std::atomic<bool> writers_done{false};
    std::atomic<int> failures{0};
    auto writer = [&](const char* region) {
        for (int i = 0; i < k_rounds; ++i) {
            RunResult r = RunPlugin({"region-set", region}, options);
            if (r.status != 0) {
                ADD_FAILURE() << region << ": " << r.out << r.err;
                ++failures;
            }
        }
    };
    std::vector<std::string> unreadable;
    auto reader = [&] {
        while (!writers_done) {
            for (const std::string& path : {settings, host}) {
                auto text = home.ReadFile(path);
                if (text && nlohmann::json::parse(*text, nullptr, false).is_discarded()) {
                    unreadable.push_back(path + ": " + *text);
                }
            }
        }
    };
    std::thread read_thread(reader);
    std::thread a(writer, "eu-central");
    std::thread b(writer, "uk-south");
    a.join();
    b.join();
    writers_done = true;
    read_thread.join();

    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(unreadable.empty()) << unreadable.front();
    for (const std::string& path : {settings, host}) {
        auto text = home.ReadFile(path);
        ASSERT_TRUE(text.has_value()) << path;
        EXPECT_FALSE(nlohmann::json::parse(*text, nullptr, false).is_discarded()) << path << ": " << *text;
    }
    // The last save won as a whole: the region is one of the two.
    RunResult region = RunPlugin({"region"}, options);
    EXPECT_EQ(region.status, 0) << region.out << region.err;
    EXPECT_TRUE(region.out.find("eu-central") != std::string::npos || region.out.find("uk-south") != std::string::npos)
        << region.out;
}

}  // namespace
}  // namespace cr::test
