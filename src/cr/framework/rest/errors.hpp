#pragma once
// Error values of the REST client and the token service. One type with a kind,
// so callers can tell a time-out, a server's error answer or an empty body
// apart, and `text` is what the error prints as (%v).
#include <string>

namespace cr::fw {

struct RestError {
    enum class Kind {
        build,           // the request could not be built; nothing was sent
        transport,       // sending failed (connection, TLS, ...)
        timeout,         // sending failed because a time-out expired
        too_large,       // the answer passed the size limit and was refused
        error_response,  // `ErrorResponse`: a non-2xx answer not decoded into the error target
        empty_body,      // `ErrEmptyResponseBody`
        decode,          // the 2xx body did not decode into the success target
        read,            // "Error reading response: %v"
        write,           // copying the body into the success sink failed
        invalid_token,   // `InvalidTokenError` of the token service
        server_error,    // `ServerError` of the token service
        other,
    };

    Kind kind = Kind::other;
    std::string text;
    // `ErrorResponse` and `ServerError`: the status code.
    int status_code = 0;
    // `ErrorResponse`: the raw body. `ServerError`: the description.
    std::string message;
    // `ServerError`: the error code of the body.
    std::string error_code;

    const std::string& Error() const { return text; }
    bool IsTimeout() const { return kind == Kind::timeout; }
};

// "Error response from server. Status code: %v; message: %v"
RestError ErrorResponse(int status_code, std::string message);

// The fixed error "empty response body".
RestError ErrEmptyResponseBody();

}  // namespace cr::fw
