// Transcripts of the account commands (quota, quota-set, plan, plan-upgrade,
// iam-policies-enable) and of the region commands (region, region-set, api, info):
// the built plug-in run against cr-sandbox, the user's whole view compared, and
// later runs in the same home showing what the commands stored.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/expected_texts.hpp"
#include "support/transcript.hpp"

// Rows name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace cr::test {
namespace {

using nlohmann::json;

// Answers the quota GET with status 200 and the given body, so a row can show limits and usage
// other than the sandbox's own. The method and path must equal what the command sends, otherwise
// the fault would not stand in for the sandbox's answer. The rows use it for a missing usage
// object (shown as 0 B), a missing limit object (an error) and usage one byte above a limit of
// 1024.
Fault quota_answer(std::string body) { return respond("GET", "/api/v1/quotas", 200, std::move(body)); }

// Printed before the answer is known, so the failure rows for a 500 and for a missing limit record
// also start with it, followed by the error text. It names the default account; a row that selects
// another account has to spell out its own heading. Runs refused for a missing login or an extra
// argument never reach it.
const std::string k_quota_heading =
    "Getting quotas and usage for the current month, for account 'Mara Lindqvist's Account'...\n\n";

// The default account's limits and usage. Sizes are scaled by 1024: 5368709120 bytes is 5 x 1024 x
// 1024 x 1024 and shows as 5.0 GB, 536870912 as 512 MB. LIMIT is padded to its widest cell plus
// three spaces, while the last column only gets three spaces after its text. A wider cell such as
// 'Unlimited' therefore moves the USED column on every line, and such rows write out the whole
// table.
const std::string k_quota_table =
    "QUOTA          LIMIT    USED   \n"
    "Pull traffic   5.0 GB   1.2 GB   \n"
    "Storage        512 MB   231 MB   \n";

// Like the quota heading, this appears before the answer, so the row with a 500 has it in front of
// the server error. The plan-upgrade rows use it again in their later runs, where 'Standard' after
// a yes and 'Free' after a no show whether the change was stored.
const std::string k_plan_heading = "Getting pricing plan for account 'Mara Lindqvist's Account'...\n\n";

// Follows the line that names the rejected value and its flag. The values are checked before the
// "Setting quotas" line is printed and before a request is sent, so these outputs start with
// FAILED and expect no request. Storage is checked first: with '1.5' for storage, the unreadable
// traffic text is not reported. The upper bound is 2^64 - 1, so 18446744073709551616 is the first
// number refused.
const std::string k_invalid_quota_tail =
    "Quotas must be specified as an integer or the special string 'Unlimited'\n\n\n";

// Takes the name as the command shows it, not as typed: 'free' becomes "Free", and no argument
// becomes "Standard". The text stops after the prompt without a line end, so a row appends the
// echoed answer itself. Its leading line break matters when the question is repeated: after
// "maybe" and the hint it gives the blank line before the second question. An answer without a
// line end is not echoed and counts as end of input.
std::string plan_question(const std::string& plan) {
    return "\nYou agree to the terms and conditions of the '" + plan +
           "' pricing plan when you upgrade: https://ostrelcloud.example/terms/container-registry-plans\n"
           "You cannot undo this operation.\n"
           "Do you want to continue to upgrade your pricing plan? [y/N]> ";
}

// Differs from the plan question in what follows it. A no gives one line end before "Operation
// canceled." where plan-upgrade gives two, and a yes leads straight to OK with no progress line.
// End of input is taken as a no here, while the same input makes plan-upgrade fail with status 1.
const std::string k_iam_question =
    "\nAre you sure you want to enable IAM policies? This action cannot be undone. [y/N]> ";

// Expected when quota-set gets neither flag. Each flag is optional by itself, since rows with only
// --storage or only --traffic are accepted, but giving none is a usage error that sends no
// request. The text goes through UsageFailure, so it holds only the help part of the output.
const std::string k_quota_set_help =
    "NAME:\n"
    "quota-set - Set your storage and traffic quotas for Ostrel Cloud Container Registry.\n"
    "\n"
    "USAGE:\n"
    "   ostrelcloud cr quota-set [--storage STORAGE] [--traffic TRAFFIC]\n"
    "\n"
    "OPTIONS:\n"
    "   --storage value  Optional: Specify a storage quota in megabytes for Ostrel Cloud Container Registry.\n"
    "   --traffic value  Optional: Specify a pull traffic quota in megabytes for Ostrel Cloud Container Registry.\n"
    "\n";

// Expected when two plan names are given. Leaving the name out is not a usage error: the command
// then asks about 'Standard', as the help text says.
const std::string k_plan_upgrade_help =
    "NAME:\n"
    "plan-upgrade - Set your pricing plan for Ostrel Cloud Container Registry.\n"
    "\n"
    "USAGE:\n"
    "   ostrelcloud cr plan-upgrade [PLAN]\n"
    "PLAN is the name of the pricing plan you want to upgrade to. If PLAN is not specified, the default is "
    "'Standard'.\n"
    "\n";

// ---- quota, quota-set, plan, plan-upgrade, iam-policies-enable ---------------

const Transcript k_account[] = {
    // quota
    {.name = "Quota",
     .args = {"quota"},
     .out = k_quota_heading + k_quota_table + "\nOK\n",
     .requests = {"GET /api/v1/quotas"}},
    {.name = "QuotaWithoutUsageRecord",
     .args = {"quota"},
     .faults = {quota_answer(R"({"limit":{"traffic":5368709120,"store":536870912}})")},
     .out = k_quota_heading +
            "QUOTA          LIMIT    USED   \n"
            "Pull traffic   5.0 GB   0 B   \n"
            "Storage        512 MB   0 B   \n"
            "\nOK\n"},
    // A successful answer without limits cannot be shown truthfully.
    {.name = "QuotaWithoutLimitRecord",
     .args = {"quota"},
     .faults = {quota_answer(R"({"usage":{"traffic":1,"store":2}})")},
     .status = 1,
     .out = k_quota_heading + "FAILED\nAn internal server error occurred.\n\n\n"},
    {.name = "QuotaTrafficExceeded",
     .args = {"quota"},
     .faults = {quota_answer(
         R"({"limit":{"traffic":1024,"store":18446744073709551615},"usage":{"traffic":1025,"store":99999}})")},
     .out = k_quota_heading +
            "QUOTA          LIMIT       USED   \n"
            "Pull traffic   1.0 kB      1.0 kB   \n"
            "Storage        Unlimited   98 kB   \n"
            "\n"
            "Your account has exceeded its pull traffic quota for the current month.\n"
            "Review your pull traffic quota in the preceding table, and use the 'vx cr plan' command to review "
            "your current pricing plan.\n"
            "If you want to modify your quota, run the 'vx cr quota-set' command. If you want to upgrade your "
            "plan, run the 'vx cr plan-upgrade' command.\n"
            "\nOK\n"},
    {.name = "QuotaBothExceeded",
     .args = {"quota"},
     .faults = {quota_answer(
         R"({"limit":{"traffic":1024,"store":1048576},"usage":{"traffic":1025,"store":1572864}})")},
     .out = k_quota_heading +
            "QUOTA          LIMIT    USED   \n"
            "Pull traffic   1.0 kB   1.0 kB   \n"
            "Storage        1.0 MB   1.5 MB   \n"
            "\n"
            "Your account has exceeded its pull traffic quota for the current month.\n"
            "Review your pull traffic quota in the preceding table, and use the 'ostrelcloud cr plan' command to "
            "review your current pricing plan.\n"
            "If you want to modify your quota, run the 'ostrelcloud cr quota-set' command. If you want to upgrade "
            "your plan, run the 'ostrelcloud cr plan-upgrade' command.\n"
            "\n"
            "Your account has exceeded its storage quota.\n"
            "Review your storage quota in the preceding table, and use the 'ostrelcloud cr plan' command to review "
            "your current pricing plan.\n"
            "You can either delete some images, or modify your quota and plan settings.\n"
            "If you want to modify your quota, run the 'ostrelcloud cr quota-set' command. If you want to upgrade "
            "your plan, run the 'ostrelcloud cr plan-upgrade' command.\n"
            "\nOK\n",
     .env = {{"VELMORA_CLI", "ostrelcloud"}}},
    {.name = "QuotaServerError",
     .args = {"quota"},
     .faults = {respond("GET", "/api/v1/quotas", 500)},
     .status = 1,
     .out = k_quota_heading + k_server_error},
    {.name = "QuotaNotLoggedIn",
     .args = {"quota"},
     .status = 1,
     .out = k_not_logged_in,
     .requests = {"none"},
     .home = {.logged_in = false}},
    {.name = "QuotaWithArgument",
     .args = {"quota", "extra"},
     .status = 1,
     .out = UsageFailure("NAME:\nquota - Display information about your Ostrel Cloud Container Registry quotas.\n\n"
                         "USAGE:\n   ostrelcloud cr quota\n\n"),
     .requests = {"none"}},

    // quota-set
    {.name = "QuotaSetBoth",
     .args = {"quota-set", "--storage", "300", "--traffic", "2048"},
     .out = "Setting quotas: 'storage: 300 , traffic: 2048'...\n\nOK\n",
     .requests = {"PATCH /api/v1/quotas"},
     .after = {{{"quota"},
                k_quota_heading +
                    "QUOTA          LIMIT    USED   \n"
                    "Pull traffic   2.0 GB   1.2 GB   \n"
                    "Storage        300 MB   231 MB   \n"
                    "\nOK\n"}}},
    {.name = "QuotaSetTrafficOnly",
     .args = {"quota-set", "--traffic", "0042"},
     .out = "Setting quotas: 'traffic: 0042'...\n\nOK\n",
     .requests = {"PATCH /api/v1/quotas"}},
    {.name = "QuotaSetUnlimitedAnyCase",
     .args = {"quota-set", "--storage", "UnLiMiTeD"},
     .out = "Setting quotas: 'storage: Unlimited'...\n\nOK\n",
     .requests = {"PATCH /api/v1/quotas"},
     .home = {.account = k_sandbox_other_account},
     .after = {{{"quota"},
                "Getting quotas and usage for the current month, for account 'Sandbox account'...\n\n"
                "QUOTA          LIMIT       USED   \n"
                "Pull traffic   Unlimited   88 MB   \n"
                "Storage        Unlimited   1.0 GB   \n"
                "\nOK\n"}}},
    {.name = "QuotaSetRefusedByPlan",
     .args = {"quota-set", "--storage", "unlimited", "--traffic", "10"},
     .status = 1,
     .out = "Setting quotas: 'storage: Unlimited , traffic: 10'...\n\n"
            "FAILED\nThe requested 'Storage' quota exceeds the pricing plan limit.\nThe limit is 512 megabytes.\n\n",
     .requests = {"PATCH /api/v1/quotas"}},
    {.name = "QuotaSetNegative",
     .args = {"quota-set", "--storage", "-5"},
     .status = 1,
     .out = "FAILED\nYou specified an invalid value '-5' for quota 'storage'.\n" + k_invalid_quota_tail,
     .requests = {"none"}},
    {.name = "QuotaSetFraction",
     .args = {"quota-set", "--storage", "1.5", "--traffic", "not looked at"},
     .status = 1,
     .out = "FAILED\nYou specified an invalid value '1.5' for quota 'storage'.\n" + k_invalid_quota_tail,
     .requests = {"none"}},
    {.name = "QuotaSetUnit",
     .args = {"quota-set", "--traffic", "10MB"},
     .status = 1,
     .out = "FAILED\nYou specified an invalid value '10MB' for quota 'traffic'.\n" + k_invalid_quota_tail,
     .requests = {"none"}},
    {.name = "QuotaSetAboveRange",
     .args = {"quota-set", "--storage", "10", "--traffic", "18446744073709551616"},
     .status = 1,
     .out = "FAILED\nYou specified an invalid value '18446744073709551616' for quota 'traffic'.\n" +
            k_invalid_quota_tail,
     .requests = {"none"}},
    {.name = "QuotaSetNoFlags",
     .args = {"quota-set"},
     .status = 1,
     .out = UsageFailure(k_quota_set_help),
     .requests = {"none"}},
    {.name = "QuotaSetNotLoggedIn",
     .args = {"quota-set", "--storage", "10"},
     .status = 1,
     .out = k_not_logged_in,
     .requests = {"none"},
     .home = {.logged_in = false}},
    {.name = "QuotaSetServerError",
     .args = {"quota-set", "--storage", "10"},
     .faults = {respond("PATCH", "/api/v1/quotas", 503)},
     .status = 1,
     .out = "Setting quotas: 'storage: 10'...\n\n" + k_server_error},

    // plan
    {.name = "Plan",
     .args = {"plan"},
     .out = k_plan_heading + "You are on the 'Free' pricing plan.\n\nOK\n",
     .requests = {"GET /api/v1/plans"}},
    {.name = "PlanNameNormalised",
     .args = {"plan"},
     .faults = {respond("GET", "/api/v1/plans", 200, R"({"plan":"STANDARD"})")},
     .out = k_plan_heading + "You are on the 'Standard' pricing plan.\n\nOK\n"},
    {.name = "PlanUnknownNameKept",
     .args = {"plan"},
     .faults = {respond("GET", "/api/v1/plans", 200, R"({"plan":"enterprise-2"})")},
     .out = k_plan_heading + "You are on the 'enterprise-2' pricing plan.\n\nOK\n"},
    {.name = "PlanServerError",
     .args = {"plan"},
     .faults = {respond("GET", "/api/v1/plans", 500)},
     .status = 1,
     .out = k_plan_heading + k_server_error},
    {.name = "PlanNotLoggedIn",
     .args = {"plan"},
     .status = 1,
     .out = k_not_logged_in,
     .requests = {"none"},
     .home = {.logged_in = false}},

    // plan-upgrade
    {.name = "PlanUpgradeDefaultYes",
     .args = {"plan-upgrade"},
     .stdin_text = "y\n",
     .out = plan_question("Standard") + "y\nSetting pricing plan: 'Standard'...\n\nOK\n",
     .requests = {"PATCH /api/v1/plans"},
     .after = {{{"plan"}, k_plan_heading + "You are on the 'Standard' pricing plan.\n\nOK\n"},
               {{"quota"},
                k_quota_heading +
                    "QUOTA          LIMIT       USED   \n"
                    "Pull traffic   Unlimited   1.2 GB   \n"
                    "Storage        Unlimited   231 MB   \n"
                    "\nOK\n"}}},
    {.name = "PlanUpgradeFreeLowerCase",
     .args = {"plan-upgrade", "free"},
     .stdin_text = "YES\n",
     .out = plan_question("Free") + "YES\nSetting pricing plan: 'Free'...\n\nOK\n",
     .requests = {"PATCH /api/v1/plans"}},
    {.name = "PlanUpgradeNo",
     .args = {"plan-upgrade", "standard"},
     .stdin_text = "n\n",
     .out = plan_question("Standard") + "n\n\nOperation canceled.\n",
     .requests = {"none"},
     .after = {{{"plan"}, k_plan_heading + "You are on the 'Free' pricing plan.\n\nOK\n"}}},
    {.name = "PlanUpgradeEmptyAnswer",
     .args = {"plan-upgrade"},
     .stdin_text = "\n",
     .out = plan_question("Standard") + "\n\nOperation canceled.\n",
     .requests = {"none"}},
    {.name = "PlanUpgradeBadAnswerAskedAgain",
     .args = {"plan-upgrade", "Free"},
     .stdin_text = "maybe\nno\n",
     .out = plan_question("Free") + "maybe\nPlease enter 'y', 'n', 'yes' or 'no'.\n" + plan_question("Free") +
            "no\n\nOperation canceled.\n",
     .requests = {"none"}},
    {.name = "PlanUpgradeEndOfInput",
     .args = {"plan-upgrade"},
     .status = 1,
     .out = plan_question("Standard") + "Could not read from input: EOF\n",
     .requests = {"none"}},
    {.name = "PlanUpgradeAnswerWithoutLineEnd",
     .args = {"plan-upgrade"},
     .stdin_text = "y",
     .status = 1,
     .out = plan_question("Standard") + "Could not read from input: EOF\n",
     .requests = {"none"}},
    // Other names are sent as typed, without a question; the sandbox knows only two plans.
    {.name = "PlanUpgradeOtherNameSentAsTyped",
     .args = {"plan-upgrade", "legacy"},
     .status = 1,
     .out = "Setting pricing plan: 'legacy'...\n\nFAILED\nThe pricing plan name provided is not valid.\n\n",
     .requests = {"PATCH /api/v1/plans"}},
    {.name = "PlanUpgradeServerError",
     .args = {"plan-upgrade"},
     .stdin_text = "y\n",
     .faults = {respond("PATCH", "/api/v1/plans", 500)},
     .status = 1,
     .out = plan_question("Standard") + "y\nSetting pricing plan: 'Standard'...\n\n" + k_server_error},
    {.name = "PlanUpgradeTwoPlans",
     .args = {"plan-upgrade", "Free", "Standard"},
     .status = 1,
     .out = UsageFailure(k_plan_upgrade_help),
     .requests = {"none"}},
    {.name = "PlanUpgradeNotLoggedIn",
     .args = {"plan-upgrade"},
     .stdin_text = "y\n",
     .status = 1,
     .out = k_not_logged_in,
     .requests = {"none"},
     .home = {.logged_in = false}},

    // iam-policies-enable
    {.name = "IamPoliciesEnableYes",
     .args = {"iam-policies-enable"},
     .stdin_text = "y\n",
     .out = k_iam_question + "y\nOK\n",
     .requests = {"PATCH /api/v1/auth"}},
    {.name = "IamPoliciesEnableNo",
     .args = {"iam-policies-enable"},
     .stdin_text = "n\n",
     .out = k_iam_question + "n\nOperation canceled.\n",
     .requests = {"none"}},
    {.name = "IamPoliciesEnableEmptyAnswer",
     .args = {"iam-policies-enable"},
     .stdin_text = "\n",
     .out = k_iam_question + "\nOperation canceled.\n",
     .requests = {"none"}},
    // An answer that cannot be read counts as no.
    {.name = "IamPoliciesEnableEndOfInput",
     .args = {"iam-policies-enable"},
     .out = k_iam_question + "Operation canceled.\n",
     .requests = {"none"}},
    {.name = "IamPoliciesEnableServerError",
     .args = {"iam-policies-enable"},
     .stdin_text = "yes\n",
     .faults = {respond("PATCH", "/api/v1/auth", 500)},
     .status = 1,
     .out = k_iam_question + "yes\n" + k_server_error},
    {.name = "IamPoliciesEnableNotLoggedIn",
     .args = {"iam-policies-enable"},
     .stdin_text = "y\n",
     .status = 1,
     .out = k_not_logged_in,
     .requests = {"none"},
     .home = {.logged_in = false}},
    {.name = "IamPoliciesEnableWithArgument",
     .args = {"iam-policies-enable", "now"},
     .status = 1,
     .out = UsageFailure("NAME:\niam-policies-enable - If you are using IAM authentication, this command enables "
                         "fine-grained authorization.\n\nUSAGE:\n   ostrelcloud cr iam-policies-enable\n\n"),
     .requests = {"none"}},
};

// ---- region, region-set, api, info ---------------------------------------------

// A host API endpoint of the staging environment.
const std::string k_staging_api = "https://cloud.stage1.ostrelcloud.example";

// The chooser's whole output for one round, with the echoed answer at the end. The caller includes
// the line end in the answer, or passes an empty string for end of input. The rows depend on this
// order: "2" gives eu-central, "3" global and "5" us-south. The empty brackets in the prompt mean
// there is no default, so an empty line leads to invalid_region(""). Another region in the list
// would shift the numbers and also change the "between 1 to 5" hint.
std::string region_choices(const std::string& answer) {
    return "Choose a region\n"
           "1. ap-south ('{registry}')\n"
           "2. eu-central ('{registry}')\n"
           "3. global ('{registry}')\n"
           "4. uk-south ('{registry}')\n"
           "5. us-south ('{registry}')\n"
           "Enter a number ()> " +
           answer;
}

// Output of the region command, which many rows run a second time in the same home to show what
// was stored. The registry stays a placeholder unless a row expects a fixed host. In staging the
// region shown is us-south even where the home is set to eu-central, so only the registry tells
// the staging rows apart.
std::string targeting(const std::string& region, const std::string& registry = "{registry}") {
    return "You are targeting region '" + region + "', the registry is '" + registry + "'.\n\nOK\n";
}

// Takes the resolved name, not the typed one: "UK-SOUTH" is reported as uk-south and "Frankfurt"
// as eu-central. This text only proves what the command reported; the rows that add a later region
// run prove that the choice was kept.
std::string region_set(const std::string& region) {
    return "The region is set to '" + region + "', the registry is '{registry}'.\n\nOK\n";
}

// The region appears lower-cased, so "Mars-North" is reported as 'mars-north'. When the chooser
// gets an empty line the quotes enclose nothing. The text ends with two blank lines, which the
// comparison of the whole output needs.
std::string invalid_region(const std::string& region) {
    return "FAILED\nInvalid region '" + region +
           "' specified. Specify a valid region or, to list the available regions, re-run the command with no "
           "parameters.\n\n\n";
}

// The first line is a heading row with empty titles. Its spaces follow the column widths: 21
// characters of label plus 3, then 3 more for the empty second column. A longer label would
// therefore change this line too. The table ends without the blank line and OK, because a service
// message can come between them.
const std::string k_api_table = "                           \nRegistry API endpoint   {api}/api   \n";

// The label column is as wide as 'Ostrel Cloud organization details', 33 characters plus 3. The
// verbose token labels are no longer than that, so they can be appended without changing these
// rows. Account and organization print as a name, a space and an id in brackets. With both empty
// that leaves " ()", which explains the extra space on the organization line and, without a login,
// on the account line.
const std::string k_info_rows =
    "                                       \n"
    "Container Registry                  {registry}   \n"
    "Container Registry API endpoint     {api}/api   \n"
    "Ostrel Cloud API endpoint           {api}   \n"
    "Ostrel Cloud account details        Mara Lindqvist's Account (7f3c1d9e2b4a4c8e9d0f1a2b3c4d5e6f)   \n"
    "Ostrel Cloud organization details    ()   \n";

// An `api` override in staging: the endpoint stored and what a later run makes of it.
Transcript staging_api(std::string name, std::string argument, const std::string& endpoint,
                       const std::string& registry) {
    return {.name = std::move(name),
            .args = {"api", std::move(argument)},
            .out = "Setting the Registry API endpoint to '" + endpoint + "'...\n\nOK\n",
            .requests = {"none"},
            .host_config = {{"APIEndpoint", k_staging_api}},
            .after = {{{"region"}, targeting("us-south", registry)}}};
}

// The strings used here are built during static initialization, which runs in order of definition
// within a source file, so the constants above must stay above the table. A row sets up the host
// region through .home, the host configuration through .host_config and the plug-in's stored
// settings through .plugin_settings. The .after runs use the same home, so an expected 'us-south'
// after a refused region-set shows that nothing was stored.
const Transcript k_region[] = {
    // region
    {.name = "Region", .args = {"region"}, .out = targeting("us-south"), .requests = {"none"}},
    {.name = "RegionFromHostAlias", .args = {"region"}, .out = targeting("eu-central"), .home = {.region = "eu-de"}},
    {.name = "RegionInternationalShownAsGlobal",
     .args = {"region"},
     .out = targeting("global"),
     .plugin_settings = {{"registry-config-region", "international"}}},
    {.name = "RegionInStaging",
     .args = {"region"},
     .out = targeting("us-south", "registry.stage1.ostrelcloud.example"),
     .home = {.region = "eu-central"},
     .host_config = {{"APIEndpoint", k_staging_api}}},
    {.name = "RegionNotLoggedIn", .args = {"region"}, .status = 1, .out = k_not_logged_in, .home = {.logged_in = false}},
    {.name = "RegionWithArgument",
     .args = {"region", "us-south"},
     .status = 1,
     .out = UsageFailure("NAME:\nregion - Display the targeted region.\n\nUSAGE:\n   ostrelcloud cr region\n\n")},

    // region-set by name
    {.name = "RegionSetByName",
     .args = {"region-set", "eu-central"},
     .out = region_set("eu-central"),
     .requests = {"none"},
     .after = {{{"region"}, targeting("eu-central")}}},
    {.name = "RegionSetNameLowerCased",
     .args = {"region-set", "UK-SOUTH"},
     .out = region_set("uk-south"),
     .after = {{{"region"}, targeting("uk-south")}}},
    {.name = "RegionSetByAlias",
     .args = {"region-set", "Frankfurt"},
     .out = region_set("eu-central"),
     .after = {{{"region"}, targeting("eu-central")}}},
    {.name = "RegionSetGlobal",
     .args = {"region-set", "global"},
     .out = region_set("global"),
     .after = {{{"region"}, targeting("global")}}},
    {.name = "RegionSetUnknown",
     .args = {"region-set", "Mars-North"},
     .status = 1,
     .out = invalid_region("mars-north"),
     .after = {{{"region"}, targeting("us-south")}}},
    {.name = "RegionSetInStaging",
     .args = {"region-set", "eu-central"},
     .out = "Setting a region is not supported in the Ostrel Staging environment.\n\nOK\n",
     .host_config = {{"APIEndpoint", k_staging_api}},
     .plugin_settings = {{"registry-endpoint", "{api}/api"}},
     .after = {{{"region"}, targeting("us-south")}}},
    {.name = "RegionSetNotLoggedIn",
     .args = {"region-set", "eu-central"},
     .status = 1,
     .out = k_not_logged_in,
     .home = {.logged_in = false}},
    {.name = "RegionSetTwoRegions",
     .args = {"region-set", "eu-central", "uk-south"},
     .status = 1,
     .out = UsageFailure("NAME:\nregion-set - Set a target region for the Ostrel Cloud Container Registry "
                         "commands.\n\nUSAGE:\n   ostrelcloud cr region-set [REGION]\nREGION is the name of your "
                         "target region.\n\n")},

    // region-set through the chooser; the hidden ap-north is never offered
    {.name = "RegionChooserBadNumberThenGood",
     .args = {"region-set"},
     .stdin_text = "9\n2\n",
     .out = region_choices("9\n") + "Please enter a number between 1 to 5.\n" + region_choices("2\n") +
            region_set("eu-central"),
     .after = {{{"region"}, targeting("eu-central")}}},
    {.name = "RegionChooserGlobal",
     .args = {"region-set"},
     .stdin_text = "3\n",
     .out = region_choices("3\n") + region_set("global"),
     .home = {.region = "uk-south"},
     .after = {{{"region"}, targeting("global")}}},
    // The current region is hidden: it is left out too.
    {.name = "RegionChooserFromHiddenRegion",
     .args = {"region-set"},
     .stdin_text = "5\n",
     .out = region_choices("5\n") + region_set("us-south"),
     .home = {.region = "ap-north"},
     .after = {{{"region"}, targeting("us-south")}}},
    {.name = "RegionChooserNothingChosen",
     .args = {"region-set"},
     .stdin_text = "\n",
     .status = 1,
     .out = region_choices("\n") + invalid_region("")},
    {.name = "RegionChooserEndOfInput",
     .args = {"region-set"},
     .status = 1,
     .out = region_choices("") + "FAILED\nAn internal server error occurred.\n\n\n"},
    {.name = "RegionChooserNoRegionsList",
     .args = {"region-set"},
     .stdin_text = "1\n",
     .status = 1,
     .out = "FAILED\nUnable to retrieve the list of available regions. Try again later or contact Ostrel Cloud "
            "support.\n\n\n",
     .plugin_settings = {{"registry-config-qrx-regions-list", "not a regions document"}}},

    // api
    {.name = "Api", .args = {"api"}, .out = k_api_table + "\nOK\n", .requests = {"GET /api/v1/messages"}},
    {.name = "ApiWithServiceMessage",
     .args = {"api"},
     .faults = {respond("GET", "/api/v1/messages", 200, R"("Maintenance on Sunday, 02:00 to 04:00 UTC.")")},
     .out = k_api_table + "\nMaintenance on Sunday, 02:00 to 04:00 UTC.\n\nOK\n"},
    // The service message is optional: a failure to read it shows nothing.
    {.name = "ApiServiceMessageUnavailable",
     .args = {"api"},
     .faults = {respond("GET", "/api/v1/messages", 500)},
     .out = k_api_table + "\nOK\n"},
    {.name = "ApiOverrideOutsideStaging",
     .args = {"api", "dev"},
     .status = 1,
     .out = "FAILED\nEndpoint for Ostrel Cloud Container Registry commands cannot be overridden\n\n\n",
     .requests = {"none"},
     .after = {{{"api"}, k_api_table + "\nOK\n"}}},
    {.name = "ApiInStaging",
     .args = {"api"},
     .out = k_api_table + "\nOK\n",
     .requests = {"GET /api/v1/messages"},
     .host_config = {{"APIEndpoint", k_staging_api}},
     .plugin_settings = {{"registry-endpoint", "{api}/api"}}},
    staging_api("ApiDev", "dev", "https://registry.dev.ostrelcloud.example/api", "registry.dev.ostrelcloud.example"),
    staging_api("ApiQrxdev", "qrxdev", "https://dev.ocr.example/api", "dev.ocr.example"),
    staging_api("ApiDevqrx", "devqrx", "https://dev.ocr.example/api", "dev.ocr.example"),
    staging_api("ApiPrestage", "prestage", "https://registry.prestage.ostrelcloud.example/api",
                "registry.prestage.ostrelcloud.example"),
    staging_api("ApiQrxpre", "qrxpre", "https://pre.ocr.example/api", "pre.ocr.example"),
    staging_api("ApiPreqrx", "preqrx", "https://pre.ocr.example/api", "pre.ocr.example"),
    staging_api("ApiStage", "stage", "https://registry.stage1.ostrelcloud.example/api",
                "registry.stage1.ostrelcloud.example"),
    staging_api("ApiQrxstg", "qrxstg", "https://stg.ocr.example/api", "stg.ocr.example"),
    staging_api("ApiStgqrx", "stgqrx", "https://stg.ocr.example/api", "stg.ocr.example"),
    // A host-name fragment selects its environment; the first matching one wins.
    staging_api("ApiHostFragment", "https://my.prestage.ostrelcloud.example/api",
                "https://registry.prestage.ostrelcloud.example/api", "registry.prestage.ostrelcloud.example"),
    // Exact names are case-sensitive; anything else is stored unchanged.
    staging_api("ApiNameCaseSensitive", "DEV", "DEV", "DEV"),
    staging_api("ApiArbitraryUrl", "https://registry.private.example:8443/api",
                "https://registry.private.example:8443/api", "registry.private.example:8443"),
    {.name = "ApiTwoArguments",
     .args = {"api", "dev", "stage"},
     .status = 1,
     .out = UsageFailure("NAME:\napi - Display Ostrel Cloud Container Registry API endpoint.\n\nUSAGE:\n"
                         "   ostrelcloud cr api\n\n"),
     .requests = {"none"}},

    // info
    {.name = "Info", .args = {"info"}, .out = k_info_rows + "\nOK\n", .requests = {"GET /api/v1/messages"}},
    {.name = "InfoVerbose",
     .args = {"info", "--verbose"},
     .out = k_info_rows +
            "Current Ostrel Cloud bearer token      \n"
            "Current IAM bearer token            Bearer {*}   \n"
            "\nOK\n"},
    {.name = "InfoWithServiceMessage",
     .args = {"info"},
     .faults = {respond("GET", "/api/v1/messages", 200, R"("Maintenance on Sunday.")")},
     .out = k_info_rows + "\nMaintenance on Sunday.\n\nOK\n"},
    {.name = "InfoWithoutLogin",
     .args = {"info"},
     .out = "                                       \n"
            "Container Registry                  {registry}   \n"
            "Container Registry API endpoint     {api}/api   \n"
            "Ostrel Cloud API endpoint           {api}   \n"
            "Ostrel Cloud account details         ()   \n"
            "Ostrel Cloud organization details    ()   \n"
            "\nOK\n",
     .home = {.account = "", .logged_in = false}},
    {.name = "InfoWithArgument",
     .args = {"info", "extra"},
     .status = 1,
     .out = UsageFailure("NAME:\ninfo - Information about the current Ostrel Cloud Container Registry command "
                         "session.\n\nUSAGE:\n   ostrelcloud cr info [--verbose]\n\nOPTIONS:\n"
                         "   --verbose  Displays extra information.\n\n"),
     .requests = {"none"}},
};

// A type of its own gives the parameterized tests their suite name, and passing itself to the base
// template ties that base to this suite. The fixture for the request bodies derives from it to get
// the same runner.
class AccountE2E : public TranscriptTest<AccountE2E> {};

// One body serves both tables: GetParam() is the row and the runner does all comparing. A new case
// therefore needs only a new row, unless it has to check something a Transcript cannot express, as
// the tests on request bodies and trace output do.
TEST_P(AccountE2E, Transcript) { runner().run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Account, AccountE2E, ::testing::ValuesIn(k_account), TranscriptParamName());
// The prefix must differ from the one above, as both instantiate the same suite and the prefix is
// what separates their test names.
INSTANTIATE_TEST_SUITE_P(Region, AccountE2E, ::testing::ValuesIn(k_region), TranscriptParamName());

// The bodies of the quota and plan changes: values exactly as typed, absent ones as 0,
// "unlimited" as all bits set, plan names as the question showed them or as typed.
class AccountBodiesE2E : public AccountE2E {
protected:
    // Returns the parsed bodies of the recorded requests that match both method and path, in the
    // order recorded, or an empty list if there are none. Matching on the method matters for a row
    // such as QuotaSetBoth, whose later quota run reads the same path with GET. json::parse throws
    // on a body that is not JSON, including an empty one, which fails the calling test.
    std::vector<json> bodies(const std::string& method, const std::string& path) {
        std::vector<json> out;
        for (const ReceivedRequest& r : runner().sandbox().requests()) {
            if (r.method == method && r.path == path) {
                out.push_back(json::parse(r.body));
            }
        }
        return out;
    }
};

// Reuses rows of the table, so the transcripts are compared again and the bodies are checked on
// top. TEST_F works on this fixture although it derives from a parameterized one, as long as
// GetParam() is not called: there is no parameter in these tests.
TEST_F(AccountBodiesE2E, QuotaValuesSentAsTyped) {
    // Null means that the row was not found, which is checked after the search.
    const Transcript* both = nullptr;
    const Transcript* traffic_only = nullptr;
    const Transcript* unlimited = nullptr;
    // The rows are found by name, so they can be moved within the table but not renamed without
    // changing this loop. The pointers refer to a static array and stay valid for the whole test.
    for (const Transcript& t : k_account) {
        if (t.name == "QuotaSetBoth") both = &t;
        if (t.name == "QuotaSetTrafficOnly") traffic_only = &t;
        if (t.name == "QuotaSetRefusedByPlan") unlimited = &t;
    }
    // Must be an ASSERT: it leaves the test at once, where an EXPECT would go on and dereference a
    // null pointer for a renamed row.
    ASSERT_TRUE(both && traffic_only && unlimited);

    // The run has to come first, since bodies() reads what the sandbox recorded during it.
    runner().run(*both);
    auto sent = bodies("PATCH", "/api/v1/quotas");
    // Stops here if the count is wrong, because sent[0] does not exist in an empty list. It also
    // proves that the command sends one PATCH and not one for each flag.
    ASSERT_EQ(sent.size(), 1u);
    // The storage flag travels under the key "store". The numbers are the typed megabytes and not
    // bytes: 2048 is sent as 2048, and the later quota run of this row shows it as 2.0 GB.
    // Comparing parsed JSON makes the order of the keys irrelevant but still rejects an additional
    // key.
    EXPECT_EQ(sent[0], json::parse(R"({"traffic":2048,"store":300})"));

    runner().run(*traffic_only);
    sent = bodies("PATCH", "/api/v1/quotas");
    // Still one, although this is the second PATCH to that path in the test: the record has to
    // cover the latest run only. If it grew over runs, this count would be 2 and sent[0] would be
    // the body of the first run.
    ASSERT_EQ(sent.size(), 1u);
    // The progress line repeats "0042" as typed, while the body carries the number 42. The leading
    // zeros do not make it octal, which would give 34.
    EXPECT_EQ(sent[0], json::parse(R"({"traffic":42,"store":0})"));

    // The plan refuses this change and the row expects status 1, but the sandbox has still
    // recorded the request, so the body can be checked.
    runner().run(*unlimited);
    sent = bodies("PATCH", "/api/v1/quotas");
    ASSERT_EQ(sent.size(), 1u);
    // The value is 2^64 - 1, which does not fit a signed 64-bit integer, so both the read and the
    // literal are unsigned. The word 'unlimited' is thus sent as a number and not as text.
    EXPECT_EQ(sent[0]["store"].get<std::uint64_t>(), 18446744073709551615u);
    // A missing key would not pass unnoticed: operator[] on a non-const object adds a null for it,
    // and get throws on null, which fails the test.
    EXPECT_EQ(sent[0]["traffic"].get<std::uint64_t>(), 10u);
}

// Runs three rows and checks the body each one sent: a plan name with its case corrected, a name
// passed through untouched, and the switch for IAM policies. The rows run in table order, and each
// check directly follows its own run because the next run replaces the recorded requests.
TEST_F(AccountBodiesE2E, PlanNamesSent) {
    for (const Transcript& t : k_account) {
        if (t.name == "PlanUpgradeFreeLowerCase") {
            runner().run(t);
            // Typed as "free", sent as "Free", the same spelling as in the question. The inner
            // braces build an object with one key from a name and value pair. Comparing whole
            // lists checks the number of requests too, and the outer parentheses keep the commas
            // from splitting the macro's arguments.
            EXPECT_EQ(bodies("PATCH", "/api/v1/plans"), (std::vector<json>{json{{"plan", "Free"}}}));
        }
        if (t.name == "PlanUpgradeOtherNameSentAsTyped") {
            runner().run(t);
            // This name is sent without a question and refused by the sandbox, so the row ends
            // with status 1. The recorded body still shows that the plug-in left the judgement of
            // the name to the service.
            EXPECT_EQ(bodies("PATCH", "/api/v1/plans"), (std::vector<json>{json{{"plan", "legacy"}}}));
        }
        if (t.name == "IamPoliciesEnableYes") {
            runner().run(t);
            // The value is the JSON boolean true; a string "true" or a number 1 would not compare
            // equal.
            EXPECT_EQ(bodies("PATCH", "/api/v1/auth"), (std::vector<json>{json{{"iam_authz", true}}}));
        }
    }
}

// A quota text that cannot be read leaves its reason in the trace.
TEST_F(AccountBodiesE2E, QuotaParseFailureTraced) {
    // Built here instead of in the table because it needs a look at the error stream after the
    // run. Its expected output is the same text as without tracing, so the test also shows that
    // the trace does not mix with the normal output.
    Transcript t{.name = "Traced",
                 .args = {"quota-set", "--storage", "1.5"},
                 .status = 1,
                 .out = "FAILED\nYou specified an invalid value '1.5' for quota 'storage'.\n" + k_invalid_quota_tail,
                 .env = {{"VELMORA_TRACE", "true"}}};
    // Fills the result that last() returns, so it has to come before the check.
    runner().run(t);
    // Searches for a part of the error stream rather than comparing all of it, as a trace can hold
    // other lines. The message must name the quota, the expected type and the rejected text. On a
    // failure the whole stream is printed, since the bare positions would not show what was
    // written instead.
    EXPECT_NE(runner().last().err.find("Error parsing storage quota as uint64: strconv.ParseUint: parsing \"1.5\": "
                                        "invalid syntax"),
              std::string::npos)
        << runner().last().err;
}

}  // namespace
}  // namespace cr::test
