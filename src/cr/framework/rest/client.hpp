#pragma once
// JSON-over-HTTP client: `Do` sends a request, treats any 2xx status as
// success, decodes a success body into the success target and a failure body
// into the error target.
#include <cr/framework/rest/errors.hpp>
#include <cr/framework/rest/http.hpp>
#include <cr/framework/rest/request.hpp>
#include <cr/lib/expected/expected.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace cr::fw {

// Receives a decoded JSON value. Fails with an error text when the value does
// not fit the target (wrong type).
class JsonTarget {
public:
    virtual ~JsonTarget() = default;
    virtual Expected<void> Decode(const nlohmann::json& value) = 0;
    // Decodes the first JSON value of `body` straight from the text, when the
    // target can and the text is plain: true when done, with the outcome
    // Decode would have had. False leaves the target as it was; the body is
    // then parsed and given to Decode.
    virtual bool DecodeText(std::string_view body) {
        (void)body;
        return false;
    }
};

// Adapter: a JsonTarget over any callable `Expected<void>(const json&)`.
template <typename F>
class JsonTargetFn : public JsonTarget {
public:
    explicit JsonTargetFn(F fn) : m_fn(std::move(fn)) {}
    Expected<void> Decode(const nlohmann::json& value) override { return m_fn(value); }

private:
    F m_fn;
};

// Where a 2xx body goes: nowhere (body not read), into a JSON target, or
// copied into a byte sink.
struct SuccessTarget {
    JsonTarget* json = nullptr;
    BodySink* sink = nullptr;

    static SuccessTarget None() { return {}; }
    static SuccessTarget Json(JsonTarget& t) { return {&t, nullptr}; }
    static SuccessTarget Sink(BodySink& s) { return {nullptr, &s}; }
    bool empty() const { return json == nullptr && sink == nullptr; }
};

struct DoResult {
    std::optional<HttpResponse> response;  // absent when nothing was received
    std::optional<RestError> error;
};

class Client {
public:
    HttpClient http_client;  // `HTTPClient`; a null transport means the default one
    HeaderMap DefaultHeader;

    // Sends `r`. A 2xx body goes to `respV` (see SuccessTarget); a non-2xx
    // body that is one JSON value fitting `errV` is decoded there and no error
    // is returned, else the error is an ErrorResponse. Empty 2xx body with a
    // JSON target: ErrEmptyResponseBody. After a JSON success target has been
    // filled, the returned response's body text is empty (released early).
    DoResult Do(const Request& r, SuccessTarget respV, JsonTarget* errV) const;
};

// `Client` over the default transport, no time-out, no default headers.
Client NewClient();

// Time-out given to the plain clients of the token refresh and the regions
// download, so that a stalled server cannot hang a command.
inline constexpr std::chrono::milliseconds k_auxiliary_request_timeout{60000};

// Environment variable that shortens the HTTP time-outs of the process:
// a whole number of milliseconds. It can only lower a time-out, never raise
// one or switch one off; anything else (empty, zero, not a number) is
// ignored. Tests use it to meet a stalled server without waiting minutes.
inline constexpr const char* k_http_timeout_variable = "CR_HTTP_TIMEOUT_MS";

// `normal` (zero: none), or the time-out of CR_HTTP_TIMEOUT_MS when that is
// shorter.
std::chrono::milliseconds LimitedTimeout(std::chrono::milliseconds normal);

// Why a body could not be parsed: the parser's text ("EOF" when the body
// holds no value at all, which `empty` tells apart).
struct JsonParseError {
    std::string text;
    bool empty = false;
};

// Parses the first JSON value of `body`; trailing data is ignored.
Expected<nlohmann::json, JsonParseError> ParseFirstJsonValue(std::string_view body);

}  // namespace cr::fw
