/*
 * Runs the quota, plan and IAM commands against a fake registry client and compares exit status,
 * printed text and recorded requests. A test fills an AccountClient with answers, builds the
 * command on a RegistryHarness and calls Run inside h.run, which yields the status. Nearly every
 * case gets a fresh harness and client, so output and recorded calls belong to that case alone.
 * The two formatting and parsing functions are tested directly, without a harness.
 */
#include <cr/commands/quotas/quotas.hpp>

#include <gtest/gtest.h>

#include <cr/commands/testing/command_harness.hpp>
#include <cr/service/regions/deployment_values.hpp>

namespace cr::cmd {
namespace {

using testing::RegistryHarness;
using testing::parse;
using testing::FakeRegistryClient;

// Answers the account operations as told and records what was sent.
class AccountClient : public FakeRegistryClient {
public:
    // Holds a value from the start, as the tests write through `->` without assigning first; its
    // Limit is then absent until a test sets it.
    Expected<svc::QuotaAPIResponse> quotas;
    Expected<svc::PlanResponse> plan;
    // Shared by SetQuotas, SetPlan and EnableIAMAuthz, and a success unless a test replaces it.
    Expected<void> outcome;  // of the changes
    // Recorded before the outcome is returned, so a change that is answered with a failure is
    // listed as well.
    std::vector<svc::QuotaResponse> quotas_sent;
    std::vector<std::string> plans_sent;
    int iam_calls = 0;

    Expected<svc::QuotaAPIResponse> GetQuotas(fw::PluginContext&) override { return quotas; }
    Expected<svc::PlanResponse> GetPlan(fw::PluginContext&) override { return plan; }
    Expected<void> SetQuotas(fw::PluginContext&, const svc::QuotaResponse& q) override {
        quotas_sent.push_back(q);
        return outcome;
    }
    Expected<void> SetPlan(fw::PluginContext&, const svc::PlanResponse& p) override {
        plans_sent.push_back(p.Plan);
        return outcome;
    }
    Expected<void> EnableIAMAuthz(fw::PluginContext&) override {
        ++iam_calls;
        return outcome;
    }
};

// Both flags take a value; the tests hand this list to parse so that `--storage` and `--traffic`
// are known.
const std::vector<lib::cli::Flag> k_quota_set_flags = {{"storage", lib::cli::FlagKind::Value, ""},
                                                       {"traffic", lib::cli::FlagKind::Value, ""}};

// The cases sit on the edges of the format: 9 and 10 around the early return, 1023 and 1024 around
// the first unit change, 10239 where rounding drops the decimal, and the largest value, which
// needs the last unit.
TEST(DisplayMB, SizesAsTheQuotaTableShowsThem) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},          {5, "5 B"},           {9, "9 B"},           {10, "10 B"},
        {512, "512 B"},      {1023, "1023 B"},     {1024, "1.0 kB"},     {1025, "1.0 kB"},
        {2048, "2.0 kB"},    {10239, "10 kB"},     {1572864, "1.5 MB"},  {10737418240ULL, "10 GB"},
        {UINT64_MAX, "16 EB"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(displayMB(value), text) << value;
    }
}

// Leading zeros are allowed, while signs, spaces, fractions, units and empty text are not. The
// largest 64-bit number passes and equals the unlimited value; one more is refused.
TEST(ParseQuotaValue, AcceptsDecimalsAndUnlimitedOnly) {
    std::uint64_t value = 0;
    std::string error;
    EXPECT_TRUE(ParseQuotaValue("uNlImItEd", value, error));
    EXPECT_EQ(value, UINT64_MAX);
    EXPECT_TRUE(ParseQuotaValue("18446744073709551615", value, error));
    EXPECT_EQ(value, UINT64_MAX);
    EXPECT_TRUE(ParseQuotaValue("007", value, error));
    EXPECT_EQ(value, 7u);
    for (const char* bad : {"-5", "1.5", "10MB", "", "+5", " 5", "18446744073709551616"}) {
        EXPECT_FALSE(ParseQuotaValue(bad, value, error)) << bad;
    }
    // Repeated outside the loop to pin the exact wording, which tells a number that is too big
    // from text that is no number.
    ParseQuotaValue("18446744073709551616", value, error);
    EXPECT_EQ(error, "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
}

TEST(Quota, ShowsLimitsAndUsage) {
    RegistryHarness h;
    AccountClient api;
    // The first member is the traffic and the second the store, as the table below shows:
    // unlimited pull traffic and 512 MB of storage. The Case struct for quota-set lists them the
    // other way round.
    api.quotas->Limit = svc::QuotaResponse{UINT64_MAX, 536870912};
    api.quotas->Usage = svc::QuotaResponse{1025, 1024};
    EXPECT_EQ(h.run([&] { Quota(h.ui, *h.context, api).Run(parse("quota", {}, {})); }), 0);
    EXPECT_EQ(h.output(),
              "Getting quotas and usage for the current month, for account 'Acme'...\n\n"
              "QUOTA          LIMIT       USED   \n"
              "Pull traffic   Unlimited   1.0 kB   \n"
              "Storage        512 MB      1.0 kB   \n"
              "\nOK\n");
}

// Traffic is over by a single byte and storage by double, so both explanations are printed,
// traffic first. Status 0 shows that exceeding a quota does not fail the command.
TEST(Quota, ExceededQuotasAreExplainedAndStillSucceed) {
    RegistryHarness h;
    AccountClient api;
    api.quotas->Limit = svc::QuotaResponse{1024, 1024};
    api.quotas->Usage = svc::QuotaResponse{1025, 2048};
    EXPECT_EQ(h.run([&] { Quota(h.ui, *h.context, api).Run(parse("quota", {}, {})); }), 0);
    const std::string out = h.output();
    EXPECT_NE(out.find("Your account has exceeded its pull traffic quota for the current month."), std::string::npos);
    EXPECT_NE(out.find("use the 'vx cr plan' command"), std::string::npos);
    EXPECT_NE(out.find("run the 'vx cr quota-set' command"), std::string::npos);
    EXPECT_NE(out.find("modify your quota and plan settings."), std::string::npos);
    // The two explanations are separated by an empty line, and the run ends with OK.
    EXPECT_NE(out.find("plan-upgrade' command.\n\nYour account has exceeded its storage quota."), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 4), "\nOK\n");
}

// Usage that is left out shows as "0 B", because the command substitutes zeros. Without a limit
// record there is nothing to compare with, so the second run ends with status 1 and a general
// error.
TEST(Quota, MissingUsageCountsAsZeroAndMissingLimitFails) {
    RegistryHarness h;
    AccountClient api;
    api.quotas->Limit = svc::QuotaResponse{5, 5};
    EXPECT_EQ(h.run([&] { Quota(h.ui, *h.context, api).Run(parse("quota", {}, {})); }), 0);
    EXPECT_NE(h.output().find("Pull traffic   5 B     0 B"), std::string::npos) << h.output();

    RegistryHarness h2;
    AccountClient no_limit;
    EXPECT_EQ(h2.run([&] { Quota(h2.ui, *h2.context, no_limit).Run(parse("quota", {}, {})); }), 1);
    EXPECT_NE(h2.output().find("FAILED\nAn internal server error occurred."), std::string::npos) << h2.output();
}

// Covers both flags, then each one alone. The flag left out must arrive as 0, the value that keeps
// a quota unchanged, and "unlimited" must arrive as the largest number but be shown capitalised.
TEST(QuotaSet, SendsValuesAsTypedWithDetails) {
    struct Case {
        std::vector<std::string> args;
        std::string details;
        std::uint64_t store, traffic;
    };
    const Case cases[] = {
        {{"--storage", "100", "--traffic", "200"}, "storage: 100 , traffic: 200", 100, 200},
        {{"--storage", "unlimited"}, "storage: Unlimited", UINT64_MAX, 0},
        {{"--traffic", "7"}, "traffic: 7", 0, 7},
    };
    for (const auto& c : cases) {
        RegistryHarness h;
        AccountClient api;
        EXPECT_EQ(h.run([&] { QuotaSet(h.ui, *h.context, api).Run(parse("quota-set", k_quota_set_flags, c.args)); }), 0);
        EXPECT_EQ(h.output(), "Setting quotas: '" + c.details + "'...\n\nOK\n");
        // Must be an ASSERT: with an empty list, the indexing below would read past its end.
        ASSERT_EQ(api.quotas_sent.size(), 1u);
        EXPECT_EQ(api.quotas_sent[0].Store, c.store);
        EXPECT_EQ(api.quotas_sent[0].Traffic, c.traffic);
    }
}

// Storage is parsed first, so its message is the only one expected even though the traffic value
// is bad too. The whole output is compared, which would expose a second error or an early
// announcement.
TEST(QuotaSet, BadValuesFailBeforeAnythingIsSent) {
    for (const char* bad : {"-5", "1.5", "10MB", "18446744073709551616"}) {
        RegistryHarness h;
        AccountClient api;
        EXPECT_EQ(h.run([&] {
                      QuotaSet(h.ui, *h.context, api)
                          .Run(parse("quota-set", k_quota_set_flags, {"--storage", bad, "--traffic", "also-bad"}));
                  }),
                  1);
        EXPECT_EQ(h.output(), std::string("FAILED\nYou specified an invalid value '") + bad +
                                  "' for quota 'storage'.\nQuotas must be specified as an integer or the special "
                                  "string 'Unlimited'\n\n\n");
        EXPECT_TRUE(api.quotas_sent.empty());
    }
    // An explicit 0, which the service would read as "unchanged", for either
    // quota and in any spelling, stops the command before anything is sent.
    const std::pair<std::vector<std::string>, std::string> zeros[] = {
        {{"--storage", "0"}, "storage"},
        {{"--traffic", "100", "--storage", "000"}, "storage"},
        {{"--storage", "5", "--traffic", "0"}, "traffic"}};
    // In the second case "000" parses to 0, and storage is checked before the valid traffic value.
    // In the third, storage 5 has already been accepted when traffic 0 stops the command, and
    // still nothing may be sent.
    for (const auto& [args, quota] : zeros) {
        RegistryHarness h;
        AccountClient api;
        EXPECT_EQ(h.run([&] { QuotaSet(h.ui, *h.context, api).Run(parse("quota-set", k_quota_set_flags, args)); }), 1);
        EXPECT_EQ(h.output(), "FAILED\nThe value '0' for quota '" + quota +
                                  "' would leave the quota unchanged, so no quota was set.\nQuotas must be specified "
                                  "as an integer greater than 0 or the special string 'Unlimited'\n\n\n");
        EXPECT_TRUE(api.quotas_sent.empty());
    }
    // With neither flag there is nothing to set, so the command gives the usage text.
    RegistryHarness h;
    AccountClient api;
    EXPECT_EQ(h.run([&] { QuotaSet(h.ui, *h.context, api).Run(parse("quota-set", k_quota_set_flags, {})); }), 1);
    EXPECT_NE(h.output().find("Incorrect Usage"), std::string::npos);
}

// Known names come out in their usual spelling whatever case the service uses; "Gold" is not in
// the list and must pass through unchanged.
TEST(Plan, NormalisesKnownNames) {
    for (auto [answer, shown] : {std::pair{"STANDARD", "Standard"}, {"legacy", "Legacy"}, {"Gold", "Gold"}}) {
        RegistryHarness h;
        AccountClient api;
        api.plan->Plan = answer;
        EXPECT_EQ(h.run([&] { Plan(h.ui, *h.context, api).Run(parse("plan", {}, {})); }), 0);
        EXPECT_EQ(h.output(), std::string("Getting pricing plan for account 'Acme'...\n\nYou are on the '") + shown +
                                  "' pricing plan.\n\nOK\n");
    }
}

// No argument means Standard. An empty line takes the default no, and "legacy" is sent as typed
// without reading input. An empty input for Standard makes the prompt fail, giving status 1, while
// a refusal gives status 0.
TEST(PlanUpgrade, ConfirmationGuardsFreeAndStandard) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::vector<std::string> sent;
        bool asked;
    };
    const Case cases[] = {
        {{}, "y\n", 0, {"Standard"}, true},
        {{"free"}, "yes\n", 0, {"Free"}, true},
        {{"free"}, "n\n", 0, {}, true},
        {{"standard"}, "\n", 0, {}, true},
        {{"legacy"}, "", 0, {"legacy"}, false},
        {{"Standard"}, "", 1, {}, true},  // end of input: the prompt's error ends the command
    };
    for (const auto& c : cases) {
        RegistryHarness h(true, c.input);
        AccountClient api;
        EXPECT_EQ(h.run([&] { PlanUpgrade(h.ui, *h.context, api).Run(parse("plan-upgrade", {}, c.args)); }), c.status);
        EXPECT_EQ(api.plans_sent, c.sent) << c.input;
        const std::string out = h.output();
        // The documentation link is part of the question, so finding it in the output proves that
        // the user was asked.
        EXPECT_EQ(out.find(std::string(svc::DocLink)) != std::string::npos, c.asked) << out;
        // Status 0 with nothing sent is a refusal; the case with failed input has status 1 and
        // prints no cancellation.
        if (c.status == 0 && c.sent.empty()) {
            EXPECT_NE(out.find("\nOperation canceled.\n"), std::string::npos) << out;
        }
    }
}

// Unlike plan-upgrade, end of input counts here as a no: the last case expects status 0, no call
// and the cancellation text.
TEST(EnableIAM, OnlyAYesSendsTheRequest) {
    for (auto [input, calls] : {std::pair{"y\n", 1}, {"n\n", 0}, {"\n", 0}, {"", 0}}) {
        RegistryHarness h(true, input);
        AccountClient api;
        EXPECT_EQ(h.run([&] { EnableIAM(h.ui, *h.context, api).Run(parse("iam-policies-enable", {}, {})); }), 0);
        EXPECT_EQ(api.iam_calls, calls);
        const std::string out = h.output();
        EXPECT_NE(out.find("Are you sure you want to enable IAM policies?"), std::string::npos);
        EXPECT_NE(out.find(calls ? "OK\n" : "Operation canceled."), std::string::npos) << out;
    }
}

TEST(AccountCommands, RequireALoginAndNoStrayArguments) {
    // The harness argument false stands for a session without a login, which must stop the command
    // with status 1.
    RegistryHarness logged_out(false);
    AccountClient api;
    EXPECT_EQ(logged_out.run([&] { Plan(logged_out.ui, *logged_out.context, api).Run(parse("plan", {}, {})); }), 1);
    EXPECT_NE(logged_out.output().find("You are not logged in"), std::string::npos);

    RegistryHarness h;
    // Logged in this time, so the failure comes from the extra argument alone.
    EXPECT_EQ(h.run([&] { Quota(h.ui, *h.context, api).Run(parse("quota", {}, {"extra"})); }), 1);
    EXPECT_NE(h.output().find("Incorrect Usage"), std::string::npos);

    RegistryHarness server_error;
    // The value "1" is valid, so the request is made and the failure comes from the client's
    // answer, whose text must reach the user.
    api.outcome = testing::Failing({"The requested API is currently disabled."});
    EXPECT_EQ(server_error.run([&] {
                  QuotaSet(server_error.ui, *server_error.context, api)
                      .Run(parse("quota-set", k_quota_set_flags, {"--storage", "1"}));
              }),
              1);
    EXPECT_NE(server_error.output().find("FAILED\nThe requested API is currently disabled.\n"), std::string::npos);
}

}  // namespace
}  // namespace cr::cmd
