/*
 * Builds the paths of the host's files from environment variables, which are read again on each
 * call. The file and folder paths all hang off ConfigDir. When that is empty they come out
 * relative, such as "config.json", so a caller has to check ConfigDir before using them.
 */
#include <cr/framework/host/atomic_file.hpp>
#include <cr/framework/host/paths.hpp>

#include <cstdlib>

namespace cr::fw {

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) {
    // An empty base adds no slash, so the result stays relative instead of pointing at the root.
    if (a.empty()) {
        return std::string(b);
    }
    std::string out(a);
    if (out.back() != '/') {
        out += '/';
    }
    // Leading slashes of b are dropped: "/x/" and "//y" give "/x/y".
    while (!b.empty() && b.front() == '/') {
        b.remove_prefix(1);
    }
    out += b;
    return out;
}

std::string UserHomeDir() {
    std::string home = Env("HOMEDRIVE") + Env("HOMEPATH");
    // The next variable is tried only when both parts are empty; one part alone is taken as the
    // home.
    if (home.empty()) {
        home = Env("USERPROFILE");
    }
    if (home.empty()) {
        home = Env("HOME");
    }
    return home;
}

std::string ConfigDir() {
    std::string base = Env("VELMORA_HOME");
    if (base.empty()) {
        base = UserHomeDir();
    }
    // Without a base the folder would land in the current directory.
    return base.empty() ? std::string() : JoinPath(base, ".velmora");
}

std::string ConfigFilePath() { return JoinPath(ConfigDir(), "config.json"); }
std::string CFHome() { return ConfigDir(); }
std::string CFConfigDir() { return JoinPath(CFHome(), ".cf"); }
std::string CFConfigFilePath() { return JoinPath(CFConfigDir(), "config.json"); }
std::string PluginRepoDir() { return JoinPath(ConfigDir(), "plugins"); }
std::string PluginDir(std::string_view plugin_name) { return JoinPath(PluginRepoDir(), plugin_name); }
std::string TempDir() { return JoinPath(ConfigDir(), "tmp"); }

void EnsureTempDir() {
    // Without this check TempDir() would be the relative "tmp", created in the current directory.
    if (!ConfigDir().empty()) {
        (void)MakeDirs(TempDir(), 0755);
    }
}

}  // namespace cr::fw
