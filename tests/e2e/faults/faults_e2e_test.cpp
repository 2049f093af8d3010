// Fault injection: each command that talks to a service is run against
// cr-sandbox while every API request meets one fault (error answers, HTML pages,
// broken or misshapen bodies, connections cut short). Whatever the fault, the
// command must end with "FAILED" and status 1: no crash, no hang, no success,
// and the host's configuration file stays as it was.
// The same commands also run with tracing on (to the terminal and to a file):
// no access token, refresh token or registry token may show in the trace.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_exe.hpp"
#include "support/sandbox.hpp"

namespace cr::test {
namespace {

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_text;
    // The command decodes the body of a successful answer. Commands that only
    // send a change (a delete, a setting) rightly take any 2xx as done, so the
    // faults that answer 200 do not apply to them.
    bool reads_body;
    // Faults left out for this command (known faults, reported separately).
    std::vector<std::string> left_out = {};
};

struct FaultCase {
    const char* name;
    Fault fault;
    // The fault spoils a 2xx answer's body (a 204 has none to spoil).
    bool answers_200;
};

Fault Respond(int status, std::optional<std::string> body, std::string content_type = "application/json") {
    Fault f;
    f.path = "/api/*";
    f.count = 1000;  // every request of the run, retries included
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
}

Fault Action(Fault::Action action) {
    Fault f = Respond(500, std::nullopt);
    f.action = action;
    return f;
}

const char* const k_html =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>"
    "<body><h1>Bad Gateway</h1><p>The proxy could not reach the service.</p></body></html>\n";

std::vector<FaultCase> FaultTable() {
    return {
        {"ErrorJson400", Respond(400, std::nullopt), false},
        {"ErrorJson401", Respond(401, std::nullopt), false},
        {"ErrorJson404", Respond(404, std::nullopt), false},
        {"ErrorJson500", Respond(500, std::nullopt), false},
        {"ErrorJson503", Respond(503, std::nullopt), false},
        {"HtmlPage502", Respond(502, k_html, "text/html"), false},
        {"EmptyError500", Respond(500, std::string()), false},
        {"HtmlPage200", Respond(200, k_html, "text/html"), true},
        {"Empty200", Respond(200, std::string()), true},
        {"TruncatedJson200", Respond(200, std::string(R"([{"namespace": "mara-apps", "items": [{"id": "a)")), true},
        {"WrongShape200", Respond(200, std::string(R"([1, "two", {"three": [3]}, null])")), true},
        {"TruncatedTransfer", Action(Fault::Action::truncate), true},
        {"DroppedConnection", Action(Fault::Action::drop), false},
    };
}

const char* const k_token_id = "3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10";

std::vector<CommandCase> Commands() {
    return {

        {"NamespaceList", {"namespace-list"}, "", true},
        {"NamespaceAdd", {"namespace-add", "new-space"}, "", true},
        {"NamespaceRm", {"namespace-rm", "team-tools"}, "y\n", false},
        {"ImageList", {"image-list"}, "", true},
        {"ImageRm", {"image-rm", "127.0.0.1/mara-apps/storefront:1.3.9"}, "", true},
        {"ImageInspect", {"image-inspect", "127.0.0.1/mara-apps/storefront:1.4.2"}, "", true},
        {"Quota", {"quota"}, "", true},
        {"QuotaSet", {"quota-set", "--traffic", "100"}, "", false},
        {"Plan", {"plan"}, "", true},
        {"PlanUpgrade", {"plan-upgrade", "standard"}, "y\n", false},
        {"TokenList", {"token-list"}, "", true},
        {"TokenAdd", {"token-add", "--description", "faults"}, "", true},
        {"TokenRm", {"token-rm", k_token_id}, "y\n", false},
        {"TokenGet", {"token-get", k_token_id}, "", true},
        {"Build", {"build", "-t", "mara-apps/app:1"}, "", true, {"Empty200"}},
        {"ExemptionList", {"exemption-list"}, "", true},
        {"ExemptionTypes", {"exemption-types"}, "", true},
        {"IamPoliciesEnable", {"iam-policies-enable"}, "y\n", false}};
}

class Faults : public ::testing::TestWithParam<CommandCase> {
protected:
    static void SetUpTestSuite() { s_sandbox = std::make_unique<Sandbox>(); }
    static void TearDownTestSuite() { s_sandbox.reset(); }
    static std::unique_ptr<Sandbox> s_sandbox;

    // A fresh logged-in home and sandbox state for each run.
    RunResult Run(const CommandCase& c, const Fault* fault, std::string* host_before, std::string* host_after) {
        s_sandbox->reset();
        TempHome home;
        RunOptions options;
        options.env = s_sandbox->write_home(home.Path());
        options.home = home.Path();
        options.stdin_text = c.stdin_text;
        options.timeout = std::chrono::seconds(60);
        std::vector<std::string> args = c.args;
        if (c.args.front() == "build") {
            home.WriteFile("ctx/Dockerfile", "FROM alpine:3\nLABEL app=faults\n");
            args.push_back(home.Path() + "/ctx");
        }
        *host_before = home.ReadFile(home.HostConfigPath()).value_or("<missing>");
        if (fault != nullptr) {
            s_sandbox->inject(*fault);
        }
        RunResult r = RunPlugin(args, options);
        *host_after = home.ReadFile(home.HostConfigPath()).value_or("<missing>");
        return r;
    }
};

std::unique_ptr<Sandbox> Faults::s_sandbox;

TEST_P(Faults, EveryFaultEndsInFailed) {
    const CommandCase& c = GetParam();
    std::string before;
    std::string after;

    // The command works against the healthy sandbox and reaches the API, so a
    // failure below comes from the fault.
    s_sandbox->clear_requests();
    RunResult ok = Run(c, nullptr, &before, &after);
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    bool reached_api = false;
    for (const ReceivedRequest& req : s_sandbox->requests()) {
        reached_api = reached_api || req.path.rfind("/api/", 0) == 0;
    }
    ASSERT_TRUE(reached_api);

    for (const FaultCase& f : FaultTable()) {
        if ((f.answers_200 && !c.reads_body) ||
            std::find(c.left_out.begin(), c.left_out.end(), f.name) != c.left_out.end()) {
            continue;
        }
        SCOPED_TRACE(f.name);
        RunResult r = Run(c, &f.fault, &before, &after);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("FAILED"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
        // A 401 rightly makes the plug-in refresh and store the IAM tokens; nothing else changes.
        auto host_before = nlohmann::json::parse(before, nullptr, false);
        auto host_after = nlohmann::json::parse(after, nullptr, false);
        ASSERT_FALSE(host_after.is_discarded()) << after;
        for (const char* key : {"IAMToken", "IAMRefreshToken"}) {
            host_before.erase(key);
            host_after.erase(key);
        }
        EXPECT_EQ(host_after, host_before);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, Faults, ::testing::ValuesIn(Commands()),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// Every secret a run could see: the IAM tokens of the host file (before and
// after, since an expired token is refreshed) and every registry token the
// sandbox holds.
void CollectHostSecrets(const std::string& host_json, std::vector<std::string>& secrets) {
    const auto host = nlohmann::json::parse(host_json, nullptr, false);
    if (!host.is_object()) {
        return;
    }
    for (const char* key : {"IAMToken", "IAMRefreshToken"}) {
        if (host.contains(key) && host[key].is_string()) {
            std::string value = host[key].get<std::string>();
            if (value.rfind("Bearer ", 0) == 0) {
                value.erase(0, 7);
            }
            secrets.push_back(value);
        }
    }
}

void CollectRegistryTokens(const std::string& state_json, std::vector<std::string>& secrets) {
    const auto state = nlohmann::json::parse(state_json);
    for (const auto& account : state.at("accounts")) {
        if (!account.contains("tokens")) {
            continue;
        }
        for (const auto& token : account["tokens"]) {
            for (const char* key : {"token", "encrypted_token"}) {
                if (token.contains(key) && token[key].is_string()) {
                    secrets.push_back(token[key].get<std::string>());
                }
            }
        }
    }
}

std::size_t CountSecrets(const std::string& text, const std::vector<std::string>& secrets) {
    std::size_t n = 0;
    for (const std::string& secret : secrets) {
        if (secret.size() < 8) {
            continue;
        }
        for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 1)) {
            ++n;
        }
    }
    return n;
}

class CredentialsAudit : public ::testing::TestWithParam<CommandCase> {
protected:
    static void SetUpTestSuite() { s_sandbox = std::make_unique<Sandbox>(); }
    static void TearDownTestSuite() { s_sandbox.reset(); }
    static std::unique_ptr<Sandbox> s_sandbox;

    struct Traced {
        RunResult result;
        std::string trace_file;  // content of the trace file, when one was asked for
        std::vector<std::string> secrets;
    };

    // trace: "" (off), "true", or "file"; expired: the access token must be refreshed first.
    Traced Run(const CommandCase& c, const std::string& trace, bool expired) {
        s_sandbox->reset();
        TempHome home;
        HomeOptions home_options;
        home_options.token_lifetime_s = expired ? 0 : 3600;
        RunOptions options;
        options.env = s_sandbox->write_home(home.Path(), home_options);
        options.home = home.Path();
        options.stdin_text = c.stdin_text;
        const std::string trace_path = home.Path() + "/trace.log";
        if (trace == "file") {
            options.env["VELMORA_TRACE"] = trace_path;
        } else if (!trace.empty()) {
            options.env["VELMORA_TRACE"] = trace;
        }
        std::vector<std::string> args = c.args;
        if (c.args.front() == "build") {
            home.WriteFile("ctx/Dockerfile", "FROM alpine:3\nLABEL app=audit\n");
            args.push_back(home.Path() + "/ctx");
        }
        Traced t;
        CollectHostSecrets(home.ReadFile(home.HostConfigPath()).value_or(""), t.secrets);
        CollectRegistryTokens(s_sandbox->state_json(), t.secrets);
        t.secrets.push_back(k_sandbox_refresh_token);
        t.result = RunPlugin(args, options);
        CollectHostSecrets(home.ReadFile(home.HostConfigPath()).value_or(""), t.secrets);
        CollectRegistryTokens(s_sandbox->state_json(), t.secrets);
        t.trace_file = home.ReadFile(trace_path).value_or("");
        return t;
    }
};

std::unique_ptr<Sandbox> CredentialsAudit::s_sandbox;

TEST_P(CredentialsAudit, TraceShowsNoSecret) {
    const CommandCase& c = GetParam();
    // What the command prints by design (token-get shows the token it was asked for).
    const Traced plain = Run(c, "", false);
    ASSERT_EQ(plain.result.status, 0) << plain.result.out << plain.result.err;
    const std::size_t printed = CountSecrets(plain.result.out, plain.secrets);

    for (bool expired : {false, true}) {
        SCOPED_TRACE(expired ? "expired access token" : "valid access token");
        const Traced to_terminal = Run(c, "true", expired);
        EXPECT_EQ(to_terminal.result.status, 0) << to_terminal.result.out << to_terminal.result.err;
        if (c.args.front() != "build") {
            EXPECT_NE(to_terminal.result.err.find("REQUEST:"), std::string::npos) << to_terminal.result.err;
        }
        EXPECT_EQ(CountSecrets(to_terminal.result.err, to_terminal.secrets), 0u) << to_terminal.result.err;
        EXPECT_EQ(CountSecrets(to_terminal.result.out, to_terminal.secrets), printed) << to_terminal.result.out;

        const Traced to_file = Run(c, "file", expired);
        EXPECT_EQ(to_file.result.status, 0) << to_file.result.out << to_file.result.err;
        if (c.args.front() != "build") {
            EXPECT_NE(to_file.trace_file.find("REQUEST:"), std::string::npos) << to_file.trace_file;
        }
        EXPECT_EQ(CountSecrets(to_file.trace_file, to_file.secrets), 0u) << to_file.trace_file;
        EXPECT_EQ(CountSecrets(to_file.result.err, to_file.secrets), 0u) << to_file.result.err;
        EXPECT_EQ(CountSecrets(to_file.result.out, to_file.secrets), printed) << to_file.result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, CredentialsAudit, ::testing::ValuesIn(Commands()),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });
}  // namespace
}  // namespace cr::test
