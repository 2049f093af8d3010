/*
 * Keeps a plug-in's settings in memory and in a JSON file shared with other processes. The first
 * access runs Read once through LoadLocked, and its outcome is kept in m_loaded for later calls.
 * Reads are then served from m_data, while Set and Erase change m_data and let SaveLocked merge
 * that one key into the file's current content. m_lock guards the state between threads, FileLock
 * guards the file between processes, and the methods ending in Locked expect m_lock to be held
 * exclusively.
 */
#include <cr/framework/host/atomic_file.hpp>
#include <cr/framework/host/config_file.hpp>
#include <cr/framework/host/json_text.hpp>
#include <cr/framework/host/plugin_config.hpp>
#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/lib/jsonenc/depth.hpp>

namespace cr::fw {

namespace {

using Json = nlohmann::json;

}  // namespace

PluginConfig::PluginConfig(std::string path, ConfigErrorHandler on_load_error)
    : m_path(std::move(path)), m_on_load_error(std::move(on_load_error)) {}

Expected<std::map<std::string, nlohmann::json>> PluginConfig::Parse(const std::string& content) const {
    std::map<std::string, nlohmann::json> data;
    // The depth is checked on the raw text, before a value tree is built from it.
    if (lib::json::NestsDeeperThan(content)) {
        return Fail("cannot decode " + m_path + ": exceeded max depth");
    }
    Json parsed;
    try {
        parsed = Json::parse(content);
    } catch (const Json::exception& e) {
        return Fail("cannot decode " + m_path + ": " + CleanJsonError(e.what()));
    }
    // A file holding just null counts as having no settings; other non-objects, such as an array,
    // are errors.
    if (parsed.is_null()) {
        return data;
    }
    if (!parsed.is_object()) {
        return Fail("cannot decode " + m_path + ": expected a JSON object");
    }
    for (auto& [key, value] : parsed.items()) {
        data[key] = value;
    }
    return data;
}

Expected<void> PluginConfig::Read() {
    auto read = ReadConfigFile(m_path);
    if (!read) {
        return Unexpected<Error>(std::move(read).error());
    }
    std::string content = std::move(*read);
    if (content.empty() || HasStaleTemporaries(m_path)) {
        // Creating the file, or clearing what a process killed while saving
        // left: under the file's lock, so that no other writer is half-way.
        auto lock = FileLock::Acquire(m_path);
        // Failing to get the lock matters only when the file must be created. With content already
        // read, just the clean-up is skipped and loading goes on.
        if (lock) {
            RemoveStaleTemporaries(m_path);
        } else if (content.empty()) {
            return Unexpected<Error>(std::move(lock).error());
        }
        if (content.empty()) {
            read = ReadConfigFile(m_path);  // another process may have created it meanwhile
            if (!read) {
                return Unexpected<Error>(std::move(read).error());
            }
            // Still empty under the lock, so this process creates the file; m_data stays empty.
            if (read->empty()) {
                return AtomicFile(m_path).Write("{}");
            }
            content = std::move(*read);
        }
    }
    auto data = Parse(content);
    if (!data) {
        return Unexpected<Error>(std::move(data).error());
    }
    for (auto& [key, value] : *data) {
        m_data[key] = std::move(value);
    }
    return {};
}

Expected<void> PluginConfig::LoadLocked() {
    // If the handler throws, call_once leaves the flag unset, which is why a later call reads
    // again. The handler runs with m_lock held, so calling back into this store from it would
    // deadlock.
    std::call_once(m_once, [this] {
        m_loaded = Read();
        if (!m_loaded && m_on_load_error) {
            m_on_load_error(m_loaded.error().message());
        }
    });
    return m_loaded;
}

Expected<void> PluginConfig::Load() {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    return LoadLocked();
}

Expected<void> PluginConfig::SaveLocked(const std::string& key, const std::optional<nlohmann::json>& value) {
    auto failed = [](const std::string& why) {
        return Fail(fw::i18n::T("Unable to save plugin config: ") + why);
    };
    // Read-modify-write of the file as it is now: other runs may have changed
    // other settings since this one loaded it, and those changes stay.
    auto lock = FileLock::Acquire(m_path);
    if (!lock) {
        return failed(lock.error().message());
    }
    RemoveStaleTemporaries(m_path);
    auto read = ReadConfigFile(m_path);
    if (!read) {
        return failed(read.error().message());
    }
    // Starts from the file and not from m_data. If this run loaded {"a":1} and another has since
    // added "b", setting "a" to 2 writes both keys. "b" is not copied into m_data, so this run
    // goes on without seeing it.
    std::map<std::string, nlohmann::json> current;
    if (!read->empty()) {
        auto parsed = Parse(*read);
        if (!parsed) {
            return failed(parsed.error().message());  // not ours to replace
        }
        current = std::move(*parsed);
    }
    // No value means removal; erasing a key the file lacks still rewrites the file.
    if (value) {
        current[key] = *value;
    } else {
        current.erase(key);
    }
    Json object = Json::object();
    for (const auto& [name, stored] : current) {
        object[name] = stored;
    }
    if (auto written = AtomicFile(m_path).Write(IndentedJson(object)); !written) {
        return failed(written.error().message());
    }
    return {};
}

std::optional<nlohmann::json> PluginConfig::Get(std::string_view key) {
    // Load takes m_lock exclusively and releases it before the shared lock below, since one thread
    // cannot hold a shared_mutex both ways. Its error was already passed to the handler, so here
    // it just reads as absent.
    if (!Load()) {
        return std::nullopt;
    }
    std::shared_lock<std::shared_mutex> lock(m_lock);
    auto it = m_data.find(std::string(key));
    if (it == m_data.end() || it->second.is_null()) {
        return std::nullopt;
    }
    return it->second;
}

nlohmann::json PluginConfig::GetWithDefault(std::string_view key, nlohmann::json default_value) {
    auto value = Get(key);
    return value ? *value : default_value;
}

bool PluginConfig::Exists(std::string_view key) { return Get(key).has_value(); }

Expected<void> PluginConfig::Set(std::string_view key, nlohmann::json value) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // Stops before m_data changes, so a file that could not be decoded is never overwritten with a
    // fresh object.
    if (auto loaded = LoadLocked(); !loaded) {
        return loaded;
    }
    // Memory is changed before saving, so Get returns the new value even when the save fails.
    m_data[std::string(key)] = value;
    return SaveLocked(std::string(key), value);
}

Expected<void> PluginConfig::Erase(std::string_view key) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    if (auto loaded = LoadLocked(); !loaded) {
        return loaded;
    }
    m_data.erase(std::string(key));
    return SaveLocked(std::string(key), std::nullopt);
}

}  // namespace cr::fw
