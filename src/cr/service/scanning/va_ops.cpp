// Scanning-service operations of CorvellAPIClient.
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/service/core/corvell_client.hpp>
#include <cr/service/core/response_text.hpp>

namespace cr::svc {
namespace {

// A scope or image reference for a path: empty stays empty (the account-wide
// list), anything else must have no empty, "." or ".." segment.
Expected<std::string> scope_path(const std::string& scope, bool allow_empty) {
    // Only GetExemptionListWithScope passes true for allow_empty. For the other callers an empty
    // scope goes on to the reference check below and is refused there.
    if (scope.empty() && allow_empty) {
        return std::string();
    }
    if (!IsSafeReferencePath(scope)) {
        return Fail(i18n::T("CRI0101E"));
    }
    return EscapeReferencePath(scope);
}

// "/issue/<type>/<id>", or the error when the type or the ID cannot be one
// path segment.
Expected<std::string> issue_path(const std::string& issueType, const std::string& issueID) {
    // The type is checked before the identifier, so when both are bad only the error for the type
    // is reported.
    if (!IsSafePathSegment(issueType)) {
        return Fail(i18n::T("CRC0591E", {{"IssueType", fw::terminal::EntityNameColor(issueType)}}));
    }
    if (!IsSafePathSegment(issueID)) {
        return Fail(i18n::T("CRC0592E", {{"IssueID", fw::terminal::EntityNameColor(issueID)}}));
    }
    // Each part is escaped by itself and the slashes are added afterwards, so they remain
    // separators. Type "cve" with identifier "CVE-1" gives "/issue/cve/CVE-1".
    return "/issue/" + fw::PathEscape(issueType) + "/" + fw::PathEscape(issueID);
}

// "/exempt/image/<scope>/issue/<type>/<id>": the exemption of one issue in
// `resource`, or the error of the part that cannot be in a path.
Expected<std::string> scoped_exemption_path(const std::string& resource, const std::string& issueType,
                                            const std::string& issueID) {
    // An empty resource is not allowed here: it would produce "/exempt/image//issue/..." instead
    // of naming a scope. Account-wide exemptions have their own methods, which leave the scope
    // out.
    auto path = scope_path(resource, false);
    if (!path) {
        return Unexpected(std::move(path).error());
    }
    auto issue = issue_path(issueType, issueID);
    if (!issue) {
        return Unexpected(std::move(issue).error());
    }
    // No separator is needed between the two parts because issue_path starts its result with a
    // slash. Resource "team" with the issue above gives "/exempt/image/team/issue/cve/CVE-1".
    return "/exempt/image/" + *path + *issue;
}

}  // namespace

// The tag goes through the same check as an exemption scope, with empty refused, since a report
// belongs to one image.
Expected<ReportV3> CorvellAPIClient::GetImageReport(fw::PluginContext& context, const std::string& tag) {
    auto path = scope_path(tag, false);
    if (!path) {
        return Unexpected(std::move(path).error());
    }
    return fetch<ReportV3>(newRequest("GET", "/report/image/" + *path, {}, context), context);
}

// Uses a path of its own; it is not the same request as GetExemptionListWithScope with an empty
// scope, which asks for "/exempt/image/".
Expected<std::vector<Exemption>> CorvellAPIClient::GetExemptionList(fw::PluginContext& context) {
    return fetch<std::vector<Exemption>>(newRequest("GET", "/exemptions/account", {}, context), context);
}

Expected<std::vector<Exemption>> CorvellAPIClient::GetExemptionListWithScope(fw::PluginContext& context,
                                                                            const std::string& scope) {
    // With an empty scope the result is an empty string, not an error, and the path below then
    // ends in its slash.
    auto path = scope_path(scope, true);
    if (!path) {
        return Unexpected(std::move(path).error());
    }
    return fetch<std::vector<Exemption>>(newRequest("GET", "/exempt/image/" + *path, {}, context), context);
}

// RemoveExemption builds its path with the same helper, so the same three arguments address the
// same exemption; only the HTTP method and the returned value differ.
Expected<Exemption> CorvellAPIClient::AddExemption(fw::PluginContext& context, const std::string& resource,
                                                   const std::string& issueType, const std::string& issueID) {
    auto path = scoped_exemption_path(resource, issueType, issueID);
    if (!path) {
        return Unexpected(std::move(path).error());
    }
    return fetch<Exemption>(newRequest("POST", *path, {}, context), context);
}

// The path has no scope part: "cve" and "CVE-1" give "/exempt/image/issue/cve/CVE-1".
// RemoveAccountExemption must keep to the same form to reach what was added here.
Expected<Exemption> CorvellAPIClient::AddAccountExemption(fw::PluginContext& context, const std::string& issueType,
                                                          const std::string& issueID) {
    auto issue = issue_path(issueType, issueID);
    if (!issue) {
        return Unexpected(std::move(issue).error());
    }
    return fetch<Exemption>(newRequest("POST", "/exempt/image" + *issue, {}, context), context);
}

Expected<void> CorvellAPIClient::RemoveExemption(fw::PluginContext& context, const std::string& resource,
                                                 const std::string& issueType, const std::string& issueID) {
    auto path = scoped_exemption_path(resource, issueType, issueID);
    if (!path) {
        return Unexpected(std::move(path).error());
    }
    return send(newRequest("DELETE", *path, {}, context), context);
}

// Success carries no value, so this uses send where the adding counterpart uses fetch to decode
// the exemption.
Expected<void> CorvellAPIClient::RemoveAccountExemption(fw::PluginContext& context, const std::string& issueType,
                                                        const std::string& issueID) {
    auto issue = issue_path(issueType, issueID);
    if (!issue) {
        return Unexpected(std::move(issue).error());
    }
    return send(newRequest("DELETE", "/exempt/image" + *issue, {}, context), context);
}

Expected<std::vector<TypeInfo>> CorvellAPIClient::GetExemptionTypes(fw::PluginContext& context) {
    return fetch<std::vector<TypeInfo>>(newRequest("GET", "/exempt/types", {}, context), context);
}

}  // namespace cr::svc
