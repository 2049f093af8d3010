#pragma once
// The host's two configuration files: `config.json` (the session) and
// `.cf/config.json`. Each file is one configuration object: loaded once on
// first use (created with every key at its default when missing or empty),
// kept as a typed view plus the raw key -> value map, and saved atomically.
// Load and save errors go to the object's error handler; a file that exists
// but cannot be read or decoded is never overwritten.
#include <cr/lib/expected/expected.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cr::fw {

using ConfigErrorHandler = std::function<void(const std::string& error)>;

struct Account {
    std::string GUID;
    std::string Name;
    std::string Owner;
};

struct Region {
    std::string ID;
    std::string Name;
    std::string Type;
};

struct ResourceGroup {
    std::string GUID;
    std::string Name;
    std::string State;
    bool Default = false;
    std::string QuotaID;
};

struct PluginRepo {
    std::string Name;
    std::string URL;
};

struct QuotaDefinition {
    std::string GUID;  // key "guid", left out when empty
    std::string Name;  // key "name"
    std::int64_t MemoryLimit = 0;
    std::int64_t InstanceMemoryLimit = 0;
    int RoutesLimit = 0;
    int ServicesLimit = 0;
    bool NonBasicServicesAllowed = false;
    int AppInstanceLimit = 0;
};

struct OrganizationFields {
    std::string GUID;
    std::string Name;
    fw::QuotaDefinition QuotaDefinition;
};

struct SpaceFields {
    std::string GUID;
    std::string Name;
    bool AllowSSH = false;
};

// Typed view of the host file.
struct HostConfigData {
    std::string APIEndpoint;
    std::string ConsoleEndpoint;
    std::string Region;
    std::string RegionID;
    std::string RegionType;
    std::string IAMEndpoint;
    std::string IAMToken;
    std::string IAMRefreshToken;
    fw::Account Account;
    fw::ResourceGroup ResourceGroup;
    std::optional<std::vector<PluginRepo>> PluginRepos;  // null by default
    bool SSLDisabled = false;
    std::string Locale;
    std::string Trace;
    std::string ColorEnabled;
    int HTTPTimeout = 0;
    std::string CLIInfoEndpoint;
    bool CheckCLIVersionDisabled = false;
    bool UsageStatsDisabled = false;
    std::string SDKVersion;
};

// Typed view of the CF file.
struct CFConfigData {
    int ConfigVersion = 3;
    std::string Target;
    std::string APIVersion;
    std::string AuthorizationEndpoint;
    std::string LoggregatorEndpoint;
    std::string DopplerEndpoint;
    std::string UaaEndpoint;
    std::string RoutingAPIEndpoint;
    std::string AccessToken;
    std::string RefreshToken;
    std::string UAAOAuthClient;
    std::string UAAOAuthClientSecret;
    std::string SSHOAuthClient;
    fw::OrganizationFields OrganizationFields;
    fw::SpaceFields SpaceFields;
    bool SSLDisabled = false;
    std::uint64_t AsyncTimeout = 0;
    std::string Trace;
    std::string ColorEnabled;
    std::string Locale;
    std::optional<std::vector<PluginRepo>> PluginRepos;
    std::string MinCLIVersion;
    std::string MinRecommendedCLIVersion;
};

// Defaults of a newly created file.
HostConfigData DefaultHostConfig();
CFConfigData DefaultCFConfig();

// The member `name` of a JSON object: the key spelled exactly so, else the
// first one equal to it without regard to case (as the typed view reads them);
// null when there is none.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);
// Sets the member `name`, under the spelling the object already has for it.
void SetMember(nlohmann::json& object, std::string_view name, nlohmann::json value);

// Load/lock/save machinery shared by both files.
class JsonConfigObject {
public:
    JsonConfigObject(std::string path, ConfigErrorHandler handler);
    virtual ~JsonConfigObject() = default;
    JsonConfigObject(const JsonConfigObject&) = delete;
    JsonConfigObject& operator=(const JsonConfigObject&) = delete;

    const std::string& Path() const { return m_path; }
    // The raw key -> value map as read (after loading).
    nlohmann::json Raw();

protected:
    // Runs `read` under the shared lock after loading.
    void WithRead(const std::function<void()>& read);
    // Read-modify-write of the file as it is now, never of the copy loaded at
    // start-up: under the exclusive lock and the file's lock (other processes,
    // the host among them, may have written it since), reads the file again
    // and passes its raw map to `change`, which sets the keys this process
    // owns there (and in this object's view, through RawLocked and the typed
    // fields). When `change` returns true the map is written back (keys in
    // name order): every other key keeps what the file holds now. False when
    // the file could not be read, decoded or written; the error then went to
    // the handler.
    bool UpdateFile(const std::function<bool(nlohmann::json& current)>& change);

    nlohmann::json& RawLocked() { return m_raw; }

    // Fill the typed view from a decoded object; fails on a value of the wrong type.
    virtual Expected<void> DecodeTyped(const nlohmann::ordered_json& object) = 0;
    // The typed view as written when the file is created.
    virtual nlohmann::ordered_json EncodeTyped() const = 0;
    // Called after decoding; may reset the view (the CF version rule).
    virtual void AfterDecode() {}
    // Called on the map about to be written.
    virtual void BeforeSave(nlohmann::json& current) {}

private:
    void EnsureLoaded();
    Expected<void> Load();
    Expected<void> Decode(const std::string& content);
    // The raw map of `content`; the errors read "cannot decode <path>: ...".
    Expected<nlohmann::json> ParseRaw(const std::string& content) const;

    std::string m_path;
    ConfigErrorHandler m_handler;
    std::once_flag m_once;
    std::shared_mutex m_lock;
    nlohmann::json m_raw = nlohmann::json::object();
    bool m_load_failed = false;
    std::atomic<bool> m_loaded{false};
};

// How the session in the host file stands against the one this process holds.
enum class StoredSession {
    // The file still holds this process's refresh token.
    Current,
    // It holds another session of the same account (another process refreshed
    // the tokens, or the host logged in again): this object now uses it.
    Newer,
    // It holds no session, or one of another account: the host logged out or
    // switched away. Nothing was written.
    Ended,
    // The file could not be read or written; the error went to the handler.
    Unusable,
};

class HostConfig : public JsonConfigObject {
public:
    HostConfig(std::string path, ConfigErrorHandler handler);

    HostConfigData Data();
    // Each stores one key, written at once over the file as it is now.
    void SetIAMToken(const std::string& token);
    void SetIAMRefreshToken(const std::string& token);

    // The session of the file now, compared with this object's refresh token
    // (nothing is written).
    StoredSession CheckSession();
    // Stores the tokens of a refresh made with this object's refresh token,
    // both in one write, when the file still holds that token (`Current`);
    // otherwise leaves the file alone and answers as CheckSession.
    StoredSession StoreRefreshedTokens(const std::string& token, const std::string& refresh_token);

protected:
    Expected<void> DecodeTyped(const nlohmann::ordered_json& object) override;
    nlohmann::ordered_json EncodeTyped() const override;

private:
    // Compares `current` (the file's map) with this object's session and
    // adopts a newer one of the same account. Under the exclusive lock.
    StoredSession Compare(const nlohmann::json& current);

    HostConfigData m_data = DefaultHostConfig();
};

class CFConfig : public JsonConfigObject {
public:
    CFConfig(std::string path, ConfigErrorHandler handler);

    CFConfigData Data();
    // The CF file's `AccessToken`.
    std::string UAAToken();
    OrganizationFields CurrentOrganization();
    SpaceFields CurrentSpace();
    std::string Target();

protected:
    Expected<void> DecodeTyped(const nlohmann::ordered_json& object) override;
    nlohmann::ordered_json EncodeTyped() const override;
    void AfterDecode() override;
    void BeforeSave(nlohmann::json& current) override;

private:
    CFConfigData m_data = DefaultCFConfig();
};

}  // namespace cr::fw
