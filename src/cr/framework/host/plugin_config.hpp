#pragma once
// The plug-in's own persistent settings: a JSON object of setting name -> any
// JSON value, kept in `config.json` of the plug-in directory. Loaded once on
// first use; every `Set` and `Erase` reads the file again under its lock and
// writes it back atomically with that one key changed (keys in name order,
// two-blank indentation, rw-------), so that settings other runs stored since
// this one loaded the file are kept.
#include <cr/framework/host/host_config.hpp>
#include <cr/lib/expected/expected.hpp>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace cr::fw {

class PluginConfig {
public:
    // Nothing is read until first use. A file that exists but cannot be read or
    // decoded is left as is: its error goes to `on_load_error` at first use,
    // and the store then reads as empty and refuses to save.
    explicit PluginConfig(std::string path, ConfigErrorHandler on_load_error = nullptr);

    PluginConfig(const PluginConfig&) = delete;
    PluginConfig& operator=(const PluginConfig&) = delete;

    const std::string& Path() const { return m_path; }

    // Reads the file once (creating it as "{}" when missing or empty); later
    // calls return the first outcome, unless the load-error handler threw,
    // in which case the next call reads again. The errors read "cannot decode
    // <path>: <reason>", or those of reading the file and creating its folder.
    Expected<void> Load();

    // The stored value; nothing when absent or null.
    std::optional<nlohmann::json> Get(std::string_view key);
    // The stored value, or `default_value` when absent or null.
    nlohmann::json GetWithDefault(std::string_view key, nlohmann::json default_value);
    // The key holds a non-null value.
    bool Exists(std::string_view key);

    // Store / remove and save. A save failure reads
    // "Unable to save plugin config: <reason>" (translated prefix); the
    // in-memory change stays. A store that failed to load fails with its load error.
    Expected<void> Set(std::string_view key, nlohmann::json value);
    Expected<void> Erase(std::string_view key);

private:
    Expected<void> Read();
    Expected<void> LoadLocked();
    // Stores `value` under `key` (removes the key when there is none) in the file as it is now.
    Expected<void> SaveLocked(const std::string& key, const std::optional<nlohmann::json>& value);
    // The settings of `content`; the errors read "cannot decode <path>: ...".
    Expected<std::map<std::string, nlohmann::json>> Parse(const std::string& content) const;

    std::string m_path;
    ConfigErrorHandler m_on_load_error;
    std::once_flag m_once;
    Expected<void> m_loaded;
    std::shared_mutex m_lock;
    std::map<std::string, nlohmann::json> m_data;
};

}  // namespace cr::fw
