#pragma once
// OAuth client credentials of the IAM token requests: settings whose defaults
// are these, overridden by the environment variables below when set.
#include <string_view>

namespace cr::fw {

inline constexpr std::string_view k_iam_client_id_default = "vx";
inline constexpr std::string_view k_iam_client_secret_default = "vx";
inline constexpr std::string_view k_iam_client_id_env = "VELMORA_IAM_CLIENT_ID";
inline constexpr std::string_view k_iam_client_secret_env = "VELMORA_IAM_CLIENT_SECRET";

}  // namespace cr::fw
