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

// Accepts 4 to 30 characters, lowercase ASCII letters and digits, with '_' and '-' allowed inside
// but not at either end. "my-team" passes; "abc" fails on length, "-team" on its first character
// and "Team1" on its capital. The size test comes first because front() and back() must not be
// called on an empty view.
bool valid_namespace(std::string_view name) {
    auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (name.size() < 4 || name.size() > 30 || !edge(name.front()) || !edge(name.back())) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [&](char c) { return edge(c) || c == '_' || c == '-'; });
}

Unexpected<Error> invalid_reference() { return Fail(i18n::T("CRI0101E")); }

// RevokeToken and RetrieveToken share this, so a refused identifier gives the same message from
// both, with the text as the caller passed it.
Unexpected<Error> invalid_token_id(const std::string& id) {
    return Fail(i18n::T("CRC0590E", {{"TokenID", fw::terminal::EntityNameColor(id)}}));
}

}  // namespace

// Success needs more than a good status: the answer must also name the namespace that was asked
// for. The second field of the result tells whether the status was 201, so a 200 with the right
// name still succeeds but yields false.
Expected<AddedNamespace> CorvellAPIClient::AddNamespace(fw::PluginContext& context,
                                                        const std::string& namespace_name) {
    if (!valid_namespace(namespace_name)) {
        return Fail(i18n::T("CRN0007E"));
    }
    NamespaceAddResponse answer;
    RecordTarget target(answer);
    fw::Request r = newRequest("PUT", "/namespaces/" + fw::QueryEscape(namespace_name), {}, context);
    CallOutcome sent = doAndWrapCorvellErrors(r, fw::SuccessTarget::Json(target), context);
    // The failure of a call wraps the Error in a larger record; callers of this class get only the
    // Error, so the inner member is moved out.
    if (!sent) {
        return Unexpected(std::move(sent).error().error);
    }
    if (answer.Namespace == namespace_name) {
        fw::Logger().Println(
            lib::SafeText(lib::gofmt::Sprintf("Request succeeded. Body: %v , statuscode: %v", answer, *sent)));
        return AddedNamespace{namespace_name, *sent == 201};
    }
    // Reached when the call succeeded but the answer names something else, or nothing at all. The
    // name from the answer goes through SafeLine before it is shown, while the requested one has
    // already passed valid_namespace.
    return Fail(i18n::T("CRC0015E", {{"Created", fw::terminal::EntityNameColor(lib::SafeLine(answer.Namespace))},
                                     {"Requested", fw::terminal::EntityNameColor(namespace_name)}}));
}

Expected<void> CorvellAPIClient::RemoveNamespace(fw::PluginContext& context, const std::string& namespace_name) {
    if (!valid_namespace(namespace_name)) {
        return Fail(i18n::T("CRN0007E"));
    }
    // The name is put into the path unescaped. That relies on valid_namespace, which lets through
    // only a-z, 0-9, '_' and '-'; if that set ever grows, the name must be escaped here.
    return send(newRequest("DELETE", "/namespaces/" + namespace_name, {}, context), context);
}

Expected<std::vector<std::string>> CorvellAPIClient::ListNamespaces(fw::PluginContext& context) {
    return fetch<std::vector<std::string>>(newRequest("GET", "/namespaces", {}, context), context);
}

// The body flows from the request into watch, on to stream, and from there into images as one
// ListedImage per record. The declaration order matters, since stream is built on images and watch
// on stream.
Expected<std::vector<ListedImage>> CorvellAPIClient::ListImages(fw::PluginContext& context, bool listOstrel,
                                                                bool listThirdParty, const std::string& namespace_name,
                                                                const std::string& repository) {
    std::vector<ListedImage> images;
    // Long lists: records are made while the answer arrives (see ArrayStream),
    // and only what the list shows is kept of each.
    ArrayStream<RemoteAPIImage, ListedImage> stream(images, &Listed);
    fw::Request r = newRequest("GET", "/images", {}, context);
    if (listOstrel) {
        r.Query("includeOstrel", "true");
    }
    if (listThirdParty) {
        r.Query("includeThirdParty", "true");
    }
    // Sent on every call, unlike the parameters around it, which are left out when their argument
    // is false or empty.
    r.Query("vulnerabilities", "true");
    if (!namespace_name.empty()) {
        r.Query("namespace", namespace_name);
    }
    if (!repository.empty()) {
        r.Query("repository", repository);
    }
    NullAnswerWatch watch(stream);
    CallOutcome done = doAndWrapCorvellErrors(r, fw::SuccessTarget::Sink(watch), context);
    if (!done) {
        return Unexpected(std::move(done).error().error);
    }
    // The decoding result is examined only for a 2xx status; with another status that the call did
    // not report as a failure, images is returned as it stands.
    if (*done >= 200 && *done <= 299) {
        Expected<void> decoded = stream.Finish();
        // Finish comes first so that a decoding error keeps its own message. A null body that
        // raised no such error is turned into one here, otherwise the caller would take it for an
        // empty list.
        if (decoded && watch.IsNull()) {
            decoded = Fail(k_null_answer);
        }
        // The decoder's message goes to the log only and the caller gets the general translated
        // text. Records already collected in images are dropped with this return, so a partial
        // list is not handed out.
        if (!decoded) {
            fw::Logger().Println("Request failed, err object: " + lib::SafeText(decoded.error().message()));
            return Fail(i18n::T("CRC0028E"));
        }
    }
    return images;
}

// The reference is checked before the request is built, so a refused one costs no call to the
// service. InspectImage follows the same order.
Expected<ImageRemoveResponse> CorvellAPIClient::RemoveImage(fw::PluginContext& context, const std::string& image) {
    if (!IsSafeReferencePath(image)) {
        return invalid_reference();
    }
    return fetch<ImageRemoveResponse>(newRequest("DELETE", "/images/" + EscapeReferencePath(image), {}, context),
                                      context);
}

Expected<ImageInspection> CorvellAPIClient::InspectImage(fw::PluginContext& context, const std::string& tag) {
    if (!IsSafeReferencePath(tag)) {
        return invalid_reference();
    }
    return fetch<ImageInspection>(newRequest("GET", "/images/" + EscapeReferencePath(tag) + "/json", {}, context),
                                  context);
}

Expected<void> CorvellAPIClient::EnableIAMAuthz(fw::PluginContext& context) {
    // The record type used for answers serves as the request body here; only IAMAuthz is set and
    // the other fields keep their initial values.
    AuthResponse body;
    body.IAMAuthz = true;
    return send(newRequest("PATCH", "/auth", JsonPayload(body), context), context);
}

// Returns an empty string for a refusal, a failed call or a status outside 200 to 299, so a caller
// cannot tell these from an empty announcement. It calls m_restc directly instead of using fetch,
// because no error is to reach the user from here.
std::string CorvellAPIClient::GetMessage(fw::PluginContext& context) {
    if (m_refusal) {
        return {};  // the announcement is optional; the command's own request reports the refusal
    }
    std::string message;
    // The lambda writes to message by reference while Do runs, so message has to be declared
    // before it and stay alive until the call returns.
    auto success = fw::JsonTargetFn(
        [&](const nlohmann::json& j) -> Expected<void> { return lib::json::FromJson(j, message); });
    RequestError error;
    RecordTarget failure(error);
    fw::Request r = newRequest("GET", "/messages", {}, context);
    fw::DoResult result = m_restc.Do(r, fw::SuccessTarget::Json(success), &failure);
    // The order of the tests matters: response is checked for presence before its status is read.
    if (result.error || !result.response || result.response->status_code < 200 ||
        result.response->status_code > 299) {
        return {};
    }
    return message;
}

Expected<QuotaAPIResponse> CorvellAPIClient::GetQuotas(fw::PluginContext& context) {
    return fetch<QuotaAPIResponse>(newRequest("GET", "/quotas", {}, context), context);
}

Expected<void> CorvellAPIClient::SetQuotas(fw::PluginContext& context, const QuotaResponse& quotas) {
    return send(newRequest("PATCH", "/quotas", JsonPayload(quotas), context), context);
}

Expected<PlanResponse> CorvellAPIClient::GetPlan(fw::PluginContext& context) {
    return fetch<PlanResponse>(newRequest("GET", "/plans", {}, context), context);
}

Expected<void> CorvellAPIClient::SetPlan(fw::PluginContext& context, const PlanResponse& plan) {
    return send(newRequest("PATCH", "/plans", JsonPayload(plan), context), context);
}

Expected<ListTokensResp> CorvellAPIClient::ListTokens(fw::PluginContext& context) {
    return fetch<ListTokensResp>(newRequest("GET", "/tokens", {}, context), context);
}

// The identifier must fit in one path segment; the check runs on the raw text and the escaping
// follows, so the check sees what the caller typed.
Expected<void> CorvellAPIClient::RevokeToken(fw::PluginContext& context, const std::string& token) {
    if (!IsSafePathSegment(token)) {
        return invalid_token_id(token);
    }
    return send(newRequest("DELETE", "/tokens/" + fw::PathEscape(token), {}, context), context);
}

// A false flag sends no parameter at all rather than "false", and an empty secondary leaves out
// secondaryOwner. All parameters must be added before the request is moved into fetch.
Expected<TokenAddResponse> CorvellAPIClient::AddToken(fw::PluginContext& context, bool permanent, bool write,
                                                      const std::string& secondary) {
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
    return fetch<TokenAddResponse>(std::move(r), context);
}

Expected<TokenAddResponse> CorvellAPIClient::RetrieveToken(fw::PluginContext& context, const std::string& tokenID) {
    if (!IsSafePathSegment(tokenID)) {
        return invalid_token_id(tokenID);
    }
    return fetch<TokenAddResponse>(newRequest("GET", "/tokens/" + fw::PathEscape(tokenID), {}, context), context);
}

}  // namespace cr::svc
