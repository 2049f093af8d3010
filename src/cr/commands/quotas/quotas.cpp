/*
 * Shows and changes an account's quotas and pricing plan, and turns on IAM authorization. Each Run
 * settles usage and login first, then talks to the registry client `API`, and ends with OK unless
 * a failure or a declined question stops it. quota-set turns flag text into numbers through
 * ParseQuotaValue, while the quota table turns numbers into text through displayMB. The code
 * relies on the failing helpers not returning, because the lines after them use the values they
 * guard.
 */
#include <cr/commands/quotas/quotas.hpp>

#include <cmath>
#include <cstdio>

#include <cr/commands/common/colors.hpp>
#include <cr/commands/common/helpers.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/terminal/ui.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/cli/context.hpp>
#include <cr/lib/text/strings.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/regions/deployment_values.hpp>
#include <cr/service/regions/regions.hpp>
#include <cr/service/registry/registry_client.hpp>

namespace cr::cmd {
namespace {

using i18n::T;

// The literal word that quota-set prints and, in any case, accepts; the quota table uses a
// translated text instead.
constexpr const char* k_unlimited_text = "Unlimited";

// Arguments are checked before the login, so a stray argument gives the usage text even when
// nobody is logged in.
void requireNoArguments(const lib::cli::Context& c, fw::terminal::UI& ui, fw::PluginContext& context) {
    if (c.NArg() != 0) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
}

bool isUnlimitedText(std::string_view text) { return lib::EqualFoldASCII(text, "UNLIMITED"); }

std::string limitText(std::uint64_t limit) {
    return limit == k_unlimited_quota ? T("CRC0118I") : displayMB(limit);
}

// A yes/no question defaulting to no. Returns the prompt's error text, if any.
std::optional<std::string> confirm(fw::terminal::UI& ui, std::string question, bool& answer) {
    // Overrides whatever the caller had stored, so a question that was never answered cannot pass
    // for a yes.
    answer = false;
    if (auto asked = ui.Prompt(std::move(question)).Resolve(&answer); !asked) {
        // Resolve was handed the variable, and a caller may read it despite the error, as
        // EnableIAM does.
        answer = false;
        return asked.error().message;
    }
    return std::nullopt;
}

}  // namespace

std::string displayMB(std::uint64_t value) {
    // Zero has no logarithm, and 1 to 9 would leave the format below as "5.0 B" instead of "5 B".
    if (value < 10) {
        return std::to_string(value) + " B";
    }
    static constexpr const char* k_units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    const double v = static_cast<double>(value);
    // The exponent is the whole number of times 1024 goes into the value as a power: 1572864 gives
    // about 2.06, so 2 and "MiB". The clamp on the next line keeps the index inside k_units.
    int e = static_cast<int>(std::floor(std::log(v) / std::log(1024.0)));
    e = std::max(0, std::min(e, 6));
    // Rounds to one decimal before the format is picked. 10239 bytes are 9.999 KiB, which becomes
    // 10.0 and prints as "10 kB"; picking by the unrounded number would print "10.0 kB".
    const double s = std::floor(v / std::pow(1024.0, e) * 10 + 0.5) / 10;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, s < 10 ? "%.1f %s" : "%.0f %s", s, k_units[e]);
    std::string text = buffer;
    // Turns "KiB" into "KB", which the loop below makes "kB"; a plain "B" has no 'i' and stays as
    // it is.
    if (auto i = text.find('i'); i != std::string::npos) {
        text.erase(i, 1);
    }
    for (char& ch : text) {
        if (ch == 'K') {
            ch = 'k';
        }
    }
    return text;
}

// `value` changes only on success and `error` only on failure. Typing 18446744073709551615 gives
// the same number as "unlimited".
bool ParseQuotaValue(const std::string& text, std::uint64_t& value, std::string& error) {
    if (isUnlimitedText(text)) {
        value = k_unlimited_quota;
        return true;
    }
    const std::string prefix = "strconv.ParseUint: parsing \"" + text + "\": ";
    // Without this check an empty text would skip the loop and be accepted as 0.
    if (text.empty()) {
        error = prefix + "invalid syntax";
        return false;
    }
    std::uint64_t result = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            error = prefix + "invalid syntax";
            return false;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
        // Tested before multiplying, because unsigned arithmetic wraps silently. After
        // 1844674407370955161, a next digit of 5 just reaches the maximum, while 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (result > (k_unlimited_quota - digit) / 10) {
            error = prefix + "value out of range";
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

void Quota::Run(const lib::cli::Context& c) {
    requireNoArguments(c, ui, context);
    ui.Say(T("CRC0119I", {{"AccountName", EntityNameColor(lib::SafeLine(svc::GetAccountName(context)))}}) + "\n");

    const svc::QuotaAPIResponse quotas = ValueOrAbort(ui, API.GetQuotas(context));
    if (!quotas.Limit) {
        // A successful answer without limits cannot be shown truthfully.
        fw::Logger().Println("The quota answer has no limit record");
        FailWithError(T("CRC0028E"), ui);
    }
    // Missing usage is shown as zero used, unlike a missing limit, which has already ended the
    // command.
    const svc::QuotaResponse usage = quotas.Usage.value_or(svc::QuotaResponse{});
    const svc::QuotaResponse& limit = *quotas.Limit;

    auto usageText = [](std::uint64_t used, std::uint64_t max, bool& exceeded) {
        // Raw bytes are compared, strictly: usage equal to the limit is fine, but 1025 against
        // 1024 is exceeded although both cells read "1.0 kB".
        exceeded = max != k_unlimited_quota && used > max;
        return exceeded ? FailureColor(displayMB(used)) : SuccessColor(displayMB(used));
    };
    bool traffic_exceeded = false;
    bool storage_exceeded = false;
    auto table = ui.Table({T("CRC0110I"), T("CRC0111I"), T("CRC0112I")});
    table.Add({T("CRC0114I"), limitText(limit.Traffic), usageText(usage.Traffic, limit.Traffic, traffic_exceeded)});
    table.Add({T("CRC0115I"), limitText(limit.Store), usageText(usage.Store, limit.Store, storage_exceeded)});
    table.Print();

    // An exceeded quota adds advice and is no failure, so the run still ends with OK.
    if (traffic_exceeded || storage_exceeded) {
        ui.Say("");
        const std::string cli = context.CLIName();
        auto command = [&](const char* name) { return CommandColor(cli + " cr " + name); };
        const std::vector<i18n::Var> vars = {{"PlanCommand", command("plan")},
                                             {"QuotaSetCommand", command("quota-set")},
                                             {"PlanUpgradeCommand", command("plan-upgrade")}};
        if (traffic_exceeded) {
            ui.Say(T("CRC0116I", vars));
        }
        if (storage_exceeded) {
            if (traffic_exceeded) {
                ui.Say("");
            }
            ui.Say(T("CRC0117I", vars));
        }
    }
    ui.Say("");
    ui.Ok();
}

void QuotaSet::Run(const lib::cli::Context& c) {
    requireNoArguments(c, ui, context);
    const std::string storage = c.String("storage");
    const std::string traffic = c.String("traffic");
    if (storage.empty() && traffic.empty()) {
        FailWithUsage(c, ui);
    }

    // Starts at zero so that a flag not given goes out as 0, which leaves that quota unchanged.
    svc::QuotaResponse quotas{};
    std::string details;
    auto take = [&](const std::string& text, const char* name, std::uint64_t& value) {
        std::string error;
        if (!ParseQuotaValue(text, value, error)) {
            fw::Logger().Println(std::string("Error parsing ") + name + " quota as uint64: " + error);
            FailWithError(T("CRC0131E", {{"Value", FailureColor(text)},
                                         {"Quota", EntityNameColor(name)},
                                         {"Unlimited", EntityNameColor(k_unlimited_text)}}),
                          ui);
        }
        // Tests the parsed number rather than the text, so "000" is refused too.
        if (value == 0) {
            // The service reads 0 as "leave this quota as it is": an explicit 0
            // would print OK and change nothing.
            fw::Logger().Println(std::string("Refusing a ") + name + " quota of 0, which the service ignores");
            FailWithError(T("CRC0815E", {{"Quota", EntityNameColor(name)},
                                         {"Unlimited", EntityNameColor(k_unlimited_text)}}),
                          ui);
        }
        // A number is echoed as typed: "007" is shown as "007" while 7 is sent.
        const std::string shown = isUnlimitedText(text) ? std::string(k_unlimited_text) : text;
        details += (details.empty() ? "" : " , ") + std::string(name) + ": " + shown;
    };
    // Storage goes first, so a bad storage value ends the command before the traffic value is
    // looked at.
    if (!storage.empty()) {
        take(storage, "storage", quotas.Store);
    }
    if (!traffic.empty()) {
        take(traffic, "traffic", quotas.Traffic);
    }

    ui.Say(T("CRC0130I", {{"QuotaDetails", EntityNameColor(details)}}) + "\n");
    AbortOnError(ui, API.SetQuotas(context, quotas));
    ui.Ok();
}

void Plan::Run(const lib::cli::Context& c) {
    requireNoArguments(c, ui, context);
    ui.Say(T("CRC0132I", {{"AccountName", EntityNameColor(lib::SafeLine(svc::GetAccountName(context)))}}) + "\n");
    const svc::PlanResponse plan = ValueOrAbort(ui, API.GetPlan(context));
    std::string name = plan.Plan;
    // Only the letter case of known names is corrected; another name is shown as the service gave
    // it.
    for (const char* known : {"Free", "Standard", "Legacy"}) {
        if (lib::EqualFoldASCII(name, known)) {
            name = known;
        }
    }
    ui.Say(T("CRC0134I", {{"Plan", EntityNameColor(lib::SafeLine(name))}}));
    ui.Say("");
    ui.Ok();
}

void PlanUpgrade::Run(const lib::cli::Context& c) {
    if (c.NArg() > 1) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
    std::string plan = c.NArg() == 1 ? c.Args()[0] : "Standard";

    // Stays true for a plan outside the guarded list, which is therefore sent without a question
    // and as typed.
    bool confirmed = true;
    for (const char* guarded : {"Free", "Standard"}) {
        if (!lib::EqualFoldASCII(plan, guarded)) {
            continue;
        }
        // The listed spelling replaces the typed one in both the question and the request: "free"
        // is sent as "Free".
        plan = guarded;
        const std::string question =
            "\n" + T("CRC0135I", {{"Plan", EntityNameColor(plan)}, {"DocLink", std::string(svc::DocLink)}});
        if (auto err = confirm(ui, question, confirmed)) {
            // An unreadable answer fails the command here, whereas a plain no is only a
            // cancellation.
            abort_with(*err);
        }
        break;
    }
    if (!confirmed) {
        ui.Warn("\n" + T("CRC0035W"));
        return;
    }
    ui.Say(T("CRC0133I", {{"Plan", EntityNameColor(lib::SafeLine(plan))}}) + "\n");
    AbortOnError(ui, API.SetPlan(context, svc::PlanResponse{plan}));
    ui.Ok();
}

void EnableIAM::Run(const lib::cli::Context& c) {
    requireNoArguments(c, ui, context);
    bool confirmed = false;
    // A confirmation that cannot be read counts as no.
    (void)confirm(ui, "\n" + T("CRC0573W"), confirmed);
    // Covers a no, an empty answer and a failed prompt alike; the command then returns normally
    // without a request.
    if (!confirmed) {
        ui.Warn(T("CRC0035W"));
        return;
    }
    AbortOnError(ui, API.EnableIAMAuthz(context));
    ui.Ok();
}

}  // namespace cr::cmd
