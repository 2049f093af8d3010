// Fault injection: each command that talks to a service is run against
// cr-sandbox while every request it sends meets one fault (error answers, HTML
// pages, broken or misshapen bodies, connections cut short, an answer that
// never comes in time). Whatever the fault, the command must end with "FAILED"
// and status 1: no crash, no hang, no success, and the host's configuration
// file stays as it was.
// The same commands also run with tracing on (to the terminal and to a file):
// no access token, refresh token, registry token or ChartMuseum password may
// show in the trace, nor in the arguments or environment of a docker child.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/run_exe.hpp"
#include "support/sandbox.hpp"

namespace cr::test {
namespace {

// What a run needs besides a logged-in home.
enum class Setup {
    None,
    BuildContext,  // a small build context folder, its path as the last argument
    Docker,        // a fake docker first on PATH that records its calls
    KvxArchive,    // fake docker, a small archive (one image, one chart) and the sandbox's ChartMuseum
};

struct CommandCase {
    const char* name;
    std::vector<std::string> args;
    // The command decodes the body of a successful answer. Commands that only
    // send a change (a delete, a setting) rightly take any 2xx as done, so the
    // faults that answer 200 do not apply to them.
    bool reads_body;
    std::string stdin_text = {};
    Setup setup = Setup::None;
    // Requests that meet the fault.
    std::string fault_method = "*";
    std::string fault_path = "/api/*";
    // The run ends in success whatever the fault: the command's only service
    // call is the registry's message of the day, which by design is shown when
    // it can be read and silently left out otherwise.
    bool succeeds_anyway = false;
    // Message expected when the answer stalls past the time-out.
    std::string stall_text = "The request timed out.";
    // Part of the credentials audit (cases that only move the fault elsewhere are not).
    bool audited = true;

    CommandCase With(Setup s) const {
        CommandCase c = *this;
        c.setup = s;
        return c;
    }
    CommandCase Input(std::string text) const {
        CommandCase c = *this;
        c.stdin_text = std::move(text);
        return c;
    }
    // A variant whose fault meets only the given requests.
    CommandCase FaultOn(const char* variant, std::string method, std::string path) const {
        CommandCase c = *this;
        c.name = variant;
        c.fault_method = std::move(method);
        c.fault_path = std::move(path);
        c.audited = false;
        return c;
    }
    // Only the status of a successful answer counts, not its body.
    CommandCase BodyUnread() const {
        CommandCase c = *this;
        c.reads_body = false;
        return c;
    }
    CommandCase SucceedsAnyway() const {
        CommandCase c = *this;
        c.succeeds_anyway = true;
        return c;
    }
    CommandCase OnStall(std::string text) const {
        CommandCase c = *this;
        c.stall_text = std::move(text);
        return c;
    }
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

struct FaultCase {
    const char* name;
    Fault fault;
    // The fault spoils a 2xx answer's body (a 204 has none to spoil).
    bool answers_200;
    // The answer comes after the plug-in's (lowered) time-out.
    bool stalls = false;
};

Fault Respond(int status, std::optional<std::string> body, std::string content_type = "application/json") {
    Fault f;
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

// The stalled answer: the plug-in's HTTP time-outs are lowered to k_stall_timeout_ms
// (CR_HTTP_TIMEOUT_MS) and the answer comes only after k_stall_delay_ms, as an
// error, so that a late answer cannot change the sandbox's state under the next run.
constexpr const char* k_stall_timeout_ms = "1500";
constexpr int k_stall_delay_ms = 8000;
constexpr const char* k_timeout_variable = "CR_HTTP_TIMEOUT_MS";

Fault Stall() {
    Fault f = Respond(500, std::nullopt);
    f.delay_ms = k_stall_delay_ms;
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
        {"EmptyErrorList500", Respond(500, std::string(R"({"errors": []})")), false},
        {"HtmlPage200", Respond(200, k_html, "text/html"), true},
        {"Empty200", Respond(200, std::string()), true},
        {"Null200", Respond(200, std::string("null")), true},
        {"TruncatedJson200", Respond(200, std::string(R"([{"namespace": "mara-apps", "items": [{"id": "a)")), true},
        {"WrongShape200", Respond(200, std::string(R"([1, "two", {"three": [3]}, null])")), true},
        {"TruncatedTransfer", Action(Fault::Action::Truncate), true},
        {"DroppedConnection", Action(Fault::Action::Drop), false},
        {"StalledAnswer", Stall(), false, true},
    };
}


const char* const k_token_id = "3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10";

// ChartMuseum credentials of the audit's sandbox.
const char* const k_chartmuseum_user = "chart-admin";
const char* const k_chartmuseum_password = "cm-Pa55-4f9c2e71b8d3";

std::vector<CommandCase> Commands() {
    const CommandCase kvx{"KvxArchiveLoad", {"kvx-archive-load", "--namespace", "mara-apps"}, true};
    const CommandCase exemption_add{
        "ExemptionAdd",
        {"exemption-add", "--scope", "mara-apps/storefront", "--issue-type", "cve", "--issue-id", "CVE-2024-21626"},
        true};
    return {
        {"NamespaceList", {"namespace-list"}, true},
        {"NamespaceAdd", {"namespace-add", "new-space"}, true},
        CommandCase{"NamespaceRm", {"namespace-rm", "team-tools"}, false}.Input("y\n"),
        {"ImageList", {"image-list"}, true},
        {"ImageRm", {"image-rm", "127.0.0.1/mara-apps/storefront:1.3.9"}, true},
        {"ImageInspect", {"image-inspect", "127.0.0.1/mara-apps/storefront:1.4.2"}, true},
        {"Quota", {"quota"}, true},
        {"QuotaSet", {"quota-set", "--traffic", "100"}, false},
        {"Plan", {"plan"}, true},
        CommandCase{"PlanUpgrade", {"plan-upgrade", "standard"}, false}.Input("y\n"),
        {"TokenList", {"token-list"}, true},
        {"TokenAdd", {"token-add", "--description", "faults"}, true},
        CommandCase{"TokenRm", {"token-rm", k_token_id}, false}.Input("y\n"),
        {"TokenGet", {"token-get", k_token_id}, true},
        CommandCase{"Build", {"build", "-t", "mara-apps/app:1"}, true}.With(Setup::BuildContext),
        {"VulnerabilityAssessment", {"vulnerability-assessment", "127.0.0.1/mara-apps/storefront:1.4.2"}, true},
        {"VulnerabilityAssessmentJson",
         {"va", "--output", "json", "127.0.0.1/mara-apps/storefront:1.4.2", "127.0.0.1/mara-apps/checkout-api:2.0.0"},
         true},
        {"ExemptionList", {"exemption-list"}, true},
        CommandCase{"ExemptionList", {"exemption-list", "--scope", "mara-apps/storefront:1.4.2"}, true}.FaultOn(
            "ExemptionListScopedLists", "GET", "/api/v3/exempt/image/*"),
        exemption_add,
        exemption_add.FaultOn("ExemptionAddRequest", "POST", "/api/v3/*"),
        {"ExemptionAddAccount",
         {"exemption-add", "--scope", "*", "--issue-type", "sn", "--issue-id", "DSA-5790-1"},
         true},
        {"ExemptionRm",
         {"exemption-rm", "--scope", "team-tools", "--issue-type", "cve", "--issue-id", "CVE-2024-3094"},
         false},
        {"ExemptionRmAccount",
         {"exemption-rm", "--scope", "*", "--issue-type", "configuration", "--issue-id",
          "application_configuration:nginx.server_tokens"},
         false},
        {"ExemptionTypes", {"exemption-types"}, true},
        CommandCase{"IamPoliciesEnable", {"iam-policies-enable"}, false}.Input("y\n"),
        // The registry API only checks the namespace; ChartMuseum is asked for
        // its health and takes the chart.
        kvx.With(Setup::KvxArchive),
        kvx.With(Setup::KvxArchive)
            .FaultOn("KvxArchiveLoadChartMuseumHealth", "GET", "/health")
            .BodyUnread()  // any answer with status 200 means healthy
            .OnStall("There was a problem connecting to ChartMuseum"),
        kvx.With(Setup::KvxArchive)
            .FaultOn("KvxArchiveLoadChartUpload", "POST", "/api/charts")
            .OnStall("Error from ChartMuseum: Post"),
        // Only the message of the day comes from the service (see succeeds_anyway).
        CommandCase{"Login", {"login"}, true}.With(Setup::Docker).SucceedsAnyway(),
        CommandCase{"Info", {"info"}, true}.SucceedsAnyway(),
        CommandCase{"Api", {"api"}, true}.SucceedsAnyway(),
        // Not here: region and region-set read the regions document cached in
        // the settings; region-set downloads it only when the cache is a day old,
        // from the provider's fixed host, and then falls back to the built-in
        // list by design.
    };
}

std::vector<CommandCase> AuditedCommands() {
    std::vector<CommandCase> out;
    for (const CommandCase& c : Commands()) {
        if (c.audited) {
            out.push_back(c);
        }
    }
    return out;
}

bool PathMatches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*') {
        return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    }
    return path == pattern;
}

// A docker stand-in: records each call (arguments one per line, standard
// input, environment) in <home>/docker.log, prints two lines and succeeds.
void WriteFakeDocker(const TempHome& home) {
    const std::string log = home.Path() + "/docker.log";
    home.WriteFile("bin/docker",
                   "#!/bin/sh\n"
                   "log='" + log + "'\n"
                   "echo CALL >> \"$log\"\n"
                   "for a in \"$@\"; do printf 'ARG %s\\n' \"$a\" >> \"$log\"; done\n"
                   "printf 'STDIN %s\\n' \"$(cat)\" >> \"$log\"\n"
                   "env | sed 's/^/ENV /' >> \"$log\"\n"
                   "echo \"$1: done\"\n"
                   "echo \"$1: second line\"\n");
    std::filesystem::permissions(home.Path() + "/bin/docker", std::filesystem::perms(0755));
}

void Tar(const std::vector<std::string>& args) {
    RunResult r = RunProgram("/usr/bin/tar", args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// <home>/kvx.tar: a manifest, one image archive and one chart whose values
// file names an image repository.
void WriteKvxArchive(const TempHome& home) {
    const std::string src = home.Path() + "/kvx-src";
    home.WriteFile("chart-src/webapp/Chart.yaml", "apiVersion: v2\nname: webapp\nversion: 1.0.0\n");
    home.WriteFile("chart-src/webapp/values.yaml", "image:\n  repository: mara-apps/webapp\n  tag: \"1.0\"\n");
    home.WriteFile(src + "/manifest.json",
                   R"({"manifest-revision": "1",
                       "charts": [{"archive": "charts/webapp.tgz", "images": ["mara-apps/webapp"]}],
                       "images": [{"image": "mara-apps/webapp", "tag": "1.0", "archive": "images/webapp.tar"}]})");
    home.WriteFile(src + "/images/webapp.tar", "not really an image\n");
    std::filesystem::create_directories(src + "/charts");
    Tar({"-czf", src + "/charts/webapp.tgz", "-C", home.Path() + "/chart-src", "webapp"});
    Tar({"-cf", home.Path() + "/kvx.tar", "-C", src, "manifest.json", "images", "charts"});
}

// Fills in what the case's setup needs; `chartmuseum_password` (when not
// empty) is given with the ChartMuseum user on the command line.
void Prepare(const CommandCase& c, const TempHome& home, Sandbox& sandbox, std::vector<std::string>& args,
             RunOptions& options, const std::string& chartmuseum_password = "") {
    switch (c.setup) {
        case Setup::None:
            break;
        case Setup::BuildContext:
            home.WriteFile("ctx/Dockerfile", "FROM alpine:3\nLABEL app=faults\n");
            args.push_back(home.Path() + "/ctx");
            break;
        case Setup::KvxArchive:
            WriteKvxArchive(home);
            args.insert(args.end(), {"--archive", home.Path() + "/kvx.tar", "--chartmuseum-uri", sandbox.http_url()});
            if (!chartmuseum_password.empty()) {
                args.insert(args.end(),
                            {"--chartmuseum-user", k_chartmuseum_user, "--chartmuseum-password", chartmuseum_password});
            }
            options.cwd = home.Path();
            [[fallthrough]];
        case Setup::Docker:
            WriteFakeDocker(home);
            options.env["PATH"] = home.Path() + "/bin:/usr/bin:/bin";
            break;
    }
}

// ChartMuseum credentials of the sandboxes (uploads need them).
SandboxOptions PoolSandboxOptions() {
    SandboxOptions options;
    options.chartmuseum_user = k_chartmuseum_user;
    options.chartmuseum_password = k_chartmuseum_password;
    return options;
}

// A few sandboxes, one per worker thread, shared by the suites of this file.
// The plug-in runs spend much of their time waiting (start-up, TLS, the
// sandbox, a stalled answer), so a few at a time fit on a small machine.
constexpr std::size_t k_workers = 3;

std::vector<std::unique_ptr<Sandbox>>& Pool() {
    static std::vector<std::unique_ptr<Sandbox>> pool = [] {
        std::vector<std::unique_ptr<Sandbox>> p;
        for (std::size_t i = 0; i < k_workers; ++i) {
            p.push_back(std::make_unique<Sandbox>(PoolSandboxOptions()));
        }
        return p;
    }();
    return pool;
}

// Runs jobs 0..count-1 over the pool's worker threads, each thread with its own sandbox.
template <typename Job>
void RunSpread(std::size_t count, Job job) {
    auto& pool = Pool();
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < pool.size() && w < count; ++w) {
        workers.emplace_back([&, w] {
            for (std::size_t i = w; i < count; i += pool.size()) {
                job(*pool[w], i);
            }
        });
    }
    for (auto& t : workers) {
        t.join();
    }
}

struct FaultRun {
    RunResult result;
    std::string host_before;
    std::string host_after;
    double seconds = 0;
};

// A fresh logged-in home and sandbox state for one run; `fault` (when given)
// is injected on the case's requests.
FaultRun RunWithFault(Sandbox& sandbox, const CommandCase& c, const FaultCase* fault) {
    sandbox.reset();
    TempHome home;
    RunOptions options;
    options.env = sandbox.write_home(home.Path());
    options.home = home.Path();
    options.stdin_text = c.stdin_text;
    options.timeout = std::chrono::seconds(60);
    std::vector<std::string> args = c.args;
    Prepare(c, home, sandbox, args, options, k_chartmuseum_password);
    FaultRun run;
    run.host_before = home.ReadFile(home.HostConfigPath()).value_or("<missing>");
    if (fault != nullptr) {
        Fault f = fault->fault;
        f.method = c.fault_method;
        f.path = c.fault_path;
        sandbox.inject(f);
        if (fault->stalls) {
            options.env[k_timeout_variable] = k_stall_timeout_ms;
        }
    }
    const auto started = std::chrono::steady_clock::now();
    run.result = RunPlugin(args, options);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.host_after = home.ReadFile(home.HostConfigPath()).value_or("<missing>");
    return run;
}

void ExpectOutcome(const CommandCase& c, const FaultCase& f, const FaultRun& run) {
    const RunResult& r = run.result;
    EXPECT_FALSE(r.timed_out);
    if (c.succeeds_anyway) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("OK"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out << r.err;
    } else {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("FAILED"), std::string::npos) << r.out << r.err;
        if (f.stalls) {
            EXPECT_NE(r.out.find(c.stall_text), std::string::npos) << r.out << r.err;
        }
    }
    if (f.stalls) {
        // The plug-in gave up at its time-out, not when the late answer came.
        EXPECT_LT(run.seconds, k_stall_delay_ms / 1000.0) << r.out;
    }
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    // A 401 rightly makes the plug-in refresh and store the IAM tokens; nothing else changes.
    auto host_before = nlohmann::json::parse(run.host_before, nullptr, false);
    auto host_after = nlohmann::json::parse(run.host_after, nullptr, false);
    ASSERT_FALSE(host_after.is_discarded()) << run.host_after;
    for (const char* key : {"IAMToken", "IAMRefreshToken"}) {
        host_before.erase(key);
        host_after.erase(key);
    }
    EXPECT_EQ(host_after, host_before);
}

class Faults : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Faults, EveryFaultEndsInFailed) {
    const CommandCase& c = GetParam();

    // The command works against the healthy sandbox and sends the requests the
    // fault is meant for, so a failure afterwards comes from the fault.
    Sandbox& sandbox = *Pool().front();
    FaultRun ok = RunWithFault(sandbox, c, nullptr);
    ASSERT_EQ(ok.result.status, 0) << ok.result.out << ok.result.err;
    bool reached = false;
    for (const ReceivedRequest& req : sandbox.requests()) {
        reached = reached || ((c.fault_method == "*" || c.fault_method == req.method) &&
                              PathMatches(c.fault_path, req.path));
    }
    ASSERT_TRUE(reached) << c.fault_method << " " << c.fault_path;

    std::vector<FaultCase> faults;
    for (const FaultCase& f : FaultTable()) {
        if (!f.answers_200 || c.reads_body) {
            faults.push_back(f);
        }
    }
    std::vector<FaultRun> runs(faults.size());
    RunSpread(faults.size(), [&](Sandbox& sb, std::size_t i) { runs[i] = RunWithFault(sb, c, &faults[i]); });
    for (std::size_t i = 0; i < faults.size(); ++i) {
        SCOPED_TRACE(faults[i].name);
        ExpectOutcome(c, faults[i], runs[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, Faults, ::testing::ValuesIn(Commands()),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

std::string Base64(const std::string& in) {
    static const char* k_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char ch : in) {
        bits = (bits << 8) | ch;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out += k_chars[(bits >> count) & 63];
        }
    }
    if (count > 0) {
        out += k_chars[(bits << (6 - count)) & 63];
    }
    while (out.size() % 4 != 0) {
        out += '=';
    }
    return out;
}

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
    for (const std::string& secret : std::set<std::string>(secrets.begin(), secrets.end())) {
        if (secret.size() < 8) {
            continue;
        }
        for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 1)) {
            ++n;
        }
    }
    return n;
}

struct Traced {
    RunResult result;
    std::string trace_file;  // content of the trace file, when one was asked for
    std::string docker_log;  // calls of the fake docker, when the case has one
    std::vector<std::string> secrets;
};

// trace: "" (off), "true", or "file"; expired: the access token must be refreshed first.
// password_on_stdin: the ChartMuseum password is typed at the prompt instead of given as a flag.
Traced RunTraced(Sandbox& sandbox, const CommandCase& c, const std::string& trace, bool expired,
                 bool password_on_stdin = false) {
    sandbox.reset();
    TempHome home;
    HomeOptions home_options;
    home_options.token_lifetime_s = expired ? 0 : 3600;
    RunOptions options;
    options.env = sandbox.write_home(home.Path(), home_options);
    options.home = home.Path();
    options.stdin_text = c.stdin_text;
    const std::string trace_path = home.Path() + "/trace.log";
    if (trace == "file") {
        options.env["VELMORA_TRACE"] = trace_path;
    } else if (!trace.empty()) {
        options.env["VELMORA_TRACE"] = trace;
    }
    std::vector<std::string> args = c.args;
    Prepare(c, home, sandbox, args, options, password_on_stdin ? "" : k_chartmuseum_password);
    if (password_on_stdin && c.setup == Setup::KvxArchive) {
        args.insert(args.end(), {"--chartmuseum-user", k_chartmuseum_user});
        options.stdin_text = std::string(k_chartmuseum_password) + "\n";
    }
    Traced t;
    CollectHostSecrets(home.ReadFile(home.HostConfigPath()).value_or(""), t.secrets);
    CollectRegistryTokens(sandbox.state_json(), t.secrets);
    t.secrets.push_back(k_sandbox_refresh_token);
    t.secrets.push_back(k_chartmuseum_password);
    t.secrets.push_back(Base64(std::string(k_chartmuseum_user) + ":" + k_chartmuseum_password));
    t.result = RunPlugin(args, options);
    CollectHostSecrets(home.ReadFile(home.HostConfigPath()).value_or(""), t.secrets);
    CollectRegistryTokens(sandbox.state_json(), t.secrets);
    t.trace_file = home.ReadFile(trace_path).value_or("");
    t.docker_log = home.ReadFile(home.Path() + "/docker.log").value_or("");
    return t;
}

class CredentialsAudit : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CredentialsAudit, TraceShowsNoSecret) {
    const CommandCase& c = GetParam();
    // What the command prints by design (token-get shows the token it was asked for).
    const Traced plain = RunTraced(*Pool().front(), c, "", false);
    ASSERT_EQ(plain.result.status, 0) << plain.result.out << plain.result.err;
    const std::size_t printed = CountSecrets(plain.result.out, plain.secrets);

    struct Variant {
        const char* trace;
        bool expired;
    };
    const Variant variants[] = {{"true", false}, {"file", false}, {"true", true}, {"file", true}};
    std::vector<Traced> runs(std::size(variants));
    RunSpread(runs.size(), [&](Sandbox& sandbox, std::size_t i) {
        runs[i] = RunTraced(sandbox, c, variants[i].trace, variants[i].expired);
    });
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Traced& t = runs[i];
        const bool to_file = std::string(variants[i].trace) == "file";
        SCOPED_TRACE(std::string(to_file ? "trace file" : "trace on the terminal") +
                     (variants[i].expired ? ", expired access token" : ", valid access token"));
        EXPECT_EQ(t.result.status, 0) << t.result.out << t.result.err;
        const std::string& trace = to_file ? t.trace_file : t.result.err;
        if (c.args.front() != "build") {
            EXPECT_NE(trace.find("REQUEST:"), std::string::npos) << trace;
        }
        EXPECT_EQ(CountSecrets(trace, t.secrets), 0u) << trace;
        EXPECT_EQ(CountSecrets(t.result.err, t.secrets), 0u) << t.result.err;
        EXPECT_EQ(CountSecrets(t.result.out, t.secrets), printed) << t.result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, CredentialsAudit, ::testing::ValuesIn(AuditedCommands()),
                         [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// Lines of the fake docker's log that start with `prefix`, each with its call number.
std::vector<std::string> LogLines(const std::string& log, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line.substr(prefix.size()));
        }
    }
    return out;
}

// Docker children: no secret in their arguments or environment. login hands
// the refresh token over on standard input; kvx-archive-load gives docker
// nothing secret at all.
TEST(CredentialsAuditOfChildren, DockerGetsNoSecretInArgumentsOrEnvironment) {
    const CommandCase login = CommandCase{"Login", {"login"}, true}.With(Setup::Docker);
    const CommandCase kvx =
        CommandCase{"KvxArchiveLoad", {"kvx-archive-load", "--namespace", "mara-apps"}, true}.With(Setup::KvxArchive);

    struct Variant {
        std::string name;
        const CommandCase* command;
        bool password_on_stdin;
        bool expired;
        std::size_t calls;
    };
    std::vector<Variant> variants;
    for (bool expired : {false, true}) {
        const std::string token = expired ? ", expired access token" : "";
        variants.push_back({"login" + token, &login, false, expired, 1});
        variants.push_back({"kvx-archive-load, password as a flag" + token, &kvx, false, expired, 3});
        variants.push_back({"kvx-archive-load, password at the prompt" + token, &kvx, true, expired, 3});
    }
    std::vector<Traced> runs(variants.size());
    RunSpread(runs.size(), [&](Sandbox& sandbox, std::size_t i) {
        runs[i] = RunTraced(sandbox, *variants[i].command, "true", variants[i].expired, variants[i].password_on_stdin);
    });
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Variant& v = variants[i];
        const Traced& t = runs[i];
        SCOPED_TRACE(v.name);
        ASSERT_EQ(t.result.status, 0) << t.result.out << t.result.err;
        EXPECT_EQ(LogLines(t.docker_log, "CALL").size(), v.calls) << t.docker_log;
        std::string arguments;
        std::string environment;
        for (const std::string& a : LogLines(t.docker_log, "ARG ")) {
            arguments += a + "\n";
        }
        for (const std::string& e : LogLines(t.docker_log, "ENV ")) {
            environment += e + "\n";
        }
        EXPECT_FALSE(arguments.empty());
        EXPECT_EQ(CountSecrets(arguments, t.secrets), 0u) << arguments;
        EXPECT_EQ(CountSecrets(environment, t.secrets), 0u) << environment;
        EXPECT_EQ(CountSecrets(t.result.err, t.secrets), 0u) << t.result.err;
        if (v.command == &login) {
            // The audit's secrets cover what docker gets: the refresh token, on standard input.
            const auto input = LogLines(t.docker_log, "STDIN ");
            ASSERT_EQ(input.size(), 1u) << t.docker_log;
            EXPECT_EQ(CountSecrets(input[0], t.secrets), 1u) << t.docker_log;
        }
    }
}

}  // namespace
}  // namespace cr::test
