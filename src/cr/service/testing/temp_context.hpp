/*
 * Lets a test run service code against settings files written under a temporary home. The
 * constructor clears the environment and writes both files before it creates the context, which
 * the test then uses through the public pointer. An error reported to the context's callback fails
 * the running test.
 */
#pragma once
// Test helper: a PluginContext over a fresh configuration folder, with the
// service settings' environment copies cleared before and after.
#include <cr/framework/host/plugin_context.hpp>
#include <cr/service/regions/regions.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/run_exe.hpp"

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
        nlohmann::json h = {{"SDKVersion", "0.1.1"},
                            {"APIEndpoint", "https://cloud.ostrelcloud.example"},
                            {"Region", "us-south"},
                            {"IAMToken", "Bearer ACCESS-OLD"},
                            {"IAMRefreshToken", "REFRESH-OLD"},
                            {"Locale", "en_US"},
                            {"Account", {{"GUID", "acc-guid"}, {"Name", "acc"}, {"Owner", "o"}}}};
        // update replaces whole top-level keys: a host of {"Region": "x"} changes the region
        // alone, but an "Account" object replaces all three default account fields. A value that
        // is not an object is skipped, since update would throw on it.
        if (host.is_object()) {
            h.update(host);
        }
        m_home.WriteHostConfig(h.dump(2));
        m_home.WritePluginConfig((settings.is_object() ? settings : nlohmann::json::object()).dump(2));
        context = std::make_unique<fw::PluginContext>(m_home.ConfigDir(), "container-registry",
                                                      [](const std::string& e) { ADD_FAILURE() << e; });
    }
    ~TempContext() {
        // Members are destroyed in reverse order, so m_home would go before context if left alone.
        // The explicit reset ends the context while its folder still exists.
        context.reset();
        clear_setting_env();
    }
    std::string settings_text() const { return m_home.ReadFile(m_home.PluginConfigPath()).value_or(""); }
    std::filesystem::path dir() const { return m_home.ConfigDir(); }

    std::unique_ptr<fw::PluginContext> context;

private:
    test::TempHome m_home;
};

}  // namespace cr::svc::testing
