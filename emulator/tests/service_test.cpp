// The emulated services without sockets: requests in, answers out.
#include "service.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "support/tar.hpp"
#include "util.hpp"

namespace cr::emu {
namespace {

using cr::test::UstarEntry;

// Both ids must name accounts in the default fixture, since the tests require issue_tokens to
// succeed for them. The first is the caller in nearly all requests; the second serves as an
// account with other limits and as a mismatched owner.
constexpr const char* k_mara = "7f3c1d9e2b4a4c8e9d0f1a2b3c4d5e6f";
constexpr const char* k_jonas = "2c9e8b7a6f5d4e3c2b1a0f9e8d7c6b5a";

// googletest builds a new fixture object for each TEST_F, so each test starts from its own Service
// in the default state. Namespaces, exemptions or quotas changed by one test do not reach the
// next.
class ServiceTest : public ::testing::Test {
  protected:
    // The token lasts an hour, far longer than a test runs, so expiry matters only where a test
    // asks for it. EXPECT is used because the ASSERT macros return from the function, which a
    // constructor does not permit.
    ServiceTest() : service(Service::default_fixture(), options()) {
        Json tokens;
        EXPECT_TRUE(service.issue_tokens(k_mara, 3600, tokens));
        token = tokens["access_token"].get<std::string>();
    }

    static ServiceOptions options() {
        ServiceOptions o;
        // The host has a port here, while image names in the tests use plain 127.0.0.1. The
        // regions document is expected to show the full value, and the image list the form without
        // a port.
        o.registry_host = "127.0.0.1:4443";
        return o;
    }

    // Fills in by hand the fields that would otherwise come from parsing HTTP. For
    // "/api/v1/tokens?write=true" the path is "/api/v1/tokens" and the query "write=true". Without
    // a '?' the search yields npos, so substr takes the whole target as the path and the query
    // stays empty.
    HttpRequest request(const std::string& method, const std::string& target, const std::string& body = "") {
        HttpRequest r;
        r.method = method;
        auto q = target.find('?');
        r.raw_path = target.substr(0, q);
        r.query = q == std::string::npos ? "" : target.substr(q + 1);
        r.params = parse_form(r.query);
        // The split works on the still encoded path, so an encoded slash ends up inside a segment
        // and does not start a new one.
        EXPECT_TRUE(split_path(r.raw_path, r.segments));
        // Reads the token at the time of the call, so a test that assigns a new one changes all
        // its later requests. Tests that need other credentials overwrite or erase these headers
        // on the returned request.
        r.headers["authorization"] = "Bearer " + token;
        r.headers["account"] = k_mara;
        r.headers["x-region"] = "us-south";
        r.body = body;
        return r;
    }

    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
        return service.handle(request(method, target, body));
    }

    // Parsing throws on an empty or non-JSON body, so use this only for answers that carry a
    // document, not for a 204.
    static Json json(const HttpResponse& r) { return Json::parse(r.body); }

    Service service;
    std::string token;
};

// One row of the error table. The code is compared with the "code" member of the JSON answer,
// separately from the HTTP status, because several codes share a status.
struct ErrorCase {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* code;
};

TEST_F(ServiceTest, RegistryErrorsCarryTheServerIdentifiers) {
    // The quota rows sit right at the fixture's limits: 513 is one megabyte above the 512 for
    // storage, and 5121 one above the 5120 for traffic. Both are well formed but not permitted,
    // hence 403, while -1 is not a valid amount and gives 400. The same split applies to an
    // unknown plan name against a plan of the wrong type.
    const ErrorCase cases[] = {
        {"PUT", "/api/v1/namespaces/acme-shared", "", 409, "CRN0003E"},
        {"PUT", "/api/v1/namespaces/Bad_", "", 400, "CRN0007E"},
        {"PUT", "/api/v1/namespaces/admin", "", 403, "CRN0008E"},
        {"DELETE", "/api/v1/namespaces/acme-shared", "", 403, "CRG0002E"},
        {"GET", "/api/v1/images/127.0.0.1/mara-apps/storefront:nope/json", "", 404, "CRI0103E"},
        {"GET", "/api/v1/images/127.0.0.1/mara-apps/Store..front/json", "", 400, "CRI0101E"},
        {"DELETE", "/api/v1/images/mara-apps/ghost:1", "", 404, "CRI0103E"},
        {"GET", "/api/v1/images/acme-shared/app:1/json", "", 403, "CRG0002E"},
        {"GET", "/api/v1/tokens/no-such-token", "", 404, "CRT0102E"},
        {"DELETE", "/api/v1/tokens/no-such-token", "", 404, "CRT0102E"},
        {"PATCH", "/api/v1/quotas", "{not json", 400, "CRQ0105E"},
        {"PATCH", "/api/v1/quotas", R"({"store":513})", 403, "CRQ0103E"},
        {"PATCH", "/api/v1/quotas", R"({"traffic":5121})", 403, "CRQ0104E"},
        {"PATCH", "/api/v1/quotas", R"({"store":-1})", 400, "CRQ0105E"},
        {"PATCH", "/api/v1/plans", R"({"plan":"Gold"})", 403, "CRQ0306E"},
        {"PATCH", "/api/v1/plans", R"({"plan":7})", 400, "CRQ0305E"},
        {"PATCH", "/api/v1/auth", R"({"iam_authz":"yes"})", 400, "CRQ0106E"},
        {"GET", "/api/v3/report/image/mara-apps/ghost:1", "", 404, "CRI0105E"},
    };
    for (const auto& c : cases) {
        // All rows fail at the same source lines, so the trace is what tells which request went
        // wrong.
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        HttpResponse r = call(c.method, c.target, c.body);
        EXPECT_EQ(r.status, c.status);
        Json j = json(r);
        EXPECT_EQ(j["code"], c.code);
        EXPECT_FALSE(j["message"].get<std::string>().empty());
        EXPECT_FALSE(j.contains("request-id"));
    }
}

TEST_F(ServiceTest, NamespacesAreCreatedOnceAndLimited) {
    // Creating is idempotent for the owner: the first PUT answers 201, a repeat answers 200 and
    // still returns the name. A name held by another account gives 409 instead, as the error table
    // shows.
    EXPECT_EQ(call("PUT", "/api/v1/namespaces/new-space").status, 201);
    HttpResponse again = call("PUT", "/api/v1/namespaces/new-space");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(json(again)["namespace"], "new-space");
    // JSON arrays compare in order, so this also fixes the sorting: new-space was added last but
    // must appear before team-tools.
    EXPECT_EQ(json(call("GET", "/api/v1/namespaces")),
              Json::parse(R"(["mara-apps","mara-data","new-space","team-tools"])"));
    EXPECT_EQ(call("DELETE", "/api/v1/namespaces/new-space").status, 204);

    // The second account may own three namespaces and has one.
    Json tokens;
    ASSERT_TRUE(service.issue_tokens(k_jonas, 60, tokens));
    // Both headers have to change together, because a token used with another account's id is
    // refused with 401.
    auto as_jonas = [&](const std::string& ns) {
        HttpRequest r = request("PUT", "/api/v1/namespaces/" + ns);
        r.headers["authorization"] = "Bearer " + tokens["access_token"].get<std::string>();
        r.headers["account"] = k_jonas;
        return service.handle(r);
    };
    // One existing namespace plus these two reaches the limit of three, so the next request would
    // make a fourth and must be refused.
    EXPECT_EQ(as_jonas("jonas-one").status, 201);
    EXPECT_EQ(as_jonas("jonas-two").status, 201);
    HttpResponse full = as_jonas("jonas-three");
    EXPECT_EQ(full.status, 403);
    EXPECT_EQ(json(full)["code"], "CRN0009E");
}

TEST_F(ServiceTest, AuthenticationFailures) {
    // A missing header counts as a malformed request and gives 400. The 401 answers below are for
    // tokens that are present but not acceptable.
    HttpRequest none = request("GET", "/api/v1/plans");
    none.headers.erase("authorization");
    EXPECT_EQ(service.handle(none).status, 400);

    Json expired;
    // A lifetime of zero seconds gives a token that has already expired, so the test need not
    // wait.
    ASSERT_TRUE(service.issue_tokens(k_mara, 0, expired));
    HttpRequest old = request("GET", "/api/v1/plans");
    old.headers["authorization"] = "Bearer " + expired["access_token"].get<std::string>();
    EXPECT_EQ(service.handle(old).status, 401);

    // The token itself is valid, but it belongs to the first account while the header names the
    // second.
    HttpRequest other = request("GET", "/api/v1/plans");
    other.headers["account"] = k_jonas;
    HttpResponse r = service.handle(other);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(json(r)["code"], "CRG0009E");

    // Token and account are both good here, so the 403 comes from the region alone.
    HttpRequest disabled = request("GET", "/api/v1/plans");
    disabled.headers["x-region"] = "jp-tok";
    r = service.handle(disabled);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json(r)["code"], "CRG0015E");
}

TEST_F(ServiceTest, IamRefreshChecksClientAndRefreshToken) {
    // The default headers are cleared because this endpoint identifies a client by Basic
    // credentials, not a user by a bearer token. The form travels in the body, not in the query.
    auto iam = [&](const std::string& auth, const std::string& form) {
        HttpRequest r = request("POST", "/identity/token", form);
        r.headers.clear();
        r.headers["authorization"] = auth;
        r.headers["content-type"] = "application/x-www-form-urlencoded";
        return service.handle(r);
    };
    const std::string client = "Basic " + base64("vx:vx");
    HttpResponse ok = iam(client,
                          "grant_type=refresh_token&refresh_token=sandbox-refresh-mara&"
                          "response_type=cloud_iam");
    ASSERT_EQ(ok.status, 200);
    Json t = json(ok);
    EXPECT_EQ(t["token_type"], "Bearer");
    // The new access token works against the API.
    token = t["access_token"].get<std::string>();
    EXPECT_EQ(call("GET", "/api/v1/plans").status, 200);

    // Errors from this endpoint carry their identifier in "errorCode", whereas the registry's own
    // errors use "code".
    HttpResponse bad = iam(client, "grant_type=refresh_token&refresh_token=nope");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json(bad)["errorCode"], "VXNIM0407E");
    // Both the client password and the refresh token are wrong. The expected 401, not the 400
    // above, shows that the client is checked first.
    EXPECT_EQ(iam("Basic " + base64("vx:xx"), "grant_type=refresh_token&refresh_token=x").status, 401);
}

TEST_F(ServiceTest, ImageListCountsIssuesAfterExemptions) {
    Json list = json(call("GET", "/api/v1/images?vulnerabilities=true&namespace=mara-apps"));
    ASSERT_TRUE(list.is_array());
    // Without this flag the test would pass even if the image were missing from the list, since
    // the checks on it would never run.
    bool seen = false;
    for (const auto& im : list) {
        for (const auto& tag : im["RepoTags"]) {
            // Exactly one colon: the host carries no port.
            const std::string text = tag.get<std::string>();
            EXPECT_EQ(std::count(text.begin(), text.end(), ':'), 1) << text;
        }
        if (im["RepoTags"][0] == "127.0.0.1/mara-apps/storefront:1.4.2") {
            seen = true;
            // The flag is the string "true" and not a JSON boolean, so comparing with a bool would
            // fail.
            EXPECT_EQ(im["Vulnerable"], "true");
            EXPECT_EQ(im["IssueCount"], 3);  // two CVEs (one partially exempt) and one config issue
            EXPECT_EQ(im["ExemptIssueCount"], 0);
        }
    }
    EXPECT_TRUE(seen);

    // Exempting the remaining CVEs at account scope and the config issue at tag scope.
    EXPECT_EQ(call("POST", "/api/v3/exempt/image/issue/cve/CVE-2026-21245").status, 201);
    EXPECT_EQ(call("POST", "/api/v3/exempt/image/mara-apps/storefront/issue/sn/DSA-5791-1").status, 201);
    EXPECT_EQ(call("POST",
                   "/api/v3/exempt/image/mara-apps/storefront:1.4.2/issue/configuration/"
                   "application_configuration:nginx.ssl_protocols")
                  .status,
              201);
    // The host is part of this path but not of the exemption paths above, so both spellings must
    // lead to the same image. With all its issues exempt the image reports WARN, not OK.
    Json report = json(call("GET", "/api/v3/report/image/127.0.0.1/mara-apps/storefront:1.4.2"));
    EXPECT_EQ(report["status"], "WARN");
    EXPECT_EQ(report["vulnerabilities"][0]["cve_exempt"], true);
    EXPECT_EQ(report["vulnerabilities"][1]["exempt_status"], "exempt");
    // The fixture already exempts one notice of this vulnerability, which is why it starts out as
    // partial. The repository exemption adds the second, giving 2 and turning the status into
    // exempt.
    EXPECT_EQ(report["vulnerabilities"][1]["exempt_security_notice_count"], 2);
    EXPECT_EQ(report["configuration_issues"][0]["exempt"], true);
}

TEST_F(ServiceTest, ReportStatusesAndPartialExemption) {
    struct Case {
        const char* ref;
        const char* status;
    } cases[] = {
        {"mara-apps/storefront:latest", "FAIL"},
        {"mara-apps/storefront:1.3.9", "OK"},
        {"mara-data/etl-worker:nightly", "INCOMPLETE"},
        {"mara-data/pg-backup:16", "UNSUPPORTED"},
        {"team-tools/ci/runner:3.2", "WARN"},
        {"team-tools/lint:edge", "UNSCANNED"},
        {"ostrel-node:20", "OK"},
    };
    // The references omit the host, and the last one has no namespace either. Images whose scan is
    // incomplete, unsupported or still outstanding also answer 200, with the condition given only
    // in the status field.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        HttpResponse r = call("GET", std::string("/api/v3/report/image/") + c.ref);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(json(r)["status"], c.status);
        // Every image has been scanned, or queued for scanning, in the last months.
        EXPECT_GT(json(r)["scan_time"].get<std::int64_t>(), std::time(nullptr) - 60 * 86400);
    }
    // The reference has no tag, and a report must still be found for it.
    Json report = json(call("GET", "/api/v3/report/image/mara-apps/storefront"));
    EXPECT_EQ(report["vulnerabilities"][1]["exempt_status"], "partial");
    // This counts only the notices still open. One of them remains here, while the exempt ones
    // have their own counter.
    EXPECT_EQ(report["vulnerabilities"][1]["security_notice_count"], 1);
}

TEST_F(ServiceTest, ExemptionsAtEveryScope) {
    // Each listing returns what is recorded at exactly its own scope, without inherited entries.
    // If the account exemption were included further down, the namespace listing would hold 2. The
    // account-wide listing gathers them all: 1 + 1 + 1 = 3.
    EXPECT_EQ(json(call("GET", "/api/v3/exempt/image/")).size(), 1u);  // account scope
    EXPECT_EQ(json(call("GET", "/api/v3/exempt/image/team-tools")).size(), 1u);
    EXPECT_EQ(json(call("GET", "/api/v3/exempt/image/mara-apps/storefront")).size(), 1u);
    EXPECT_EQ(json(call("GET", "/api/v3/exemptions/account")).size(), 3u);

    HttpResponse added = call("POST",
                              "/api/v3/exempt/image/mara-apps/storefront:1.4.2/issue/cve/"
                              "CVE-2026-21245");
    // The answer to a creation is the stored exemption, with its scope broken down from the path.
    // A tag in the path makes the scope type "image".
    ASSERT_EQ(added.status, 201);
    Json e = json(added);
    EXPECT_EQ(e["account_id"], k_mara);
    EXPECT_EQ(e["scope"]["scope_type"], "image");
    EXPECT_EQ(e["scope"]["tag"], "1.4.2");
    // The same issue at the same scope is a conflict, not a silent repeat as with namespaces.
    EXPECT_EQ(call("POST",
                   "/api/v3/exempt/image/mara-apps/storefront:1.4.2/issue/cve/"
                   "CVE-2026-21245")
                  .status,
              409);
    // Both the issue type and the form of the identifier are validated, giving 400, while a
    // well-formed exemption in a namespace of another account gives 403.
    EXPECT_EQ(call("POST", "/api/v3/exempt/image/mara-apps/issue/cve/not-a-cve").status, 400);
    EXPECT_EQ(call("POST", "/api/v3/exempt/image/mara-apps/issue/bogus/X").status, 400);
    EXPECT_EQ(call("POST", "/api/v3/exempt/image/acme-shared/issue/cve/CVE-2026-1111").status, 403);
    // An issue identifier with an encoded slash stays one segment.
    EXPECT_EQ(call("DELETE", "/api/v3/exempt/image/issue/cve/CVE%2F1").status, 404);
    // Deleting with the path used for creation removes the entry added above, so scope and issue
    // together act as its key.
    EXPECT_EQ(call("DELETE",
                   "/api/v3/exempt/image/mara-apps/storefront:1.4.2/issue/cve/"
                   "CVE-2026-21245")
                  .status,
              204);
    Json types = json(call("GET", "/api/v3/exempt/types"));
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[0]["identifier"], "cve");
}

TEST_F(ServiceTest, TokensAreJwtsWithTheirIdAsJti) {
    HttpResponse r = call("POST", "/api/v1/tokens?permanent=true&secondaryOwner=nightly%20job");
    ASSERT_EQ(r.status, 200);
    std::string jwt = json(r)["token"].get<std::string>();
    // A JWT has three parts separated by dots, so a missing second dot means the answer is not
    // one.
    auto dot1 = jwt.find('.');
    auto dot2 = jwt.find('.', dot1 + 1);
    ASSERT_NE(dot2, std::string::npos);
    std::string payload = jwt.substr(dot1 + 1, dot2 - dot1 - 1);
    // base64url -> base64
    for (auto& ch : payload) ch = ch == '-' ? '+' : (ch == '_' ? '/' : ch);
    while (payload.size() % 4 != 0) payload += '=';
    Json listing = json(call("GET", "/api/v1/tokens"));
    // New tokens are appended to the listing, so the last entry is the one just created.
    Json last = listing["tokens"].back();
    EXPECT_EQ(last["secondary_owner"], "nightly job");
    // A permanent token has no expiry member at all, rather than a null or zero one. It is
    // read-only because the request did not ask for write access.
    EXPECT_FALSE(last.contains("expiry"));
    EXPECT_TRUE(last["readonly"]);
    std::string id = last["_id"].get<std::string>();
    // Eight base64 characters stand for six bytes, so the text searched for is the encoding of
    // {"jti". It appears in this form only if the encoded part begins with that member.
    EXPECT_NE(jwt.find(base64url(R"({"jti":")" + id).substr(0, 8)), std::string::npos);
    // Fetching by id must return the identical JWT handed out at creation, not a newly made one.
    EXPECT_EQ(json(call("GET", "/api/v1/tokens/" + id))["token"], jwt);
    EXPECT_EQ(call("DELETE", "/api/v1/tokens/" + id).status, 204);
    EXPECT_EQ(call("GET", "/api/v1/tokens/" + id).status, 404);
    // An owner name of 200 characters is too long and is refused with its own code.
    EXPECT_EQ(json(call("POST", "/api/v1/tokens?secondaryOwner=" + std::string(200, 'x')))["code"],
              "CRT0010E");

    // A token listed in encrypted form is handed out as a JWT.
    Json encrypted;
    // Searches the listing fetched earlier. If several entries match, the last one is kept; if
    // none does, the value stays null and the assertion below stops the test.
    for (const auto& t : listing["tokens"]) {
        if (t.contains("encrypted_token")) encrypted = t;
    }
    ASSERT_FALSE(encrypted.is_null());
    // The listing leaves the token text empty for such an entry, so the JWT can be had only by
    // asking for the single token.
    EXPECT_EQ(encrypted["token"], "");
    std::string id2 = encrypted["_id"].get<std::string>();
    std::string jwt2 = json(call("GET", "/api/v1/tokens/" + id2))["token"].get<std::string>();
    EXPECT_NE(jwt2.find(base64url(R"({"jti":")" + id2).substr(0, 8)), std::string::npos);

    // Tokens that are not permanent expire after a day.
    call("POST", "/api/v1/tokens?write=true");
    Json day = json(call("GET", "/api/v1/tokens"))["tokens"].back();
    // With write=true the readonly member is absent, not false, so clients have to treat a missing
    // member as writable.
    EXPECT_FALSE(day.contains("readonly"));
    // 86400 seconds is one day. The tolerance of a minute covers the time between creating the
    // token and reading the clock here.
    EXPECT_NEAR(day["expiry"].get<double>(), static_cast<double>(std::time(nullptr) + 86400), 60);
}

TEST_F(ServiceTest, PlansQuotasAndIamAuthorization) {
    // Quotas are answered in bytes and set in megabytes.
    Json q = json(call("GET", "/api/v1/quotas"));
    // One megabyte is 1048576 bytes, so the free limits of 5120 and 512 megabytes become
    // 5368709120 and 536870912.
    EXPECT_EQ(q["limit"], Json::parse(R"({"traffic":5368709120,"store":536870912})"));
    EXPECT_EQ(q["usage"], Json::parse(R"({"traffic":1268776960,"store":242221056})"));
    EXPECT_EQ(call("PATCH", "/api/v1/quotas", R"({"traffic":0,"store":100})").status, 204);
    q = json(call("GET", "/api/v1/quotas"));
    EXPECT_EQ(q["limit"]["store"], 100 * 1048576);
    EXPECT_EQ(q["limit"]["traffic"], 5120ULL * 1048576);  // 0 leaves a quota unchanged
    EXPECT_EQ(call("PATCH", "/api/v1/plans", R"({"plan":"Standard"})").status, 204);
    // Changing the plan replaces the limit of 100 megabytes set just before. All 64 bits set
    // stands for unlimited.
    EXPECT_EQ(json(call("GET", "/api/v1/quotas"))["limit"]["store"], ~std::uint64_t{0});
    // Beyond the free plan: all bits set stays unlimited, a number of megabytes
    // too large for a byte count is refused.
    EXPECT_EQ(call("PATCH", "/api/v1/quotas", R"({"traffic":18446744073709551615,"store":4096})").status,
              204);
    q = json(call("GET", "/api/v1/quotas"));
    EXPECT_EQ(q["limit"]["traffic"], ~std::uint64_t{0});
    EXPECT_EQ(q["limit"]["store"], 4096ULL * 1048576);
    // This is 2^44 megabytes. Multiplied by 2^20 it makes 2^64 bytes, one more than 64 bits can
    // hold, so an unchecked product would wrap to 0.
    HttpResponse huge = call("PATCH", "/api/v1/quotas", R"({"store":17592186044416})");
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(json(huge)["code"], "CRQ0105E");
    // A refused change must leave the earlier limit in place.
    EXPECT_EQ(json(call("GET", "/api/v1/quotas"))["limit"]["store"], 4096ULL * 1048576);
    EXPECT_EQ(json(call("GET", "/api/v1/plans"))["plan"], "Standard");
    // The plan can be raised but not lowered again, so this must stay after the checks that need
    // the free limits.
    HttpResponse down = call("PATCH", "/api/v1/plans", R"({"plan":"Free"})");
    EXPECT_EQ(json(down)["code"], "CRQ0303E");
    // IAM authorization is a one-way switch: turning it on succeeds, turning it off afterwards is
    // refused.
    EXPECT_EQ(call("PATCH", "/api/v1/auth", R"({"iam_authz":true})").status, 204);
    HttpResponse off = call("PATCH", "/api/v1/auth", R"({"iam_authz":false})");
    EXPECT_EQ(off.status, 403);
    EXPECT_EQ(json(off)["code"], "CRQ0308E");
}

TEST_F(ServiceTest, RemoveImageByTagAndDigest) {
    HttpResponse r = call("DELETE", "/api/v1/images/127.0.0.1/mara-apps/storefront:latest");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json(r)["Untagged"], "127.0.0.1/mara-apps/storefront:latest");
    // Removing one tag must leave the other tags of the repository usable.
    EXPECT_EQ(call("GET", "/api/v1/images/mara-apps/storefront:1.4.2/json").status, 200);
    // A digest names the image itself, so deleting by it also takes away the tag 1.4.2 that still
    // pointed there.
    r = call("DELETE",
             "/api/v1/images/mara-apps/storefront@sha256:"
             "4a1c7e0f3b9d2c8e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(call("GET", "/api/v1/images/mara-apps/storefront:1.4.2/json").status, 404);
    service.reset();
    // The reset also forgets issued tokens, so the old one no longer authenticates. The answer is
    // therefore 401 whether or not the image exists again.
    EXPECT_EQ(call("GET", "/api/v1/images/mara-apps/storefront:1.4.2/json").status, 401);
}

TEST_F(ServiceTest, AccountWithoutNamespacesAndMessage) {
    HttpResponse msg = call("GET", "/api/v1/messages");
    EXPECT_EQ(msg.status, 404);  // the default fixture has no message of the day
    // These are all the namespaces the account owns in the fixture, so afterwards it has none.
    for (const char* ns : {"mara-apps", "mara-data", "team-tools"}) {
        EXPECT_EQ(call("DELETE", std::string("/api/v1/namespaces/") + ns).status, 204);
    }
    HttpResponse empty = call("GET", "/api/v1/images?vulnerabilities=true");
    EXPECT_EQ(empty.status, 404);
    // An account without namespaces gets a 404 with this code rather than an empty list. The
    // public images requested below do not depend on namespaces and are still listed.
    EXPECT_EQ(json(empty)["code"], "CRI0001I");
    EXPECT_EQ(json(call("GET", "/api/v1/images?includeOstrel=true&vulnerabilities=true")).size(), 3u);
}

TEST_F(ServiceTest, RegionsDocumentNamesTheSandboxHost) {
    HttpRequest r = request("GET", "/static/qrxregions/");
    // The document must be served without any credentials, account or region.
    r.headers.clear();
    HttpResponse doc = service.handle(r);
    ASSERT_EQ(doc.status, 200);
    Json j = json(doc);
    ASSERT_EQ(j.size(), 6u);
    EXPECT_EQ(j[0]["name"], "us-south");
    // This is the configured registry host with its port, so a client that follows the document
    // comes back to the emulator.
    EXPECT_EQ(j[0]["registryUrls"][0], "127.0.0.1:4443");
    // A visible region has no "hidden" member at all; only a hidden one carries it, with the value
    // true.
    EXPECT_FALSE(j[0].contains("hidden"));
    EXPECT_EQ(j[5]["hidden"], true);
}

// ---- builds

TEST_F(ServiceTest, BuildReadsTheTarInAnyChunkingAndRegistersTheImage) {
    // The path is 135 characters long and does not fit the 100-byte name field of a tar header, so
    // it has to travel in a long-name record.
    std::string long_name = std::string(120, 'd') + "/Dockerfile.app";
    // The 'L' record replaces the name of the entry after it, so "ignored" is really the
    // Dockerfile under its long name. The large file behind it must be skipped across many reads,
    // and the 1024 zero bytes are the two empty blocks that end a tar.
    std::string tar = UstarEntry("./", "", '5') + UstarEntry("././@LongLink", long_name + '\0', 'L') +
                      UstarEntry("ignored", "FROM alpine:3\nENV A=1\nCMD [\"sh\"]\n") +
                      UstarEntry("big.bin", std::string(70000, 'x')) + std::string(1024, '\0');
    // Single bytes split every header field, 511 drifts by one byte against the 512-byte tar
    // blocks so that headers straddle two reads, and 4096 delivers eight blocks at once.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{511}, std::size_t{4096}}) {
        SCOPED_TRACE(chunk);
        // The chunk size becomes the tag, so each round registers an image of its own and cannot
        // pass on the result of the one before.
        HttpRequest r =
            request("POST", "/api/v1/builds?t=127.0.0.1/mara-apps/built:" + std::to_string(chunk) +
                                "&dockerfile=" + long_name + "&nocache=true&pull=false");
        HttpResponse err;
        auto session = service.start_build(r, err);
        ASSERT_TRUE(session);
        // The last piece is usually shorter than a chunk, so its length is cut to what remains.
        for (std::size_t off = 0; off < tar.size(); off += chunk) {
            ASSERT_TRUE(session->feed(tar.data() + off, std::min(chunk, tar.size() - off)));
        }
        std::vector<std::string> lines;
        HttpResponse out = session->finish(lines);
        ASSERT_EQ(out.status, 200) << out.body;
        // Guards the index below: with fewer than three lines the subtraction would wrap around.
        ASSERT_GE(lines.size(), 3u);
        Json aux = Json::parse(lines[lines.size() - 3]);
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(aux["aux"]["ID"].get<std::string>().rfind("sha256:", 0), 0u);
        EXPECT_EQ(Json::parse(lines.back())["stream"],
                  "Successfully tagged 127.0.0.1/mara-apps/built:" + std::to_string(chunk) + "\n");
        // A successful build must also leave an image that can be inspected, with the environment
        // taken from the Dockerfile in the archive.
        HttpResponse inspect =
            call("GET", "/api/v1/images/mara-apps/built:" + std::to_string(chunk) + "/json");
        ASSERT_EQ(inspect.status, 200);
        EXPECT_EQ(json(inspect)["Config"]["Env"][0], "A=1");
    }
}

TEST_F(ServiceTest, BuildFailures) {
    // The archive itself is valid. The Dockerfile fails only when its RUN step is carried out, so
    // the same bytes serve several cases.
    std::string good = UstarEntry("Dockerfile", "FROM alpine\nRUN exit 3\n") + std::string(1024, '\0');
    // Problems with the archive or the Dockerfile's syntax answer 400, but a failing RUN step
    // answers 200 and appears in the output lines, as in a streamed build. Cutting the archive at
    // 700 bytes leaves the 512-byte header and 188 bytes of the following block, so it ends inside
    // an entry.
    struct Case {
        std::string query;
        std::string body;
        int status;
        std::string expect;
    } cases[] = {
        {"t=mara-apps/x:1", "not a tar at all", 400, "not a tar"},
        {"t=mara-apps/x:1", "", 400, "empty"},
        {"t=mara-apps/x:1&dockerfile=Other", good, 400, "Cannot locate specified Dockerfile: Other"},
        {"t=mara-apps/x:1", good.substr(0, 700), 400, "middle of a tar entry"},
        {"t=mara-apps/x:1", UstarEntry("Dockerfile", "RUN echo\n") + std::string(1024, '\0'), 400, "FROM"},
        {"t=mara-apps/x:1", UstarEntry("Dockerfile", "FROM a\nFOO bar\n") + std::string(1024, '\0'), 400,
         "unknown instruction: FOO"},
        {"t=mara-apps/x:1", good, 200, "returned a non-zero code: 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        HttpResponse err;
        auto session = service.start_build(request("POST", "/api/v1/builds?" + c.query), err);
        ASSERT_TRUE(session);
        // The result of feed is not checked, because finish must give the final answer even for an
        // upload that is refused early.
        session->feed(c.body.data(), c.body.size());
        std::vector<std::string> lines;
        HttpResponse out = session->finish(lines);
        EXPECT_EQ(out.status, c.status);
        // The message may be in the body or in the build output, depending on the case, so both
        // are searched together.
        std::string all = out.body;
        for (const auto& l : lines) all += l;
        EXPECT_NE(all.find(c.expect), std::string::npos) << all;
    }
    // Checked before the upload is read.
    HttpResponse err;
    // A null session means the request was refused, and err then holds the answer. No tag, a
    // foreign namespace and build arguments that decode to a lone "{" are all caught this way.
    EXPECT_FALSE(service.start_build(request("POST", "/api/v1/builds"), err));
    EXPECT_EQ(err.status, 400);
    EXPECT_FALSE(service.start_build(request("POST", "/api/v1/builds?t=acme-shared/x:1"), err));
    EXPECT_EQ(json(err)["code"], "CRG0002E");
    EXPECT_FALSE(service.start_build(request("POST", "/api/v1/builds?t=mara-apps/x:1&buildargs=%7B"), err));
    EXPECT_EQ(err.status, 400);
}

TEST(PathParsing, SegmentsArePercentDecodedOneByOne) {
    std::vector<std::string> segs;
    // Splitting comes before decoding, so %2F yields a slash inside the segment "b/c". %41 is the
    // letter A.
    EXPECT_TRUE(split_path("/a/b%2Fc/%41", segs));
    EXPECT_EQ(segs, (std::vector<std::string>{"a", "b/c", "A"}));
    // An escape with non-hexadecimal digits or with only one digit makes the whole path invalid;
    // it is not passed through as text.
    EXPECT_FALSE(split_path("/a/%zz", segs));
    EXPECT_FALSE(split_path("/a/%4", segs));
    // In a form '+' means a space, an encoded '&' does not separate pairs, and a key without '='
    // is kept with an empty value.
    auto form = parse_form("a=1+2&b=%26&c");
    EXPECT_EQ(form.find("a")->second, "1 2");
    EXPECT_EQ(form.find("b")->second, "&");
    EXPECT_EQ(form.find("c")->second, "");
}

TEST(Fixture, SavedStateReloadsAsAFixture) {
    ServiceOptions o;
    Service first(Service::default_fixture(), o);
    Json tokens;
    ASSERT_TRUE(first.issue_tokens(k_mara, 60, tokens));
    // The request is built by hand because there is no fixture class here. It has no region
    // header, so the service must accept its absence.
    HttpRequest r;
    r.method = "PUT";
    r.raw_path = "/api/v1/namespaces/kept-space";
    ASSERT_TRUE(split_path(r.raw_path, r.segments));
    r.headers = {{"authorization", "Bearer " + tokens["access_token"].get<std::string>()},
                 {"account", k_mara}};
    ASSERT_EQ(first.handle(r).status, 201);
    Json saved = first.state();
    Service second(saved, o);
    // Loading and saving again must give exactly the same document, so nothing is lost or filled
    // in on the way. The check after it makes sure the change was in the saved state to begin
    // with.
    EXPECT_EQ(second.state(), saved);
    EXPECT_NE(saved.dump().find("kept-space"), std::string::npos);
}

TEST(Fixture, AReportWithoutAUsableScanTimeWasScannedAnHourAgo) {
    // The first three reports have a scan time that is absent, null and zero; all three must be
    // treated alike. The fourth has a real time, which must be kept exactly.
    Service s(Json::parse(R"({"accounts":[{"id":"a","images":[
      {"namespace":"n","repository":"r1","tags":["1"],"report":{"status":"OK"}},
      {"namespace":"n","repository":"r2","tags":["1"],"report":{"status":"OK","scan_time":null}},
      {"namespace":"n","repository":"r3","tags":["1"],"report":{"status":"OK","scan_time":0}},
      {"namespace":"n","repository":"r4","tags":["1"],"report":{"status":"OK","scan_time":1551791229}}]}]})"),
              {});
    const Json images = s.state()["accounts"][0]["images"];
    ASSERT_EQ(images.size(), 4u);
    // Computed after the service was built, so it can lie slightly later than the value the
    // service used; the tolerance of 60 seconds absorbs this.
    const auto hour_ago = static_cast<double>(std::time(nullptr) - 3600);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(images[i]["report"]["scan_time"].get<double>(), hour_ago, 60) << i;
    }
    EXPECT_EQ(images[3]["report"]["scan_time"], 1551791229);
}

TEST(Fixture, MalformedFixturesAreRejected) {
    // A fixture must be an object, and each account needs an id; without them there is nothing to
    // build on and construction throws.
    EXPECT_THROW(Service(Json::array(), {}), std::runtime_error);
    EXPECT_THROW(Service(Json::parse(R"({"accounts":[{"name":"no id"}]})"), {}), std::runtime_error);
    // Members of the wrong type are ignored, not fatal.
    EXPECT_NO_THROW(Service(Json::parse(R"({"users":[1,"x"],"regions":[],"accounts":[{"id":"a",
      "namespaces":"x","images":[{"repository":"r","tags":"t","report":5}],"quotas":{"limit":1},
      "exemptions":[{"scope":3}]}],"iam":[]})"),
                            {}));
    ServiceOptions o;
    o.generate_images = 50;
    Service s(Service::default_fixture(), o);
    // The 50 generated images are added to those of the fixture, which has seven for this account:
    // 50 + 7 = 57.
    EXPECT_EQ(s.state()["accounts"][0]["images"].size(), 57u);
}

}  // namespace
}  // namespace cr::emu
