#pragma once
// The host session as the plug-in sees it: read from the host's configuration
// files on first use, plus the plug-in's own settings store.
#include <cr/framework/host/host_config.hpp>
#include <cr/framework/host/plugin_config.hpp>
#include <cr/lib/expected/expected.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cr::fw {

// Why an IAM token refresh failed.
struct TokenRefreshError {
    // The setting an endpoint came from (IAM_ENDPOINT or IAMEndpoint) and its value.
    struct PlainEndpoint {
        std::string setting;
        std::string url;
    };

    explicit TokenRefreshError(std::string text, std::optional<PlainEndpoint> refused = std::nullopt)
        : message(std::move(text)), refused_endpoint(std::move(refused)) {}

    // The host file no longer holds this process's session, nor a newer one of
    // the same account: the host logged out or switched to another account.
    static TokenRefreshError SessionEnded() {
        TokenRefreshError error("the host's session ended or moved to another account");
        error.session_ended = true;
        return error;
    }

    std::string message;
    // Set when nothing was sent because the endpoint is not an https URL.
    std::optional<PlainEndpoint> refused_endpoint;
    // Set when the session was gone: the command cannot go on logged in.
    bool session_ended = false;
};

// The outcome of an IAM token refresh: the new token in its stored form, or why not.
using TokenRefreshResult = Expected<std::string, TokenRefreshError>;

class PluginContext;
using IAMTokenRefresher = std::function<TokenRefreshResult(PluginContext&)>;

class PluginContext {
public:
    // A context over `config_dir` (the folder holding config.json and
    // .cf/config.json) for the plug-in `plugin_name`. Load and save errors of
    // the host files go to `handler`, load errors of the plug-in's own settings
    // to `settings_handler`. Nothing is read here.
    PluginContext(std::string config_dir, std::string plugin_name, ConfigErrorHandler handler,
                  ConfigErrorHandler settings_handler = nullptr);

    PluginContext(const PluginContext&) = delete;
    PluginContext& operator=(const PluginContext&) = delete;

    // Host `APIEndpoint` when the host file was saved by framework 0.1.1 or
    // later (its `SDKVersion`), else the CF file's `Target`.
    std::string APIEndpoint();
    bool HasAPIEndpoint();
    CFConfig& CF();
    HostConfig& Host();
    // VELMORA_CLI when non-empty, else "vx".
    std::string CLIName();
    fw::Account CurrentAccount();
    fw::Region CurrentRegion();
    fw::ResourceGroup CurrentResourceGroup();
    bool HasTargetedAccount();
    std::string ConsoleEndpoint();
    std::string IAMEndpoint();
    std::string IAMRefreshToken();
    std::string IAMToken();
    // `IAMToken` is not empty.
    bool IsLoggedIn();
    std::string Locale();
    // VELMORA_COLOR when non-empty, else the host `ColorEnabled`.
    std::string ColorEnabled();
    int HTTPTimeout();
    std::string PluginDirectory() const { return m_plugin_path; }
    fw::PluginConfig& PluginConfig() { return *m_plugin_config; }
    // VELMORA_TRACE when non-empty, else the host `Trace`.
    std::string Trace();

    // Store one token each in the host file (saved at once). A refresh stores
    // both at once through Host().StoreRefreshedTokens.
    void SetIAMToken(const std::string& token);
    void SetIAMRefreshToken(const std::string& token);

    // Renews the IAM token with the refresher of this context (or the
    // process-wide one); fails when none is installed.
    TokenRefreshResult RefreshIAMToken();
    void SetIAMTokenRefresher(IAMTokenRefresher refresher);
    static void SetDefaultIAMTokenRefresher(IAMTokenRefresher refresher);

private:
    std::string m_config_dir;
    std::string m_plugin_path;
    HostConfig m_host;
    CFConfig m_cf;
    std::unique_ptr<fw::PluginConfig> m_plugin_config;
    IAMTokenRefresher m_refresher;
};

// Dotted versions compared part by part (missing or non-numeric parts are 0):
// 1 when `left` is larger, -1 when smaller, 0 when equal.
int compareVersion(std::string_view left, std::string_view right);

// The framework version stamped into metadata and compared with the host
// file's `SDKVersion`.
inline constexpr const char* k_sdk_version = "0.1.1";

}  // namespace cr::fw
