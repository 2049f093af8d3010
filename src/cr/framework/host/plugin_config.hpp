#pragma once
// The plug-in's own persistent settings: a JSON object of setting name -> any
// JSON value, kept in `config.json` of the plug-in directory. Loaded once on
// first use; every `Set` and `Erase` rewrites the whole file atomically (keys
// in name order, two-blank indentation, rw-------).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cr::fw {

// A stored value of the wrong type for a typed getter.
struct PluginConfigInvalidTypeError {
    std::string Key;
    std::string ExpectedType;
    nlohmann::json Value;

    // "plugin config: invalid type of value for key '<key>', expected type <type>, but got <value type>"
    std::string Error() const;
};

// Result of a typed getter: `value` is the converted value or the default.
template <class T>
struct ConfigValue {
    T value{};
    std::optional<PluginConfigInvalidTypeError> error;

    bool ok() const { return !error.has_value(); }
};

// The type name reported for a stored JSON value ("string", "bool", "float64",
// "int", "[]interface {}", "map[string]interface {}", "<nil>").
std::string JsonTypeName(const nlohmann::json& value);

class PluginConfig {
public:
    // Nothing is read until first use. A file that exists but cannot be read or
    // decoded aborts the process (cr::Abort with the error text) and is left as is.
    explicit PluginConfig(std::string path);

    PluginConfig(const PluginConfig&) = delete;
    PluginConfig& operator=(const PluginConfig&) = delete;

    const std::string& Path() const { return m_path; }

    // The stored value; nothing when absent or null.
    std::optional<nlohmann::json> Get(std::string_view key);
    // The stored value, or `default_value` when absent or null.
    nlohmann::json GetWithDefault(std::string_view key, nlohmann::json default_value);
    // The key holds a non-null value.
    bool Exists(std::string_view key);

    // Store / remove and save. A save failure returns
    // "Unable to save plugin config: <reason>" (translated prefix); the
    // in-memory change stays. Nothing on success.
    std::optional<std::string> Set(std::string_view key, nlohmann::json value);
    std::optional<std::string> Erase(std::string_view key);

    ConfigValue<std::string> GetString(std::string_view key);
    ConfigValue<std::string> GetStringWithDefault(std::string_view key, std::string default_value);
    ConfigValue<bool> GetBool(std::string_view key);
    ConfigValue<bool> GetBoolWithDefault(std::string_view key, bool default_value);
    ConfigValue<std::int64_t> GetInt(std::string_view key);
    ConfigValue<std::int64_t> GetIntWithDefault(std::string_view key, std::int64_t default_value);
    ConfigValue<double> GetFloat(std::string_view key);
    ConfigValue<double> GetFloatWithDefault(std::string_view key, double default_value);
    ConfigValue<std::vector<std::string>> GetStringSlice(std::string_view key);
    ConfigValue<std::vector<std::int64_t>> GetIntSlice(std::string_view key);
    ConfigValue<std::vector<double>> GetFloatSlice(std::string_view key);
    ConfigValue<std::map<std::string, nlohmann::json>> GetStringMap(std::string_view key);
    ConfigValue<std::map<std::string, std::string>> GetStringMapString(std::string_view key);

private:
    void LoadLocked();
    std::optional<std::string> SaveLocked();

    std::string m_path;
    std::once_flag m_once;
    std::shared_mutex m_lock;
    std::map<std::string, nlohmann::json> m_data;
};

}  // namespace cr::fw
