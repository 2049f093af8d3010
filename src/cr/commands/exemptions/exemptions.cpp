/*
 * Implements the four exemption commands: each checks the login and its input, asks the scanning
 * service and prints its result followed by OK. Failures leave through helpers such as
 * ValueOrAbort and parseScope, which end the command, so the code after them can count on good
 * values. A scope is parsed to validate it, choose a level word and build the list requests, while
 * add and remove send the argument as it was typed. Text is filtered by SafeLine on its way into
 * tables and messages, not on its way to the service.
 */
#include <cr/commands/exemptions/exemptions.hpp>

#include <string_view>

#include <cr/commands/common/colors.hpp>
#include <cr/commands/common/helpers.hpp>
#include <cr/framework/terminal/progress.hpp>
#include <cr/framework/terminal/table.hpp>
#include <cr/framework/terminal/ui.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/abort/abort.hpp>
#include <cr/lib/cli/context.hpp>
#include <cr/lib/imageref/repositoryreference.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/scanning/va_client.hpp>

namespace cr::cmd {
namespace {

using i18n::T;
using lib::repositoryreference::RepositoryReference;

// Stands for the whole account, both in printed rows and as a --scope value for add and remove;
// the list command does not accept it as a scope.
constexpr std::string_view k_account_scope = "*";

// Namespace and repository joined by "/" (only the non-empty ones).
std::string joinPath(const std::string& ns, const std::string& repository) {
    if (ns.empty()) {
        return repository;
    }
    if (repository.empty()) {
        return ns;
    }
    return ns + "/" + repository;
}

// The resource text of a scope: path, then ":" and the tag; `*` when all are empty.
std::string resourceText(const std::string& ns, const std::string& repository, const std::string& tag) {
    if (ns.empty() && repository.empty() && tag.empty()) {
        return std::string(k_account_scope);
    }
    std::string out = joinPath(ns, repository);
    if (!tag.empty()) {
        out += ":" + tag;
    }
    return out;
}

std::string orAccount(std::string resource) {
    return resource.empty() ? std::string(k_account_scope) : std::move(resource);
}

// Parses and validates a scope argument; an invalid one ends the command.
RepositoryReference parseScope(fw::terminal::UI& ui, const std::string& scope) {
    RepositoryReference ref = lib::repositoryreference::New(scope);
    if (!ref.IsValid()) {
        FailWithError(T("CRC0288E"), ui);
    }
    return ref;
}

// Tests the narrowest part first, because "ns/app:1" has both a tag and a repository and must come
// out as the tag level. A digest is not looked at, so "ns/app@sha256:ab" is a repository.
std::string levelWord(const RepositoryReference& ref) {
    if (!ref.Tag.empty()) {
        return T("CRC0292I");
    }
    if (!ref.Repository.empty()) {
        return T("CRC0291I");
    }
    return T("CRC0290I");
}

// A row of the exemptions table: issue, type, level, resource, each shown as one line.
std::vector<std::string> exemptionRow(const std::string& issue_id, const std::string& type, const std::string& level,
                                      const std::string& resource) {
    // The level is a translated word of the program's own, so it alone is not filtered.
    return {lib::SafeLine(issue_id), lib::SafeLine(type), level, lib::SafeLine(resource)};
}

std::vector<std::string> exemptionHeaders() { return {T("CRC0272I"), T("CRC0273I"), T("CRC0286I"), T("CRC0287I")}; }

struct IssueFlags {
    std::string scope;
    std::string issue_type;
    std::string issue_id;
};

// A flag given as an empty string counts as missing, and either way the command ends with its
// usage text.
IssueFlags readIssueFlags(const lib::cli::Context& c, fw::terminal::UI& ui) {
    IssueFlags flags{c.String("scope"), c.String("issue-type"), c.String("issue-id")};
    if (flags.scope.empty() || flags.issue_type.empty() || flags.issue_id.empty()) {
        FailWithUsage(c, ui);
    }
    return flags;
}

// Only these display copies are filtered and coloured; the requests use the raw flags.
std::vector<i18n::Var> issueVars(const IssueFlags& flags) {
    return {{"IssueID", EntityNameColor(lib::SafeLine(flags.issue_id))},
            {"Scope", EntityNameColor(lib::SafeLine(flags.scope))}};
}

}  // namespace

// The level is read from the record itself: the first non-empty field of tag, repository and
// namespace decides. With no namespace, repository "ostrel-node" and tag "18", the result is the
// tag level and "ostrel-node:18".
std::pair<std::string, std::string> exemptionScopeLevelResource(const svc::Exemption& exemption) {
    const svc::ExemptionScope& scope = exemption.Scope;
    if (!scope.Tag.empty()) {
        return {T("CRC0292I"), resourceText(scope.Namespace, scope.Repository, scope.Tag)};
    }
    if (!scope.Repository.empty()) {
        return {T("CRC0291I"), joinPath(scope.Namespace, scope.Repository)};
    }
    if (!scope.Namespace.empty()) {
        return {T("CRC0290I"), scope.Namespace};
    }
    return {T("CRC0289I"), std::string(k_account_scope)};
}

std::string getIssueTypeDisplayName(const std::vector<svc::TypeInfo>& types, const std::string& issue_type) {
    for (const svc::TypeInfo& type : types) {
        if (type.Identifier == issue_type) {
            return type.DisplayName;
        }
    }
    return issue_type;
}

// The types are requested before the heading is printed, so if that fails the output has no
// heading. A scope is parsed only after both, and a bad one therefore costs one request.
void ExemptionList::Run(const lib::cli::Context& c) {
    IsLoggedIn(context, ui);
    const std::string scope = c.String("scope");
    // Each request waits with a spinner on a terminal.
    const auto waiting = [&, fd = fw::terminal::StatusLineFd(ui, fw::Logger().IsNull())](auto request) {
        return fw::terminal::WithSpinner(fd, T("CRC0280I"), request);
    };
    const std::vector<svc::TypeInfo> types =
        ValueOrAbort(ui, waiting([&] { return API.GetExemptionTypes(context); }));
    ui.Say(T("CRC0280I") + "\n");

    // Without a scope one request may return records of different levels, so each row works out
    // its own level.
    if (scope.empty()) {
        const std::vector<svc::Exemption> exemptions =
            ValueOrAbort(ui, waiting([&] { return API.GetExemptionList(context); }));
        if (exemptions.empty()) {
            ui.Say(T("CRC0299I") + "\n");
        } else {
            fw::terminal::Table table = ui.Table(exemptionHeaders());
            for (const svc::Exemption& exemption : exemptions) {
                auto [level, resource] = exemptionScopeLevelResource(exemption);
                table.Add(exemptionRow(exemption.IssueID, getIssueTypeDisplayName(types, exemption.IssueType), level,
                                       resource));
            }
            table.Print();
            ui.Say("");
        }
        ui.Ok();
        return;
    }

    const RepositoryReference ref = parseScope(ui, scope);
    std::vector<svc::Exemption> tag_list;
    std::vector<svc::Exemption> repository_list;
    std::vector<svc::Exemption> namespace_list;
    // One request per level present in the scope, narrowest first, then one for the account:
    // "ns/app:1.0" asks for "ns/app:1.0", "ns/app", "ns" and "". A repository without a namespace
    // skips the third. The lists stay apart because the request, not the record, gives each row
    // its level.
    if (!ref.Tag.empty()) {
        tag_list = ValueOrAbort(ui, waiting([&] {
            return API.GetExemptionListWithScope(context, resourceText(ref.Namespace, ref.Repository, ref.Tag));
        }));
    }
    if (!ref.Repository.empty()) {
        repository_list = ValueOrAbort(
            ui, waiting([&] { return API.GetExemptionListWithScope(context, joinPath(ref.Namespace, ref.Repository)); }));
    }
    if (!ref.Namespace.empty()) {
        namespace_list = ValueOrAbort(ui, waiting([&] { return API.GetExemptionListWithScope(context, ref.Namespace); }));
    }
    const std::vector<svc::Exemption> account_list =
        ValueOrAbort(ui, waiting([&] { return API.GetExemptionListWithScope(context, ""); }));

    if (tag_list.empty() && repository_list.empty() && namespace_list.empty() && account_list.empty()) {
        ui.Say(T("CRC0301I", {{"Scope", EntityNameColor(lib::SafeLine(scope))}}) + "\n");
        ui.Ok();
        return;
    }
    fw::terminal::Table table = ui.Table(exemptionHeaders());
    auto add_rows = [&](const std::vector<svc::Exemption>& list, const std::string& level, auto resource_of) {
        for (const svc::Exemption& exemption : list) {
            table.Add(exemptionRow(exemption.IssueID, getIssueTypeDisplayName(types, exemption.IssueType), level,
                                   resource_of(exemption.Scope)));
        }
    };
    // Rows are added widest level first, the reverse of the requests. Account rows print `*`
    // whatever the record's scope holds.
    add_rows(account_list, T("CRC0289I"), [](const svc::ExemptionScope&) { return std::string(k_account_scope); });
    add_rows(namespace_list, T("CRC0290I"), [](const svc::ExemptionScope& s) { return orAccount(s.Namespace); });
    add_rows(repository_list, T("CRC0291I"),
             [](const svc::ExemptionScope& s) { return orAccount(joinPath(s.Namespace, s.Repository)); });
    add_rows(tag_list, T("CRC0292I"),
             [](const svc::ExemptionScope& s) { return resourceText(s.Namespace, s.Repository, s.Tag); });
    table.Print();
    ui.Say("");
    ui.Ok();
}

void ExemptionAdd::Run(const lib::cli::Context& c) {
    IsLoggedIn(context, ui);
    const IssueFlags flags = readIssueFlags(c, ui);
    // `*` has to be recognised before parsing, because parseScope would refuse it and end the
    // command.
    const bool account = flags.scope == k_account_scope;
    const std::string level = account ? T("CRC0289I") : levelWord(parseScope(ui, flags.scope));

    ui.Say(T("CRC0268I", issueVars(flags)) + "\n");
    // Asked for before the add, so that a failure here ends the command with nothing added.
    const std::vector<svc::TypeInfo> types = ValueOrAbort(ui, API.GetExemptionTypes(context));
    const svc::Exemption added =
        account ? ValueOrAbort(ui, API.AddAccountExemption(context, flags.issue_type, flags.issue_id))
                : ValueOrAbort(ui, API.AddExemption(context, flags.scope, flags.issue_type, flags.issue_id));
    ui.Say(T("CRC0269I", issueVars(flags)) + "\n");

    fw::terminal::Table table = ui.Table(exemptionHeaders());
    // The level comes from the argument but the resource from the returned record, so
    // "reg.example.com/ns/app" is shown as "ns/app" when the service returns those parts.
    table.Add(exemptionRow(added.IssueID, getIssueTypeDisplayName(types, added.IssueType), level,
                           resourceText(added.Scope.Namespace, added.Scope.Repository, added.Scope.Tag)));
    table.Print();
    ui.Say("");
    ui.Ok();
}

// Unlike add, this prints its first line before the scope is checked, so a bad scope fails after
// that line but before any request.
void ExemptionRemove::Run(const lib::cli::Context& c) {
    IsLoggedIn(context, ui);
    const IssueFlags flags = readIssueFlags(c, ui);
    ui.Say(T("CRC0270I", issueVars(flags)) + "\n");
    if (flags.scope == k_account_scope) {
        AbortOnError(ui, API.RemoveAccountExemption(context, flags.issue_type, flags.issue_id));
    } else {
        // Called only for its check: the parsed reference is dropped and the raw argument is sent.
        parseScope(ui, flags.scope);
        AbortOnError(ui, API.RemoveExemption(context, flags.scope, flags.issue_type, flags.issue_id));
    }
    ui.Say(T("CRC0271I", issueVars(flags)) + "\n");
    ui.Ok();
}

// Arguments are counted before the login check, so a stray one gives the usage text even when
// logged out.
void ExemptionTypes::Run(const lib::cli::Context& c) {
    if (c.NArg() > 0) {
        FailWithUsage(c, ui);
    }
    IsLoggedIn(context, ui);
    ui.Say(T("CRC0281I") + "\n");
    const std::vector<svc::TypeInfo> types = ValueOrAbort(ui, API.GetExemptionTypes(context));
    fw::terminal::Table table = ui.Table({T("CRC0273I"), T("CRC0213I")});
    for (const svc::TypeInfo& type : types) {
        table.Add({lib::SafeLine(type.Identifier), lib::SafeLine(type.DisplayName)});
    }
    table.Print();
    ui.Say("");
    ui.Ok();
}

}  // namespace cr::cmd
