#pragma once
// Where the host keeps its files.
#include <string>
#include <string_view>

namespace cr::fw {

// HOMEDRIVE followed by HOMEPATH; else USERPROFILE; else HOME.
std::string UserHomeDir();
// VELMORA_HOME/.velmora when VELMORA_HOME is non-empty, else <home>/.velmora;
// empty when neither is set (the files then have no place: k_no_home_error).
std::string ConfigDir();
inline constexpr std::string_view k_no_home_error = "neither HOME nor VELMORA_HOME is set";
std::string ConfigFilePath();
std::string CFHome();
std::string CFConfigDir();
std::string CFConfigFilePath();
std::string PluginRepoDir();
std::string PluginDir(std::string_view plugin_name);
std::string TempDir();

// Creates the temporary directory with its parents (rwxr-xr-x); errors are
// ignored, and nothing is created without a configuration directory.
void EnsureTempDir();

// `a` and `b` joined with one '/'.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace cr::fw
