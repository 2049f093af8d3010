#pragma once
// Transport wrapper that writes a dump of every request and response (wire
// form, credentials masked) to the trace printer. When the trace printer is
// the null printer nothing is dumped and bodies are not buffered.
#include <cr/framework/rest/http.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace cr::fw {

class TraceLoggingTransport : public Transport {
public:
    explicit TraceLoggingTransport(std::shared_ptr<Transport> rt) : m_rt(std::move(rt)) {}
    RoundTripResult RoundTrip(HttpRequest& request) override;

private:
    std::shared_ptr<Transport> m_rt;
};

// Wraps `inner`, or the default transport when none is given.
std::shared_ptr<TraceLoggingTransport> NewTraceLoggingTransport(std::shared_ptr<Transport> inner = nullptr);

// Wire-form dumps (HTTP/1.1), as printed in traces before masking.
std::string DumpRequest(const HttpRequest& request, bool include_body);
std::string DumpResponse(const HttpResponse& response);

// RFC 3339 with whole seconds and the local offset ("Z" for UTC).
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace cr::fw
