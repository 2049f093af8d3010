/*
 * Sends HTTP requests through a libcurl opened at run time and follows redirects itself instead of
 * leaving them to libcurl. RoundTrip refuses unsendable headers, gets the function table from
 * curl_api and picks a handle, then loops: perform_hop sets up and sends one Hop, the callbacks
 * fill an Exchange, and the result code together with that Exchange decides between an answer, an
 * error and the next Hop. The table's pointers may be called only once its ok flag is true. The
 * transport's own handle is shared between calls under a mutex; an exchange that finds it busy
 * works on a temporary one.
 */
#include <cr/framework/rest/curl_transport.hpp>
#include <cr/lib/dynlib/sonames.hpp>
#include <cr/lib/text/split.hpp>
#include <cr/lib/text/strings.hpp>
#include <cr/lib/text/terminal_safe.hpp>

// Has to stand before curl.h, which tests it while being included. It turns off the header's
// type-checking macros; setopt and getinfo are called here through pointers.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace cr::fw {
namespace {

// Table of the libcurl functions in use. After a failed load some pointers may be filled and
// others null, so ok must be checked before calling through it; error then holds the reason.
struct CurlApi {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    void (*easy_reset)(CURL*) = nullptr;
    const char* (*easy_strerror)(CURLcode) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLU* (*url)() = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    void (*free)(void*) = nullptr;
    bool ok = false;
    std::string error;
};

const CurlApi& curl_api() {
    // A function-local static is initialised once, even with several threads arriving together. A
    // failure is kept as well: the load is not tried again in this process.
    static const CurlApi api = [] {
        CurlApi a;
        // RTLD_NOW resolves the library's symbols here, so an unusable libcurl fails at this point
        // and not in the middle of a request. The handle is never closed, because the pointers
        // taken from it stay in use.
        void* lib = ::dlopen(dynlib::k_libcurl, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            // dlerror may return null, which must not reach the string concatenation below.
            const char* why = ::dlerror();
            a.error = std::string("cannot load ") + dynlib::k_libcurl + ": " + (why ? why : "unknown error");
            return a;
        }
        // The cast takes its type from the field passed in, so nothing checks that field and
        // symbol name belong together; a wrong pair would compile and be called with the wrong
        // signature.
        auto sym = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            return fn != nullptr;
        };
        bool all = sym(a.global_init, "curl_global_init") && sym(a.easy_init, "curl_easy_init") &&
                   sym(a.easy_setopt, "curl_easy_setopt") && sym(a.easy_perform, "curl_easy_perform") &&
                   sym(a.easy_getinfo, "curl_easy_getinfo") && sym(a.easy_cleanup, "curl_easy_cleanup") &&
                   sym(a.easy_reset, "curl_easy_reset") && sym(a.easy_strerror, "curl_easy_strerror") &&
                   sym(a.slist_append, "curl_slist_append") && sym(a.slist_free_all, "curl_slist_free_all") &&
                   sym(a.url, "curl_url") && sym(a.url_set, "curl_url_set") && sym(a.url_get, "curl_url_get") &&
                   sym(a.url_cleanup, "curl_url_cleanup") && sym(a.free, "curl_free");
        if (!all) {
            a.error = std::string(dynlib::k_libcurl) + " lacks a required function";
            return a;
        }
        // Runs inside the static's initialiser, hence once and before any easy_init can be reached
        // through a table marked ok.
        if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            a.error = "libcurl initialisation failed";
            return a;
        }
        a.ok = true;
        return a;
    }();
    return api;
}

// An unset variable and one set to nothing give the same empty string, since getenv's null must
// not be turned into a std::string.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The upper-case name wins; an upper-case variable that is set but empty still falls back to the
// lower-case one.
std::string env_either(const char* upper, const char* lower) {
    std::string v = env(upper);
    return v.empty() ? env(lower) : v;
}

// Proxy for `url` from the environment; empty means connect directly.
std::string proxy_for(const std::string& url) {
    URLParts parts = SplitURL(url);
    // A URL that SplitURL cannot take apart has an empty host and is treated as direct, too.
    if (parts.host.empty() || IsLoopbackHost(parts.host)) {
        return {};
    }
    std::string proxy = parts.scheme == "https" ? env_either("HTTPS_PROXY", "https_proxy")
                                                : env_either("HTTP_PROXY", "http_proxy");
    return proxy;
}

// Whether a proxy set for `url` is certainly used: no entry of `no_proxy`
// could exempt its host. Entries with a port or a network mask are libcurl's
// to read; they make the answer "not certain".
bool proxy_certainly_used(const std::string& url, std::string_view no_proxy) {
    const std::string host = lib::ToLowerASCII(SplitURL(url).host);
    for (std::string_view entry : lib::SplitAll(no_proxy, ',')) {
        entry = lib::TrimSpace(entry);
        if (entry.empty()) {
            continue;
        }
        if (entry == "*" || entry.find_first_of(":/[") != std::string_view::npos) {
            return false;
        }
        // ".example.com" and "example.com" are compared alike, and both cover the domain itself
        // and its subdomains.
        if (entry.front() == '.') {
            entry.remove_prefix(1);
        }
        const std::string domain = lib::ToLowerASCII(entry);
        // The added dot keeps the match on a label boundary: "a.example.com" matches
        // "example.com", "myexample.com" does not.
        if (host == domain || (host.size() > domain.size() && host.ends_with("." + domain))) {
            return false;
        }
    }
    return true;
}

// "host:port" of a proxy setting, without scheme, user part or path.
std::string proxy_display(std::string_view proxy) {
    if (auto scheme = proxy.find("://"); scheme != std::string_view::npos) {
        proxy.remove_prefix(scheme + 3);
    }
    // Cut before the search for '@', so that an '@' in the path is not taken for the end of the
    // user part.
    proxy = proxy.substr(0, proxy.find_first_of("/?#"));
    // The last '@' counts: "u:p@q@proxy:3128" gives "proxy:3128", without a rest of the password.
    if (auto at = proxy.rfind('@'); at != std::string_view::npos) {
        proxy.remove_prefix(at + 1);
    }
    return std::string(proxy);
}

// What the callbacks collect during one hop. RoundTrip makes a new one for each hop, so status,
// body and byte count of a redirect answer do not run into the next. The request is borrowed, not
// owned.
struct Exchange {
    HttpRequest* request = nullptr;
    HttpResponse response;
    // Text of an exception caught in on_read; when set, it replaces libcurl's own message.
    std::string read_error;
    std::uint64_t received = 0;  // answer body bytes so far
    bool too_large = false;
};

// Called by libcurl for one complete header line at a time, status lines and the closing blank
// line included. Returning anything but the full size would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    // The blank line that ends the headers becomes empty here; it has no colon and is passed over
    // below.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line (after 100 Continue): start over.
        ex->response.header = HeaderMap();
        auto sp = line.find(' ');
        ex->response.proto = std::string(line.substr(0, sp));
        if (ex->response.proto == "HTTP/2") {
            ex->response.proto = "HTTP/2.0";
        }
        std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
        ex->response.status = std::string(rest);
        // "200 OK" gives 200. Text without leading digits gives 0, the same value RoundTrip takes
        // as "no status received".
        ex->response.status_code = std::atoi(std::string(rest.substr(0, 3)).c_str());
        if (rest.size() <= 3) {
            ex->response.status = std::string(rest.substr(0, 3));
        }
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        // Stored under the canonical spelling, so a header repeated in different letter case
        // gathers its values in one entry.
        ex->response.header.Add(CanonicalHeaderKey(name), std::string(value));
    }
    return size * count;
}

// Takes a piece of the body, to the sink for a 2xx answer and into memory otherwise. Returning
// less than was offered makes libcurl stop with CURLE_WRITE_ERROR; too_large and sink_outcome tell
// RoundTrip which refusal it was.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    // Counted before the check, so the piece that crosses the limit is dropped whole: with a limit
    // of 10 and two pieces of 6, the first is delivered and the second refused at 12.
    ex->received += n;
    int status = ex->response.status_code;
    BodySink* sink = ex->request->stream_2xx_to;
    // An error answer is not written to the caller's sink; its body stays in memory.
    const bool to_sink = sink != nullptr && status >= 200 && status <= 299;
    const std::uint64_t limit = ex->request->max_answer_bytes;
    if (limit != 0 && ex->received > limit && !(to_sink && sink->BoundsItself())) {
        ex->too_large = true;
        return 0;
    }
    if (to_sink) {
        ex->response.body_streamed = true;
        // After a failed write the sink gets no further data.
        if (!ex->response.sink_outcome) {
            return 0;
        }
        if (!sink->Write(std::string_view(data, n))) {
            ex->response.sink_outcome = Fail(sink->error());
            return 0;
        }
        return n;
    }
    ex->response.body.append(data, n);
    return n;
}

// Supplies the request body from the caller's stream; a return of 0 tells libcurl that the body is
// complete. An exception must not unwind through libcurl's C frames, so its text is stored and the
// transfer aborted.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    try {
        return ex->request->stream->Read(buffer, size * count);
    } catch (const std::exception& e) {
        ex->read_error = e.what();
        return CURL_READFUNC_ABORT;
    }
}

// Scheme, host and port of a URL as libcurl reads it (the port filled in
// from the scheme when not given); `ok` is false when it cannot be read.
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool ok = false;

    // An origin that could not be read equals nothing, not even another unreadable one, so a
    // failed parse can never pass as "same origin".
    bool operator==(const Origin& o) const {
        return ok && o.ok && scheme == o.scheme && host == o.host && port == o.port;
    }
};

// Parses with libcurl's own URL code, so that the checks on a redirect see the same host and port
// as the request that follows. Scheme and host come back in lower case for comparison.
Origin origin_of(const CurlApi& api, const std::string& url) {
    Origin origin;
    CURLU* handle = api.url();
    if (handle == nullptr) {
        return origin;
    }
    // libcurl allocates each part; it is copied and then released with libcurl's own free
    // function.
    auto get = [&](CURLUPart part, unsigned flags, std::string& out) {
        char* value = nullptr;
        if (api.url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) {
            return false;
        }
        out = value;
        api.free(value);
        return true;
    };
    // The flag lets a scheme parse that libcurl cannot transfer. Such a URL still ends with ok
    // false when it gives no port and the scheme has no default.
    if (api.url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        // With the default filled in, an https URL without a port yields "443" and equals one that
        // spells it out.
        origin.ok = get(CURLUPART_SCHEME, 0, origin.scheme) && get(CURLUPART_HOST, 0, origin.host) &&
                    get(CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.port);
        origin.scheme = lib::ToLowerASCII(origin.scheme);
        origin.host = lib::ToLowerASCII(origin.host);
    }
    api.url_cleanup(handle);
    return origin;
}

// One request of an exchange: the first one, or one that follows a redirect.
struct Hop {
    std::string url;
    std::string method;
    HeaderMap header;
    // Cleared when a redirect turns the request into a GET, and not set again for later hops.
    bool send_body = true;
};

// Other 3xx codes, such as 304, are handed to the caller as ordinary answers.
bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first request is not counted: up to eleven are sent, and a followable redirect in the
// eleventh answer is an error.
constexpr int k_max_redirects = 10;

// What kept the connection of a failed hop from being made, from libcurl's
// code; Unknown for failures after the connection (or that name no cause a
// user can act on).
TransportCause cause_of(const CurlApi& api, CURL* curl, CURLcode rc, bool proxied) {
    long connect_code = 0;  // the proxy's answer to a tunnel request: only a proxy gives one
    // Asked before looking at rc, because a refused tunnel has its own status here, for example
    // 407. A granted tunnel gives 200, no tunnel gives 0, and both go on to the switch.
    if (api.easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK && connect_code >= 300) {
        return TransportCause::ProxyRefused;
    }
    switch (rc) {
        case CURLE_SSL_CACERT_BADFILE:
            return TransportCause::TrustStoreUnreadable;
        case CURLE_PEER_FAILED_VERIFICATION:
            return TransportCause::CertificateUntrusted;
        case CURLE_COULDNT_RESOLVE_HOST:
            return TransportCause::HostUnknown;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransportCause::ProxyHostUnknown;
        case CURLE_COULDNT_CONNECT: {
            // Through a proxy, the connection that failed was the one to the proxy, not to the
            // server.
            if (proxied) {
                return TransportCause::ProxyRefused;
            }
            long os_errno = 0;
            // A refusal means that the machine answered but nothing accepts on that port; other
            // errors, such as an unreachable network, stay ConnectFailed.
            if (api.easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno == ECONNREFUSED) {
                return TransportCause::ConnectionRefused;
            }
            return TransportCause::ConnectFailed;
        }
        default:
            return TransportCause::Unknown;
    }
}

// The file (or folder) of trusted certificates libcurl read: the one the
// environment names, else libcurl's built-in default.
std::string trust_store_of(const CurlApi& api, CURL* curl) {
    // With both variables set, the file is the one reported.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
        if (std::string value = env(name); !value.empty()) {
            return value;
        }
    }
    // A query this libcurl does not know returns an error and is passed over; if none yields a
    // path, the result is empty.
    for (CURLINFO info : {CURLINFO_CAINFO, CURLINFO_CAPATH}) {
        const char* path = nullptr;
        if (api.easy_getinfo(curl, info, &path) == CURLE_OK && path != nullptr && *path != '\0') {
            return path;
        }
    }
    return {};
}

// "Post \"https://host/path\": text", the URL without its password.
std::string failure_text(const std::string& method, const std::string& url, const std::string& text) {
    // "DELETE" becomes "Delete". An empty method is shown as "Get", matching the GET that
    // RoundTrip sends for it.
    std::string verb = method.empty() ? std::string("Get") : method.substr(0, 1);
    if (method.size() > 1) {
        verb += lib::ToLowerASCII(std::string_view(method).substr(1));
    }
    return verb + " \"" + RedactedURL(url) + "\": " + text;
}

// Why `header` cannot be sent, if it cannot: a line break or NUL in a value
// (or a name) would end the header early and start another one, made of
// whatever followed it (a token from a server, a setting from a file).
std::optional<std::string> unsendable_header(const HeaderMap& header) {
    // The length is given because the set contains a NUL; built from the bare literal, the view
    // would end before it.
    constexpr std::string_view k_breaking("\r\n\0", 3);
    for (const auto& [name, values] : header.entries()) {
        // A colon in the name would move the point where the receiver sees the value begin.
        if (name.empty() || name.find_first_of(k_breaking) != std::string::npos ||
            name.find(':') != std::string::npos) {
            return "a header name is empty or holds a line break, NUL or colon; nothing was sent";
        }
        for (const auto& value : values) {
            if (value.find_first_of(k_breaking) != std::string::npos) {
                // Names the header but leaves out its value, which may be a token.
                return "the value of the header " + lib::SafeLine(name) +
                       " holds a line break or NUL; nothing was sent";
            }
        }
    }
    return std::nullopt;
}

// Sets the options of one request on `curl` and sends it.
CURLcode perform_hop(const CurlApi& api, CURL* curl, const CurlTransportOptions& options, const Hop& hop,
                     HttpRequest& request, std::chrono::milliseconds timeout, Exchange& ex, char* error_buffer) {
    // The handle is new or was just reset by RoundTrip, so an option skipped by a condition below
    // has libcurl's default and not the value of an earlier hop.
    auto setopt = api.easy_setopt;
    setopt(curl, CURLOPT_URL, hop.url.c_str());
    // Keeps libcurl from using signals for its time-outs, which would disturb a process with
    // several threads.
    setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The buffer belongs to RoundTrip, which zeroes it before each hop; if it is still empty
    // afterwards, libcurl had no detailed text.
    setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Redirects are followed by RoundTrip, which checks each one.
    setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // The path goes out as built: no squashing of "." and ".." segments.
    setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    if (setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
        // A libcurl older than 7.85 knows only the bit mask.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
    }
    setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    setopt(curl, CURLOPT_HEADERDATA, &ex);
    setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
    setopt(curl, CURLOPT_WRITEDATA, &ex);
    // The option below works on an announced length and ends in CURLE_FILESIZE_EXCEEDED. An answer
    // that announces none is stopped by the byte count in on_write.
    const bool bounded_sink = request.stream_2xx_to != nullptr && request.stream_2xx_to->BoundsItself();
    if (request.max_answer_bytes != 0 && !bounded_sink) {
        // Refused at once when the announced length is already too large
        // (with a sink that bounds itself, only a kept error answer is
        // limited, while it arrives).
        setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_answer_bytes));
    }
    // This is the time left for the whole exchange, not a new allowance per hop. Zero stands for
    // no limit.
    if (timeout.count() > 0) {
        setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    }
    if (options.connect_timeout.count() > 0) {
        setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    }
    if (options.keepalive.count() > 0) {
        // The same number serves as idle time and interval: with 30, the first probe goes out
        // after 30 idle seconds and further ones 30 seconds apart.
        setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
        setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepalive.count()));
        setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepalive.count()));
    }

    // Trust store: SSL_CERT_FILE / SSL_CERT_DIR replace the system's.
    std::string cert_file = env("SSL_CERT_FILE");
    std::string cert_dir = env("SSL_CERT_DIR");
    if (!cert_file.empty() || !cert_dir.empty()) {
        // The variable that is not set is passed as null, so that libcurl's built-in path for it
        // is not used alongside the one given.
        setopt(curl, CURLOPT_CAINFO, cert_file.empty() ? nullptr : cert_file.c_str());
        setopt(curl, CURLOPT_CAPATH, cert_dir.empty() ? nullptr : cert_dir.c_str());
    }

    // Proxies: explicit, so that both letter cases work and loopback is direct.
    std::string proxy = options.direct ? std::string() : proxy_for(hop.url);
    std::string no_proxy = env_either("NO_PROXY", "no_proxy");
    // Set even when empty: an empty string turns proxies off, while an option left alone would let
    // libcurl read the proxy variables itself.
    setopt(curl, CURLOPT_PROXY, proxy.c_str());
    if (!proxy.empty() && !no_proxy.empty()) {
        setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    }

    // Method and body.
    const std::string& method = hop.method;
    // A stream takes precedence over request.body when both are present.
    const bool has_stream = hop.send_body && static_cast<bool>(request.stream);
    const std::string_view body = hop.send_body ? std::string_view(request.body) : std::string_view();
    if (has_stream) {
        setopt(curl, CURLOPT_POST, 1L);
        setopt(curl, CURLOPT_READFUNCTION, &on_read);
        setopt(curl, CURLOPT_READDATA, &ex);
        // CURLOPT_POST selects sending a body; the custom request then changes just the method
        // word, so a PUT is sent the same way.
        if (method != "POST") {
            setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method == "GET" && body.empty()) {
        setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // libcurl has to know that no body follows; with a mere custom "HEAD" it would wait for
        // the announced bytes. A body given with HEAD is not sent.
        setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (body.empty() && method != "POST" && method != "PUT" && method != "PATCH") {
        // Covers methods such as DELETE without a body. An empty POST, PUT or PATCH goes to the
        // last branch instead and announces a length of zero.
        setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        setopt(curl, CURLOPT_POST, 1L);
        // With an explicit size the body may contain NUL bytes; libcurl would otherwise measure it
        // with strlen.
        setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // libcurl keeps this pointer without copying, so request.body must stay unchanged until
        // easy_perform returns. It must not be null either, which would make libcurl ask the read
        // callback; a hop without send_body is a GET and does not get here.
        setopt(curl, CURLOPT_POSTFIELDS, body.data());
        if (method != "POST") {
            setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }

    // Headers in order; an empty value is sent as an empty header.
    curl_slist* headers = nullptr;
    for (const auto& [name, values] : hop.header.entries()) {
        for (const auto& value : values) {
            // libcurl's notation: "Name;" sends the header with an empty value, whereas "Name:"
            // would suppress it.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            headers = api.slist_append(headers, line.c_str());
        }
    }
    // Suppresses the "Expect: 100-continue" that libcurl may add to larger bodies, and with it the
    // wait for the server's go-ahead.
    headers = api.slist_append(headers, "Expect:");
    setopt(curl, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = api.easy_perform(curl);
    // libcurl reads the list during the transfer, so it is freed only now; the option is then
    // cleared so that the handle does not keep a dangling pointer.
    api.slist_free_all(headers);
    setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    return rc;
}

}  // namespace

// Loads libcurl if nothing has done so yet; later calls return the stored outcome.
Expected<void> CurlAvailable() {
    const CurlApi& api = curl_api();
    if (!api.ok) {
        return Fail(api.error);
    }
    return {};
}

// Does not touch libcurl: the handle is created by the first RoundTrip.
CurlTransport::CurlTransport(CurlTransportOptions options) : m_options(options) {}

CurlTransport::~CurlTransport() {
    // A non-null handle implies that the library was loaded, so the cleanup pointer is valid.
    if (m_handle != nullptr) {
        curl_api().easy_cleanup(static_cast<CURL*>(m_handle));
    }
}

RoundTripResult CurlTransport::RoundTrip(HttpRequest& request) {
    RoundTripResult result;
    // Checked once for the whole exchange: later hops carry these same headers or a selection of
    // them.
    if (auto refused = unsendable_header(request.header)) {
        result.error = TransportError{failure_text(request.method, request.url, *refused), false};
        return result;
    }
    const CurlApi& api = curl_api();
    if (!api.ok) {
        result.error = TransportError{api.error, false};
        return result;
    }

    // One handle per transport keeps its connections for reuse; a second
    // concurrent exchange gets a handle of its own.
    std::unique_lock lock(m_mutex, std::try_to_lock);
    CURL* curl = nullptr;
    bool temporary = false;
    // The lock is held until RoundTrip returns, across all redirects, so no other exchange can
    // reset the handle in between.
    if (lock.owns_lock()) {
        if (m_handle == nullptr) {
            m_handle = api.easy_init();
        } else {
            // Drops the options of the previous exchange but keeps its open connections.
            api.easy_reset(static_cast<CURL*>(m_handle));
        }
        curl = static_cast<CURL*>(m_handle);
    } else {
        curl = api.easy_init();
        temporary = true;
    }
    if (curl == nullptr) {
        result.error = TransportError{"cannot create a libcurl handle", false};
        return result;
    }

    using clock = std::chrono::steady_clock;
    const bool timed = request.timeout.count() > 0;
    // Fixed once, so redirects share the caller's time-out. The maximum value for an untimed
    // request is never used in arithmetic.
    const clock::time_point deadline = timed ? clock::now() + request.timeout : clock::time_point::max();
    // Redirects are measured against this first address, not against the hop before.
    const Origin addressed = origin_of(api, request.url);
    // Works on a copy of the headers, so removing some for another host leaves the caller's
    // request as it was.
    Hop hop{request.url, request.method.empty() ? std::string("GET") : request.method, request.header, true};

    for (int redirects = 0;; ++redirects) {
        std::chrono::milliseconds timeout{0};
        if (timed) {
            // The cast rounds down: 0.7 ms left becomes 0 and ends the exchange here. Passed on, a
            // 0 would mean "no limit" to perform_hop.
            timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (timeout.count() <= 0) {
                result.error = TransportError{failure_text(hop.method, hop.url, "timeout"), true};
                break;
            }
        }
        // Options of the last hop must not linger: after a PUT answered with 303, the custom
        // method "PUT" would otherwise still override the GET.
        if (redirects > 0) {
            api.easy_reset(curl);  // the connection cache stays
        }
        Exchange ex;
        ex.request = &request;
        char error_buffer[CURL_ERROR_SIZE] = {0};
        const CURLcode rc = perform_hop(api, curl, m_options, hop, request, timeout, ex, error_buffer);

        // Comes before the general failure branch, since a refusal by on_write arrives as a plain
        // CURLE_WRITE_ERROR. The shift turns bytes into MiB: 67108864 gives 64.
        if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
            TransportError error;
            error.text = failure_text(hop.method, hop.url,
                                      "the answer is larger than " + std::to_string(request.max_answer_bytes >> 20) +
                                          " MiB");
            error.too_large = true;
            result.error = std::move(error);
            break;
        }
        if (rc == CURLE_WRITE_ERROR && !ex.response.sink_outcome) {
            // The answer arrived; only copying it into the caller's sink failed.
            result.response = std::move(ex.response);
            break;
        }
        if (rc != CURLE_OK) {
            std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : api.easy_strerror(rc);
            // When the body's stream failed, libcurl knows only that it was told to abort; the
            // stream's own message says why.
            if (!ex.read_error.empty()) {
                text = ex.read_error;
            }
            TransportError error{failure_text(hop.method, hop.url, text), rc == CURLE_OPERATION_TIMEDOUT};
            if (!error.timeout) {
                // Worked out as in perform_hop, so the report matches the proxy setting the hop
                // was sent with.
                const std::string proxy = m_options.direct ? std::string() : proxy_for(hop.url);
                const bool proxied =
                    !proxy.empty() && proxy_certainly_used(hop.url, env_either("NO_PROXY", "no_proxy"));
                // Reads details of the transfer from the handle, so it has to run before the
                // handle is reset or cleaned up.
                error.cause = cause_of(api, curl, rc, proxied);
                if (error.cause != TransportCause::Unknown) {
                    const Origin to = origin_of(api, hop.url);
                    error.address = to.ok ? to.scheme + "://" + to.host + ":" + to.port : RedactedURL(hop.url);
                    const bool proxy_cause = error.cause == TransportCause::ProxyRefused ||
                                             error.cause == TransportCause::ProxyHostUnknown;
                    if (proxy_cause && !proxy.empty()) {
                        error.proxy = proxy_display(proxy);
                    }
                }
                if (error.cause == TransportCause::TrustStoreUnreadable) {
                    error.trust_store = trust_store_of(api, curl);
                }
            }
            result.error = std::move(error);
            // The status line had arrived before the failure, so the caller gets the partial
            // answer along with the error.
            if (ex.response.status_code != 0) {
                result.response = std::move(ex.response);
            }
            break;
        }

        const char* location = nullptr;
        // With following turned off, libcurl still works out the absolute target of a Location
        // header. A 3xx answer without one leaves the pointer null and is returned as the final
        // answer.
        if (request.redirects == RedirectPolicy::None || !is_redirect(ex.response.status_code) ||
            api.easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
            result.response = std::move(ex.response);
            break;
        }
        // Copied because the pointer belongs to the handle and does not survive the reset before
        // the next hop.
        const std::string target = location;
        const Origin to = origin_of(api, target);
        std::string refusal;
        if (redirects >= k_max_redirects) {
            refusal = "stopped after " + std::to_string(k_max_redirects) + " redirects";
        } else if (request.redirects == RedirectPolicy::HttpsOnly && !(to.ok && to.scheme == "https")) {
            refusal = "redirect to \"" + RedactedURL(target) + "\" refused: only https is followed";
        } else if (request.redirects == RedirectPolicy::SameOrigin && !(to == addressed)) {
            refusal = "redirect to \"" + RedactedURL(target) + "\" refused: it leaves " +
                      RedactedURL(addressed.scheme + "://" + addressed.host + ":" + addressed.port);
        }
        const int status = ex.response.status_code;
        // A POST answered with 302 goes on as a GET without body, a PUT answered with 302 stays a
        // PUT with its body, and 307 and 308 change nothing.
        const bool becomes_get = (status == 303 && hop.method != "HEAD") ||
                                 ((status == 301 || status == 302) && hop.method == "POST");
        // A stream has already been read by this hop, whereas request.body is still in memory and
        // can go out again. A hop that becomes a GET needs neither.
        if (refusal.empty() && !becomes_get && request.stream) {
            refusal = "redirect to \"" + RedactedURL(target) + "\" not followed: the request body cannot be sent again";
        }
        if (!refusal.empty()) {
            result.error = TransportError{failure_text(hop.method, hop.url, refusal), false};
            break;
        }
        if (becomes_get) {
            hop.method = "GET";
            hop.send_body = false;
        }
        // An unreadable address on either side counts as another host. Headers dropped here do not
        // return, even if a later redirect leads back to the first host.
        if (!(to.ok && addressed.ok && to.host == addressed.host && to.port == addressed.port)) {
            // Another host: nothing that identifies the user goes there.
            HeaderMap kept;
            // Works as a list of what may stay: a header not named in it is dropped.
            for (std::string_view name : k_redirect_headers) {
                if (const auto* values = hop.header.Values(name)) {
                    for (const auto& value : *values) {
                        kept.Add(name, value);
                    }
                }
            }
            hop.header = std::move(kept);
        }
        hop.url = target;
    }
    // Each break out of the loop arrives here, so the stream is closed after success and failure
    // alike.
    if (request.stream) {
        request.stream->Close();
    }
    // Closes the temporary handle's connections too; the transport's own handle stays open for the
    // next exchange.
    if (temporary) {
        api.easy_cleanup(curl);
    }
    return result;
}

std::shared_ptr<Transport> DefaultTransport() {
    // Created on the first call and shared by all callers, who thereby share its handle and open
    // connections.
    static std::shared_ptr<Transport> transport = std::make_shared<CurlTransport>();
    return transport;
}

}  // namespace cr::fw
