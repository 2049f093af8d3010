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
std::optional<std::string> scope_path(const std::string& scope, bool allow_empty) {
    if (scope.empty() && allow_empty) {
        return std::string();
    }
    if (!IsSafeReferencePath(scope)) {
        return std::nullopt;
    }
    return EscapeReferencePath(scope);
}

// "/issue/<type>/<id>", or nothing with the error in `errors` when the type or
// the ID cannot be one path segment.
std::optional<std::string> issue_path(const std::string& issueType, const std::string& issueID, ErrorList& errors) {
    if (!IsSafePathSegment(issueType)) {
        errors = {i18n::T("CRC0591E", {{"IssueType", fw::terminal::EntityNameColor(issueType)}})};
        return std::nullopt;
    }
    if (!IsSafePathSegment(issueID)) {
        errors = {i18n::T("CRC0592E", {{"IssueID", fw::terminal::EntityNameColor(issueID)}})};
        return std::nullopt;
    }
    return "/issue/" + fw::PathEscape(issueType) + "/" + fw::PathEscape(issueID);
}

}  // namespace

Result<ReportV3> CorvellAPIClient::GetImageReport(fw::PluginContext& context, const std::string& tag) {
    Result<ReportV3> result;
    auto path = scope_path(tag, false);
    if (!path) {
        result.errors = {i18n::T("CRI0101E")};
        return result;
    }
    RecordTarget target(result.value);
    fw::Request r = newRequest("GET", "/report/image/" + *path, {}, context);
    result.errors = doAndWrapCorvellErrors(r, fw::SuccessTarget::Json(target), context).errors;
    return result;
}

Result<std::vector<Exemption>> CorvellAPIClient::GetExemptionList(fw::PluginContext& context) {
    Result<std::vector<Exemption>> result;
    RecordTarget target(result.value);
    fw::Request r = newRequest("GET", "/exemptions/account", {}, context);
    result.errors = doAndWrapCorvellErrors(r, fw::SuccessTarget::Json(target), context).errors;
    return result;
}

Result<std::vector<Exemption>> CorvellAPIClient::GetExemptionListWithScope(fw::PluginContext& context,
                                                                          const std::string& scope) {
    Result<std::vector<Exemption>> result;
    auto path = scope_path(scope, true);
    if (!path) {
        result.errors = {i18n::T("CRI0101E")};
        return result;
    }
    RecordTarget target(result.value);
    fw::Request r = newRequest("GET", "/exempt/image/" + *path, {}, context);
    result.errors = doAndWrapCorvellErrors(r, fw::SuccessTarget::Json(target), context).errors;
    return result;
}

Result<Exemption> CorvellAPIClient::AddExemption(fw::PluginContext& context, const std::string& resource,
                                                 const std::string& issueType, const std::string& issueID) {
    Result<Exemption> result;
    auto path = scope_path(resource, false);
    if (!path) {
        result.errors = {i18n::T("CRI0101E")};
        return result;
    }
    auto issue = issue_path(issueType, issueID, result.errors);
    if (!issue) {
        return result;
    }
    RecordTarget target(result.value);
    fw::Request r = newRequest("POST", "/exempt/image/" + *path + *issue, {}, context);
    result.errors = doAndWrapCorvellErrors(r, fw::SuccessTarget::Json(target), context).errors;
    return result;
}

Result<Exemption> CorvellAPIClient::AddAccountExemption(fw::PluginContext& context, const std::string& issueType,
                                                        const std::string& issueID) {
    Result<Exemption> result;
    auto issue = issue_path(issueType, issueID, result.errors);
    if (!issue) {
        return result;
    }
    RecordTarget target(result.value);
    fw::Request r = newRequest("POST", "/exempt/image" + *issue, {}, context);
    result.errors = doAndWrapCorvellErrors(r, fw::SuccessTarget::Json(target), context).errors;
    return result;
}

ErrorList CorvellAPIClient::RemoveExemption(fw::PluginContext& context, const std::string& resource,
                                            const std::string& issueType, const std::string& issueID) {
    auto path = scope_path(resource, false);
    if (!path) {
        return {i18n::T("CRI0101E")};
    }
    ErrorList errors;
    auto issue = issue_path(issueType, issueID, errors);
    if (!issue) {
        return errors;
    }
    fw::Request r = newRequest("DELETE", "/exempt/image/" + *path + *issue, {}, context);
    return doAndWrapCorvellErrors(r, fw::SuccessTarget::None(), context).errors;
}

ErrorList CorvellAPIClient::RemoveAccountExemption(fw::PluginContext& context, const std::string& issueType,
                                                   const std::string& issueID) {
    ErrorList errors;
    auto issue = issue_path(issueType, issueID, errors);
    if (!issue) {
        return errors;
    }
    fw::Request r = newRequest("DELETE", "/exempt/image" + *issue, {}, context);
    return doAndWrapCorvellErrors(r, fw::SuccessTarget::None(), context).errors;
}

Result<std::vector<TypeInfo>> CorvellAPIClient::GetExemptionTypes(fw::PluginContext& context) {
    Result<std::vector<TypeInfo>> result;
    RecordTarget target(result.value);
    fw::Request r = newRequest("GET", "/exempt/types", {}, context);
    result.errors = doAndWrapCorvellErrors(r, fw::SuccessTarget::Json(target), context).errors;
    return result;
}

}  // namespace cr::svc
