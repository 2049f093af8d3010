// Credentials travel only over https: with the IAM endpoint pointed at plain
// HTTP (the variable or the host configuration) and an expired access token,
// the command fails naming the setting, and no token request is ever made.
#include <support/run_exe.hpp>
#include <support/sandbox.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace cr::test {
namespace {

TEST(PlainHttpEndpoints, RefreshTokenIsNeverSentInClear) {
    Sandbox sandbox;
    const std::string plain = sandbox.http_url();  // http://127.0.0.1:<port>
    const struct {
        bool variable;  // IAM_ENDPOINT, else the host configuration's IAMEndpoint
        const char* setting;
    } cases[] = {{true, "IAM_ENDPOINT"}, {false, "IAMEndpoint"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        sandbox.clear_requests();
        TempHome home;
        HomeOptions expired;
        expired.token_lifetime_s = 0;
        RunOptions options;
        options.env = sandbox.write_home(home.Path(), expired);
        options.home = home.Path();
        if (c.variable) {
            options.env["IAM_ENDPOINT"] = plain;
        } else {
            auto config = nlohmann::json::parse(*home.ReadFile(home.HostConfigPath()));
            ASSERT_EQ(config["IAMEndpoint"], sandbox.base_url());
            config["IAMEndpoint"] = plain;
            home.WriteHostConfig(config.dump());
        }
        const RunResult result = RunPlugin({"namespace-list"}, options);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        EXPECT_NE(result.out.find("FAILED"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("The endpoint '" + plain + "' set in " + c.setting + " does not use https"),
                  std::string::npos)
            << result.out;
        for (const auto& request : sandbox.requests()) {
            EXPECT_EQ(request.path.find("/identity/"), std::string::npos) << request.method << " " << request.path;
            EXPECT_EQ(request.body.find("refresh_token"), std::string::npos) << request.path;
        }
    }
}

}  // namespace
}  // namespace cr::test
