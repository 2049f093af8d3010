#pragma once
// The build front end: checks the context folder, applies the ignore file,
// streams the context as tar to an engine client's build call and renders the
// build-message stream that comes back.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <cr/lib/buildctx/source.hpp>
#include <cr/lib/expected/expected.hpp>

namespace cr::lib {

// What the engine's build call receives.
struct ImageBuildOptions {
    std::vector<std::string> tags;
    std::string dockerfile;  // relative to the context root, `/`-separated
    bool no_cache = false;
    bool pull = false;
    bool quiet = false;
    // Build arguments: name to value, no value for an argument given as a bare name.
    // Absent when no map is given at all.
    std::optional<std::map<std::string, std::optional<std::string>>> build_args;
};

struct ImageBuildResponse {
    std::unique_ptr<ByteSource> body;  // the build-message stream
    std::string os_type;
    std::string error;  // a failure of the call itself; then `body` may be empty
};

// The engine side of a build. `context` is read (possibly from another thread)
// while the answer is being produced; it must stay alive until `body` is
// destroyed.
class EngineClient {
public:
    virtual ~EngineClient();
    virtual ImageBuildResponse ImageBuild(ByteSource& context, const ImageBuildOptions& options) = 0;
    virtual std::string DaemonHost() = 0;
};

// The front end's own settings, as a build command line would give them.
struct BuildSettings {
    std::string context;  // the context folder (absolute)
    std::string tag;
    std::string file;  // Dockerfile; relative to the working folder; empty: <context>/Dockerfile
    bool no_cache = false;
    bool quiet = false;
    bool pull = false;
    std::vector<std::string> build_args;  // KEY=VALUE or KEY, in the order given
};

struct BuildStreams {
    std::ostream& out;
    std::ostream& err;
    bool out_is_terminal = false;
    int width = 80;
    // Told, while the context is read and checked before anything is sent,
    // how many files and folders have been looked at; once more with `done`
    // when that has ended.
    std::function<void(std::uint64_t seen, bool done)> checking = {};
};

// Runs a build. The error is the text for the user:
//   unable to prepare context: path "<dir>" not found
//   unable to prepare context: <reason>
//   error checking context: '<reason>'.
//   cannot canonicalize dockerfile path <path>: <reason>
//   Status: <message>, Code: <code>      (an error object in the stream; code 1 when it has none)
//   <the build call's own failure>
//   the build service sent an empty answer: no image was built   (not one message in the answer)
Expected<void> RunBuild(const BuildSettings& settings, EngineClient& client, BuildStreams& io);

// Go-style quoted text (%q).
std::string QuoteText(std::string_view s);

}  // namespace cr::lib
