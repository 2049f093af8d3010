#pragma once
// Masking of credentials in trace dumps.
#include <string>
#include <string_view>

namespace cr::fw {

inline constexpr std::string_view privateDataPlaceholder = "[PRIVATE DATA HIDDEN]";

// Masks the values of Authorization/X-Auth* header lines, of password,
// token, apikey and passcode form or query values, and of JSON string members
// whose name contains password, token or apikey (no underscore after the word).
std::string Sanitize(std::string_view input);

}  // namespace cr::fw
