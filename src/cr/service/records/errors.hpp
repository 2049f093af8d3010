#pragma once
// The API's error body and the error list every service operation returns.
#include <cstdint>
#include <string>
#include <vector>

namespace cr::svc {

// Translated, ready-to-print error texts; empty means success.
using ErrorList = std::vector<std::string>;

// One error as the API returns it.
struct RequestError {
    std::string Code;       // "code"
    std::string Message;    // "message"
    std::int64_t ResponseCode = 0;  // "rc", left out when 0
    std::string RequestID;  // "request-id"
};

// Error body of any failed API call: one error at the top level and/or a list
// under "errors". `has_errors_member` records that the body had an "errors"
// member (also an empty list).
struct EitherErrorType {
    std::string Code;
    std::string Message;
    std::int64_t ResponseCode = 0;
    std::string RequestID;
    std::vector<RequestError> MultiErrors;  // "errors"
    bool has_errors_member = false;
};

}  // namespace cr::svc
