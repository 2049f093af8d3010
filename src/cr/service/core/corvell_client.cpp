/*
 * Builds authenticated requests, sends them and turns each answer into either a status or a list
 * of translated errors. A request starts in newRequest and passes by reference through
 * doAndWrapCorvellErrors to doAndOptionallyRefresh, which may change its token header before a
 * resend. That method fills one error record from the error body, and constructErrSlice,
 * switcheroo and TransportCauseText turn the record or the transport failure into user text. The
 * base URL is judged once, in the constructor, and an unfit one stops later sends before the
 * network is touched. The path helpers at the end check and escape references, which newRequest
 * does not do itself.
 */
#include <cr/service/core/corvell_client.hpp>

#include <cr/framework/auth/iam.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/rest/curl_transport.hpp>
#include <cr/framework/rest/trace_transport.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/i18n/translate.hpp>
#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/jsonenc/record.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/core/response_text.hpp>
#include <cr/service/regions/deployment_values.hpp>
#include <cr/service/regions/regions.hpp>

#include <algorithm>
#include <atomic>

namespace cr::svc {
namespace {

// Holds milliseconds, 600000 at start (600 seconds). It is read when an HTTP client is built, so a
// later change does not reach clients that already exist. Atomic, so setting and reading may
// happen on different threads.
std::atomic<long long> g_timeout_ms{std::chrono::duration_cast<std::chrono::milliseconds>(CorvellTimeout).count()};

fw::HttpClient api_http_client() {
    fw::HttpClient client;
    client.transport = fw::NewTraceLoggingTransport(fw::DefaultTransport());
    client.timeout = fw::LimitedTimeout(CurrentCorvellTimeout());
    return client;
}

}  // namespace

void SetCorvellTimeoutForTesting(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }

std::chrono::milliseconds CurrentCorvellTimeout() { return std::chrono::milliseconds(g_timeout_ms.load()); }

// Renders the response in the style of Go's %v for a struct pointer, for log lines. Headers B: z
// and A: x, y come out as map[A:[x y] B:[z]]. The result is raw text, so callers pass it through
// SafeText before logging.
std::string ResponseText(const fw::HttpResponse& response) {
    std::vector<const fw::HeaderMap::Entry*> entries;
    for (const auto& e : response.header.entries()) {
        entries.push_back(&e);
    }
    // Sorts pointers rather than copied entries, which gives the same header order in the log
    // whatever order the entries arrived in.
    std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string headers;
    for (const auto* e : entries) {
        if (!headers.empty()) {
            headers += " ";
        }
        headers += e->first + ":[";
        for (std::size_t i = 0; i < e->second.size(); ++i) {
            headers += (i ? " " : "") + e->second[i];
        }
        headers += "]";
    }
    // Only the body's length is written, so the content of an answer does not reach the log
    // through here.
    return "&{" + response.status + " " + std::to_string(response.status_code) + " " + response.proto + " map[" +
           headers + "] " + std::to_string(response.body.size()) + "}";
}

// SafeLine has to run before the colouring: applied afterwards, it would treat the colour
// sequences as part of the untrusted text. The URL goes through RedactedURL before either step.
std::string PlainEndpointError(const std::string& setting, const std::string& url, bool coloured) {
    const auto value = [&](const std::string& text) {
        return coloured ? fw::terminal::EntityNameColor(lib::SafeLine(text)) : lib::SafeLine(text);
    };
    return i18n::T("CRC0594E", {{"Endpoint", value(fw::RedactedURL(url))}, {"Setting", value(setting)}});
}

std::string TransportCauseText(const fw::RestError& error) {
    if (error.kind != fw::RestError::Kind::Transport) {
        return {};
    }
    const auto value = [](const std::string& text) { return fw::terminal::EntityNameColor(lib::SafeLine(text)); };
    const std::string address = value(error.address);
    // There is no default case: a cause not listed here reaches the empty return below, and the
    // caller then shows the general failure text alone.
    switch (error.cause) {
        case fw::TransportCause::CertificateUntrusted:
            return i18n::T("CRC0750E", {{"Address", address}});
        case fw::TransportCause::TrustStoreUnreadable:
            return i18n::T("CRC0751E", {{"File", value(error.trust_store)}, {"Address", address}});
        case fw::TransportCause::ConnectionRefused:
            return i18n::T("CRC0752E", {{"Address", address}});
        case fw::TransportCause::ConnectFailed:
            return i18n::T("CRC0753E", {{"Address", address}});
        case fw::TransportCause::HostUnknown:
            return i18n::T("CRC0754E", {{"Address", address}});
        case fw::TransportCause::ProxyRefused:
            return i18n::T("CRC0755E", {{"Proxy", value(error.proxy)}, {"Address", address}});
        case fw::TransportCause::ProxyHostUnknown:
            return i18n::T("CRC0756E", {{"Proxy", value(error.proxy)}, {"Address", address}});
        case fw::TransportCause::Unknown:
            break;
    }
    return {};
}

std::string NotLoggedInError(fw::PluginContext& context, bool coloured) {
    const std::string command = lib::SafeLine(context.CLIName() + " login");
    return i18n::T("CRC0016E", {{"Command", coloured ? fw::terminal::CommandColor(command) : command}});
}

CorvellAPIClient::CorvellAPIClient(fw::HttpClient http_client, std::string baseurl) : m_baseurl(std::move(baseurl)) {
    m_restc.http_client = std::move(http_client);
    // Decided once here and kept in m_refusal, so construction still succeeds and the error
    // appears when a request is tried.
    if (!fw::MayCarryCredentials(m_baseurl)) {
        // Only the staging setting can name such an endpoint; a region's is always https.
        m_refusal = PlainEndpointError(std::string(ConfigRegistryEndpoint), m_baseurl);
    }
}

std::unique_ptr<CorvellAPIClient> NewCorvellAPIClient(fw::PluginContext& context) {
    // Installed before the client exists, so it is in place before the client's first request can
    // meet a 401.
    fw::InstallIAMTokenRefresher();
    return std::make_unique<CorvellAPIClient>(api_http_client(), GetCorvellAPIBaseURL(context));
}

std::unique_ptr<CorvellAPIClient> NewVAAPIClient(fw::PluginContext& context) {
    fw::InstallIAMTokenRefresher();
    return std::make_unique<CorvellAPIClient>(api_http_client(), GetVAAPIBaseURL(context));
}

// The token is read now, not at sending time, so a request built before a refresh carries the old
// token until its header is replaced. The path is appended as given: escape it and supply its
// leading separator beforehand.
fw::Request CorvellAPIClient::newRequest(const std::string& method, const std::string& path, fw::BodyValue jsonPayload,
                                         fw::PluginContext& context) const {
    fw::Request r = fw::NewRequest(m_baseurl + path);
    r.Method(method);
    r.Set("Authorization", context.IAMToken());
    r.Set("Organization", GetOrgID(context));
    // CurrentAccount is asked only when an account is targeted; otherwise the header is left out
    // rather than sent empty.
    if (context.HasTargetedAccount()) {
        r.Set("Account", context.CurrentAccount().GUID);
    }
    r.Set("Accept", "application/json");
    r.Set("Content-Type", "application/json");
    r.Set("Accept-Language", context.Locale());
    r.Set("User-Agent", std::string(k_user_agent));
    r.Set("X-Region", StandardiseGlobal(GetCurrentRegion(context)));
    // monostate means no payload, and the request then gets no body at all.
    if (!std::holds_alternative<std::monostate>(jsonPayload)) {
        r.Body(std::move(jsonPayload));
    }
    return r;
}

CallOutcome CorvellAPIClient::doAndWrapCorvellErrors(fw::Request& r, fw::SuccessTarget successV,
                                                     fw::PluginContext& context) {
    return doAndOptionallyRefresh(r, successV, context, true);
}

// Takes the request by value because the call below needs a modifiable one and may rewrite its
// Authorization header. The failure's status is dropped; callers see only the errors.
Expected<void> CorvellAPIClient::send(fw::Request r, fw::PluginContext& context) {
    CallOutcome sent = doAndWrapCorvellErrors(r, fw::SuccessTarget::None(), context);
    if (!sent) {
        return Unexpected(std::move(sent).error().error);
    }
    return {};
}

namespace {

CallOutcome failed(int status, ErrorList errors) { return Unexpected(CallFailure{status, Error(std::move(errors))}); }

}  // namespace

// The order of the checks matters. Codes in the error body come first, as they say most about the
// failure, then transport errors, then the bare status. What passes all of them is a success.
CallOutcome CorvellAPIClient::doAndOptionallyRefresh(fw::Request& r, fw::SuccessTarget successV,
                                                     fw::PluginContext& context, bool refresh) {
    // Must stay ahead of the first Do call, since the request already carries the token.
    if (m_refusal) {
        fw::Logger().Println("Request not sent: " + lib::SafeText(m_baseurl) + " is not an https URL");
        return failed(k_status_no_response, {*m_refusal});
    }
    EitherErrorType errorV;
    // Refuses a body that is neither an object nor null: [] fails with "json: cannot unmarshal
    // array into Go value of type types.EitherErrorType". Both sends decode into the same errorV
    // through this target.
    auto error_target = fw::JsonTargetFn([&](const nlohmann::json& j) -> Expected<void> {
        if (!j.is_object() && !j.is_null()) {
            return Fail("json: cannot unmarshal " + std::string(j.type_name()) +
                        " into Go value of type types.EitherErrorType");
        }
        return lib::json::FromJson(j, errorV);
    });

    fw::DoResult result = m_restc.Do(r, successV, &error_target);
    // This is a single if, not a loop, so a second 401 is not refreshed again but goes on to the
    // error mapping below.
    if (result.response && result.response->status_code == 401 && refresh) {
        fw::Logger().Println(
            lib::SafeText(lib::gofmt::Sprintf("Got a 401 from IAM, refresh the token. error: %v", errorV)));
        fw::TokenRefreshResult refreshed = context.RefreshIAMToken();
        if (!refreshed && refreshed.error().refused_endpoint) {
            // Going on would end in a bare 401; the user has to mend the setting.
            fw::Logger().Println("Error refreshing the token. error: " + lib::SafeText(refreshed.error().message));
            return failed(401, {PlainEndpointError(refreshed.error().refused_endpoint->setting,
                                                   refreshed.error().refused_endpoint->url)});
        }
        if (!refreshed && refreshed.error().session_ended) {
            // The host logged out or switched accounts meanwhile: going on with
            // the old token would act for a session the user has left.
            fw::Logger().Println("Error refreshing the token. error: " + lib::SafeText(refreshed.error().message));
            return failed(401, {NotLoggedInError(context)});
        }
        // Other refresh failures are not final: the request is resent with its old token, and the
        // second answer decides the outcome.
        if (!refreshed) {
            fw::Logger().Println("Error refreshing the token. Ignore and continue. error: " +
                                 lib::SafeText(refreshed.error().message));
        } else {
            // The header was set when the request was built, so without this line the resend would
            // repeat the rejected token.
            r.Set("Authorization", context.IAMToken());
        }
        // Clears what the first answer decoded. Otherwise the 401's error code would remain and
        // turn a successful resend into a failure.
        errorV = EitherErrorType{};
        result = m_restc.Do(r, successV, &error_target);
    }

    // 0 stands for no response. It is never above 300, so the status tests below cannot mistake it
    // for an error answer.
    const int status = result.response ? result.response->status_code : 0;

    if (errorV.Code == "CRG0015E") {
        std::string command = context.CLIName() + " cr region-set";
        return failed(
            status,
            {switcheroo("CRG0015E", "CRC0047E",
                        {{"Region",
                          fw::terminal::EntityNameColor(lib::SafeLine(StandardiseGlobal(GetCurrentRegion(context))))},
                         {"Command", fw::terminal::CommandColor(command)}})});
    }
    // Has to come before the general check on Code, which would report this answer as a failure.
    // The caller gets a plain status, whatever its value.
    if (errorV.Code == "CRI0001I") {
        fw::Logger().Println(
            "User has requested a list of images (not with --include-ostrel) but doesn't have any namespaces. "
            "Swallow this error. image list api will return an empty slice to the command instead.");
        return status;
    }
    if (errorV.Code == "CRN0003E") {
        return failed(status, {switcheroo("CRN0003E", "CRC0039E",
                                          {{"Registry", fw::terminal::EntityNameColor(
                                                            lib::SafeLine(GetRegistryDNS(context)))}})});
    }
    // A list that is present but empty also enters here. With status 404 it becomes the general
    // error CRC0028E; with status 200 it yields no errors and the call succeeds.
    if (!errorV.Code.empty() || errorV.MultiErrors.has_value()) {
        fw::Logger().Println("Request failed, response object: " +
                             (result.response ? lib::SafeText(ResponseText(*result.response)) : std::string("<nil>")));
        ErrorList errors = constructErrSlice(errorV, status);
        if (errors.empty() && status > 300) {
            // An error answer whose list is empty still failed.
            errors.push_back(i18n::T("CRC0028E"));
        }
        if (errors.empty()) {
            return status;
        }
        return failed(status, std::move(errors));
    }
    // Reached only when no error code or error list was decoded, so a server's own explanation
    // takes precedence over the transport's.
    if (result.error) {
        if (result.error->IsTimeout()) {
            fw::Logger().Println("Request timed out, err object: " + lib::SafeText(result.error->text));
            return failed(k_status_no_response, {i18n::T("CRC0048E")});
        }
        if (result.error->kind == fw::RestError::Kind::TooLarge) {
            fw::Logger().Println("Request failed, err object: " + result.error->text);
            // Shifting by 20 divides by 1048576, turning bytes into whole mebibytes: a limit of
            // 8388608 would be shown as 8.
            return failed(k_status_no_response,
                          {i18n::T("CRC0593E", {{"Limit", std::to_string(fw::k_answer_size_limit >> 20)}})});
        }
        fw::Logger().Println("Request failed, err object: " + lib::SafeText(result.error->text));
        ErrorList errors{i18n::T("CRC0028E")};
        // The general text stays first and the cause, when known, becomes a second entry. An empty
        // cause adds nothing, so no blank error is shown.
        if (std::string cause = TransportCauseText(*result.error); !cause.empty()) {
            errors.push_back(std::move(cause));
        }
        return failed(k_status_no_response, std::move(errors));
    }
    // A status above 300 can only have come from a response, which is why the response is
    // dereferenced here without the check used in the success log below.
    if (status > 300) {
        fw::Logger().Println("Request failed, resp object: " + lib::SafeText(ResponseText(*result.response)));
        return failed(status, {i18n::T("CRC0028E")});
    }
    fw::Logger().Println("Request succeeded. response object: " +
                         (result.response ? lib::SafeText(ResponseText(*result.response)) : std::string("<nil>")));
    return status;
}

// The status sc affects only the wording, not which errors are listed. With neither a code nor a
// list the result is empty, and the caller decides what that means.
ErrorList constructErrSlice(const EitherErrorType& errorV, int sc) {
    // Codes, messages and incident ids are the server's text: shown inert.
    std::vector<RequestError> errors;
    if (!errorV.Code.empty()) {
        errors.push_back(RequestError{errorV.Code, errorV.Message, errorV.ResponseCode, errorV.RequestID});
    } else if (errorV.MultiErrors) {
        errors = *errorV.MultiErrors;
    }
    ErrorList out;
    for (const auto& e : errors) {
        const std::string message = lib::SafeText(e.Message);
        if (e.Code.size() >= 2 && e.Code.compare(0, 2, "CR") == 0) {
            std::string text = i18n::T(e.Code);
            // A translation equal to its own key is taken as a missing catalogue entry. The
            // server's message is used then, or the code itself if the message is empty.
            if (text == e.Code) {
                text = e.Message.empty() ? lib::SafeLine(e.Code) : message;
            }
            // The incident ID is added from status 500 up: a CR error with status 503 shows it,
            // one with 404 does not.
            if (sc < 500) {
                out.push_back(text);
            } else {
                out.push_back(text + " " + "\nIncident ID: " + " " + lib::SafeLine(e.RequestID));
            }
        } else if (e.Message.find(e.Code) != std::string::npos) {
            // Avoids naming the code twice: code E42 with message "E42: bad" stays as it is. An
            // empty code is found in any string, so such an error also shows its message alone,
            // without a leading colon.
            out.push_back(message);
        } else {
            // Here the message lacks the code, so it is put in front: E42 and "bad" give "E42:
            // bad".
            out.push_back(lib::SafeLine(e.Code) + ": " + message);
        }
    }
    return out;
}

std::string switcheroo(const std::string& code1, const std::string& code2, const std::vector<SubValue>& subs) {
    std::vector<i18n::Var> vars;
    for (const auto& s : subs) {
        vars.push_back(i18n::Var{s.name, s.value});
    }
    std::string text = i18n::T(code2, vars);
    // Uses the same missing-entry test as constructErrSlice. The fallback text is translated
    // without the template values, which belong to code2.
    if (text == code2) {
        return i18n::T(code1);
    }
    return text;
}

// Walks the segments between slashes and stops at the first bad one. "ns/app" passes; "", "/app",
// "ns//app" and "ns/../app" are refused.
bool IsSafeReferencePath(std::string_view reference) {
    std::size_t start = 0;
    while (true) {
        std::size_t slash = reference.find('/', start);
        std::string_view segment =
            reference.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Dot segments can be resolved when a URL is processed, which would point the request at a
        // different path.
        if (segment.empty() || segment == "." || segment == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        // After a trailing slash, start equals the length. substr allows that and gives an empty
        // segment, so "ns/" is refused on the next round.
        start = slash + 1;
    }
}

// Looks at the value as one segment and does not search for slashes, so "a/.." returns true.
bool IsSafePathSegment(std::string_view segment) { return !segment.empty() && segment != "." && segment != ".."; }

// Escapes each segment separately and puts the slashes back unescaped, so the reference keeps its
// path structure. Nothing is refused here: empty and dot segments must be caught first with
// IsSafeReferencePath.
std::string EscapeReferencePath(std::string_view reference) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = reference.find('/', start);
        std::string_view segment =
            reference.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        out += fw::PathEscape(segment);
        if (slash == std::string_view::npos) {
            return out;
        }
        out += '/';
        start = slash + 1;
    }
}

}  // namespace cr::svc
