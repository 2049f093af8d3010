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

Expected<void> PluginConfig::Read() {
    auto read = ReadConfigFile(m_path);
    if (!read) {
        return Unexpected<Error>(std::move(read).error());
    }
    const std::string content = std::move(*read);
    if (content.empty()) {  // missing or empty
        return AtomicFile(m_path).Write("{}");
    }
    if (lib::json::NestsDeeperThan(content)) {
        return Fail("cannot decode " + m_path + ": exceeded max depth");
    }
    Json parsed;
    try {
        parsed = Json::parse(content);
    } catch (const Json::exception& e) {
        return Fail("cannot decode " + m_path + ": " + CleanJsonError(e.what()));
    }
    if (parsed.is_null()) {
        return {};
    }
    if (!parsed.is_object()) {
        return Fail("cannot decode " + m_path + ": expected a JSON object");
    }
    for (auto& [key, value] : parsed.items()) {
        m_data[key] = value;
    }
    return {};
}

Expected<void> PluginConfig::LoadLocked() {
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

Expected<void> PluginConfig::SaveLocked() {
    Json object = Json::object();
    for (const auto& [key, value] : m_data) {
        object[key] = value;
    }
    if (auto written = AtomicFile(m_path).Write(IndentedJson(object)); !written) {
        return Fail(fw::i18n::T("Unable to save plugin config: ") + written.error().message());
    }
    return {};
}

std::optional<nlohmann::json> PluginConfig::Get(std::string_view key) {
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
    if (auto loaded = LoadLocked(); !loaded) {
        return loaded;
    }
    m_data[std::string(key)] = std::move(value);
    return SaveLocked();
}

Expected<void> PluginConfig::Erase(std::string_view key) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    if (auto loaded = LoadLocked(); !loaded) {
        return loaded;
    }
    m_data.erase(std::string(key));
    return SaveLocked();
}

}  // namespace cr::fw
