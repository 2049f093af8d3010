/*
 * Wraps an HTTP transport so that each exchange is written to the trace logger as readable text. A
 * request is turned into an HTTP/1.1 style dump, logged, and passed to the inner transport; a
 * response that comes back is dumped and logged the same way before it is returned. Dumps go
 * through Sanitize and then SafeText on their way to the logger. With a null logger the request
 * goes straight to the inner transport.
 */
#include <cr/framework/rest/trace_transport.hpp>

#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/framework/rest/curl_transport.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/framework/trace/sanitize.hpp>
#include <cr/lib/text/terminal_safe.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace cr::fw {
namespace {

std::string header_color(std::string_view text) { return terminal::HeaderColor(text); }

// Works on pointers into the header map, so nothing is copied and the map must outlive the call.
// Names in skip are matched exactly, including case. A header with several values gets one line
// per value, in stored order.
void write_sorted_headers(std::string& out, const HeaderMap& header, std::initializer_list<std::string_view> skip) {
    std::vector<const HeaderMap::Entry*> entries;
    for (const auto& e : header.entries()) {
        if (std::find(skip.begin(), skip.end(), e.first) == skip.end()) {
            entries.push_back(&e);
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* e : entries) {
        for (const auto& v : e->second) {
            out += e->first;
            out += ": ";
            out += v;
            out += "\r\n";
        }
    }
}

// Reads a stream body fully into memory (so it can be dumped and still sent).
void buffer_stream(HttpRequest& request) {
    if (!request.stream) {
        return;
    }
    std::string body;
    std::array<char, 65536> buffer{};
    // A read of zero bytes ends the loop, so the whole body ends up in memory whatever its size.
    while (std::size_t n = request.stream->Read(buffer.data(), buffer.size())) {
        body.append(buffer.data(), n);
    }
    request.stream->Close();
    // Dropping the stream makes DumpRequest report a Content-Length instead of chunked encoding.
    // The change is made on the caller's request and stays after the call.
    request.stream.reset();
    request.body = std::move(body);
}

}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&secs, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    long off = local.tm_gmtoff;
    std::string out(buf);
    if (off == 0) {
        out += "Z";
    } else {
        char zone[32];
        char sign = off < 0 ? '-' : '+';
        // The sign is taken first and the offset made positive, so the remainder cannot print its
        // own minus. An offset of -12600 seconds gives 3 hours and 1800 / 60 = 30 minutes, hence
        // "-03:30".
        off = off < 0 ? -off : off;
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
        out += zone;
    }
    return out;
}

// Rebuilds the request text from the struct, not from bytes sent. If user@host?q=1#top follows the
// scheme, the host becomes "host" and the path "/?q=1". A URL without "://" leaves the host empty
// and the path "/".
std::string DumpRequest(const HttpRequest& request, bool include_body) {
    std::string url = request.url;
    std::string host;
    std::string path = "/";
    if (auto scheme = url.find("://"); scheme != std::string::npos) {
        std::string rest = url.substr(scheme + 3);
        auto slash = rest.find_first_of("/?");
        host = rest.substr(0, slash);
        if (auto at = host.rfind('@'); at != std::string::npos) {
            host.erase(0, at + 1);  // the user part is no header
        }
        if (slash != std::string::npos) {
            path = rest.substr(slash);
            if (path[0] == '?') {
                path = "/" + path;
            }
        }
    }
    if (auto hash = path.find('#'); hash != std::string::npos) {
        path.erase(hash);
    }
    std::string out = request.method + " " + path + " HTTP/1.1\r\n";
    out += "Host: " + host + "\r\n";
    if (request.header.Has("User-Agent")) {
        out += "User-Agent: " + request.header.Get("User-Agent") + "\r\n";
    }
    bool bodyless_method = request.method == "GET" || request.method == "HEAD" || request.method == "DELETE";
    if (request.stream) {
        out += "Transfer-Encoding: chunked\r\n";
    } else if (!request.body.empty() || !bodyless_method) {
        out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    // These four are left out because they are written above from the request itself; listing them
    // again would duplicate them.
    write_sorted_headers(out, request.header, {"User-Agent", "Host", "Content-Length", "Transfer-Encoding"});
    out += "\r\n";
    if (include_body) {
        out += request.body;
    }
    return out;
}

std::string DumpResponse(const HttpResponse& response) {
    std::string out = response.proto + " " + response.status + "\r\n";
    write_sorted_headers(out, response.header, {});
    out += "\r\n";
    out += response.body;
    return out;
}

RoundTripResult TraceLoggingTransport::RoundTrip(HttpRequest& request) {
    Printer& logger = Logger();
    if (logger.IsNull()) {
        // Nobody sees the dumps: send unchanged (streams stay streams).
        return m_rt->RoundTrip(request);
    }

    auto start = std::chrono::system_clock::now();
    // The system clock supplies the printed timestamps; the steady clock measures the duration, so
    // a wall clock adjustment cannot distort it.
    auto steady_start = std::chrono::steady_clock::now();

    // dumpRequest
    bool multipart = request.header.Get("Content-Type").find("multipart/form-data") != std::string::npos;
    std::string dump;
    std::optional<std::string> dump_error;
    try {
        // Multipart bodies are not buffered, so a streamed upload remains a stream, and the dump
        // carries headers only.
        if (!multipart) {
            buffer_stream(request);
        }
        dump = DumpRequest(request, !multipart);
    } catch (const std::exception& ex) {
        // A failed dump is only logged; the request is still sent below.
        dump_error = ex.what();
    }
    if (dump_error) {
        std::string text =
            i18n::T("An error occurred while dumping request:\n{{.Error}}\n", {{"Error", lib::SafeText(*dump_error)}});
        logger.Printf(text);
    } else {
        logger.Printf("\n" + header_color(i18n::T("REQUEST:")) + " [" + FormatRFC3339(start) + "]\n" +
                      lib::SafeText(Sanitize(dump)) + "\n");
        if (multipart) {
            logger.Println("[MULTIPART/FORM-DATA CONTENT HIDDEN]");
        }
    }

    // The body is held here so it can be dumped; the caller's sink gets it afterwards.
    BodySink* sink = request.stream_2xx_to;
    request.stream_2xx_to = nullptr;
    RoundTripResult result = m_rt->RoundTrip(request);
    request.stream_2xx_to = sink;
    // Without a response there is nothing to dump, so the trace ends with the request.
    if (result.error || !result.response) {
        return result;
    }

    // dumpResponse
    auto end = std::chrono::system_clock::now();
    auto elapsed = std::chrono::steady_clock::now() - steady_start;
    double ms = std::chrono::duration<double, std::milli>(elapsed).count();
    char elapsed_text[64];
    std::snprintf(elapsed_text, sizeof elapsed_text, "%.0fms", ms);
    logger.Printf("\n" + header_color(i18n::T("RESPONSE:")) + " [" + FormatRFC3339(end) + "] " +
                  header_color(i18n::T("Elapsed:")) + " " + elapsed_text + "\n" +
                  lib::SafeText(Sanitize(DumpResponse(*result.response))) + "\n");
    return result;
}

std::shared_ptr<TraceLoggingTransport> NewTraceLoggingTransport(std::shared_ptr<Transport> inner) {
    // A null inner transport is replaced by the default one.
    return std::make_shared<TraceLoggingTransport>(inner ? std::move(inner) : DefaultTransport());
}

}  // namespace cr::fw
