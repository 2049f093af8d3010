#pragma once
// Error values of the REST client and the token service. One type with a kind,
// so callers can tell a time-out, a server's error answer or an empty body
// apart, and `text` is what the error prints as (%v).
#include <cr/framework/rest/http.hpp>

#include <string>

namespace cr::fw {

struct RestError {
    enum class Kind {
        Build,          // the request could not be built; nothing was sent
        Transport,      // sending failed (connection, TLS, ...)
        Timeout,        // sending failed because a time-out expired
        TooLarge,       // the answer passed the size limit and was refused
        ErrorResponse,  // `ErrorResponse`: a non-2xx answer not decoded into the error target
        EmptyBody,      // `ErrEmptyResponseBody`
        Decode,         // the 2xx body did not decode into the success target
        Read,           // "Error reading response: %v"
        Write,          // copying the body into the success sink failed
        InvalidToken,   // `InvalidTokenError` of the token service
        ServerError,    // `ServerError` of the token service
        Other,
    };

    Kind kind = Kind::Other;
    std::string text;
    // `ErrorResponse` and `ServerError`: the status code.
    int status_code = 0;
    // `ErrorResponse`: the raw body. `ServerError`: the description.
    std::string message;
    // `ServerError`: the error code of the body.
    std::string error_code;
    // `Transport`: what kept the connection from being made, where known.
    TransportCause cause = TransportCause::Unknown;
    std::string address;      // the server addressed, "scheme://host:port"
    std::string proxy;        // the proxy, "host:port", when one was used
    std::string trust_store;  // TrustStoreUnreadable: the trusted certificates' file or folder

    const std::string& Error() const { return text; }
    bool IsTimeout() const { return kind == Kind::Timeout; }
};

// "Error response from server. Status code: %v; message: %v"
RestError ErrorResponse(int status_code, std::string message);

// The fixed error "empty response body".
RestError ErrEmptyResponseBody();

}  // namespace cr::fw
