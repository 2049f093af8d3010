/*
 * Builds two kinds of REST error, setting the kind together with its printed text.
 */
#include <cr/framework/rest/errors.hpp>

namespace cr::fw {

RestError ErrorResponse(int status_code, std::string message) {
    RestError e;
    e.kind = RestError::Kind::ErrorResponse;
    e.status_code = status_code;
    e.text = "Error response from server. Status code: " + std::to_string(status_code) + "; message: " + message;
    // Moved last: the text above is built from it.
    e.message = std::move(message);
    return e;
}

RestError ErrEmptyResponseBody() {
    RestError e;
    e.kind = RestError::Kind::EmptyBody;
    e.text = "empty response body";
    return e;
}

}  // namespace cr::fw
