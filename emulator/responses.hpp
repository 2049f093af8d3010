// The answers every service gives: JSON bodies, an empty 204, and the API's error body
// with the English text of each server error identifier.
#pragma once

#include <string>

#include "http.hpp"
#include "json_fields.hpp"

namespace cr::emu {

HttpResponse json_response(int status, const Json& body);
HttpResponse no_content();
// The API's error body: code, message, rc and, on 5xx answers, request-id. An empty
// `message` is the known text of `code` (or the code itself).
HttpResponse api_error(int status, const std::string& code, const std::string& message = "");

}  // namespace cr::emu
