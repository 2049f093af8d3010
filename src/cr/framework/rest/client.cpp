/*
 * Turns one request into an HTTP exchange and sorts the outcome into a response, an error or both.
 * The request is built, completed with default headers and client settings, and handed to a
 * transport; the status then decides whether the body goes to the error target or to the success
 * target. JSON success bodies first get a chance at direct text decoding, then go through the
 * lenient first-value parser. A separate helper lets an environment variable shorten time-outs.
 */
#include <cr/framework/rest/client.hpp>

#include <cr/framework/rest/curl_transport.hpp>

#include <cstdlib>
#include <cstring>

namespace cr::fw {
namespace {

RestError make_error(RestError::Kind kind, std::string text) {
    RestError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

// A sink that failed because what it keeps passed its cap refused the answer as too large.
RestError::Kind sink_failure(const BodySink& sink) {
    return sink.Overflowed() ? RestError::Kind::TooLarge : RestError::Kind::Write;
}

bool is_blank(std::string_view body) {
    return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// A blank body is flagged as empty rather than invalid, which lets Do answer with
// ErrEmptyResponseBody instead of a decode error.
Expected<nlohmann::json, JsonParseError> ParseFirstJsonValue(std::string_view body) {
    if (is_blank(body)) {
        return Unexpected(JsonParseError{"EOF", true});
    }
    nlohmann::json result;
    // With exceptions off, the handler records a syntax error instead of throwing, hence the
    // is_errored check below.
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(result, false);
    try {
        bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                                            false /* trailing data is ignored */);
        if (!ok || sax.is_errored()) {
            return Unexpected(JsonParseError{"invalid JSON"});
        }
    } catch (const std::exception& ex) {
        return Unexpected(JsonParseError{ex.what()});
    }
    return result;
}

Client NewClient() { return Client{}; }

std::chrono::milliseconds LimitedTimeout(std::chrono::milliseconds normal) {
    const char* text = std::getenv(k_http_timeout_variable);
    // At most nine characters keeps the sum below at 999999999 or less, so it cannot overflow.
    if (text == nullptr || *text == '\0' || std::strlen(text) > 9) {
        return normal;
    }
    long long limit = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        // One non-digit voids the whole setting: "500ms" and "-5" both leave `normal` in force.
        if (*c < '0' || *c > '9') {
            return normal;
        }
        limit = limit * 10 + (*c - '0');
    }
    // A `normal` of zero means no time-out, so any positive limit applies. With 60000, a limit of
    // 500 gives 500, while 90000 gives 60000.
    if (limit <= 0 || (normal.count() > 0 && limit >= normal.count())) {
        return normal;
    }
    return std::chrono::milliseconds(limit);
}

DoResult Client::Do(const Request& r, SuccessTarget respV, JsonTarget* errV) const {
    DoResult result;

    // makeRequest
    HttpRequest req;
    if (auto built = r.Build(req); !built) {
        result.error = std::move(built).error();
        return result;
    }
    for (const auto& [name, values] : DefaultHeader.entries()) {
        // Tested once per name, before adding, so a default with several values is added whole or
        // not at all.
        if (!req.header.Has(name)) {
            for (const auto& v : values) {
                req.header.Add(name, v);
            }
        }
    }
    // Checked after the defaults are merged, so DefaultHeader can override these JSON fallbacks.
    if (!req.header.Has("Accept")) {
        req.header.Set("Accept", "application/json");
    }
    if (!req.header.Has("Content-Type")) {
        req.header.Set("Content-Type", "application/json");
    }

    req.timeout = http_client.timeout;
    req.redirects = http_client.redirects;
    req.max_answer_bytes = http_client.max_answer_bytes;
    req.stream_2xx_to = respV.sink;
    std::shared_ptr<Transport> transport = http_client.transport ? http_client.transport : DefaultTransport();
    RoundTripResult rt = transport->RoundTrip(req);
    // Moved out before the error check, so a response that came along with a failure still reaches
    // the caller.
    result.response = std::move(rt.response);
    if (rt.error) {
        RestError::Kind kind = rt.error->timeout     ? RestError::Kind::Timeout
                               : rt.error->too_large ? RestError::Kind::TooLarge
                                                     : RestError::Kind::Transport;
        RestError e = make_error(kind, rt.error->text);
        e.cause = rt.error->cause;
        e.address = std::move(rt.error->address);
        e.proxy = std::move(rt.error->proxy);
        e.trust_store = std::move(rt.error->trust_store);
        result.error = std::move(e);
        return result;
    }
    if (!result.response) {
        result.error = make_error(RestError::Kind::Transport, "no response");
        return result;
    }
    HttpResponse& resp = *result.response;

    if (resp.status_code < 200 || resp.status_code > 299) {
        if (!resp.body.empty() && errV != nullptr) {
            // The whole body must be one JSON value that fits the target.
            std::optional<nlohmann::json> value;
            try {
                value = nlohmann::json::parse(resp.body);
            } catch (const std::exception&) {
                value.reset();
            }
            // Success here returns without an error despite the failure status; the caller must
            // look at the status or its target.
            if (value && errV->Decode(*value)) {
                return result;
            }
        }
        result.error = ErrorResponse(resp.status_code, resp.body);
        return result;
    }

    if (respV.empty()) {
        return result;
    }
    if (respV.sink != nullptr) {
        // The transport has already fed the sink, so only the outcome remains to be checked.
        // Otherwise the buffered body is written below in one call.
        if (resp.body_streamed) {
            if (!resp.sink_outcome) {
                result.error = make_error(sink_failure(*respV.sink), resp.sink_outcome.error().message());
            }
            return result;
        }
        if (!resp.body.empty() && !respV.sink->Write(resp.body)) {
            result.error = make_error(sink_failure(*respV.sink), respV.sink->error());
        }
        return result;
    }
    if (respV.json->DecodeText(resp.body)) {
        // Swapping with a temporary frees the memory, which clear() would not have to do.
        std::string().swap(resp.body);
        return result;
    }
    auto value = ParseFirstJsonValue(resp.body);
    if (value) {
        // The decoded value is all that is needed from here: give the text back
        // before the target builds its records (large lists).
        std::string().swap(resp.body);
    }
    if (!value) {
        result.error = value.error().empty ? ErrEmptyResponseBody()
                                           : make_error(RestError::Kind::Decode, value.error().text);
        return result;
    }
    // On failure here the body text is already gone; only the error text tells what did not fit.
    if (auto decoded = respV.json->Decode(*value); !decoded) {
        result.error = make_error(RestError::Kind::Decode, decoded.error().message());
    }
    return result;
}

}  // namespace cr::fw
