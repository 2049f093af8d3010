/*
 * Shows and changes the registry region and the API endpoint, and prints the session's details.
 * The commands check arguments, and apart from API and Info also the login, before reading the
 * session through the svc functions. A region picked from the prompt takes the same lookup and
 * save as one given as an argument. Text from the session or the service passes through SafeLine
 * before it is printed, and endpoint URLs through RedactedURL as well.
 */
#include <cr/commands/region/region.hpp>

#include <algorithm>

#include <cr/commands/common/colors.hpp>
#include <cr/commands/common/helpers.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/rest/http.hpp>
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
using lib::SafeLine;

// One choice of the region list: the name, then the registry host in quotes.
std::string makeRegionOption(const svc::RegistryQRXRegionDesc& region) {
    // The name must come first and be followed by a space, because chooseRegion cuts the chosen
    // option at its first space to get the name back.
    return SafeLine(svc::StandardiseGlobal(region.Name)) + " ('" +
           EntityNameColor(SafeLine(svc::GetRightURLFromRegion(region))) + "')";
}

// Asks the user for a region; returns its name (empty when nothing was chosen).
std::string chooseRegion(fw::terminal::UI& ui, fw::PluginContext& context) {
    auto regions = svc::GetRegionList(context);
    if (!regions) {
        FailWithError(T("CRC0508E"), ui);
    }
    std::vector<std::string> options;
    const svc::RegistryQRXRegionDesc current = svc::GetCurrentRegionObject(context);
    // The current and the international region are added from their own lookups, so they are
    // offered even if the list lacks them. The loop below skips both names to avoid offering them
    // twice.
    if (!current.Hidden) {
        options.push_back(makeRegionOption(current));
    }
    if (current.Name != svc::RegistryInternational) {
        // A failed lookup only leaves this option out; the prompt still works with the others.
        auto international = svc::LookupRegion(context, svc::RegistryInternational);
        if (international && !international->Hidden) {
            options.push_back(makeRegionOption(*international));
        }
    }
    for (const auto& region : *regions) {
        if (region.Name != current.Name && region.Name != svc::RegistryInternational && !region.Hidden) {
            options.push_back(makeRegionOption(region));
        }
    }
    // Sorting makes the order independent of the three steps above, so the current region gets no
    // special place.
    std::sort(options.begin(), options.end());

    std::string chosen;
    if (auto asked = ui.ChoicesPrompt(T("CRC0507I"), options).Resolve(&chosen); !asked) {
        fw::Logger().Println("Error getting choice for region: " + asked.error().message);
        FailWithError(T("CRC0028E"), ui);
    }
    // An option "abc ('host')" gives "abc". Without a space, find returns npos and substr keeps
    // the whole text, so an empty choice stays empty.
    return chosen.substr(0, chosen.find(' '));
}

// A two-column table without headings, then the service message, then OK.
void printDetails(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api,
                  const std::vector<std::pair<std::string, std::string>>& rows) {
    auto table = ui.Table({"", ""});
    for (const auto& [name, value] : rows) {
        table.Add({name, SafeLine(value)});
    }
    table.Print();
    WriteCorvellMessage(context, ui, api);
    ui.Say("");
    ui.Ok();
}

}  // namespace

// The first environment that matches wins, either by one of its exact, case-sensitive names or by
// its host fragment anywhere in the argument. Text that matches none is returned unchanged and
// taken as the endpoint itself.
std::string DevelopmentEndpointFor(std::string_view argument) {
    for (const auto& environment : svc::k_development_endpoints) {
        // Empty entries in `names` are skipped, or an empty argument would match them.
        const bool named = std::any_of(environment.names.begin(), environment.names.end(),
                                       [&](std::string_view name) { return !name.empty() && name == argument; });
        if (named || argument.find(environment.host_fragment) != std::string_view::npos) {
            return std::string(environment.endpoint);
        }
    }
    return std::string(argument);
}

void Region::Run(const lib::cli::Context& c) {
    if (c.NArg() != 0) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
    const std::string registry = svc::GetRegistryDNS(context);
    // On stage the default region is reported instead of the session's current one.
    const std::string region = svc::IsStage(context) ? std::string(svc::RegistryDefaultRegion)
                                                     : svc::StandardiseGlobal(svc::GetCurrentRegion(context));
    ui.Say(T("CRC0504I",
             {{"Region", EntityNameColor(SafeLine(region))}, {"Registry", EntityNameColor(SafeLine(registry))}}));
    ui.Say("");
    ui.Ok();
}

void RegionSet::Run(const lib::cli::Context& c) {
    if (c.NArg() > 1) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
    // A stage session has no region to change, so the command explains this and succeeds without
    // looking at the argument or saving.
    if (svc::IsStage(context)) {
        ui.Say(T("CRC0505I"));
        ui.Say("");
        ui.Ok();
        return;
    }
    // Comes before both the prompt and the lookup, which work on the regions.
    svc::RefreshRegions(context);
    // Only a typed name is lower-cased; a name from the prompt is looked up as chosen.
    const std::string wanted = c.NArg() == 1 ? lib::ToLowerASCII(c.Args()[0]) : chooseRegion(ui, context);

    auto found = svc::LookupRegion(context, wanted);
    if (!found) {
        FailWithError(T("CRC0506E", {{"Region", EntityNameColor(SafeLine(wanted))}}), ui);
    }
    // Saved before the region is announced: a setting that did not stick is a failure.
    if (auto saved = svc::SetRegionOverride(context, found->Name); !saved) {
        FailWithError(saved.error().message(), ui);
    }
    ui.Say(T("CRC0509I", {{"Region", EntityNameColor(SafeLine(svc::StandardiseGlobal(found->Name)))},
                          {"Registry", EntityNameColor(SafeLine(svc::GetRightURLFromRegion(*found)))}}));
    ui.Say("");
    ui.Ok();
}

void API::Run(const lib::cli::Context& c) {
    if (c.NArg() > 1) {
        FailWithUsage(c, ui);
    }
    if (c.NArg() == 0) {
        // Inside this class plain `API` names the class itself, so the inherited client needs the
        // qualifier; Info can use the short form.
        printDetails(ui, context, ServiceCommand::API,
                     {{T("CRC0052I"), fw::RedactedURL(svc::GetCorvellEndpoint(context))}});
        return;
    }
    // Showing the endpoint works in any session, but changing it is refused outside stage.
    if (!svc::IsStage(context)) {
        FailWithError(T("CRC0054E"), ui);
    }
    const std::string endpoint = DevelopmentEndpointFor(c.Args()[0]);
    ui.Say(T("CRC0053I", {{"Endpoint", EntityNameColor(SafeLine(fw::RedactedURL(endpoint)))}}));
    // Stores the full endpoint; the redacted form is only for display.
    if (auto saved = svc::SetConfig(svc::ConfigRegistryEndpoint, endpoint, context.PluginConfig()); !saved) {
        FailWithError(saved.error().message(), ui);
    }
    ui.Say("");
    ui.Ok();
}

void Info::Run(const lib::cli::Context& c) {
    if (c.NArg() != 0) {
        FailWithUsage(c, ui);
    }
    const bool verbose = GetBool("verbose", c, ui);
    std::vector<std::pair<std::string, std::string>> rows = {
        {T("CRC0033I"), svc::GetRegistryDNS(context)},
        {T("CRC0031I"), fw::RedactedURL(svc::GetCorvellEndpoint(context))},
        {T("CRC0032I"), fw::RedactedURL(context.APIEndpoint())},
        {T("CRC0037I"), svc::GetAccountName(context) + " (" + svc::GetAccountID(context) + ")"},
        {T("CRC0030I"), svc::GetOrgName(context) + " (" + svc::GetOrgID(context) + ")"},
    };
    // The token rows are added only on request, so the default output carries neither.
    if (verbose) {
        rows.push_back({T("CRC0029I"), svc::GetUAAToken(context)});
        rows.push_back({T("CRC0038I"), svc::GetIAMToken(context)});
    }
    printDetails(ui, context, API, rows);
}

}  // namespace cr::cmd
