#pragma once
// Renewal of the IAM access token from the stored refresh token.
#include <cr/framework/auth/iam_defaults.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/rest/client.hpp>
#include <cr/framework/rest/errors.hpp>

#include <string>
#include <string_view>

namespace cr::fw {

// Client credentials: VELMORA_IAM_CLIENT_ID / VELMORA_IAM_CLIENT_SECRET when
// set, else the defaults of <cr/framework/auth/iam_defaults.hpp>.
std::string IAMClientID();
std::string IAMClientSecret();

struct IAMConfig {
    std::string TokenEndpoint;  // full URL of the token service
};

struct Token {
    std::string AccessToken;
    std::string RefreshToken;
    std::string TokenType;

    // Stored form: "<type> <access token>", trimmed.
    std::string StoredForm() const;
};

// `InvalidTokenError`: "Invalid token: " and the description.
RestError InvalidTokenError(const std::string& description);
// `ServerError`: "Remote server error. Status code: ..., error code: ..., message: ...".
RestError ServerError(int status_code, const std::string& error_code, const std::string& description);

class iamAuthRepository {
public:
    iamAuthRepository(IAMConfig config, Client client) : m_config(std::move(config)), m_client(std::move(client)) {}

    // Exchanges `refreshToken` for new tokens.
    Expected<Token, RestError> RefreshToken(const std::string& refreshToken);

private:
    IAMConfig m_config;
    Client m_client;
};

iamAuthRepository NewIAMAuthRepository(IAMConfig config, Client client);

// The context's token refresh: endpoint from IAM_ENDPOINT (when not empty) or
// the host's IAMEndpoint + "/identity/token"; stores the new token (stored
// form) and refresh token in the host configuration, both in one write. An
// answer counts only with a non-empty access and refresh token of visible
// ASCII (the type is Bearer when the answer names none); anything else is a
// failed refresh and the stored tokens stay. When the host file no longer
// holds the refresh token this run started with, nothing is overwritten: a
// newer session of the same account is used instead (without a request when
// it is there before one is sent), and any other state fails with
// `TokenRefreshError::SessionEnded`.
TokenRefreshResult RefreshIAMToken(PluginContext& context);

// Installs `RefreshIAMToken` as the process-wide refresher of PluginContext.
void InstallIAMTokenRefresher();

}  // namespace cr::fw
