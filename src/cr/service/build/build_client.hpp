#pragma once
// The engine client of remote builds: the build front end packs the context
// and renders the answer; `BuildClient` sends the build to the registry's
// build service instead of a local engine.
#include <chrono>
#include <memory>
#include <string>

#include <cr/framework/rest/http.hpp>
#include <cr/lib/buildctx/frontend.hpp>

namespace cr::fw {
class PluginContext;
}

namespace cr::svc {

class RegistryClient;
class CorvellAPIClient;

// Whole-request time-out of a build: the upload and the whole build output.
inline constexpr std::chrono::seconds k_build_timeout{4500};

// The HTTP client of builds: proxies from the environment, 5-second connect
// and TLS handshake time-outs, TCP keep-alive every 30 seconds, the 75-minute
// time-out, no tracing transport, so bodies stream without being held, and
// no answer size limit (the build output flows through).
fw::HttpClient defaultClient();

class BuildClient final : public lib::EngineClient {
public:
    BuildClient(fw::PluginContext& context, RegistryClient& api);

    // Refreshes the IAM token (errors ignored), then sends the build through
    // the registry client. Never fails itself: failures arrive as the error
    // object at the end of the answer.
    lib::ImageBuildResponse ImageBuild(lib::ByteSource& buildctx, const lib::ImageBuildOptions& opts) override;
    // Always empty: there is no local engine.
    std::string DaemonHost() override { return ""; }

private:
    RegistryClient& m_api;
    fw::PluginContext& m_context;
};

// A build client over `api`. When `api` is a CorvellAPIClient, its REST client
// is switched in place to `defaultClient` with an empty default header.
std::unique_ptr<BuildClient> NewBuildClient(fw::PluginContext& context, RegistryClient& api);

// POST /builds with the context stream as the body. Returns at once; a second
// thread sends the request and copies the answer into an in-memory pipe whose
// read end is the answer's body. On failure the thread writes one object
// {"errorDetail":{"message":"<first error>"}} before closing the pipe. A 401
// is final (no token refresh). The refresh token goes in the `RefreshToken`
// header so the service can renew the access token during a long build.
lib::ImageBuildResponse ImageBuild(CorvellAPIClient& api, fw::PluginContext& context, lib::ByteSource& buildctx,
                                   const lib::ImageBuildOptions& opts);

// {"errorDetail":{"message":<message as a JSON string>}}
std::string ErrorDetailObject(const std::string& message);

// The `buildargs` query value: a JSON object from name to text or null, keys
// in ascending order; "null" when there is no map.
std::string EncodeBuildArgs(const lib::ImageBuildOptions& opts);

}  // namespace cr::svc
