#pragma once
// Region and endpoint resolution, the cached regions document, the plug-in
// settings of the service layer (read environment-first) and the login-value
// accessors. Every function takes the plug-in context and stores through its
// PluginConfig.
#include <cr/lib/expected/expected.hpp>
#include <cr/service/records/regions.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cr::fw {
class PluginContext;
class PluginConfig;
}  // namespace cr::fw

namespace cr::svc {

// ---- Named values ----------------------------------------------------------

inline constexpr std::string_view RegistryDefaultRegion = "us-south";
inline constexpr std::string_view RegistryInternational = "international";
inline constexpr std::string_view RegistryGlobal = "global";
inline constexpr std::string_view RegEndpointSuffix = "/api";
inline constexpr std::string_view RegAPIVersionDefault = "v1";
inline constexpr std::string_view VAAPIVersionDefault = "v3";
inline constexpr std::int64_t LatestRegionsCheckThresh = 86400;

// Setting keys.
inline constexpr std::string_view ConfigRegistryEndpoint = "registry-endpoint";
inline constexpr std::string_view ConfigVersionKey = "registry-api-version";
inline constexpr std::string_view RegistryConfigRegion = "registry-config-region";
inline constexpr std::string_view RegistryConfigStoredVxEndpoint = "registry-config-vx-api";
inline constexpr std::string_view RegistryConfigQRXRegionsList = "registry-config-qrx-regions-list";
inline constexpr std::string_view LatestRegionsCheckedFlag = "latest-regions-checked";

// ---- Settings --------------------------------------------------------------

// The environment variable named exactly `name` when set and not empty, else
// the stored value in its plain printed form, else `defaultValue`.
std::string GetConfigWithDefault(std::string_view name, std::string_view defaultValue, fw::PluginConfig& config);
// Stores `value` and sets the environment variable `name` to its plain printed
// form for the rest of the run. Fails when saving failed ("Unable to save
// plugin config: …"); the environment variable is set all the same.
Expected<void> SetConfig(std::string_view name, const nlohmann::json& value, fw::PluginConfig& config);

std::string GetRegionOverride(fw::PluginContext& context);
// Stores the region override; fails as SetConfig.
Expected<void> SetRegionOverride(fw::PluginContext& context, const std::string& value);
// The override is exactly "international".
bool UserSetInternational(fw::PluginContext& context);
// The stored "registry-config-vx-api" differs from the context's API endpoint.
bool VxTargetChanged(fw::PluginContext& context);
// The host API endpoint is one of the provider's staging or test endpoints.
bool IsStage(fw::PluginContext& context);

// ---- Login values ----------------------------------------------------------

std::string GetIAMToken(fw::PluginContext& context);
std::string GetIAMRefreshToken(fw::PluginContext& context);
std::string GetUAAToken(fw::PluginContext& context);
std::string GetOrgID(fw::PluginContext& context);
std::string GetOrgName(fw::PluginContext& context);
std::string GetAccountID(fw::PluginContext& context);
std::string GetAccountName(fw::PluginContext& context);

// ---- Regions and endpoints -------------------------------------------------

// "global" for "international", else `region` unchanged.
std::string StandardiseGlobal(std::string_view region);
bool IsGlobal(fw::PluginContext& context);

// Downloads the regions document when none is cached.
void EnsureRegions(fw::PluginContext& context);
// Refreshes the cached document when it is older than a day (or unreadable).
void RefreshRegions(fw::PluginContext& context);
// The document at `listServer` as JSON text; the built-in list on any failure.
std::string GetRegionListFromServer(fw::PluginContext& context, const std::string& listServer);

// The cached document; fails with "Unable to unmarshal region list".
Expected<RegistryQRXRegionsList> GetRegionList(fw::PluginContext& context);

// Why a lookup found no region, with the region to use instead: us-south.
struct RegionNotFound {
    std::string message;
    RegistryQRXRegionDesc fallback;
};
// The region named or aliased `lookup` in the cached document.
Expected<RegistryQRXRegionDesc, RegionNotFound> LookupRegion(fw::PluginContext& context, std::string_view lookup);
// LookupRegion's region, or its fallback.
RegistryQRXRegionDesc LookupRegionOrFallback(fw::PluginContext& context, std::string_view lookup);

// The first registry host that ends with the region's primary domain, else the
// first host (the built-in us-south host when the region lists none).
std::string GetRightURLFromRegion(const RegistryQRXRegionDesc& regionrecord);

std::string GetCurrentRegion(fw::PluginContext& context);
RegistryQRXRegionDesc GetCurrentRegionObject(fw::PluginContext& context);
std::string GetRegistryDNS(fw::PluginContext& context);
std::string GetCorvellEndpoint(fw::PluginContext& context);
std::string GetCorvellAPIBaseURL(fw::PluginContext& context);
std::string GetVAAPIBaseURL(fw::PluginContext& context);

// The built-in regions list as records.
RegistryQRXRegionsList BuiltinRegionList();

// Sorts by name, then by first registry host (a region without hosts first).
void SortRegions(RegistryQRXRegionsList& regions);

// ---- Test seams ------------------------------------------------------------

// Clock of the regions cache (system clock unless replaced; null restores it).
void SetRegionsClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);
// URL the regions document is downloaded from (RegistryRegionsURL unless replaced; empty restores it).
void SetRegionsURLForTesting(std::string url);

}  // namespace cr::svc
