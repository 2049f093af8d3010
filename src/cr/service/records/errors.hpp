#pragma once
// The API's error body and the list of error texts made from it.
#include <cr/lib/jsonenc/record.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cr::svc {

// Translated, ready-to-print error texts (what a failed operation's `Error` holds).
using ErrorList = std::vector<std::string>;

// One error as the API returns it.
struct RequestError {
    std::string Code;       // "code"
    std::string Message;    // "message"
    std::int64_t ResponseCode = 0;  // "rc", left out when 0
    std::string RequestID;  // "request-id"
};

// Error body of any failed API call: one error at the top level and/or a list
// under "errors" (absent and null differ from an empty list).
struct EitherErrorType {
    std::string Code;
    std::string Message;
    std::int64_t ResponseCode = 0;
    std::string RequestID;
    std::optional<std::vector<RequestError>> MultiErrors;  // "errors"
};

inline auto cr_describe(const RequestError*) {
    using namespace cr::lib::json;
    return record<RequestError>("types.RequestError", field("Code", &RequestError::Code, "code"),
                                field("Message", &RequestError::Message, "message"),
                                field("ResponseCode", &RequestError::ResponseCode, "rc", omitempty),
                                field("RequestID", &RequestError::RequestID, "request-id"));
}

inline auto cr_describe(const EitherErrorType*) {
    using namespace cr::lib::json;
    return record<EitherErrorType>("types.EitherErrorType", field("Code", &EitherErrorType::Code, "code"),
                                   field("Message", &EitherErrorType::Message, "message"),
                                   field("ResponseCode", &EitherErrorType::ResponseCode, "rc", omitempty),
                                   field("RequestID", &EitherErrorType::RequestID, "request-id"),
                                   field("MultiErrors", &EitherErrorType::MultiErrors, "errors"));
}

}  // namespace cr::svc
