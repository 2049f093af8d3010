#include <cr/framework/auth/iam.hpp>

#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/lib/text/base64.hpp>
#include <cr/lib/text/strings.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace cr::fw {
namespace {

std::string env_or(std::string_view name, std::string_view fallback) {
    const char* v = std::getenv(std::string(name).c_str());
    return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

std::string string_member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// A token goes into request headers as it stands: visible ASCII only, so
// that no line break, NUL or blank can end or split the header.
bool is_visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// Why the answer's tokens cannot be stored, if they cannot. Storing an empty
// token would end the session; storing one with a line break would add
// headers of the token service's making to every later request.
std::optional<std::string> unusable_tokens(const Token& token) {
    if (token.AccessToken.empty()) {
        return "the answer holds no access_token";
    }
    if (token.RefreshToken.empty()) {
        return "the answer holds no refresh_token";
    }
    if (!is_visible_ascii(token.AccessToken) || !is_visible_ascii(token.RefreshToken) ||
        !is_visible_ascii(token.TokenType)) {
        return "the answer holds a token with characters other than visible ASCII";
    }
    return std::nullopt;
}

}  // namespace

std::string IAMClientID() { return env_or(k_iam_client_id_env, k_iam_client_id_default); }
std::string IAMClientSecret() { return env_or(k_iam_client_secret_env, k_iam_client_secret_default); }

std::string Token::StoredForm() const { return std::string(lib::TrimASCIISpace(TokenType + " " + AccessToken)); }

RestError InvalidTokenError(const std::string& description) {
    RestError e;
    e.kind = RestError::Kind::InvalidToken;
    e.message = description;
    e.text = i18n::T("Invalid token: ") + description;
    return e;
}

RestError ServerError(int status_code, const std::string& error_code, const std::string& description) {
    RestError e;
    e.kind = RestError::Kind::ServerError;
    e.status_code = status_code;
    e.error_code = error_code;
    e.message = description;
    e.text = i18n::T(
        "Remote server error. Status code: {{.StatusCode}}, error code: {{.ErrorCode}}, message: {{.Message}}",
        {{"StatusCode", std::to_string(status_code)}, {"ErrorCode", error_code}, {"Message", description}});
    return e;
}

iamAuthRepository NewIAMAuthRepository(IAMConfig config, Client client) {
    return iamAuthRepository(std::move(config), std::move(client));
}

Expected<Token, RestError> iamAuthRepository::RefreshToken(const std::string& refreshToken) {
    Request r = PostRequest(m_config.TokenEndpoint);
    r.Add("Authorization", lib::BasicAuthorization(IAMClientID(), IAMClientSecret()));
    r.Field("response_type", "cloud_iam");
    r.Field("grant_type", "refresh_token");
    r.Field("refresh_token", refreshToken);
    r.Set("Accept", "application/json");

    // tokenResponse: members that are missing or not texts stay empty.
    struct TokenResponse : JsonTarget {
        Token token;
        Expected<void> Decode(const nlohmann::json& j) override {
            if (j.is_null()) {
                // No token at all: storing empty ones would end the session.
                return Fail("null answer where a token was expected");
            }
            if (!j.is_object()) {
                return Fail("json: cannot unmarshal " + std::string(j.type_name()) +
                            " into Go value of type tokenResponse");
            }
            token.AccessToken = string_member(j, "access_token");
            token.RefreshToken = string_member(j, "refresh_token");
            token.TokenType = string_member(j, "token_type");
            if (token.TokenType.empty()) {
                token.TokenType = "Bearer";  // the only type the services take
            }
            if (auto unusable = unusable_tokens(token)) {
                return Fail("invalid token answer: " + *unusable);
            }
            return {};
        }
    } answer;

    // The form carries the refresh token: it goes to the token endpoint and
    // nowhere else. A redirect answer is a failed refresh.
    Client client = m_client;
    client.http_client.redirects = RedirectPolicy::None;
    DoResult result = client.Do(r, SuccessTarget::Json(answer), nullptr);
    if (!result.error) {
        return answer.token;
    }
    const RestError& error = *result.error;
    if (error.kind == RestError::Kind::ErrorResponse) {
        try {
            nlohmann::json body = nlohmann::json::parse(error.message);
            if (body.is_object()) {
                std::string code = string_member(body, "errorCode");
                if (!code.empty()) {
                    std::string details = string_member(body, "errorDetails");
                    if (details.empty()) {
                        details = string_member(body, "errorMessage");
                    }
                    if (code == "VXNIM0407E") {
                        return Unexpected(InvalidTokenError(details));
                    }
                    return Unexpected(ServerError(error.status_code, code, details));
                }
            }
        } catch (const std::exception&) {
            // not an IAM error body: the REST client's error stands
        }
    }
    return Unexpected(error);
}

TokenRefreshResult RefreshIAMToken(PluginContext& context) {
    std::string setting = "IAM_ENDPOINT";
    std::string endpoint = env_or(setting, "");
    if (endpoint.empty()) {
        setting = "IAMEndpoint";
        endpoint = context.IAMEndpoint();
    }
    if (endpoint.empty()) {
        return Unexpected(TokenRefreshError{"IAM endpoint is not set"});
    }
    // The request carries the refresh token and the client's secret.
    if (!MayCarryCredentials(endpoint)) {
        return Unexpected(
            TokenRefreshError{"IAM endpoint " + RedactedURL(endpoint) + " (" + setting +
                                  ") is not an https URL: the refresh token is sent only over https",
                              TokenRefreshError::PlainEndpoint{setting, endpoint}});
    }
    // A plain client (no tracing, no default headers); the time-out only keeps a
    // stalled token service from hanging the command.
    Client client = NewClient();
    client.http_client.timeout = LimitedTimeout(k_auxiliary_request_timeout);
    // The host (or another run of this plug-in) may have changed the session
    // since this run read it: a newer session of the same account is used as
    // it is, and a session that ended is not brought back.
    HostConfig& host = context.Host();
    auto settle = [&](StoredSession state, const std::string& stored) -> TokenRefreshResult {
        switch (state) {
            case StoredSession::Current:
                return stored;
            case StoredSession::Newer:
                return context.IAMToken();
            case StoredSession::Ended:
                return Unexpected(TokenRefreshError::SessionEnded());
            case StoredSession::Unusable:
                break;
        }
        return Unexpected(TokenRefreshError{"the host configuration could not be read or written"});
    };
    if (const StoredSession state = host.CheckSession(); state != StoredSession::Current) {
        return settle(state, "");
    }
    iamAuthRepository repo = NewIAMAuthRepository(IAMConfig{endpoint + "/identity/token"}, client);
    auto answer = repo.RefreshToken(context.IAMRefreshToken());
    if (!answer) {
        return Unexpected(TokenRefreshError{answer.error().text});
    }
    const Token& token = *answer;
    const std::string stored = token.StoredForm();
    return settle(host.StoreRefreshedTokens(stored, token.RefreshToken), stored);
}

void InstallIAMTokenRefresher() { PluginContext::SetDefaultIAMTokenRefresher(&RefreshIAMToken); }

}  // namespace cr::fw
