/*
 * Works out which registry region a command talks to and builds the service addresses from it.
 * Settings come from the environment first, then the plug-in configuration, then a default; the
 * regions list is itself such a setting, kept as JSON text with a timestamp beside it.
 * RefreshRegions fills that cache from the server or the built-in table, LookupRegion maps a name
 * or alias to a record, and the endpoint functions turn the record's host into URLs. Lookups read
 * only the cache, so EnsureRegions or RefreshRegions has to run first for downloaded data to be
 * seen.
 */
#include <cr/service/regions/regions.hpp>

#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/rest/client.hpp>
#include <cr/framework/trace/logger.hpp>
#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/jsonenc/record.hpp>
#include <cr/lib/text/terminal_safe.hpp>
#include <cr/service/records/errors.hpp>
#include <cr/service/regions/deployment_values.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

namespace cr::svc {
namespace {

// Returns a reference to a function-local static, so the setter at the end of the file and now()
// share one object. An empty function means that the system clock is used.
std::function<std::chrono::system_clock::time_point()>& clock_seam() {
    static std::function<std::chrono::system_clock::time_point()> clock;
    return clock;
}

// An empty string means that RegistryRegionsURL is used.
std::string& url_seam() {
    static std::string url;
    return url;
}

std::chrono::system_clock::time_point now() {
    return clock_seam() ? clock_seam()() : std::chrono::system_clock::now();
}

// A JSON string is returned as its bare characters, without the quotes that a JSON dump would add,
// so stored settings compare equal to plain text.
std::string plain(const nlohmann::json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return lib::gofmt::Sprint(lib::json::any_to_value(value));
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// RFC 3339 with whole seconds and the local zone offset ("Z" for UTC).
std::string format_rfc3339(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&secs, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(buf);
    // tm_gmtoff is the number of seconds east of UTC, daylight saving included.
    long off = local.tm_gmtoff;
    if (off == 0) {
        return out + "Z";
    }
    char zone[32];
    // The sign is split off first, because division and remainder of a negative offset would both
    // print a minus. For example, -12600 becomes '-' and 12600, which gives 3 hours and 30
    // minutes: "-03:30".
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    return out + zone;
}

// Parses RFC 3339 ("2026-12-14T17:45:00Z", "...+01:00", optional fraction).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    int consumed = 0;
    // %n stores how many characters were read and does not count towards the 6 conversions. The
    // length 19 is that of "2026-12-14T17:45:00"; it rejects shortened fields such as
    // "2026-1-4T…", which would still convert.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 ||
        consumed != 19) {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        // The fraction is only checked for having at least one digit; its value is dropped, as the
        // result has whole seconds.
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            ++pos;
            ++digits;
        }
        if (digits == 0) {
            return std::nullopt;
        }
    }
    long offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
        int oh = 0, om = 0;
        if (std::sscanf(text.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2 || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // The offset is local time minus UTC, so it is subtracted below: 17:45 with "+01:00" gives
        // 3600 and becomes 16:45 UTC.
        offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Text after the zone makes the whole timestamp invalid.
    if (pos != text.size()) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC; mktime would apply the zone of the machine on top of the
    // parsed offset.
    std::time_t utc = ::timegm(&tm) - offset;
    return std::chrono::system_clock::from_time_t(utc);
}

// Relies on BuiltinRegionList keeping the table order, where us-south is the first row.
RegistryQRXRegionDesc builtin_us_south() { return BuiltinRegionList().front(); }

// Declared early because RefreshRegions calls it before its definition in the second unnamed
// namespace.
std::optional<std::string> downloadRegionList(const std::string& listServer);

// Gives nothing both for a missing list and for text that does not parse, so callers treat the two
// alike. An empty array is a valid, empty list.
std::optional<RegistryQRXRegionsList> cached_regions(fw::PluginContext& context) {
    std::string text = GetConfigWithDefault(RegistryConfigQRXRegionsList, "", context.PluginConfig());
    RegistryQRXRegionsList list;
    if (text.empty()) {
        return std::nullopt;
    }
    std::string err;
    try {
        nlohmann::json j = nlohmann::json::parse(text);
        if (!j.is_array() || !lib::json::FromJson(j, list)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return list;
}

}  // namespace

// ---- Settings --------------------------------------------------------------

std::string GetConfigWithDefault(std::string_view name, std::string_view defaultValue, fw::PluginConfig& config) {
    // The name is copied into a std::string because getenv needs a terminated string and a
    // string_view does not promise one. An empty variable counts as unset, but a stored empty
    // string is returned instead of the default.
    const char* env = std::getenv(std::string(name).c_str());
    if (env != nullptr && *env != '\0') {
        return env;
    }
    if (auto stored = config.Get(name)) {
        return plain(*stored);
    }
    return std::string(defaultValue);
}

Expected<void> SetConfig(std::string_view name, const nlohmann::json& value, fw::PluginConfig& config) {
    // The environment is updated even when storing fails. As GetConfigWithDefault looks there
    // first, a non-empty value is seen for the rest of this process, while the returned outcome
    // tells whether it was saved.
    auto outcome = config.Set(name, value);
    ::setenv(std::string(name).c_str(), plain(value).c_str(), 1);
    return outcome;
}

std::string GetRegionOverride(fw::PluginContext& context) {
    return GetConfigWithDefault(RegistryConfigRegion, "", context.PluginConfig());
}

Expected<void> SetRegionOverride(fw::PluginContext& context, const std::string& value) {
    return SetConfig(RegistryConfigRegion, value, context.PluginConfig());
}

bool UserSetInternational(fw::PluginContext& context) { return GetRegionOverride(context) == RegistryInternational; }

// With no stored endpoint the comparison is against an empty string, so a first run with a target
// counts as changed.
bool VxTargetChanged(fw::PluginContext& context) {
    return GetConfigWithDefault(RegistryConfigStoredVxEndpoint, "", context.PluginConfig()) != context.APIEndpoint();
}

bool IsStage(fw::PluginContext& context) {
    std::string endpoint = context.APIEndpoint();
    return std::any_of(k_staging_markers.begin(), k_staging_markers.end(),
                       [&](std::string_view marker) { return contains(endpoint, marker); });
}

// ---- Login values ----------------------------------------------------------

std::string GetIAMToken(fw::PluginContext& context) { return context.IAMToken(); }
std::string GetIAMRefreshToken(fw::PluginContext& context) { return context.IAMRefreshToken(); }
std::string GetUAAToken(fw::PluginContext& context) { return context.CF().UAAToken(); }
std::string GetOrgID(fw::PluginContext& context) { return context.CF().CurrentOrganization().GUID; }
std::string GetOrgName(fw::PluginContext& context) { return context.CF().CurrentOrganization().Name; }
std::string GetAccountID(fw::PluginContext& context) { return context.CurrentAccount().GUID; }
std::string GetAccountName(fw::PluginContext& context) { return context.CurrentAccount().Name; }

// ---- Regions ---------------------------------------------------------------

RegistryQRXRegionsList BuiltinRegionList() {
    // Empty strings pad the fixed-size rows and are skipped: ap-north ends up with one URL, and
    // international with the single alias "global". Row order is kept.
    RegistryQRXRegionsList list;
    for (const auto& row : DefaultRegionList) {
        RegistryQRXRegionDesc r;
        r.Name = row.name;
        for (auto alias : row.aliases) {
            if (!alias.empty()) {
                r.Aliases.emplace_back(alias);
            }
        }
        for (auto url : row.registry_urls) {
            if (!url.empty()) {
                r.URLS.emplace_back(url);
            }
        }
        r.Domain = row.primary_domain;
        r.Hidden = row.hidden;
        list.push_back(std::move(r));
    }
    return list;
}

void SortRegions(RegistryQRXRegionsList& regions) {
    // Equal names are ordered by their first URL, and a region without URLs comes first among
    // them. Full ties keep their input order.
    std::stable_sort(regions.begin(), regions.end(), [](const auto& a, const auto& b) {
        if (a.Name != b.Name) {
            return a.Name < b.Name;
        }
        std::string ua = a.URLS.empty() ? std::string() : a.URLS.front();
        std::string ub = b.URLS.empty() ? std::string() : b.URLS.front();
        return ua < ub;
    });
}

std::string StandardiseGlobal(std::string_view region) {
    return region == RegistryInternational ? std::string(RegistryGlobal) : std::string(region);
}

// GetCurrentRegion may return the raw override, so the international name is first mapped to the
// global one.
bool IsGlobal(fw::PluginContext& context) { return contains(StandardiseGlobal(GetCurrentRegion(context)), RegistryGlobal); }

// Looks only at whether list text is present, not at its age; expiry is handled in RefreshRegions.
void EnsureRegions(fw::PluginContext& context) {
    if (GetConfigWithDefault(RegistryConfigQRXRegionsList, "", context.PluginConfig()).empty()) {
        RefreshRegions(context);
    }
}

void RefreshRegions(fw::PluginContext& context) {
    fw::PluginConfig& config = context.PluginConfig();
    std::string stamp = GetConfigWithDefault(LatestRegionsCheckedFlag, "", config);
    std::string cached = GetConfigWithDefault(RegistryConfigQRXRegionsList, "", config);
    // Both values are needed: a stamp without a list, or a list without a stamp, leads to a
    // download. So does a stamp that cannot be parsed.
    if (!stamp.empty() && !cached.empty()) {
        fw::Logger().Printf("Located cached regions list, last updated at " + stamp);
        if (auto checked = parse_rfc3339(stamp)) {
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - *checked).count();
            fw::Logger().Printf("Last cache check " + std::to_string(elapsed) + ".  Threshold is " +
                                std::to_string(LatestRegionsCheckThresh));
            // An age exactly equal to the threshold is still valid.
            if (elapsed <= LatestRegionsCheckThresh) {
                fw::Logger().Print("Regions cache is still valid, continuing to use cached value");
                return;
            }
        }
    }
    std::string url = url_seam().empty() ? std::string(RegistryRegionsURL) : url_seam();
    // The cache only saves downloads: a failed save is traced, and the next run downloads again.
    auto cache = [&](std::string_view key, const std::string& value) {
        if (auto saved = SetConfig(key, value, config); !saved) {
            fw::Logger().Println("Regions cache not saved: " + saved.error().message());
        }
    };
    std::optional<std::string> text = downloadRegionList(url);
    if (!text && cached_regions(context)) {
        // A failed download says nothing about the regions: the list cached
        // from the last good one stays, and the next try is a day later.
        fw::Logger().Print("Keeping the cached regions list");
    } else {
        // The built-in list is stored in the same JSON form as a downloaded one, so later reads
        // take a single path.
        if (!text) {
            text = lib::json::Marshal(BuiltinRegionList());
        }
        fw::Logger().Printf("Setting cached regions list to value: " + *text);
        cache(RegistryConfigQRXRegionsList, *text);
    }
    // Stamped on failure too, so that the age check above also holds back the next attempt after a
    // failed download.
    cache(LatestRegionsCheckedFlag, format_rfc3339(now()));
}

namespace {

// The document at `listServer` as JSON text, or nothing when it could not be had.
std::optional<std::string> downloadRegionList(const std::string& listServer) {
    // The document names the hosts that get the IAM token: it must come over https.
    if (!fw::MayCarryCredentials(listServer)) {
        fw::Logger().Printf("Error retrieving regions list from server. " + lib::SafeText(fw::RedactedURL(listServer)) +
                            " (RegistryRegionsURL) is not an https URL");
        return std::nullopt;
    }

    fw::Client client = fw::NewClient();
    client.http_client.timeout = fw::LimitedTimeout(fw::k_auxiliary_request_timeout);
    fw::Request r = fw::NewRequest(listServer);
    r.Set("Accept", "application/json");

    // Filled through the reference captured by the success callback, so it has to outlive the
    // request.
    RegistryQRXRegionsList list;
    auto success = fw::JsonTargetFn([&](const nlohmann::json& j) -> Expected<void> {
        if (!j.is_array()) {
            // A null document lists nothing: no better than no answer.
            return Fail("json: cannot unmarshal " + std::string(j.type_name()) +
                        " into Go value of type types.RegistryQRXRegionsList");
        }
        return lib::json::FromJson(j, list);
    });
    RequestError request_error;
    // Error bodies are decoded into their own record and leave the list untouched; null is
    // accepted as a body without details.
    auto failure = fw::JsonTargetFn([&](const nlohmann::json& j) -> Expected<void> {
        if (!j.is_object() && !j.is_null()) {
            return Fail("json: cannot unmarshal " + std::string(j.type_name()) +
                        " into Go value of type types.RequestError");
        }
        return lib::json::FromJson(j, request_error);
    });
    fw::DoResult result = client.Do(r, fw::SuccessTarget::Json(success), &failure);
    if (result.error) {
        fw::Logger().Printf("Error retrieving regions list from server. " + lib::SafeText(result.error->text));
        return std::nullopt;
    }
    // Without a response the status is 0, which fails the test below. Only 200 is accepted, so
    // another success code such as 204 is not taken for an empty list.
    int status = result.response ? result.response->status_code : 0;
    if (status == 200) {
        // The parsed records are written out again instead of keeping the raw body, so the cached
        // text has the form that cached_regions reads.
        return lib::json::Marshal(list);
    }
    fw::Logger().Printf("Non success status code retrieving regions list from server. " + std::to_string(status));
    return std::nullopt;
}

}  // namespace

// Always yields a list and leaves the cache alone. RefreshRegions calls downloadRegionList
// directly because it must tell a failure from a real answer.
std::string GetRegionListFromServer(fw::PluginContext&, const std::string& listServer) {
    if (auto text = downloadRegionList(listServer)) {
        return std::move(*text);
    }
    return lib::json::Marshal(BuiltinRegionList());
}

// Never downloads, so an unfilled cache gives the same error as unreadable text.
Expected<RegistryQRXRegionsList> GetRegionList(fw::PluginContext& context) {
    if (auto list = cached_regions(context)) {
        return std::move(*list);
    }
    return Fail("Unable to unmarshal region list");
}

// A failed lookup still carries a usable region in its error, next to the reason.
Expected<RegistryQRXRegionDesc, RegionNotFound> LookupRegion(fw::PluginContext& context, std::string_view lookup) {
    auto list = cached_regions(context);
    if (!list) {
        return Unexpected(RegionNotFound{"Unable to process list of regions. Using default", builtin_us_south()});
    }
    // The pointers refer to elements of list, which must stay alive and unchanged while the table
    // is used. std::less<> allows a search by string_view without a copy. When a name or alias
    // occurs twice, the later entry wins.
    std::map<std::string, const RegistryQRXRegionDesc*, std::less<>> table;
    for (const auto& region : *list) {
        table[region.Name] = &region;
        for (const auto& alias : region.Aliases) {
            table[alias] = &region;
        }
    }
    if (auto it = table.find(lookup); it != table.end()) {
        return *it->second;
    }
    // The default region from the cached list is preferred over the built-in one, so its
    // downloaded hosts are used.
    auto fallback = table.find(RegistryDefaultRegion);
    return Unexpected(RegionNotFound{"Invalid region, falling back to default",
                                     fallback != table.end() ? *fallback->second : builtin_us_south()});
}

RegistryQRXRegionDesc LookupRegionOrFallback(fw::PluginContext& context, std::string_view lookup) {
    auto found = LookupRegion(context, lookup);
    return found ? std::move(*found) : std::move(found.error().fallback);
}

std::string GetRightURLFromRegion(const RegistryQRXRegionDesc& regionrecord) {
    if (regionrecord.URLS.empty()) {
        return builtin_us_south().URLS.front();
    }
    for (const auto& url : regionrecord.URLS) {
        // The size check keeps the subtraction from wrapping when the URL is shorter than the
        // domain. For uk-south, the domain ostrelcloud.example picks
        // registry.eu-gb.ostrelcloud.example over uk.ocr.example.
        if (url.size() >= regionrecord.Domain.size() &&
            url.compare(url.size() - regionrecord.Domain.size(), regionrecord.Domain.size(), regionrecord.Domain) == 0) {
            return url;
        }
    }
    return regionrecord.URLS.front();
}

// An override is returned as written, without a lookup. Otherwise the host's region name is turned
// into the list's name: with the built-in list, "eu-gb" becomes "uk-south".
std::string GetCurrentRegion(fw::PluginContext& context) {
    std::string override_region = GetRegionOverride(context);
    if (!override_region.empty()) {
        return override_region;
    }
    EnsureRegions(context);
    return LookupRegionOrFallback(context, context.CurrentRegion().Name).Name;
}

// Unlike GetCurrentRegion, this looks up the override as well, so an alias set there gives the
// full record with its main name.
RegistryQRXRegionDesc GetCurrentRegionObject(fw::PluginContext& context) {
    EnsureRegions(context);
    std::string override_region = GetRegionOverride(context);
    return LookupRegionOrFallback(context, override_region.empty() ? context.CurrentRegion().Name : override_region);
}

std::string GetCorvellEndpoint(fw::PluginContext& context) {
    // On staging, the endpoint comes from a setting and the region plays no part.
    if (IsStage(context)) {
        return GetConfigWithDefault(ConfigRegistryEndpoint, k_staging_registry_endpoint, context.PluginConfig());
    }
    std::string region = GetCurrentRegion(context);
    return "https://" + GetRightURLFromRegion(LookupRegionOrFallback(context, region)) + std::string(RegEndpointSuffix);
}

std::string GetCorvellAPIBaseURL(fw::PluginContext& context) {
    return GetCorvellEndpoint(context) + "/" +
           GetConfigWithDefault(ConfigVersionKey, RegAPIVersionDefault, context.PluginConfig());
}

std::string GetVAAPIBaseURL(fw::PluginContext& context) {
    std::string endpoint = GetCorvellEndpoint(context);
    if (contains(endpoint, k_registry_domain)) {
        if (endpoint.size() >= RegEndpointSuffix.size() &&
            endpoint.compare(endpoint.size() - RegEndpointSuffix.size(), RegEndpointSuffix.size(), RegEndpointSuffix) ==
                0) {
            endpoint.erase(endpoint.size() - RegEndpointSuffix.size());
        }
        endpoint += "/va/api";
    } else if (auto pos = endpoint.find("registry"); pos != std::string::npos) {
        // 8 is the length of "registry", and only its first occurrence is replaced.
        endpoint.replace(pos, 8, "va");
    }
    // The version setting is shared with GetCorvellAPIBaseURL; only the default differs.
    return endpoint + "/" + GetConfigWithDefault(ConfigVersionKey, VAAPIVersionDefault, context.PluginConfig());
}

std::string GetRegistryDNS(fw::PluginContext& context) {
    if (IsStage(context)) {
        // The staging value is a full URL, so scheme and path are cut to leave the host: the
        // default gives registry.stage1.ostrelcloud.example. Each cut is conditional because the
        // setting may hold other text. Region URLs are already bare hosts.
        std::string endpoint = GetCorvellEndpoint(context);
        if (endpoint.rfind("https://", 0) == 0) {
            endpoint.erase(0, 8);
        }
        if (endpoint.size() >= 4 && endpoint.compare(endpoint.size() - 4, 4, "/api") == 0) {
            endpoint.erase(endpoint.size() - 4);
        }
        return endpoint;
    }
    return GetRightURLFromRegion(LookupRegionOrFallback(context, GetCurrentRegion(context)));
}

// Passing an empty function brings back the system clock.
void SetRegionsClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
    clock_seam() = std::move(clock);
}

// Takes effect at the next RefreshRegions that downloads; an empty string restores the built-in
// address.
void SetRegionsURLForTesting(std::string url) { url_seam() = std::move(url); }

}  // namespace cr::svc
