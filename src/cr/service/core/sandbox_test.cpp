// The API clients against cr-sandbox: real TLS (the sandbox's CA through
// SSL_CERT_FILE), the cached regions document, IAM refresh, and the requests
// as the server received them.
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/service/core/corvell_client.hpp>
#include <cr/service/regions/regions.hpp>
#include <cr/service/testing/outcome.hpp>
#include <cr/service/testing/temp_context.hpp>

#include <support/sandbox.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace cr::svc {
namespace {

namespace fs = std::filesystem;
using testing::ErrorTexts;

// The tests share one sandbox server, while each gets its own home directory, environment and
// plugin context. A test calls login() before it makes a client, and compares received() with the
// complete list of requests it expects, so every extra or missing request fails it.
class SandboxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_sandbox = new test::Sandbox(); }
    static void TearDownTestSuite() {
        delete s_sandbox;
        s_sandbox = nullptr;
    }

    // The server outlives a test, so it is reset here: the exact request lists only hold if
    // nothing is left over from the test before.
    void SetUp() override {
        testing::clear_setting_env();
        s_sandbox->reset();
        // The process ID keeps test processes running side by side apart. Tests within one process
        // get the same path, which is why it is removed before it is created.
        m_home = fs::temp_directory_path() / ("cr_svc_sbx_" + std::to_string(::getpid()));
        fs::remove_all(m_home);
        fs::create_directories(m_home);
    }
    void TearDown() override {
        // The context goes first, while the home directory and the environment it was built on are
        // still in place.
        context.reset();
        for (const auto& [name, value] : m_saved_env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        testing::clear_setting_env();
        fs::remove_all(m_home);
    }

    // Has the sandbox write a home directory, applies the environment that comes with it (a name
    // without a value is unset) and builds the context on it. Call it once per test: TearDown
    // restores values in the order saved, so those of a first login would win over the original
    // ones. The reference is valid until TearDown.
    fw::PluginContext& login(test::HomeOptions options = {}) {
        for (const auto& [name, value] : s_sandbox->write_home(m_home.string(), options)) {
            const char* old = std::getenv(name.c_str());
            // The old value is copied into a string before setenv runs, since setenv may
            // invalidate the pointer getenv returned.
            m_saved_env.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        // An error the context reports through this callback is a non-fatal failure, so the test
        // runs on to its other checks.
        context = std::make_unique<fw::PluginContext>((m_home / ".velmora").string(), "container-registry",
                                                      [](const std::string& e) { ADD_FAILURE() << e; });
        return *context;
    }

    // "METHOD path?query" of every registry/scanning/IAM request received.
    std::vector<std::string> received() {
        std::vector<std::string> out;
        for (const auto& r : s_sandbox->requests()) {
            // The '?' is added only when there is a query, so a plain request reads "GET
            // /api/v1/quotas".
            out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
        }
        return out;
    }

    static test::Sandbox* s_sandbox;
    fs::path m_home;
    // A variable that was not set before is kept as nullopt, so that TearDown unsets it instead of
    // leaving it set to an empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved_env;
    // Null until login() is called.
    std::unique_ptr<fw::PluginContext> context;
};

test::Sandbox* SandboxTest::s_sandbox = nullptr;

TEST_F(SandboxTest, ExpiredTokenIsRefreshedOnce) {
    test::HomeOptions options;
    // A lifetime of 0 makes the token expired from the start. The client still sends it, and
    // refreshes only after the server has refused it.
    options.token_lifetime_s = 0;
    fw::PluginContext& ctx = login(options);
    std::string old_token = ctx.IAMToken();
    auto api = NewCorvellAPIClient(ctx);
    EXPECT_EQ(api->baseurl(), s_sandbox->base_url() + "/api/v1");
    auto result = api->ListNamespaces(ctx);
    // gtest evaluates the streamed text only when the check fails, so at(0) is not reached on a
    // success, where there may be no error text.
    EXPECT_TRUE(result.has_value()) << ErrorTexts(result).at(0);
    EXPECT_EQ(result.value(), (std::vector<std::string>{"mara-apps", "mara-data", "team-tools"}));
    // The refused call, one refresh, then the same call again: three requests, with index 1 going
    // to IAM and index 2 being the repeat.
    EXPECT_EQ(received(), (std::vector<std::string>{"GET /api/v1/namespaces", "POST /identity/token",
                                                    "GET /api/v1/namespaces"}));
    EXPECT_NE(ctx.IAMToken(), old_token);
    auto requests = s_sandbox->requests();
    // The repeat must carry the new token. IAMToken() is compared with the whole header value, so
    // it includes the scheme in front of the token.
    EXPECT_EQ(requests[2].header("authorization"), ctx.IAMToken());
    EXPECT_EQ(requests[2].header("x-region"), "us-south");
    EXPECT_EQ(requests[2].header("account"), test::k_sandbox_account);
    EXPECT_FALSE(requests[1].headers.count("x-region"));

    // Saved in the host file for the next run.
    std::ifstream in(m_home / ".velmora" / "config.json");
    // The file is searched as plain text, so the check does not depend on where in the JSON the
    // token is kept.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find(ctx.IAMToken()), std::string::npos);
}

// Each client call here makes one request, and the list at the end follows the order of the calls.
// Adding, removing or moving a call means changing that list and the indexes used after it.
TEST_F(SandboxTest, RegistryOperations) {
    fw::PluginContext& ctx = login();
    auto api = NewCorvellAPIClient(ctx);

    auto added = api->AddNamespace(ctx, "svc-it-ns");
    EXPECT_TRUE(added.has_value());
    EXPECT_TRUE(added->created);
    // Adding a namespace the account already has succeeds with `created` false. The name "admin"
    // is refused, but by the server: its PUT is in the list below.
    auto again = api->AddNamespace(ctx, "svc-it-ns");
    EXPECT_TRUE(again.has_value());
    EXPECT_FALSE(again->created);
    auto taken = api->AddNamespace(ctx, "admin");
    EXPECT_EQ(ErrorTexts(taken).size(), 1u);

    auto images = api->ListImages(ctx, false, false, "mara-apps", "");
    ASSERT_TRUE(images.has_value()) << ErrorTexts(images).at(0);
    ASSERT_FALSE(images->empty());
    // Takes the first value of the first map entry as the reference to inspect and, later, to
    // remove.
    std::string ref = images->at(0).DigestTags.begin()->second.at(0);
    auto inspected = api->InspectImage(ctx, ref);
    EXPECT_TRUE(inspected.has_value()) << ErrorTexts(inspected).at(0);
    EXPECT_FALSE(inspected->ID.empty());

    auto quotas = api->GetQuotas(ctx);
    EXPECT_TRUE(quotas.has_value());
    ASSERT_TRUE(quotas->Limit.has_value());
    // Limits are read in bytes (512 * 1024 * 1024 = 536870912) but set in megabytes: the 100
    // passed to SetQuotas goes out as 100.
    EXPECT_EQ(quotas->Limit->Store, 512u * 1024 * 1024);  // bytes: 512 MB
    EXPECT_TRUE(api->SetQuotas(ctx, QuotaResponse{0, 100}).has_value());
    EXPECT_EQ(api->GetPlan(ctx)->Plan, "Free");
    EXPECT_TRUE(api->SetPlan(ctx, PlanResponse{"standard"}).has_value());
    EXPECT_TRUE(api->EnableIAMAuthz(ctx).has_value());

    auto token = api->AddToken(ctx, true, false, "ci robot");
    EXPECT_TRUE(token.has_value());
    EXPECT_FALSE(token->Token.empty());
    auto tokens = api->ListTokens(ctx);
    ASSERT_TRUE(tokens.has_value());
    // The ID is looked up in the token list by the owner text given to AddToken, since retrieving
    // and revoking need an ID.
    std::string id;
    for (const auto& t : tokens->Tokens) {
        if (t.SecondaryOwner == "ci robot") {
            id = t.ID;
        }
    }
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(api->RetrieveToken(ctx, id)->Token.empty());
    EXPECT_TRUE(api->RevokeToken(ctx, id).has_value());

    s_sandbox->set_message("Maintenance tonight");
    EXPECT_EQ(api->GetMessage(ctx), "Maintenance tonight");
    EXPECT_TRUE(api->RemoveNamespace(ctx, "svc-it-ns").has_value());
    // Comes after the inspection, which needs the image to be there still.
    auto removed = api->RemoveImage(ctx, ref);
    EXPECT_TRUE(removed.has_value()) << ErrorTexts(removed).at(0);
    EXPECT_FALSE(removed->Untagged.empty());

    // The space in "ci robot" is sent as '+' in the query, and the image reference goes into the
    // path with its slashes as they are. set_message acts on the sandbox directly and so has no
    // entry.
    std::vector<std::string> want = {
        "PUT /api/v1/namespaces/svc-it-ns",
        "PUT /api/v1/namespaces/svc-it-ns",
        "PUT /api/v1/namespaces/admin",
        "GET /api/v1/images?namespace=mara-apps&vulnerabilities=true",
        "GET /api/v1/images/" + ref + "/json",
        "GET /api/v1/quotas",
        "PATCH /api/v1/quotas",
        "GET /api/v1/plans",
        "PATCH /api/v1/plans",
        "PATCH /api/v1/auth",
        "POST /api/v1/tokens?permanent=true&secondaryOwner=ci+robot",
        "GET /api/v1/tokens",
        "GET /api/v1/tokens/" + id,
        "DELETE /api/v1/tokens/" + id,
        "GET /api/v1/messages",
        "DELETE /api/v1/namespaces/svc-it-ns",
        "DELETE /api/v1/images/" + ref,
    };
    EXPECT_EQ(received(), want);
    auto requests = s_sandbox->requests();
    // Index 6 is the PATCH of the quotas and 9 that of the auth setting. Bodies are compared as
    // exact text, so key order counts and a traffic of 0 must be written.
    EXPECT_EQ(requests[6].body, R"({"traffic":0,"store":100})");
    EXPECT_EQ(requests[9].body, R"({"iam_authz":true})");
}

TEST_F(SandboxTest, ScanningOperations) {
    fw::PluginContext& ctx = login();
    auto registry = NewCorvellAPIClient(ctx);
    auto images = registry->ListImages(ctx, false, false, "mara-apps", "storefront");
    ASSERT_FALSE(images->empty());
    std::string ref = images->at(0).DigestTags.begin()->second.at(0);
    // The registry client only served to find an image; dropping its request lets the list below
    // start with the first scanning call.
    s_sandbox->clear_requests();

    auto va = NewVAAPIClient(ctx);
    EXPECT_EQ(va->baseurl(), s_sandbox->base_url() + "/api/v3");
    auto report = va->GetImageReport(ctx, ref);
    EXPECT_TRUE(report.has_value()) << ErrorTexts(report).at(0);
    EXPECT_EQ(report->Status, "FAIL");
    EXPECT_EQ(va->GetExemptionTypes(ctx)->size(), 3u);
    // An account exemption has no scope in its path, while a scoped one has the image name between
    // "image" and "issue".
    auto account = va->AddAccountExemption(ctx, "cve", "CVE-2024-12345");
    EXPECT_TRUE(account.has_value()) << ErrorTexts(account).at(0);
    auto scoped = va->AddExemption(ctx, "mara-apps/storefront", "cve", "CVE-2024-11111");
    EXPECT_TRUE(scoped.has_value()) << ErrorTexts(scoped).at(0);
    // Both lists are read between adding and removing, as they must not be empty.
    EXPECT_FALSE(va->GetExemptionList(ctx)->empty());
    EXPECT_FALSE(va->GetExemptionListWithScope(ctx, "mara-apps/storefront")->empty());
    EXPECT_TRUE(va->RemoveExemption(ctx, "mara-apps/storefront", "cve", "CVE-2024-11111").has_value());
    EXPECT_TRUE(va->RemoveAccountExemption(ctx, "cve", "CVE-2024-12345").has_value());

    std::vector<std::string> want = {
        "GET /api/v3/report/image/" + ref,
        "GET /api/v3/exempt/types",
        "POST /api/v3/exempt/image/issue/cve/CVE-2024-12345",
        "POST /api/v3/exempt/image/mara-apps/storefront/issue/cve/CVE-2024-11111",
        "GET /api/v3/exemptions/account",
        "GET /api/v3/exempt/image/mara-apps/storefront",
        "DELETE /api/v3/exempt/image/mara-apps/storefront/issue/cve/CVE-2024-11111",
        "DELETE /api/v3/exempt/image/issue/cve/CVE-2024-12345",
    };
    EXPECT_EQ(received(), want);
}

// A dropped connection, a cut-off answer and an HTML error page all give the same internal error
// text; only a timeout has its own.
TEST_F(SandboxTest, BrokenAnswers) {
    fw::PluginContext& ctx = login();
    auto api = NewCorvellAPIClient(ctx);
    std::vector<std::string> internal = {i18n::T("CRC0028E")};

    test::Fault drop;
    drop.method = "GET";
    drop.path = "/api/v1/namespaces";
    drop.action = test::Fault::Action::Drop;
    drop.count = 2;  // a dropped reused connection is retried once on a fresh one
    s_sandbox->inject(drop);
    EXPECT_EQ(ErrorTexts(api->ListNamespaces(ctx)), internal);
    // Clears what may be left of the drop fault, so that the next call meets only the fault
    // injected for it.
    s_sandbox->clear_faults();
    drop.count = 1;

    // The later faults are copies of `drop`, made after its count is set to 1, and so share its
    // method and path.
    test::Fault truncated = drop;
    truncated.action = test::Fault::Action::Truncate;
    s_sandbox->inject(truncated);
    EXPECT_EQ(ErrorTexts(api->ListNamespaces(ctx)), internal);

    test::Fault html = drop;
    html.action = test::Fault::Action::Respond;
    html.status = 502;
    html.body = "<html>bad gateway</html>";
    html.content_type = "text/html";
    s_sandbox->inject(html);
    EXPECT_EQ(ErrorTexts(api->ListNamespaces(ctx)), internal);

    test::Fault slow = drop;
    slow.action = test::Fault::Action::Respond;
    slow.delay_only = true;
    slow.delay_ms = 1500;
    s_sandbox->inject(slow);
    // The short timeout is set back before the call is made, so the test relies on a client taking
    // its timeout when it is created. The answer comes after 1500 ms, well past the 300 ms.
    SetCorvellTimeoutForTesting(std::chrono::milliseconds(300));
    auto quick = NewCorvellAPIClient(ctx);
    SetCorvellTimeoutForTesting(CorvellTimeout);
    EXPECT_EQ(ErrorTexts(quick->ListNamespaces(ctx)), std::vector<std::string>{i18n::T("CRC0048E")});
}

// The token is expired so that a refresh takes place and both the old and the new credentials pass
// through code that traces.
TEST_F(SandboxTest, TraceHidesCredentials) {
    test::HomeOptions options;
    options.token_lifetime_s = 0;
    fw::PluginContext& ctx = login(options);
    // Both old values are copied now, because the refresh replaces them in the context.
    std::string old_access = ctx.IAMToken();
    std::string old_refresh = ctx.IAMRefreshToken();
    auto trace_path = m_home / "trace.log";
    fw::SetLogger(fw::NewLogger(trace_path.string()));
    auto api = NewCorvellAPIClient(ctx);
    EXPECT_TRUE(api->ListNamespaces(ctx).has_value());
    auto token = api->AddToken(ctx, false, true, "");
    auto listed = api->ListTokens(ctx);
    (void)fw::CloseLogger();
    std::ifstream in(trace_path);
    std::string trace((std::istreambuf_iterator<char>(in)), {});
    // Shows that the requests and the refresh were traced at all; an empty trace would pass the
    // search for secrets below.
    EXPECT_NE(trace.find("REQUEST:"), std::string::npos);
    EXPECT_NE(trace.find("Got a 401 from IAM"), std::string::npos);
    // Cuts off the scheme, so a token is also found where it was logged without it: "A xyz" gives
    // "xyz". Without a space, npos + 1 wraps to 0 and the whole text is kept.
    std::vector<std::string> secrets = {old_access.substr(old_access.find(' ') + 1),
                                        ctx.IAMToken().substr(ctx.IAMToken().find(' ') + 1), old_refresh,
                                        ctx.IAMRefreshToken(), token->Token};
    for (const auto& t : listed->Tokens) {
        // Tokens listed without their text are left out, since an empty text is found in any
        // trace.
        if (!t.Token.empty()) {
            secrets.push_back(t.Token);
        }
    }
    for (const auto& secret : secrets) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
}  // namespace cr::svc
