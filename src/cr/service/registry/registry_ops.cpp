// Registry operations of CorvellAPIClient.
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/core/corvell_client.hpp>
#include <cr/service/core/response_text.hpp>
#include <cr/service/registry/array_stream.hpp>

#include <algorithm>

namespace cr::svc {
namespace {

bool valid_namespace(std::string_view name) {
    auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (name.size() < 4 || name.size() > 30 || !edge(name.front()) || !edge(name.back())) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [&](char c) { return edge(c) || c == '_' || c == '-'; });
}

ErrorList invalid_reference() { return {i18n::T("CRI0101E")}; }

ErrorList invalid_token_id(const std::string& id) {
    return {i18n::T("CRC0590E", {{"TokenID", fw::terminal::EntityNameColor(id)}})};
}

// Sends `r` and decodes a successful answer into the result's value.
template <typename T>
Result<T> fetchRecord(CorvellAPIClient& client, fw::Request r, fw::PluginContext& context) {
    Result<T> result;
    RecordTarget target(result.value);
    result.errors = client.doAndWrapCorvellErrors(r, fw::SuccessTarget::Json(target), context).errors;
    return result;
}

}  // namespace

AddNamespaceResult CorvellAPIClient::AddNamespace(fw::PluginContext& context, const std::string& namespace_name) {
    AddNamespaceResult result;
    if (!valid_namespace(namespace_name)) {
        result.errors.push_back(i18n::T("CRN0007E"));
        return result;
    }
    NamespaceAddResponse answer;
    RecordTarget target(answer);
    fw::Request r = newRequest("PUT", "/namespaces/" + fw::QueryEscape(namespace_name), {}, context);
    StatusAndErrors sent = doAndWrapCorvellErrors(r, fw::SuccessTarget::Json(target), context);
    if (!sent.errors.empty()) {
        result.errors = std::move(sent.errors);
        return result;
    }
    if (answer.Namespace == namespace_name) {
        fw::Logger().Println(
            lib::SafeText(lib::gofmt::Sprintf("Request succeeded. Body: %v , statuscode: %v", answer, sent.status)));
        result.namespace_name = namespace_name;
        result.created = sent.status == 201;
        return result;
    }
    result.errors.push_back(i18n::T("CRC0015E",
                                    {{"Created", fw::terminal::EntityNameColor(lib::SafeLine(answer.Namespace))},
                                     {"Requested", fw::terminal::EntityNameColor(namespace_name)}}));
    return result;
}

ErrorList CorvellAPIClient::RemoveNamespace(fw::PluginContext& context, const std::string& namespace_name) {
    if (!valid_namespace(namespace_name)) {
        return {i18n::T("CRN0007E")};
    }
    fw::Request r = newRequest("DELETE", "/namespaces/" + namespace_name, {}, context);
    return doAndWrapCorvellErrors(r, fw::SuccessTarget::None(), context).errors;
}

Result<std::vector<std::string>> CorvellAPIClient::ListNamespaces(fw::PluginContext& context) {
    return fetchRecord<std::vector<std::string>>(*this, newRequest("GET", "/namespaces", {}, context), context);
}

Result<std::vector<ListedImage>> CorvellAPIClient::ListImages(fw::PluginContext& context, bool listOstrel,
                                                                bool listThirdParty, const std::string& namespace_name,
                                                                const std::string& repository) {
    Result<std::vector<ListedImage>> result;
    // Long lists: records are made while the answer arrives (see ArrayStream),
    // and only what the list shows is kept of each.
    ArrayStream<RemoteAPIImage, ListedImage> stream(result.value, &Listed);
    fw::Request r = newRequest("GET", "/images", {}, context);
    if (listOstrel) {
        r.Query("includeOstrel", "true");
    }
    if (listThirdParty) {
        r.Query("includeThirdParty", "true");
    }
    r.Query("vulnerabilities", "true");
    if (!namespace_name.empty()) {
        r.Query("namespace", namespace_name);
    }
    if (!repository.empty()) {
        r.Query("repository", repository);
    }
    NullAnswerWatch watch(stream);
    StatusAndErrors done = doAndWrapCorvellErrors(r, fw::SuccessTarget::Sink(watch), context);
    result.errors = std::move(done.errors);
    if (result.errors.empty() && done.status >= 200 && done.status <= 299) {
        std::optional<std::string> error = stream.Finish();
        if (!error && watch.IsNull()) {
            error = k_null_answer;
        }
        if (error) {
            fw::Logger().Println("Request failed, err object: " + lib::SafeText(*error));
            result.errors.push_back(i18n::T("CRC0028E"));
        }
    }
    if (!result.errors.empty()) {
        result.value.clear();
    }
    return result;
}

Result<ImageRemoveResponse> CorvellAPIClient::RemoveImage(fw::PluginContext& context, const std::string& image) {
    Result<ImageRemoveResponse> result;
    if (!IsSafeReferencePath(image)) {
        result.errors = invalid_reference();
        return result;
    }
    return fetchRecord<ImageRemoveResponse>(
        *this, newRequest("DELETE", "/images/" + EscapeReferencePath(image), {}, context), context);
}

Result<ImageInspection> CorvellAPIClient::InspectImage(fw::PluginContext& context, const std::string& tag) {
    Result<ImageInspection> result;
    if (!IsSafeReferencePath(tag)) {
        result.errors = invalid_reference();
        return result;
    }
    return fetchRecord<ImageInspection>(
        *this, newRequest("GET", "/images/" + EscapeReferencePath(tag) + "/json", {}, context), context);
}

ErrorList CorvellAPIClient::EnableIAMAuthz(fw::PluginContext& context) {
    AuthResponse body;
    body.IAMAuthz = true;
    fw::Request r = newRequest("PATCH", "/auth", JsonPayload(body), context);
    return doAndWrapCorvellErrors(r, fw::SuccessTarget::None(), context).errors;
}

std::string CorvellAPIClient::GetMessage(fw::PluginContext& context) {
    if (m_refusal) {
        return {};  // the announcement is optional; the command's own request reports the refusal
    }
    std::string message;
    auto success = fw::JsonTargetFn([&](const nlohmann::json& j) -> std::optional<std::string> {
        return lib::json::FromJson(j, message);
    });
    RequestError error;
    RecordTarget failure(error);
    fw::Request r = newRequest("GET", "/messages", {}, context);
    fw::DoResult result = m_restc.Do(r, fw::SuccessTarget::Json(success), &failure);
    if (result.error || !result.response || result.response->status_code < 200 ||
        result.response->status_code > 299) {
        return {};
    }
    return message;
}

Result<QuotaAPIResponse> CorvellAPIClient::GetQuotas(fw::PluginContext& context) {
    return fetchRecord<QuotaAPIResponse>(*this, newRequest("GET", "/quotas", {}, context), context);
}

ErrorList CorvellAPIClient::SetQuotas(fw::PluginContext& context, const QuotaResponse& quotas) {
    fw::Request r = newRequest("PATCH", "/quotas", JsonPayload(quotas), context);
    return doAndWrapCorvellErrors(r, fw::SuccessTarget::None(), context).errors;
}

Result<PlanResponse> CorvellAPIClient::GetPlan(fw::PluginContext& context) {
    return fetchRecord<PlanResponse>(*this, newRequest("GET", "/plans", {}, context), context);
}

ErrorList CorvellAPIClient::SetPlan(fw::PluginContext& context, const PlanResponse& plan) {
    fw::Request r = newRequest("PATCH", "/plans", JsonPayload(plan), context);
    return doAndWrapCorvellErrors(r, fw::SuccessTarget::None(), context).errors;
}

Result<ListTokensResp> CorvellAPIClient::ListTokens(fw::PluginContext& context) {
    return fetchRecord<ListTokensResp>(*this, newRequest("GET", "/tokens", {}, context), context);
}

ErrorList CorvellAPIClient::RevokeToken(fw::PluginContext& context, const std::string& token) {
    if (!IsSafePathSegment(token)) {
        return invalid_token_id(token);
    }
    fw::Request r = newRequest("DELETE", "/tokens/" + fw::PathEscape(token), {}, context);
    return doAndWrapCorvellErrors(r, fw::SuccessTarget::None(), context).errors;
}

Result<TokenAddResponse> CorvellAPIClient::AddToken(fw::PluginContext& context, bool permanent, bool write,
                                                    const std::string& secondary) {
    Result<TokenAddResponse> result;
    RecordTarget target(result.value);
    fw::Request r = newRequest("POST", "/tokens", {}, context);
    if (permanent) {
        r.Query("permanent", "true");
    }
    if (write) {
        r.Query("write", "true");
    }
    if (!secondary.empty()) {
        r.Query("secondaryOwner", secondary);
    }
    result.errors = doAndWrapCorvellErrors(r, fw::SuccessTarget::Json(target), context).errors;
    return result;
}

Result<TokenAddResponse> CorvellAPIClient::RetrieveToken(fw::PluginContext& context, const std::string& tokenID) {
    if (!IsSafePathSegment(tokenID)) {
        Result<TokenAddResponse> result;
        result.errors = invalid_token_id(tokenID);
        return result;
    }
    return fetchRecord<TokenAddResponse>(
        *this, newRequest("GET", "/tokens/" + fw::PathEscape(tokenID), {}, context), context);
}

}  // namespace cr::svc
