#pragma once
// HTTP transport over libcurl. libcurl is opened with dlopen on first use (it
// is not linked into the plug-in: its dependencies would slow every start).
// TLS is verified against the system trust store, or against SSL_CERT_FILE /
// SSL_CERT_DIR when set; proxies come from HTTPS_PROXY / HTTP_PROXY /
// NO_PROXY (either case) unless the transport connects directly. Loopback
// hosts are never proxied. Connections are reused within the process.
#include <cr/framework/rest/http.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace cr::fw {

struct CurlTransportOptions {
    bool direct = false;                         // ignore proxy settings
    std::chrono::milliseconds connect_timeout{0};  // zero: libcurl's default
    std::chrono::seconds keepalive{0};           // zero: no TCP keep-alive probes
};

class CurlTransport : public Transport {
public:
    explicit CurlTransport(CurlTransportOptions options = {});
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    RoundTripResult RoundTrip(HttpRequest& request) override;

private:
    CurlTransportOptions m_options;
    std::mutex m_mutex;  // guards m_handle (one exchange at a time per handle)
    void* m_handle = nullptr;
};

// The process-wide default transport (proxies from the environment).
std::shared_ptr<Transport> DefaultTransport();

// Whether libcurl could be opened; the reason when not.
Expected<void> CurlAvailable();

}  // namespace cr::fw
