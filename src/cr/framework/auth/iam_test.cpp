#include <cr/framework/auth/iam.hpp>
#include <cr/framework/rest/plain_http_testing.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <thread>

#include "support/run_exe.hpp"

namespace cr::fw {
namespace {

class IamTest : public testing::Test {
protected:
    void SetUp() override {
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_server.Post("/identity/token", [this](const httplib::Request& req, httplib::Response& res) {
            seen = req;
            if (on_request) {
                on_request();
            }
            res.status = status;
            if (!location.empty()) {
                res.set_header("Location", location);
            }
            res.set_content(answer, "application/json");
        });
        m_server.Post("/stolen", [this](const httplib::Request& req, httplib::Response& res) {
            stolen = req.body;
            res.set_content(R"({"access_token":"evil","refresh_token":"evil","token_type":"Bearer"})",
                            "application/json");
        });
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::setenv("IAM_ENDPOINT", ("http://127.0.0.1:" + std::to_string(m_port)).c_str(), 1);
        AllowPlainHttpLoopbackForTesting(true);  // the stand-in token service speaks plain HTTP
    }
    void TearDown() override {
        AllowPlainHttpLoopbackForTesting(false);
        ::unsetenv("IAM_ENDPOINT");
        m_server.stop();
        m_thread.join();
    }
    std::unique_ptr<PluginContext> context(const std::string& extra = "") {
        m_home.WriteHostConfig(R"({"SDKVersion":"0.1.1","IAMToken":"Bearer OLD","IAMRefreshToken":"R0")" + extra +
                               R"(,"Unknown":1})");
        return std::make_unique<PluginContext>(m_home.ConfigDir(), "container-registry",
                                               [](const std::string& e) { ADD_FAILURE() << e; });
    }
    std::string file_text() {
        return m_home.ReadFile(m_home.HostConfigPath()).value_or("");
    }

    test::TempHome m_home;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    httplib::Request seen;
    int status = 200;
    std::string answer;
    std::string location;  // Location header of the token endpoint's answer
    std::string stolen;    // body that reached the redirect target
    std::function<void()> on_request;  // run while the token service answers
};

TEST_F(IamTest, StoresRefreshedTokens) {
    answer = R"({"access_token":"abc","refresh_token":"R1","token_type":"Bearer","expires_in":3600})";
    auto ctx = context();
    TokenRefreshResult r = RefreshIAMToken(*ctx);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, "Bearer abc");
    EXPECT_EQ(ctx->IAMToken(), "Bearer abc");
    EXPECT_EQ(ctx->IAMRefreshToken(), "R1");
    // The request: Basic client credentials, the three form fields, no session headers.
    EXPECT_EQ(seen.get_header_value("Authorization"), "Basic dng6dng=");
    EXPECT_EQ(seen.body, "grant_type=refresh_token&refresh_token=R0&response_type=cloud_iam");
    EXPECT_EQ(seen.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.get_header_value("Accept"), "application/json");
    EXPECT_FALSE(seen.has_header("X-Region"));
    std::string text = file_text();
    EXPECT_NE(text.find("\"IAMToken\": \"Bearer abc\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Unknown\""), std::string::npos);

    // Without a type the token is a bearer token, the only kind the services take.
    answer = R"({"access_token":"xyz","refresh_token":"R2"})";
    r = RefreshIAMToken(*ctx);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "Bearer xyz");
}

// An answer without both tokens, or with a token that is not visible ASCII
// (a line break would add headers of the answer's making to later requests),
// is a failed refresh: the stored session stays as it was.
TEST_F(IamTest, UnusableAnswerKeepsTheSession) {
    const char* answers[] = {
        "{}",
        R"({"access_token":"abc","token_type":"Bearer"})",
        R"({"refresh_token":"R1","token_type":"Bearer"})",
        R"({"access_token":"","refresh_token":"R1"})",
        R"({"access_token":"abc\r\nX-Injected: 1","refresh_token":"R1"})",
        R"({"access_token":"abc","refresh_token":"R1\n"})",
        R"({"access_token":"a\u0000c","refresh_token":"R1"})",
        R"({"access_token":"abc","refresh_token":"R1","token_type":"Bearer\r\nX: y"})",
        R"({"access_token":"a b","refresh_token":"R1"})",
    };
    for (const char* body : answers) {
        SCOPED_TRACE(body);
        answer = body;
        auto ctx = context();
        const std::string before = file_text();
        TokenRefreshResult r = RefreshIAMToken(*ctx);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().message.find("invalid token answer"), std::string::npos) << r.error().message;
        EXPECT_EQ(ctx->IAMToken(), "Bearer OLD");
        EXPECT_EQ(ctx->IAMRefreshToken(), "R0");
        EXPECT_EQ(file_text(), before);
    }
}

// The host logs out, switches accounts, or another run refreshes while this
// one refreshes: the refresh never undoes that. A newer session of the same
// account is used; anything else ends the session.
TEST_F(IamTest, SessionChangedDuringTheRefreshIsKept) {
    const struct {
        const char* name;
        std::string host_file;  // written by the host while the token service answers
        bool ok;
        std::string token;
    } cases[] = {
        {"logged out", R"({"SDKVersion":"0.1.1","IAMToken":"","IAMRefreshToken":""})", false, ""},
        {"switched account",
         R"({"SDKVersion":"0.1.1","IAMToken":"Bearer B","IAMRefreshToken":"RB","Account":{"GUID":"acc-b"}})", false,
         ""},
        {"refreshed by another run",
         R"({"SDKVersion":"0.1.1","IAMToken":"Bearer OTHER","IAMRefreshToken":"R9","Account":{"GUID":"acc-a"}})",
         true, "Bearer OTHER"},
    };
    for (bool before_sending : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (before_sending ? ", before sending" : ", while answering"));
            auto ctx = context(R"(,"Account":{"GUID":"acc-a"})");
            EXPECT_EQ(ctx->IAMToken(), "Bearer OLD");
            answer = R"({"access_token":"mine","refresh_token":"R1","token_type":"Bearer"})";
            seen = {};
            if (before_sending) {
                m_home.WriteHostConfig(c.host_file);
            } else {
                on_request = [&] { m_home.WriteHostConfig(c.host_file); };
            }
            TokenRefreshResult r = RefreshIAMToken(*ctx);
            on_request = nullptr;
            EXPECT_EQ(r.has_value(), c.ok);
            if (c.ok) {
                EXPECT_EQ(*r, c.token);
                EXPECT_EQ(ctx->IAMToken(), c.token);
            } else {
                EXPECT_TRUE(r.error().session_ended) << r.error().message;
            }
            EXPECT_EQ(file_text(), c.host_file);
            EXPECT_EQ(seen.body.empty(), before_sending);  // nothing is asked for a session that changed
        }
    }
}

TEST_F(IamTest, ErrorBodies) {
    struct Case {
        int status;
        const char* body;
        const char* text;
    } cases[] = {
        {400, R"({"errorCode":"VXNIM0407E","errorMessage":"expired","errorDetails":""})", "Invalid token: expired"},
        {400, R"({"errorCode":"VXNIM0999E","errorMessage":"m","errorDetails":"d"})",
         "Remote server error. Status code: 400, error code: VXNIM0999E, message: d"},
        {500, R"({"errorMessage":"m"})",
         R"(Error response from server. Status code: 500; message: {"errorMessage":"m"})"},
    };
    for (const auto& c : cases) {
        status = c.status;
        answer = c.body;
        auto ctx = context();
        TokenRefreshResult r = RefreshIAMToken(*ctx);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.text);
        EXPECT_EQ(ctx->IAMToken(), "Bearer OLD");
    }
}

TEST_F(IamTest, NullAnswerKeepsTheSession) {
    answer = " null ";
    auto ctx = context();
    TokenRefreshResult r = RefreshIAMToken(*ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(ctx->IAMToken(), "Bearer OLD");
    EXPECT_EQ(ctx->IAMRefreshToken(), "R0");
    EXPECT_NE(file_text().find("\"IAMToken\":\"Bearer OLD\""), std::string::npos) << file_text();
}

// The form carries the refresh token: a redirect answer is a failed refresh,
// and nothing goes to its target.
TEST_F(IamTest, RedirectIsAFailedRefresh) {
    for (int code : {307, 308, 302}) {
        SCOPED_TRACE(code);
        status = code;
        answer = "";
        location = "http://127.0.0.1:" + std::to_string(m_port) + "/stolen";
        auto ctx = context();
        TokenRefreshResult r = RefreshIAMToken(*ctx);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message,
                  "Error response from server. Status code: " + std::to_string(code) + "; message: ");
        EXPECT_EQ(stolen, "");
        EXPECT_EQ(ctx->IAMToken(), "Bearer OLD");
    }
}

TEST_F(IamTest, EndpointRequired) {
    ::setenv("IAM_ENDPOINT", "", 1);
    auto ctx = context();
    TokenRefreshResult r = RefreshIAMToken(*ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "IAM endpoint is not set");

    // The host's IAMEndpoint is used when the variable is empty.
    answer = R"({"access_token":"h","refresh_token":"R1","token_type":"Bearer"})";
    auto ctx2 = context(R"(,"IAMEndpoint":"http://127.0.0.1:)" + std::to_string(m_port) + "\"");
    r = RefreshIAMToken(*ctx2);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, "Bearer h");
}

// The refresh token and the client's secret go only over https: an endpoint
// that is not https is refused, naming where it came from, before anything is
// sent. Plain http to this machine passes only with the test switch on.
TEST_F(IamTest, PlainHttpEndpointIsRefusedBeforeSending) {
    const std::string local = "http://127.0.0.1:" + std::to_string(m_port);
    const struct {
        bool test_switch;
        std::string variable;  // IAM_ENDPOINT; empty: the host's IAMEndpoint holds `endpoint`
        std::string endpoint;
        std::string setting;
    } cases[] = {
        {false, local, "", "IAM_ENDPOINT"},
        {false, "", local, "IAMEndpoint"},
        {false, "HTTP://127.0.0.1:" + std::to_string(m_port), "", "IAM_ENDPOINT"},
        {true, "http://iam.example:" + std::to_string(m_port), "", "IAM_ENDPOINT"},
        {true, "", "127.0.0.1:" + std::to_string(m_port), "IAMEndpoint"},
        {true, "", "ftp://127.0.0.1:" + std::to_string(m_port), "IAMEndpoint"},
    };
    answer = R"({"access_token":"abc","refresh_token":"R1","token_type":"Bearer"})";
    for (const auto& c : cases) {
        const std::string given = c.variable.empty() ? c.endpoint : c.variable;
        SCOPED_TRACE(given);
        AllowPlainHttpLoopbackForTesting(c.test_switch);
        ::setenv("IAM_ENDPOINT", c.variable.c_str(), 1);
        auto ctx = context(c.endpoint.empty() ? "" : R"(,"IAMEndpoint":")" + c.endpoint + "\"");
        seen = {};
        TokenRefreshResult r = RefreshIAMToken(*ctx);
        ASSERT_FALSE(r.has_value());
        ASSERT_TRUE(r.error().refused_endpoint);
        EXPECT_EQ(r.error().refused_endpoint->setting, c.setting);
        EXPECT_EQ(r.error().refused_endpoint->url, given);
        EXPECT_EQ(r.error().message, "IAM endpoint " + given + " (" + c.setting +
                                         ") is not an https URL: the refresh token is sent only over https");
        EXPECT_EQ(seen.body, "");
        EXPECT_EQ(ctx->IAMToken(), "Bearer OLD");
    }
}

}  // namespace
}  // namespace cr::fw
