/*
 * Answers a plug-in's questions about the host session from the host file, the CF file and
 * environment variables. The constructor derives the file paths from one configuration folder, and
 * the getters ask m_host or m_cf for current data on each call instead of keeping copies in the
 * context. For color and trace a non-empty variable wins over the host file. Token renewal is
 * delegated to a callback that receives the context itself; one set on the context takes
 * precedence over the process-wide one, which is guarded by g_refresher_lock.
 */
#include <cr/framework/host/paths.hpp>
#include <cr/framework/host/plugin_context.hpp>
#include <cr/lib/text/split.hpp>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace cr::fw {

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::mutex g_refresher_lock;
// Built on first use, so a refresher can be installed even during static initialization. Callers
// hold g_refresher_lock while they touch the returned reference.
IAMTokenRefresher& DefaultRefresher() {
    static IAMTokenRefresher refresher;
    return refresher;
}

// Reads one version part as a signed number. Missing, empty, sign-only or non-numeric parts give
// 0, so "1-rc" counts as 0 and not as 1.
long long PartValue(const std::vector<std::string_view>& parts, std::size_t i) {
    if (i >= parts.size()) {
        return 0;
    }
    std::string_view part = parts[i];
    if (part.empty()) {
        return 0;
    }
    std::size_t pos = 0;
    if (part[0] == '+' || part[0] == '-') {
        pos = 1;
    }
    if (pos == part.size()) {
        return 0;
    }
    long long value = 0;
    for (; pos < part.size(); ++pos) {
        char c = part[pos];
        if (c < '0' || c > '9') {
            return 0;
        }
        // Checked before multiplying: 2^58 * 10 + 9 still fits a long long, so the next line
        // cannot overflow.
        if (value > (1LL << 58)) {
            return 0;  // out of range counts as not a number
        }
        value = value * 10 + (c - '0');
    }
    return part[0] == '-' ? -value : value;
}

}  // namespace

int compareVersion(std::string_view left, std::string_view right) {
    auto a = lib::SplitAll(left, '.');
    auto b = lib::SplitAll(right, '.');
    // The shorter version is padded with zeros, so "0.1" equals "0.1.0". Parts compare as numbers,
    // so "0.1.10" is larger than "0.1.9".
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        long long x = PartValue(a, i);
        long long y = PartValue(b, i);
        if (x > y) {
            return 1;
        }
        if (x < y) {
            return -1;
        }
    }
    return 0;
}

// Members are initialized in declaration order, so m_config_dir must stay declared first: the
// other paths are built from it after the parameter has been moved away. The handler is copied
// because both host files report to it.
PluginContext::PluginContext(std::string config_dir, std::string plugin_name, ConfigErrorHandler handler,
                             ConfigErrorHandler settings_handler)
    : m_config_dir(std::move(config_dir)),
      m_plugin_path(JoinPath(JoinPath(m_config_dir, "plugins"), plugin_name)),
      m_host(JoinPath(m_config_dir, "config.json"), handler),
      m_cf(JoinPath(JoinPath(m_config_dir, ".cf"), "config.json"), handler),
      m_plugin_config(std::make_unique<fw::PluginConfig>(JoinPath(m_plugin_path, "config.json"),
                                                         std::move(settings_handler))) {}

std::string PluginContext::APIEndpoint() {
    auto host = m_host.Data();
    // A host file without a usable SDKVersion compares as 0, which is below k_sdk_version, and so
    // falls back to the CF target.
    if (compareVersion(host.SDKVersion, k_sdk_version) >= 0) {
        return host.APIEndpoint;
    }
    return m_cf.Target();
}

bool PluginContext::HasAPIEndpoint() { return !APIEndpoint().empty(); }
CFConfig& PluginContext::CF() { return m_cf; }
HostConfig& PluginContext::Host() { return m_host; }

std::string PluginContext::CLIName() {
    std::string name = Env("VELMORA_CLI");
    return name.empty() ? std::string("vx") : name;
}

Account PluginContext::CurrentAccount() { return m_host.Data().Account; }

Region PluginContext::CurrentRegion() {
    // One snapshot supplies all three fields, so they cannot mix values from two separate reads.
    auto host = m_host.Data();
    return Region{host.RegionID, host.Region, host.RegionType};
}

ResourceGroup PluginContext::CurrentResourceGroup() { return m_host.Data().ResourceGroup; }
bool PluginContext::HasTargetedAccount() { return !CurrentAccount().GUID.empty(); }
std::string PluginContext::ConsoleEndpoint() { return m_host.Data().ConsoleEndpoint; }
std::string PluginContext::IAMEndpoint() { return m_host.Data().IAMEndpoint; }
std::string PluginContext::IAMRefreshToken() { return m_host.Data().IAMRefreshToken; }
std::string PluginContext::IAMToken() { return m_host.Data().IAMToken; }
bool PluginContext::IsLoggedIn() { return !IAMToken().empty(); }
std::string PluginContext::Locale() { return m_host.Data().Locale; }

std::string PluginContext::ColorEnabled() {
    std::string env = Env("VELMORA_COLOR");
    // The variable's text is returned as it stands, with no check of its value.
    return env.empty() ? m_host.Data().ColorEnabled : env;
}

int PluginContext::HTTPTimeout() { return m_host.Data().HTTPTimeout; }

std::string PluginContext::Trace() {
    std::string env = Env("VELMORA_TRACE");
    return env.empty() ? m_host.Data().Trace : env;
}

void PluginContext::SetIAMToken(const std::string& token) { m_host.SetIAMToken(token); }
void PluginContext::SetIAMRefreshToken(const std::string& token) { m_host.SetIAMRefreshToken(token); }

TokenRefreshResult PluginContext::RefreshIAMToken() {
    // The callback is copied, and the lock is released before it runs. A slow refresh therefore
    // does not block other threads, and the callback may itself install a new default without
    // deadlocking.
    IAMTokenRefresher refresher = m_refresher;
    if (!refresher) {
        std::lock_guard<std::mutex> lock(g_refresher_lock);
        refresher = DefaultRefresher();
    }
    if (!refresher) {
        return Unexpected(TokenRefreshError{"IAM token refresh is not available"});
    }
    return refresher(*this);
}

// Passing an empty function makes this context use the process-wide refresher again.
void PluginContext::SetIAMTokenRefresher(IAMTokenRefresher refresher) { m_refresher = std::move(refresher); }

void PluginContext::SetDefaultIAMTokenRefresher(IAMTokenRefresher refresher) {
    std::lock_guard<std::mutex> lock(g_refresher_lock);
    // Refreshes already running keep the copy they took; the new default applies from the next
    // call.
    DefaultRefresher() = std::move(refresher);
}

}  // namespace cr::fw
