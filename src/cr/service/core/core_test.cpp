/*
 * Checks the registry client's requests, its error texts and its token refresh, mostly against a
 * stub transport that records each request and hands out queued answers in order. A test queues
 * its answers first, calls an operation, and then compares the error texts and the recorded
 * requests. Many tests are tables that build a new Fixture for each case, so neither queued
 * answers nor refresh counts carry over. Some tests plug in a transport that fails in a chosen
 * way, and one uses a real loopback server to get a real time-out. Tests that change the logger,
 * the environment or other process-wide switches put them back before they end.
 */
#include <cr/service/core/corvell_client.hpp>

#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/rest/plain_http_testing.hpp>
#include <cr/framework/rest/trace_transport.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/jsonenc/record.hpp>
#include <cr/service/regions/deployment_values.hpp>
#include <cr/service/regions/regions.hpp>
#include <cr/service/testing/outcome.hpp>
#include <cr/service/testing/temp_context.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "support/capture_printer.hpp"
#include "support/stub_transport.hpp"

namespace cr::svc {
namespace {

using test::CapturePrinter;
using test::StubTransport;
using testing::ErrorTexts;
using testing::TempContext;

// Operations append their path to this base, so the expected URLs are built from it. Its host name
// also turns up in the "namespace taken" error text.
const char* k_base = "https://registry.us-south.ostrelcloud.example/api/v1";

// With the region list already in the settings, the region header can be worked out without a
// download, which would otherwise add a request to those the stub records.
nlohmann::json cached_settings() {
    return {{"registry-config-qrx-regions-list", lib::json::Marshal(BuiltinRegionList())},
            {"latest-regions-checked", "2026-12-14T10:00:00Z"}};
}

// A temporary host context, a stub transport and a client over both. The refresher captures
// `this`, so a Fixture must stay where it was built and must not be copied or moved.
struct Fixture {
    explicit Fixture(nlohmann::json host = nlohmann::json::object(), nlohmann::json settings = cached_settings())
        : t(host, settings), stub(std::make_shared<StubTransport>()), client(fw::HttpClient{stub, {}}, k_base) {
        t.context->SetIAMTokenRefresher([this](fw::PluginContext& ctx) {
            ++refreshes;
            // Read when a refresh happens, so a test may set the flag after the Fixture is built.
            if (refresh_fails) {
                return fw::TokenRefreshResult(Unexpected(fw::TokenRefreshError("Invalid token: expired")));
            }
            // A successful refresh both stores the new token in the context and returns it, as a
            // host that renews its session would.
            ctx.SetIAMToken("Bearer ACCESS-NEW");
            return fw::TokenRefreshResult("Bearer ACCESS-NEW");
        });
    }
    fw::PluginContext& ctx() { return *t.context; }
    TempContext t;
    std::shared_ptr<StubTransport> stub;
    CorvellAPIClient client;
    int refreshes = 0;
    bool refresh_fails = false;
};

TEST(CorvellClient, IdentifyingHeadersInOrder) {
    Fixture f(nlohmann::json{{"Region", "eu-de"}});
    f.stub->Respond(200, "[]");
    auto result = f.client.ListNamespaces(f.ctx());
    EXPECT_TRUE(result.has_value());
    ASSERT_EQ(f.stub->requests.size(), 1u);
    std::vector<std::pair<std::string, std::string>> headers;
    // The entries are compared as a list, so the test fixes the order of the headers as well as
    // their values.
    for (const auto& [name, values] : f.stub->requests[0].header.entries()) {
        headers.emplace_back(name, values.at(0));
    }
    // Organization is sent even though it is empty, while an empty Account is left out (see
    // below). The host's region "eu-de" is sent under the registry's own name for it,
    // "eu-central".
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Authorization", "Bearer ACCESS-OLD"}, {"Organization", ""},         {"Account", "acc-guid"},
        {"Accept", "application/json"},         {"Content-Type", "application/json"},
        {"Accept-Language", "en_US"},           {"User-Agent", std::string(k_user_agent)},
        {"X-Region", "eu-central"},
    };
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(std::string(k_user_agent), "Velmora-CR-CLI/0.1.341 (linux amd64)");
    EXPECT_EQ(f.stub->requests[0].url, std::string(k_base) + "/namespaces");

    // No targeted account: no Account header; international is sent as global.
    auto settings = cached_settings();
    settings["registry-config-region"] = "international";
    // The account is present but its GUID is empty, which counts as having none.
    Fixture g({{"Account", {{"GUID", ""}, {"Name", ""}, {"Owner", ""}}}}, settings);
    g.stub->Respond(200, "[]");
    (void)g.client.ListNamespaces(g.ctx());
    EXPECT_FALSE(g.stub->requests[0].header.Has("Account"));
    EXPECT_EQ(g.stub->requests[0].header.Get("X-Region"), "global");
}

// A code found in the message catalogue gives the catalogue's text; a CR code that is not there
// gives the server's message alone; a foreign code gives "code: message", or just the message when
// that already holds the code. From 500 up, a request ID is added as the incident ID. Answers that
// cannot be read as a service error or as the expected record, and failures of the transport, give
// the general text CRC0028E, except that a time-out has its own.
TEST(CorvellClient, ErrorMapping) {
    std::string crg = i18n::T("CRG0001E");
    std::string internal = i18n::T("CRC0028E");
    struct Case {
        const char* name;
        int status;  // 0: transport failure, -1: time-out
        std::string body;
        int want_status;
        // The texts in the order of the answer: an `errors` list with two entries gives two texts,
        // and an entry with an empty code gives its message alone.
        std::vector<std::string> want;
    } cases[] = {
        {"incident id", 500, R"({"code":"CRG0001E","message":"m","request-id":"R1"})", 500,
         {crg + " \nIncident ID:  R1"}},
        {"below 500", 400, R"({"code":"CRG0001E","message":"m","request-id":"R1"})", 400, {crg}},
        {"uncatalogued CR code uses message", 400, R"({"code":"CRZ9999E","message":"srv"})", 400, {"srv"}},
        {"foreign code", 400, R"({"code":"XYZ1","message":"boom"})", 400, {"XYZ1: boom"}},
        {"message holds code", 400, R"({"code":"XYZ1","message":"XYZ1 boom"})", 400, {"XYZ1 boom"}},
        {"server text is inert", 500,
         R"({"code":"CRZ9999E","message":"a\u001b[2Jb\rOK\r\nc\u0007","request-id":"R\n1\u009b"})", 500,
         {"a^[[2Jb^MOK\r\nc^G \nIncident ID:  R^J1\\u009b"}},
        {"foreign code is inert", 400, R"({"code":"X\u001b]52;c;eA==\u0007","message":"b"})", 400,
         {"X^[]52;c;eA==^G: b"}},
        {"list", 400, R"({"errors":[{"code":"A1","message":"a"},{"code":"","message":"plain"}]})", 400,
         {"A1: a", "plain"}},
        {"special codes inside the list are plain", 403, R"({"errors":[{"code":"CRG0015E","message":"x"}]})", 403,
         {i18n::T("CRG0015E")}},
        {"top-level code wins over list", 400, R"({"code":"XYZ1","message":"m","errors":[{"code":"B"}]})", 400,
         {"XYZ1: m"}},
        {"empty list", 400, R"({"errors":[]})", 400, {internal}},
        {"empty list, 5xx", 503, R"({"errors":[],"message":"m"})", 503, {internal}},
        {"namespace taken", 409, R"({"code":"CRN0003E","message":"taken"})", 409,
         {i18n::T("CRC0039E", {{"Registry", "registry.us-south.ostrelcloud.example"}})}},
        {"html 502", 502, "<html><body>Bad gateway</body></html>", 600, {internal}},
        {"truncated json", 500, R"({"code":"CRG00)", 600, {internal}},
        {"json of another type", 500, R"(["a"])", 600, {internal}},
        {"object without code", 500, "{}", 500, {internal}},
        {"empty 2xx body", 200, "", 600, {internal}},
        {"null 2xx body", 200, " null\n", 600, {internal}},
        {"wrong type in 2xx", 200, R"({"a":1})", 600, {internal}},
        {"transport", 0, "", 600, {internal}},
        {"time-out", -1, "", 600, {i18n::T("CRC0048E")}},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.status > 0) {
            f.stub->Respond(c.status, c.body);
        } else {
            // The second argument marks a time-out: true for the -1 case, false for the plain
            // transport failure with status 0.
            f.stub->Fail("Get \"x\": failed", c.status < 0);
        }
        auto result = f.client.ListNamespaces(f.ctx());
        EXPECT_EQ(ErrorTexts(result), c.want) << c.name;
        fw::Request r = f.client.newRequest("GET", "/namespaces", {}, f.ctx());
        (void)r;
    }
    // The status travels with the errors.
    Fixture f;
    f.stub->Respond(502, "<html>");
    fw::Request r = f.client.newRequest("GET", "/x", {}, f.ctx());
    // An HTML page carries no service error, so the status becomes 600 instead of the 502
    // received. The readable error that follows keeps its own 500. The same Request object serves
    // both calls.
    EXPECT_EQ(f.client.doAndWrapCorvellErrors(r, fw::SuccessTarget::None(), f.ctx()).error().status, 600);
    f.stub->Respond(500, R"({"code":"XYZ1","message":"m"})");
    EXPECT_EQ(f.client.doAndWrapCorvellErrors(r, fw::SuccessTarget::None(), f.ctx()).error().status, 500);
}

// Some codes get special treatment, but only at the top level of an answer. CRG0015E is replaced
// by a text that names the region and the command to change it; inside an `errors` list the same
// code keeps its ordinary catalogue text, as the table above shows.
TEST(CorvellClient, SpecialCodes) {
    auto settings = cached_settings();
    settings["registry-config-region"] = "international";
    Fixture f({}, settings);
    f.stub->Respond(403, R"({"code":"CRG0015E","message":"disabled"})");
    auto result = f.client.ListNamespaces(f.ctx());
    ASSERT_EQ(ErrorTexts(result).size(), 1u);
    // The region set as "international" is shown to the user as "global", the same name that goes
    // into the region header.
    EXPECT_EQ(ErrorTexts(result)[0], i18n::T("CRC0047E", {{"Region", "global"}, {"Command", "vx cr region-set"}}));

    Fixture g;
    // For the image list this code means that there is nothing to list, so despite the 404 the
    // result is a success with no images.
    g.stub->Respond(404, R"({"code":"CRI0001I","message":"no namespaces"})");
    auto images = g.client.ListImages(g.ctx(), false, false, "", "");
    EXPECT_TRUE(images.has_value());
    EXPECT_TRUE(images->empty());
}

// A 401 leads to one refresh and one resend, whether or not the refresh worked. The exceptions are
// an ended session, a refresh refused for a plain-http endpoint, and a caller that forbids
// refreshing.
TEST(CorvellClient, RefreshOnceOn401) {
    std::string trace;
    // The logger is shared by the process and writes into the local `trace`, so it has to be
    // closed before this function returns.
    fw::SetLogger(std::make_unique<CapturePrinter>(&trace));
    {
        Fixture f;
        f.stub->Respond(401, R"({"code":"CRG0009E","message":"expired"})").Respond(200, R"(["ns1"])");
        auto result = f.client.ListNamespaces(f.ctx());
        EXPECT_TRUE(result.has_value());
        EXPECT_EQ(result.value(), std::vector<std::string>{"ns1"});
        EXPECT_EQ(f.refreshes, 1);
        ASSERT_EQ(f.stub->requests.size(), 2u);
        EXPECT_EQ(f.stub->requests[0].header.Get("Authorization"), "Bearer ACCESS-OLD");
        EXPECT_EQ(f.stub->requests[1].header.Get("Authorization"), "Bearer ACCESS-NEW");
        // The failed first answer is not shown to the user, but the trace keeps it: the braces
        // open with the code and the message from the 401 body.
        EXPECT_NE(trace.find("Got a 401 from IAM, refresh the token. error: {CRG0009E expired 0  []}"),
                  std::string::npos)
            << trace;
    }
    {
        Fixture f;
        // The second 401 is final. Its own error is reported, not that of the first, and the
        // refresher is not called again.
        f.stub->Respond(401, R"({"code":"CRG0009E"})").Respond(401, R"({"code":"XYZ1","message":"again"})");
        auto result = f.client.ListNamespaces(f.ctx());
        EXPECT_EQ(f.refreshes, 1);
        EXPECT_EQ(f.stub->requests.size(), 2u);
        EXPECT_EQ(ErrorTexts(result), std::vector<std::string>{"XYZ1: again"});

        // Without a body there is no code or message to report, so the general text is all that
        // remains.
        f.stub->Respond(401, "").Respond(401, "");
        result = f.client.ListNamespaces(f.ctx());
        EXPECT_EQ(ErrorTexts(result), std::vector<std::string>{i18n::T("CRC0028E")});
    }
    {
        trace.clear();
        Fixture f;
        f.refresh_fails = true;
        // The 200 is reached only if the request is sent again, so the success below proves that a
        // failed refresh does not stop the resend. The old token is used for it.
        f.stub->Respond(401, "{}").Respond(200, "[]");
        auto result = f.client.ListNamespaces(f.ctx());
        EXPECT_TRUE(result.has_value());
        EXPECT_EQ(f.stub->requests[1].header.Get("Authorization"), "Bearer ACCESS-OLD");
        EXPECT_NE(trace.find("Error refreshing the token. Ignore and continue. error: Invalid token: expired"),
                  std::string::npos);
    }
    {
        // The host logged out or switched accounts meanwhile: the command
        // stops as not logged in, without retrying on the old session.
        Fixture f;
        f.ctx().SetIAMTokenRefresher(
            [](fw::PluginContext&) { return fw::TokenRefreshResult(Unexpected(fw::TokenRefreshError::SessionEnded())); });
        // The queued 200 is bait: a retry would take it and turn the result into a success. One
        // recorded request shows that it was left alone.
        f.stub->Respond(401, R"({"code":"CRG0009E"})").Respond(200, "[]");
        auto result = f.client.ListNamespaces(f.ctx());
        EXPECT_EQ(f.stub->requests.size(), 1u);
        EXPECT_EQ(ErrorTexts(result), std::vector<std::string>{NotLoggedInError(f.ctx())});
        EXPECT_NE(NotLoggedInError(f.ctx(), false).find("You are not logged in"), std::string::npos);
    }
    {
        // Refresh not allowed: the 401 is final.
        Fixture f;
        f.stub->Respond(401, R"({"code":"XYZ1","message":"no"})");
        fw::Request r = f.client.newRequest("POST", "/builds", {}, f.ctx());
        // The last argument forbids the refresh. The error then comes back with its own status 401
        // and the refresher is never called.
        auto out = f.client.doAndOptionallyRefresh(r, fw::SuccessTarget::None(), f.ctx(), false);
        EXPECT_EQ(out.error().status, 401);
        EXPECT_EQ(f.refreshes, 0);
    }
    (void)fw::CloseLogger();
}

// With tracing on, neither the IAM tokens nor the registry tokens found in answers may reach the
// trace, while the caller still gets the registry tokens unchanged.
TEST(CorvellClient, NoCredentialInTrace) {
    std::string trace;
    fw::SetLogger(std::make_unique<CapturePrinter>(&trace));
    {
        Fixture f;
        // Wraps the stub, so each exchange passes through the trace on its way to and from it.
        f.client.restc().http_client.transport = fw::NewTraceLoggingTransport(f.stub);
        // The opening 401 forces a refresh, so both the old and the new access token are used in
        // traced requests. The next two answers each carry a registry token, one as a single
        // record and one inside a list.
        f.stub->Respond(401, R"({"code":"CRG0009E"})")
            .Respond(200, R"({"token":"REGISTRY-TOKEN-1"})")
            .Respond(200, R"({"tokens":[{"_id":"i","token":"REGISTRY-TOKEN-2","owner":"o"}]})");
        auto added = f.client.AddToken(f.ctx(), true, true, "ci");
        EXPECT_EQ(added->Token, "REGISTRY-TOKEN-1");
        auto listed = f.client.ListTokens(f.ctx());
        ASSERT_EQ(listed->Tokens.size(), 1u);
        EXPECT_EQ(listed->Tokens[0].Token, "REGISTRY-TOKEN-2");
    }
    (void)fw::CloseLogger();
    // Proves that something was traced at all; an empty trace would pass the search below without
    // showing anything.
    EXPECT_NE(trace.find("REQUEST:"), std::string::npos);
    for (const char* secret : {"ACCESS-OLD", "ACCESS-NEW", "REFRESH-OLD", "REGISTRY-TOKEN-1", "REGISTRY-TOKEN-2"}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << "\n" << trace;
    }
}

// Pins the exact method, URL and body of each operation. Query values are form-encoded, so "ns/re
// po" becomes ns%2Fre+po, and options that are false or empty are left out. A single path segment
// such as a token ID has its slash encoded too: "a/b c" becomes a%2Fb%20c. An image reference
// keeps its slashes, but ? and # become %3F and %23, since they would otherwise end the path.
TEST(CorvellClient, RequestForms) {
    struct Case {
        const char* name;
        std::function<void(CorvellAPIClient&, fw::PluginContext&)> call;
        const char* answer;
        const char* method;
        const char* path;  // after the base URL
        // Compared as text, so the order of the fields counts, and so does a zero: a traffic quota
        // of 0 has to be written out, not dropped.
        const char* body;
    } cases[] = {
        {"images plain", [](auto& c, auto& x) { (void)c.ListImages(x, false, false, "", ""); }, "[]", "GET",
         "/images?vulnerabilities=true", ""},
        {"images all", [](auto& c, auto& x) { (void)c.ListImages(x, true, true, "ns", "ns/re po"); }, "[]", "GET",
         "/images?includeOstrel=true&includeThirdParty=true&namespace=ns&repository=ns%2Fre+po&vulnerabilities=true",
         ""},
        {"remove image", [](auto& c, auto& x) { (void)c.RemoveImage(x, "h.example/ns/r@sha256:ab"); }, "{}", "DELETE",
         "/images/h.example/ns/r@sha256:ab", ""},
        {"inspect", [](auto& c, auto& x) { (void)c.InspectImage(x, "h/ns/r:1.0"); },
         "{}", "GET", "/images/h/ns/r:1.0/json", ""},
        {"inspect odd characters", [](auto& c, auto& x) { (void)c.InspectImage(x, "ns/r?x=1#f"); }, "{}", "GET",
         "/images/ns/r%3Fx=1%23f/json", ""},
        {"namespaces", [](auto& c, auto& x) { (void)c.ListNamespaces(x); }, "[]", "GET", "/namespaces", ""},
        {"add namespace", [](auto& c, auto& x) { (void)c.AddNamespace(x, "my_ns-1"); },
         R"({"namespace":"my_ns-1"})", "PUT", "/namespaces/my_ns-1", ""},
        {"remove namespace", [](auto& c, auto& x) { (void)c.RemoveNamespace(x, "abcd"); },
         "", "DELETE", "/namespaces/abcd", ""},
        {"quotas", [](auto& c, auto& x) { (void)c.GetQuotas(x); }, "{}", "GET", "/quotas", ""},
        {"set quotas", [](auto& c, auto& x) { (void)c.SetQuotas(x, QuotaResponse{0, 7}); }, "", "PATCH", "/quotas",
         R"({"traffic":0,"store":7})"},
        {"plan", [](auto& c, auto& x) { (void)c.GetPlan(x); }, "{}", "GET", "/plans", ""},
        {"set plan", [](auto& c, auto& x) { (void)c.SetPlan(x, PlanResponse{"standard"}); }, "", "PATCH", "/plans",
         R"({"plan":"standard"})"},
        {"iam authz", [](auto& c, auto& x) { (void)c.EnableIAMAuthz(x); },
         "", "PATCH", "/auth", R"({"iam_authz":true})"},
        {"tokens", [](auto& c, auto& x) { (void)c.ListTokens(x); }, "{}", "GET", "/tokens", ""},
        {"add token plain", [](auto& c, auto& x) { (void)c.AddToken(x, false, false, ""); },
         "{}", "POST", "/tokens", ""},
        {"add token all", [](auto& c, auto& x) { (void)c.AddToken(x, true, true, "my desc"); }, "{}", "POST",
         "/tokens?permanent=true&secondaryOwner=my+desc&write=true", ""},
        {"retrieve token", [](auto& c, auto& x) { (void)c.RetrieveToken(x, "a/b c"); },
         "{}", "GET", "/tokens/a%2Fb%20c", ""},
        {"revoke token", [](auto& c, auto& x) { (void)c.RevokeToken(x, "../x"); }, "", "DELETE", "/tokens/..%2Fx", ""},
        {"report", [](auto& c, auto& x) { (void)c.GetImageReport(x, "h/ns/r:t"); },
         "{}", "GET", "/report/image/h/ns/r:t", ""},
        {"account exemptions", [](auto& c, auto& x) { (void)c.GetExemptionList(x); },
         "[]", "GET", "/exemptions/account", ""},
        {"scoped exemptions", [](auto& c, auto& x) { (void)c.GetExemptionListWithScope(x, "ns/repo"); }, "[]", "GET",
         "/exempt/image/ns/repo", ""},
        {"empty scope", [](auto& c, auto& x) { (void)c.GetExemptionListWithScope(x, ""); },
         "[]", "GET", "/exempt/image/", ""},
        {"add exemption", [](auto& c, auto& x) { (void)c.AddExemption(x, "ns/repo", "T", "X"); }, "{}", "POST",
         "/exempt/image/ns/repo/issue/T/X", ""},
        {"add account exemption", [](auto& c, auto& x) { (void)c.AddAccountExemption(x, "T", "X/../y"); }, "{}", "POST",
         "/exempt/image/issue/T/X%2F..%2Fy", ""},
        {"remove exemption", [](auto& c, auto& x) { (void)c.RemoveExemption(x, "ns", "cve", "CVE-1"); }, "", "DELETE",
         "/exempt/image/ns/issue/cve/CVE-1", ""},
        {"remove account exemption", [](auto& c, auto& x) { (void)c.RemoveAccountExemption(x, "cve", "CVE-1"); }, "",
         "DELETE", "/exempt/image/issue/cve/CVE-1", ""},
        {"types", [](auto& c, auto& x) { (void)c.GetExemptionTypes(x); }, "[]", "GET", "/exempt/types", ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.stub->Respond(200, c.answer);
        // The result is ignored here. The queued answer only lets the call finish; what matters is
        // the request that the stub recorded.
        c.call(f.client, f.ctx());
        ASSERT_EQ(f.stub->requests.size(), 1u) << c.name;
        EXPECT_EQ(f.stub->requests[0].method, c.method) << c.name;
        EXPECT_EQ(f.stub->requests[0].url, std::string(k_base) + c.path) << c.name;
        EXPECT_EQ(f.stub->requests[0].body, c.body) << c.name;
    }
}

// A 2xx answer of JSON null carries no record: every operation that expects a
// record or a list fails as on an empty body; the others ignore the body.
TEST(CorvellClient, NullAnswerIsNoRecord) {
    using Call = std::function<ErrorList(CorvellAPIClient&, fw::PluginContext&)>;
    struct Case {
        const char* name;
        // The operations return different types. ErrorTexts reduces each result to its list of
        // texts, empty on success, so that all of them fit one table.
        Call call;
        // True where the operation decodes the body. The method does not decide it: removing an
        // image expects a record, removing a namespace does not.
        bool expects_record;
    } cases[] = {
        {"namespaces", [](auto& c, auto& x) { return ErrorTexts(c.ListNamespaces(x)); }, true},
        {"add namespace", [](auto& c, auto& x) { return ErrorTexts(c.AddNamespace(x, "a_b1")); }, true},
        {"images", [](auto& c, auto& x) { return ErrorTexts(c.ListImages(x, false, false, "", "")); }, true},
        {"remove image", [](auto& c, auto& x) { return ErrorTexts(c.RemoveImage(x, "h/ns/r:1")); }, true},
        {"inspect", [](auto& c, auto& x) { return ErrorTexts(c.InspectImage(x, "h/ns/r:1")); }, true},
        {"quotas", [](auto& c, auto& x) { return ErrorTexts(c.GetQuotas(x)); }, true},
        {"plan", [](auto& c, auto& x) { return ErrorTexts(c.GetPlan(x)); }, true},
        {"tokens", [](auto& c, auto& x) { return ErrorTexts(c.ListTokens(x)); }, true},
        {"add token", [](auto& c, auto& x) { return ErrorTexts(c.AddToken(x, false, false, "")); }, true},
        {"retrieve token", [](auto& c, auto& x) { return ErrorTexts(c.RetrieveToken(x, "id")); }, true},
        {"report", [](auto& c, auto& x) { return ErrorTexts(c.GetImageReport(x, "h/ns/r:1")); }, true},
        {"account exemptions", [](auto& c, auto& x) { return ErrorTexts(c.GetExemptionList(x)); }, true},
        {"scoped exemptions", [](auto& c, auto& x) { return ErrorTexts(c.GetExemptionListWithScope(x, "ns")); }, true},
        {"add exemption", [](auto& c, auto& x) { return ErrorTexts(c.AddExemption(x, "ns", "cve", "X")); }, true},
        {"add account exemption", [](auto& c, auto& x) { return ErrorTexts(c.AddAccountExemption(x, "cve", "X")); },
         true},
        {"types", [](auto& c, auto& x) { return ErrorTexts(c.GetExemptionTypes(x)); }, true},
        {"remove namespace", [](auto& c, auto& x) { return ErrorTexts(c.RemoveNamespace(x, "abcd")); }, false},
        {"set quotas", [](auto& c, auto& x) { return ErrorTexts(c.SetQuotas(x, QuotaResponse{1, 2})); }, false},
        {"set plan", [](auto& c, auto& x) { return ErrorTexts(c.SetPlan(x, PlanResponse{"standard"})); }, false},
        {"iam authz", [](auto& c, auto& x) { return ErrorTexts(c.EnableIAMAuthz(x)); }, false},
        {"revoke token", [](auto& c, auto& x) { return ErrorTexts(c.RevokeToken(x, "id")); }, false},
        {"remove exemption", [](auto& c, auto& x) { return ErrorTexts(c.RemoveExemption(x, "ns", "cve", "X")); },
         false},
        {"remove account exemption",
         [](auto& c, auto& x) { return ErrorTexts(c.RemoveAccountExemption(x, "cve", "X")); }, false},
    };
    const ErrorList internal = {i18n::T("CRC0028E")};
    for (const auto& c : cases) {
        // White space around the null must make no difference, so both spellings have to give the
        // same result.
        for (const char* body : {"null", "\r\n null "}) {
            Fixture f;
            f.stub->Respond(200, body);
            EXPECT_EQ(c.call(f.client, f.ctx()), c.expects_record ? internal : ErrorList{}) << c.name;
        }
    }
    // The image list, read as it arrives, still takes an empty list or a list holding null.
    Fixture f;
    f.stub->Respond(200, " [] ").Respond(200, "[null]");
    EXPECT_TRUE(f.client.ListImages(f.ctx(), false, false, "", "").has_value());
    auto images = f.client.ListImages(f.ctx(), false, false, "", "");
    EXPECT_TRUE(images.has_value());
    // The null inside the list is not dropped: it counts as one image.
    EXPECT_EQ(images->size(), 1u);
}

TEST(CorvellClient, UnsafeReferencesAreRefused) {
    Fixture f;
    std::vector<std::string> want = {i18n::T("CRI0101E")};
    // Refused are an empty reference, an empty segment (from a double, leading or trailing slash)
    // and any segment that is "." or "..". Such segments could make the path name another resource
    // once it is normalised.
    for (std::string ref : {"", "ns//repo", "../ns/repo", "ns/./repo", "ns/repo/..", "/ns/repo", "ns/repo/"}) {
        EXPECT_EQ(ErrorTexts(f.client.InspectImage(f.ctx(), ref)), want) << ref;
        EXPECT_EQ(ErrorTexts(f.client.RemoveImage(f.ctx(), ref)), want) << ref;
        EXPECT_EQ(ErrorTexts(f.client.GetImageReport(f.ctx(), ref)), want) << ref;
        EXPECT_EQ(ErrorTexts(f.client.RemoveExemption(f.ctx(), ref, "cve", "x")), want) << ref;
    }
    // No answer was queued and no request recorded, so all the refusals happened before the
    // transport was used.
    EXPECT_TRUE(f.stub->requests.empty());
}

// A token ID, issue type or issue ID of ".", ".." or nothing would change
// which resource the path names: refused before anything is sent.
TEST(CorvellClient, UnsafePathSegmentsAreRefused) {
    using fw::terminal::EntityNameColor;
    Fixture f;
    for (std::string bad : {"", ".", ".."}) {
        SCOPED_TRACE("'" + bad + "'");
        // The text names the refused value in the terminal's colouring for names, so the expected
        // text has to pass through the same function.
        const std::vector<std::string> token = {i18n::T("CRC0590E", {{"TokenID", EntityNameColor(bad)}})};
        const std::vector<std::string> type = {i18n::T("CRC0591E", {{"IssueType", EntityNameColor(bad)}})};
        const std::vector<std::string> id = {i18n::T("CRC0592E", {{"IssueID", EntityNameColor(bad)}})};
        EXPECT_EQ(ErrorTexts(f.client.RevokeToken(f.ctx(), bad)), token);
        EXPECT_EQ(ErrorTexts(f.client.RetrieveToken(f.ctx(), bad)), token);
        EXPECT_EQ(ErrorTexts(f.client.RemoveAccountExemption(f.ctx(), bad, "CVE-1")), type);
        EXPECT_EQ(ErrorTexts(f.client.RemoveAccountExemption(f.ctx(), "cve", bad)), id);
        // Both the type and the ID are bad here, and only the type is reported: it is checked
        // first and the check stops there.
        EXPECT_EQ(ErrorTexts(f.client.RemoveExemption(f.ctx(), "ns/repo", bad, bad)), type);
        EXPECT_EQ(ErrorTexts(f.client.AddExemption(f.ctx(), "ns/repo", "cve", bad)), id);
        EXPECT_EQ(ErrorTexts(f.client.AddAccountExemption(f.ctx(), bad, "CVE-1")), type);
    }
    EXPECT_TRUE(f.stub->requests.empty());
    // Dots inside a value are ordinary characters.
    f.stub->Respond(204, "");
    // Only a whole segment of dots is refused, so "..a" is sent as it is. The 204 has no body,
    // which is fine for an operation that expects no record.
    EXPECT_TRUE(f.client.RevokeToken(f.ctx(), "..a").has_value());
    EXPECT_EQ(f.stub->requests.at(0).url, std::string(k_base) + "/tokens/..a");
}

// An answer above the size limit is refused with its own message.
TEST(CorvellClient, OversizedAnswerIsNamed) {
    Fixture f;
    fw::TransportError error{"Get \"x\": the answer is larger than 256 MiB", false};
    // This flag, not the wording of the error, marks an answer over the limit; it is set apart
    // because the initialiser above fills only the text and the time-out flag.
    error.too_large = true;
    // Fails each request with the stored error and no response, which is how a transport reports
    // that it has no usable answer.
    struct Oversized : fw::Transport {
        fw::TransportError error;
        fw::RoundTripResult RoundTrip(fw::HttpRequest&) override { return {std::nullopt, error}; }
    };
    auto oversized = std::make_shared<Oversized>();
    oversized->error = error;
    // A client of its own over the failing transport; the fixture lends only its context.
    CorvellAPIClient client(fw::HttpClient{oversized, {}}, k_base);
    auto result = client.ListNamespaces(f.ctx());
    EXPECT_EQ(ErrorTexts(result), std::vector<std::string>{i18n::T("CRC0593E", {{"Limit", "256"}})});
    EXPECT_EQ(i18n::T("CRC0593E", {{"Limit", "256"}}),
              "The answer from the server is larger than 256 MiB, more than any real answer, and was refused.");
}

TEST(CorvellClient, TransportCauseFollowsTheGeneralText) {
    Fixture f;
    // The error is a public member and the test keeps a pointer to the transport, so it can change
    // the failure between two calls on the same client.
    struct Unreachable : fw::Transport {
        fw::TransportError error;
        fw::RoundTripResult RoundTrip(fw::HttpRequest&) override { return {std::nullopt, error}; }
    };
    auto unreachable = std::make_shared<Unreachable>();
    unreachable->error.text = "Get \"x\": error setting certificate file";
    unreachable->error.cause = fw::TransportCause::TrustStoreUnreadable;
    unreachable->error.address = "https://registry.example:443";
    // The file name comes from the environment: shown inert.
    unreachable->error.trust_store = "/tmp/\x1b[2Jca.pem";
    CorvellAPIClient client(fw::HttpClient{unreachable, {}}, k_base);
    // Two texts in this order: the general one, then an explanation put together from the cause,
    // the address and the trust store's path. The transport's raw text is not shown. The escape
    // byte in the path appears as ^[, so "\x1b[2J" reads ^[[2J.
    EXPECT_EQ(ErrorTexts(client.ListNamespaces(f.ctx())),
              (std::vector<std::string>{i18n::T("CRC0028E"),
                                        "The trusted certificates could not be read from '/tmp/^[[2Jca.pem', so the "
                                        "certificate of https://registry.example:443 could not be checked. Check "
                                        "SSL_CERT_FILE, or that the ca-certificates package is installed."}));
    // A time-out keeps its own text alone.
    unreachable->error.timeout = true;
    // The cause is still set from before, yet only the time-out text appears: the time-out takes
    // precedence.
    EXPECT_EQ(ErrorTexts(client.ListNamespaces(f.ctx())), std::vector<std::string>{i18n::T("CRC0048E")});
}

TEST(CorvellClient, AddNamespaceOutcomes) {
    // Too short, a capital letter, and twice a hyphen at the end. Names such as "abcd", "a_b1" and
    // "my_ns-1" are accepted elsewhere in these tests. Adding and removing apply the same check,
    // and nothing is sent for a bad name.
    for (std::string bad : {"ab", "Abcd", "abc-", "a_b-"}) {
        Fixture f;
        auto r = f.client.AddNamespace(f.ctx(), bad);
        EXPECT_EQ(ErrorTexts(r), std::vector<std::string>{i18n::T("CRN0007E")}) << bad;
        EXPECT_EQ(ErrorTexts(f.client.RemoveNamespace(f.ctx(), bad)), std::vector<std::string>{i18n::T("CRN0007E")});
        EXPECT_TRUE(f.stub->requests.empty());
    }
    struct Case {
        int status;
        const char* body;
        // True only for a 201 that names the requested namespace; a 200 with the right name is a
        // success in which nothing new was created. If the answer names another namespace, the
        // call fails and the text gives both names.
        bool created;
        std::vector<std::string> errors;
    } cases[] = {
        {201, R"({"namespace":"a_b1"})", true, {}},
        {200, R"({"namespace":"a_b1"})", false, {}},
        {201, R"({"namespace":"other"})", false, {i18n::T("CRC0015E", {{"Created", "other"}, {"Requested", "a_b1"}})}},
        {200, "", false, {i18n::T("CRC0028E")}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.stub->Respond(c.status, c.body);
        auto r = f.client.AddNamespace(f.ctx(), "a_b1");
        EXPECT_EQ(ErrorTexts(r), c.errors) << c.body;
        // A failed result falls back to a default AddedNamespace, so `created` is false and the
        // name empty in the error cases.
        EXPECT_EQ(r.value_or(AddedNamespace{}).created, c.created) << c.body;
        EXPECT_EQ(r.value_or(AddedNamespace{}).namespace_name, c.errors.empty() ? "a_b1" : "") << c.body;
    }
}

// The message of the day is an extra, so whatever goes wrong gives an empty text instead of an
// error. A good answer is a JSON string, returned without its quotes.
TEST(CorvellClient, GetMessageNeverFails) {
    struct Case {
        int status;
        const char* body;
        const char* want;
    } cases[] = {{200, R"("Maintenance tonight")", "Maintenance tonight"},
                 {404, R"({"code":"X"})", ""},
                 {200, R"({"a":1})", ""},
                 {401, "", ""}};
    for (const auto& c : cases) {
        Fixture f;
        f.stub->Respond(c.status, c.body);
        EXPECT_EQ(f.client.GetMessage(f.ctx()), c.want);
        // Not even the 401 case may start a refresh, unlike the ordinary operations.
        EXPECT_EQ(f.refreshes, 0);
    }
}

TEST(CorvellClient, DecodesRecords) {
    Fixture f;
    f.stub->Respond(200, R"({"id":"r","status":"OK","configuration_issues":[{"type":"t","meta":{"k":"v"}}]})");
    auto report = f.client.GetImageReport(f.ctx(), "ns/r:t");
    EXPECT_TRUE(report.has_value());
    // A key missing from the answer stays without a value, so a caller can tell "not reported"
    // from an empty list.
    EXPECT_FALSE(report->Vulnerabilities.has_value());
    ASSERT_TRUE(report->ConfigurationIssues.has_value());
    EXPECT_EQ(report->ConfigurationIssues->at(0).Meta->at("k"), "v");

    // The usage part is well formed, but the limit part cannot be accepted. The whole answer then
    // fails with the general text; no half-filled record is returned.
    f.stub->Respond(200, R"({"usage":{"traffic":1,"store":2},"limit":{"traffic":-1}})");
    auto quotas = f.client.GetQuotas(f.ctx());
    EXPECT_EQ(ErrorTexts(quotas), std::vector<std::string>{i18n::T("CRC0028E")});
}

TEST(CorvellClient, TimeoutThroughRealTransport) {
    httplib::Server server;
    // One request per connection, so no idle connection is left open to delay the stop at the end.
    server.set_keep_alive_max_count(1);
    server.Get("/api/v1/namespaces", [](const httplib::Request&, httplib::Response& res) {
        // Far longer than the 150 ms the client is given below, so the client gives up first.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        res.set_content("[]", "application/json");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread th([&] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        // The staging API endpoint matters: the test relies on the "registry-endpoint" variable
        // being honoured for it.
        Fixture f(nlohmann::json{{"APIEndpoint", "https://cloud.stage1.ostrelcloud.example"}});
        ::setenv("registry-endpoint", ("http://127.0.0.1:" + std::to_string(port) + "/api").c_str(), 1);
        fw::AllowPlainHttpLoopbackForTesting(true);
        // The time-out is taken over when the client is built. It can therefore be put back right
        // after the construction, and the request made later still runs under the 150 ms.
        SetCorvellTimeoutForTesting(std::chrono::milliseconds(150));
        auto client = NewCorvellAPIClient(f.ctx());
        SetCorvellTimeoutForTesting(CorvellTimeout);
        EXPECT_EQ(client->baseurl(), "http://127.0.0.1:" + std::to_string(port) + "/api/v1");
        auto result = client->ListNamespaces(f.ctx());
        EXPECT_EQ(ErrorTexts(result), std::vector<std::string>{i18n::T("CRC0048E")});
        // Built only for its address: the same endpoint gets /v3 here where the registry client
        // gets /v1. No request is sent with it.
        auto va = NewVAAPIClient(f.ctx());
        EXPECT_EQ(va->baseurl(), "http://127.0.0.1:" + std::to_string(port) + "/api/v3");
        fw::AllowPlainHttpLoopbackForTesting(false);
        ::unsetenv("registry-endpoint");
    }
    server.stop();
    th.join();
}

// Every request carries the IAM token: a staging "registry-endpoint" that is
// not https fails each request with the setting's name, and nothing is sent
// (the message of the day included). A token refresh refused for a plain-http
// IAM endpoint ends the request with that error instead of a bare 401.
TEST(CorvellClient, PlainHttpEndpointsSendNothing) {
    Fixture f(nlohmann::json{{"APIEndpoint", "https://cloud.stage1.ostrelcloud.example"}});
    // Plain http, no scheme at all, and plain http to loopback. The last is refused too, because
    // the switch that allows it for tests is off here.
    for (const char* endpoint : {"http://registry.stage1.example/api", "registry.stage1.example/api",
                                 "http://127.0.0.1:9/api"}) {
        ::setenv("registry-endpoint", endpoint, 1);
        std::unique_ptr<CorvellAPIClient> clients[] = {NewCorvellAPIClient(f.ctx()), NewVAAPIClient(f.ctx())};
        for (auto& client : clients) {
            // Puts the stub in place of the real transport, so a request that slipped through
            // would be recorded instead of going to the network.
            client->restc().http_client.transport = f.stub;
            // With this answer waiting, a request that was sent would succeed, so the error below
            // can only come from the check made beforehand.
            f.stub->Respond(200, "[]");
            auto result = client->ListNamespaces(f.ctx());
            ASSERT_EQ(ErrorTexts(result).size(), 1u) << endpoint;
            EXPECT_EQ(ErrorTexts(result)[0], PlainEndpointError("registry-endpoint", client->baseurl()));
            EXPECT_NE(ErrorTexts(result)[0].find("registry-endpoint"), std::string::npos) << ErrorTexts(result)[0];
            // The message of the day keeps its rule of never failing: the refused endpoint gives
            // an empty text here, not an error.
            EXPECT_EQ(client->GetMessage(f.ctx()), "");
        }
        EXPECT_TRUE(f.stub->requests.empty()) << endpoint;
    }
    ::unsetenv("registry-endpoint");

    Fixture g;
    g.ctx().SetIAMTokenRefresher([](fw::PluginContext&) {
        return fw::TokenRefreshResult(Unexpected(fw::TokenRefreshError(
            "IAM endpoint http://iam.example is not https",
            fw::TokenRefreshError::PlainEndpoint{"IAMEndpoint", "http://iam.example"})));
    });
    // The registry address is https here, so the first request does go out. Its 401 starts the
    // refresh, whose refusal then replaces the 401 as the reported error.
    g.stub->Respond(401, R"({"code":"CRG0014E","message":"expired"})");
    auto result = g.client.ListNamespaces(g.ctx());
    EXPECT_EQ(ErrorTexts(result), std::vector<std::string>{PlainEndpointError("IAMEndpoint", "http://iam.example")});
    EXPECT_EQ(g.stub->requests.size(), 1u);  // the first try only, never resent
}

}  // namespace
}  // namespace cr::svc
