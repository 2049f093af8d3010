/*
 * Adds, deletes and lists registry namespaces for the logged-in account. Adding and deleting share
 * one check of the argument, which runs before any request: argument count, then login, then the
 * form of the name. Requests go through ValueOrAbort or AbortOnError, which end the command on
 * failure, so the lines after them handle success only. Text that comes from the server passes
 * through SafeLine before it is shown.
 */
#include <cr/commands/namespaces/namespaces.hpp>

#include <algorithm>

#include <re2/re2.h>

#include <cr/commands/common/colors.hpp>
#include <cr/commands/common/helpers.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/terminal/table.hpp>
#include <cr/framework/terminal/ui.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/cli/context.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/regions/regions.hpp>
#include <cr/service/registry/registry_client.hpp>

namespace cr::cmd {
namespace {

using i18n::T;

// One positional argument that is a valid namespace, after the login check.
const std::string& checkedNamespaceArgument(const lib::cli::Context& c, fw::terminal::UI& ui,
                                            fw::PluginContext& context) {
    // The argument is read below without another check, so this relies on FailWithUsage ending the
    // command.
    if (c.NArg() != 1) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
    const std::string& name = c.Args()[0];
    if (!IsValidNamespace(name)) {
        FailWithError(T("CRN0007E"), ui);
    }
    return name;
}

}  // namespace

bool IsValidNamespace(const std::string& name) {
    // Compiled once, at the first call, and then reused. FullMatch needs the whole string to
    // match, so "abcd" followed by a line break is refused.
    static const RE2 k_valid(svc::ValidRegex);
    return RE2::FullMatch(name, k_valid);
}

RegistryDNSLookup DefaultRegistryDNSLookup() {
    // The lookup runs when the returned function is called, not when the command object is built.
    return [](fw::PluginContext& context) { return svc::GetRegistryDNS(context); };
}

void NamespaceAdd::Run(const lib::cli::Context& c) {
    const std::string& name = checkedNamespaceArgument(c, ui, context);
    ui.Say(T("CRC0009I", {{"Namespace", EntityNameColor(name)}}) + "\n");
    const svc::AddedNamespace result = ValueOrAbort(ui, API.AddNamespace(context, name));
    if (result.created) {
        // This name comes from the reply and is cleaned for the terminal; the user's own has
        // already passed the pattern.
        ui.Say(T("CRC0010I", {{"Namespace", EntityNameColor(lib::SafeLine(result.namespace_name))}}) + "\n");
    } else {
        // A namespace the account already owns is no failure: the command still ends with OK.
        ui.Warn(T("CRC0036W") + "\n");
    }
    ui.Ok();
}

// registry_dns must hold a function: Run calls it unchecked, and an empty std::function throws
// std::bad_function_call.
NamespaceRm::NamespaceRm(fw::terminal::UI& ui, fw::PluginContext& context, svc::RegistryClient& api,
                         RegistryDNSLookup registry_dns)
    : ServiceCommand(ui, context, api), m_registry_dns(std::move(registry_dns)) {}

void NamespaceRm::Run(const lib::cli::Context& c) {
    const std::string& name = checkedNamespaceArgument(c, ui, context);
    const std::string registry = m_registry_dns(context);
    const std::vector<std::string> namespaces = ValueOrAbort(ui, API.ListNamespaces(context));
    // Exact comparison, so "Team1" or "team10" does not count as "team1". Checking before the
    // prompt spares the user a question about a namespace that cannot be deleted.
    if (std::find(namespaces.begin(), namespaces.end(), name) == namespaces.end()) {
        FailWithError(T("CRC0153E", {{"Namespace", EntityNameColor(name)},
                                     {"Registry", EntityNameColor(lib::SafeLine(registry))}}),
                      ui);
    }

    bool confirmed = false;
    // Two separate outcomes: asked fails when no answer could be read, while confirmed holds the
    // answer itself and stays false unless the user agrees.
    if (auto asked = ui.Prompt("\n" + T("CRC0034I", {{"Namespace", EntityNameColor(name)}})).Resolve(&confirmed);
        !asked) {
        abort_with(asked.error().message);
    }
    if (!confirmed) {
        // Declining is a normal end, with status 0 and no OK line.
        ui.Warn(T("CRC0035W"));
        return;
    }
    ui.Say(T("CRC0026I", {{"Namespace", EntityNameColor(name)}}) + "\n");
    AbortOnError(ui, API.RemoveNamespace(context, name));
    ui.Say(T("CRC0027I", {{"Namespace", EntityNameColor(name)}}) + "\n");
    ui.Ok();
}

void NamespaceList::Run(const lib::cli::Context& c) {
    if (c.NArg() != 0) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
    ui.Say(T("CRC0003I") + "\n");
    const std::vector<std::string> namespaces = ValueOrAbort(ui, API.ListNamespaces(context));
    if (!namespaces.empty()) {
        auto table = ui.Table({T("CRC0011I")});
        for (const auto& name : namespaces) {
            table.Add({lib::SafeLine(name)});
        }
        table.Print();
    } else {
        ui.Say(T("CRC0022W"));
    }
    ui.Say("");
    ui.Ok();
}

}  // namespace cr::cmd
