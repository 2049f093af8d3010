#pragma once
// Test helper: a PluginContext over a fresh configuration folder, with the
// service settings' environment copies cleared before and after.
#include <cr/framework/host/plugin_context.hpp>
#include <cr/service/regions/regions.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace cr::svc::testing {

inline void clear_setting_env() {
    for (auto key : {ConfigRegistryEndpoint, ConfigVersionKey, RegistryConfigRegion, RegistryConfigStoredVxEndpoint,
                     RegistryConfigQRXRegionsList, LatestRegionsCheckedFlag}) {
        ::unsetenv(std::string(key).c_str());
    }
}

class TempContext {
public:
    // `host` is merged into a logged-in host file; `settings` is the plug-in settings file.
    explicit TempContext(const nlohmann::json& host = nlohmann::json::object(),
                         const nlohmann::json& settings = nlohmann::json::object()) {
        clear_setting_env();
        static int counter = 0;
        m_dir = std::filesystem::temp_directory_path() /
                ("cr_svc_ctx_" + std::to_string(::getpid()) + "_" + std::to_string(++counter));
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir / "plugins" / "container-registry");
        nlohmann::json h = {{"SDKVersion", "0.1.1"},
                            {"APIEndpoint", "https://cloud.ostrelcloud.example"},
                            {"Region", "us-south"},
                            {"IAMToken", "Bearer ACCESS-OLD"},
                            {"IAMRefreshToken", "REFRESH-OLD"},
                            {"Locale", "en_US"},
                            {"Account", {{"GUID", "acc-guid"}, {"Name", "acc"}, {"Owner", "o"}}}};
        if (host.is_object()) {
            h.update(host);
        }
        std::ofstream(m_dir / "config.json") << h.dump(2);
        std::ofstream(m_dir / "plugins" / "container-registry" / "config.json") << (settings.is_object() ? settings : nlohmann::json::object()).dump(2);
        context = std::make_unique<fw::PluginContext>(m_dir.string(), "container-registry",
                                                      [](const std::string& e) { ADD_FAILURE() << e; });
    }
    ~TempContext() {
        context.reset();
        clear_setting_env();
        std::filesystem::remove_all(m_dir);
    }
    std::string settings_text() const {
        std::ifstream in(m_dir / "plugins" / "container-registry" / "config.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    const std::filesystem::path& dir() const { return m_dir; }

    std::unique_ptr<fw::PluginContext> context;

private:
    std::filesystem::path m_dir;
};

}  // namespace cr::svc::testing
