#pragma once
// The one API client of the registry API and the scanning service: identifying
// headers on every request, one IAM token refresh and resend on 401, and the
// mapping of error bodies and transport failures to translated errors.
#include <cr/framework/rest/client.hpp>
#include <cr/framework/rest/request.hpp>
#include <cr/service/records/errors.hpp>
#include <cr/service/registry/registry_client.hpp>
#include <cr/service/scanning/va_client.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace cr::fw {
class PluginContext;
}

namespace cr::svc {

// Whole-request time-out of the API clients (connection, sending, answer).
inline constexpr std::chrono::seconds CorvellTimeout{600};

// Test seam: the time-out that new API clients get (CorvellTimeout unless changed).
void SetCorvellTimeoutForTesting(std::chrono::milliseconds timeout);
std::chrono::milliseconds CurrentCorvellTimeout();

// Status reported when no usable response exists (transport failure,
// undecodable body). No server sends it.
inline constexpr int k_status_no_response = 600;

// A request that failed: the status it ended with (k_status_no_response
// when there was no usable response) and the translated errors.
struct CallFailure {
    int status = 0;
    Error error;
};

// The answer's status of a request that succeeded, or why it failed.
using CallOutcome = Expected<int, CallFailure>;

class CorvellAPIClient : public RegistryClient, public VAClient {
public:
    // `http_client`: transport (usually a TraceLoggingTransport) and time-out.
    // A `baseurl` that is not https (a staging "registry-endpoint" such as
    // http://...) makes every request fail with `PlainEndpointError` unsent:
    // requests carry the IAM token.
    CorvellAPIClient(fw::HttpClient http_client, std::string baseurl);

    // ---- core ----
    // Request for `baseurl` + `path` with all identifying headers set; the
    // body (if any) is sent as the REST client sends it.
    fw::Request newRequest(const std::string& method, const std::string& path, fw::BodyValue jsonPayload,
                           fw::PluginContext& context) const;
    // `doAndOptionallyRefresh` with refresh allowed.
    CallOutcome doAndWrapCorvellErrors(fw::Request& r, fw::SuccessTarget successV, fw::PluginContext& context);
    // Sends `r`; on 401 (when `refresh`) refreshes the IAM token once and
    // resends once; then maps the outcome to a status or translated errors.
    CallOutcome doAndOptionallyRefresh(fw::Request& r, fw::SuccessTarget successV, fw::PluginContext& context,
                                       bool refresh);

    fw::Client& restc() { return m_restc; }
    const std::string& baseurl() const { return m_baseurl; }

    // ---- RegistryClient ----
    Expected<AddedNamespace> AddNamespace(fw::PluginContext& context, const std::string& namespace_name) override;
    Expected<TokenAddResponse> AddToken(fw::PluginContext& context, bool permanent, bool write,
                                      const std::string& secondary) override;
    Expected<void> EnableIAMAuthz(fw::PluginContext& context) override;
    std::string GetMessage(fw::PluginContext& context) override;
    Expected<PlanResponse> GetPlan(fw::PluginContext& context) override;
    Expected<QuotaAPIResponse> GetQuotas(fw::PluginContext& context) override;
    Expected<ImageInspection> InspectImage(fw::PluginContext& context, const std::string& tag) override;
    Expected<std::vector<ListedImage>> ListImages(fw::PluginContext& context, bool listOstrel, bool listThirdParty,
                                                  const std::string& namespace_name,
                                                  const std::string& repository) override;
    Expected<std::vector<std::string>> ListNamespaces(fw::PluginContext& context) override;
    Expected<ListTokensResp> ListTokens(fw::PluginContext& context) override;
    Expected<ImageRemoveResponse> RemoveImage(fw::PluginContext& context, const std::string& image) override;
    Expected<void> RemoveNamespace(fw::PluginContext& context, const std::string& namespace_name) override;
    Expected<TokenAddResponse> RetrieveToken(fw::PluginContext& context, const std::string& tokenID) override;
    Expected<void> RevokeToken(fw::PluginContext& context, const std::string& token) override;
    Expected<void> SetPlan(fw::PluginContext& context, const PlanResponse& plan) override;
    Expected<void> SetQuotas(fw::PluginContext& context, const QuotaResponse& quotas) override;

    // ---- VAClient ----
    Expected<Exemption> AddAccountExemption(fw::PluginContext& context, const std::string& issueType,
                                          const std::string& issueID) override;
    Expected<Exemption> AddExemption(fw::PluginContext& context, const std::string& resource,
                                   const std::string& issueType, const std::string& issueID) override;
    Expected<std::vector<Exemption>> GetExemptionList(fw::PluginContext& context) override;
    Expected<std::vector<Exemption>> GetExemptionListWithScope(fw::PluginContext& context,
                                                            const std::string& scope) override;
    Expected<std::vector<TypeInfo>> GetExemptionTypes(fw::PluginContext& context) override;
    Expected<ReportV3> GetImageReport(fw::PluginContext& context, const std::string& tag) override;
    Expected<void> RemoveAccountExemption(fw::PluginContext& context, const std::string& issueType,
                                     const std::string& issueID) override;
    Expected<void> RemoveExemption(fw::PluginContext& context, const std::string& resource, const std::string& issueType,
                              const std::string& issueID) override;

private:
    // Sends `r` and decodes a successful answer into a `T` (left as it is
    // when the answer is one the client passes over, such as CRI0001I).
    // Defined in response_text.hpp, which the operations' files include.
    template <typename T>
    Expected<T> fetch(fw::Request r, fw::PluginContext& context);
    // Sends `r`; the answer's body is not read.
    Expected<void> send(fw::Request r, fw::PluginContext& context);

    fw::Client m_restc;
    std::string m_baseurl;
    std::optional<std::string> m_refusal;  // why nothing may be sent to m_baseurl
};

// `CRC0594E`: the endpoint `url` of `setting` is not https, so no credentials
// are sent to it. The values are coloured unless `coloured` is false (for a
// text that is made terminal-safe as a whole later).
std::string PlainEndpointError(const std::string& setting, const std::string& url, bool coloured = true);

// The line that names why a connection could not be made (an untrusted
// certificate, unreadable trusted certificates, a refused connection, an unknown
// host, a refusing proxy), translated and terminal-safe; empty when the cause
// is not known. It follows the general failure text.
std::string TransportCauseText(const fw::RestError& error);

// `CRC0016E`, the not-logged-in message: for a token refresh that found the
// host's session ended or moved to another account. Coloured unless `coloured` is false.
std::string NotLoggedInError(fw::PluginContext& context, bool coloured = true);

// Client for the registry API: tracing transport over the default transport,
// CorvellTimeout, base URL from GetCorvellAPIBaseURL.
std::unique_ptr<CorvellAPIClient> NewCorvellAPIClient(fw::PluginContext& context);
// Client for the scanning service, base URL from GetVAAPIBaseURL.
std::unique_ptr<CorvellAPIClient> NewVAAPIClient(fw::PluginContext& context);

// Error list from an error body: the top-level error when it has a code, else
// each error of the list in order.
ErrorList constructErrSlice(const EitherErrorType& errorV, int sc);

// Template values of `switcheroo`.
struct SubValue {
    std::string name;
    std::string value;
};
// The client message `code2` filled with `subs`; when it has no catalogue
// entry, the server message `code1`.
std::string switcheroo(const std::string& code1, const std::string& code2, const std::vector<SubValue>& subs);

// Checks an image reference or scope before it goes into a path: no empty,
// "." or ".." segment. Returns false when refused.
bool IsSafeReferencePath(std::string_view reference);

}  // namespace cr::svc
