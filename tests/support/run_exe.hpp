#pragma once
// Running the built plug-in from tests, the way the host runs it: a fresh
// process with arguments, environment and standard input, in a temporary
// configuration home.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cr::test {

// A temporary folder used as VELMORA_HOME; removed with everything in it when
// the object goes away.
class TempHome {
public:
    TempHome();
    // A home whose host file holds `host_config_json`.
    explicit TempHome(const std::string& host_config_json) : TempHome() { WriteHostConfig(host_config_json); }
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    // The folder itself (the value of VELMORA_HOME).
    const std::string& Path() const { return m_path; }
    // <home>/.velmora, where the host's files live.
    std::string ConfigDir() const;
    // <home>/.velmora/config.json and .cf/config.json.
    std::string HostConfigPath() const;
    std::string CFConfigPath() const;
    // <home>/.velmora/plugins/container-registry/config.json
    std::string PluginConfigPath(const std::string& plugin = "container-registry") const;

    // Writes `content` to `path` (relative to the home or absolute), creating folders.
    void WriteFile(const std::string& path, const std::string& content) const;
    // The file's content, or nothing when it cannot be read.
    std::optional<std::string> ReadFile(const std::string& path) const;

    // Writes the host file holding the given JSON text.
    void WriteHostConfig(const std::string& json) const { WriteFile(HostConfigPath(), json); }
    void WritePluginConfig(const std::string& json) const { WriteFile(PluginConfigPath(), json); }

private:
    std::string m_path;
};

// Where a standard stream of the child goes.
enum class StreamTarget {
    Captured,    // a pipe the test reads (`RunResult::out` / `err`)
    DevFull,     // /dev/full: every write fails with "no space left on device"
    Closed,      // no descriptor at all
    BrokenPipe,  // a pipe whose reading end is already closed
};

struct RunOptions {
    // Set (or, with an empty optional, removed) on top of the test environment.
    std::map<std::string, std::optional<std::string>> env;
    // Bytes on standard input; standard input is closed after them.
    std::string stdin_text;
    // VELMORA_HOME of the run; the temporary home's path usually.
    std::string home;
    std::chrono::seconds timeout{60};
    // Working directory of the child; the test's own when empty.
    std::string cwd;
    StreamTarget stdout_to = StreamTarget::Captured;
    StreamTarget stderr_to = StreamTarget::Captured;
};

struct RunResult {
    std::string out;
    std::string err;
    // Exit status; 128 + signal number when the child was killed by a signal.
    int status = -1;
    bool timed_out = false;
};

// Path of build/container-registry of this build.
std::string PluginExecutable();

// Runs `program` with `args` (no shell). The environment is the test's own with
// the variables that steer the plug-in (VELMORA_*, CR_HIDDEN, IAM_ENDPOINT, the
// plug-in settings' names, locale variables) removed, LANG=en_US.UTF-8, and
// VELMORA_HOME=`options.home` when given; then `options.env` applies.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// RunProgram over the built plug-in.
RunResult RunPlugin(const std::vector<std::string>& args, const RunOptions& options = {});
// The same with VELMORA_HOME = `home`.
RunResult RunPlugin(const TempHome& home, const std::vector<std::string>& args, RunOptions options = {});

}  // namespace cr::test
