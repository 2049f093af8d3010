#pragma once
// The HTTP layer under the REST client: requests and responses as plain data,
// request-body sources and response-body sinks, and the `Transport` interface
// that really sends (libcurl in the product, a stub in unit tests).
#include <cr/lib/expected/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cr::fw {

// Header map that keeps the order in which names were first added; each name
// has an ordered list of values. Names are stored as given (the REST request
// builder canonicalises them).
class HeaderMap {
public:
    using Entry = std::pair<std::string, std::vector<std::string>>;

    // Appends `value` to the values of `name`.
    void Add(std::string_view name, std::string value);
    // Replaces all values of `name` by `value`.
    void Set(std::string_view name, std::string value);
    // First value of `name` (exact name first, then ignoring case), or empty.
    std::string Get(std::string_view name) const;
    // True when `name` has at least one value (ignoring case).
    bool Has(std::string_view name) const;
    // All values of `name` (ignoring case), or nullptr.
    const std::vector<std::string>* Values(std::string_view name) const;
    void Del(std::string_view name);

    const std::vector<Entry>& entries() const { return m_entries; }
    bool empty() const { return m_entries.empty(); }

private:
    std::vector<Entry> m_entries;
};

// "content-type" -> "Content-Type": first letter and every letter after a
// hyphen upper case, all others lower case.
std::string CanonicalHeaderKey(std::string_view key);

// A request body that is read while it is sent.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads up to `size` bytes into `buffer`; returns the count, 0 at the end.
    // Throws std::runtime_error on a read failure.
    virtual std::size_t Read(char* buffer, std::size_t size) = 0;
    // Called once when the sender is done with the stream.
    virtual void Close() {}
};

// A byte sink for response bodies (the REST client's "writer" success target).
class BodySink {
public:
    virtual ~BodySink() = default;
    // Writes all of `data`; returns false when the sink failed (the error
    // text is then in `error()`).
    virtual bool Write(std::string_view data) = 0;
    virtual std::string error() const { return "write failed"; }
    // True when the sink keeps only a bounded part of what it is given (one
    // element of a list, say) and caps that part itself: a 2xx answer streamed
    // into it is then not held to the request's `max_answer_bytes`.
    virtual bool BoundsItself() const { return false; }
    // True when the sink failed because what it had to keep passed its cap.
    virtual bool Overflowed() const { return false; }
};

// Sink that collects into a string.
class StringSink : public BodySink {
public:
    bool Write(std::string_view data) override {
        m_data.append(data);
        return true;
    }
    const std::string& str() const { return m_data; }

private:
    std::string m_data;
};

// Which redirects (301, 302, 303, 307, 308 with a Location) the transport
// follows. A redirect the policy does not allow ends the exchange with an
// error; nothing is sent to its target. On a redirect to another host (or
// port) only the headers of `k_redirect_headers` travel on: credentials
// (Authorization, Account, the build's refresh token, ...) never go to a host
// other than the one addressed.
enum class RedirectPolicy {
    None,        // no redirect is followed: the 3xx answer is the response
    HttpsOnly,   // only to https URLs
    SameOrigin,  // only to the scheme, host and port of the request's URL
};

// Headers that go on to another host when a redirect leaves the one addressed.
inline constexpr std::string_view k_redirect_headers[] = {"Accept", "Accept-Language", "Content-Type", "User-Agent"};

// Largest answer body kept or passed on (256 MiB): no real answer comes near
// it (an image list of 50,000 images is about 26 MB). Streams that must flow
// while they are produced (a remote build's output) are exempt, and so are
// answers streamed into a sink that bounds what it keeps (a list decoded
// element by element caps one element instead).
inline constexpr std::uint64_t k_answer_size_limit = std::uint64_t{256} << 20;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderMap header;
    // The body is either `body` (bytes, possibly empty) or `stream`.
    std::string body;
    std::shared_ptr<BodySource> stream;
    // Whole-exchange time-out; zero means none.
    std::chrono::milliseconds timeout{0};
    // When set, the body of a 2xx answer is written here as it arrives
    // instead of being kept in `HttpResponse::body`.
    BodySink* stream_2xx_to = nullptr;
    RedirectPolicy redirects = RedirectPolicy::HttpsOnly;
    // Largest answer body accepted; zero means no limit. A 2xx body streamed
    // into a sink that bounds itself is not limited.
    std::uint64_t max_answer_bytes = k_answer_size_limit;
};

struct HttpResponse {
    int status_code = 0;
    std::string status;  // "200 OK"
    std::string proto = "HTTP/1.1";
    HeaderMap header;
    std::string body;
    // True when the body went to the request's `stream_2xx_to` sink.
    bool body_streamed = false;
    // Whether the sink the body was streamed into took all of it; its error
    // when not.
    Expected<void> sink_outcome;
};

// What kept a connection from being made, where the transport can tell: the
// causes a user can mend on their side.
enum class TransportCause {
    Unknown,
    TrustStoreUnreadable,   // the trusted certificates (SSL_CERT_FILE, the system's) could not be read
    CertificateUntrusted,   // the server's certificate is not signed by a trusted authority
    ConnectionRefused,      // nothing listens at the address
    ConnectFailed,          // no connection for another reason (network unreachable, ...)
    HostUnknown,            // the host name does not resolve
    ProxyRefused,           // the proxy could not be reached, or refused the tunnel
    ProxyHostUnknown,       // the proxy's host name does not resolve
};

// Why an exchange produced no usable response.
struct TransportError {
    std::string text;
    bool timeout = false;
    bool too_large = false;  // the answer passed the request's `max_answer_bytes`
    TransportCause cause = TransportCause::Unknown;
    // With a known cause: the server addressed ("https://host:port"), the proxy
    // ("host:port", without credentials) when one was used, and for
    // TrustStoreUnreadable the file or folder of trusted certificates.
    std::string address{};
    std::string proxy{};
    std::string trust_store{};
};

// Outcome of one exchange: a response, or an error (possibly with a partial
// response).
struct RoundTripResult {
    std::optional<HttpResponse> response;
    std::optional<TransportError> error;
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual RoundTripResult RoundTrip(HttpRequest& request) = 0;
};

// The HTTP client of the REST client: a transport and a whole-request time-out.
struct HttpClient {
    std::shared_ptr<Transport> transport;  // null: the default transport
    std::chrono::milliseconds timeout{0};  // zero: none
    RedirectPolicy redirects = RedirectPolicy::HttpsOnly;
    std::uint64_t max_answer_bytes = k_answer_size_limit;  // zero: no limit
};

// `url` with the password of its user part replaced by "xxxxx", for messages
// and traces ("https://bob:xxxxx@host/"). Anything else is left as it is.
std::string RedactedURL(std::string_view url);

// The scheme (lower case) and host (without user part, port or IPv6 brackets)
// of an absolute URL; both empty when `url` has no "://".
struct URLParts {
    std::string scheme;
    std::string host;
};
URLParts SplitURL(std::string_view url);

// localhost, *.localhost, 127.0.0.0/8 and ::1.
bool IsLoopbackHost(std::string_view host);

// Whether credentials (the IAM token, the refresh token, the IAM client's
// secret) may be sent to `url`: only when it is an https URL. Plain http is
// accepted only to a loopback host, and only after a test has called
// AllowPlainHttpLoopbackForTesting (<cr/framework/rest/plain_http_testing.hpp>).
bool MayCarryCredentials(std::string_view url);

}  // namespace cr::fw
