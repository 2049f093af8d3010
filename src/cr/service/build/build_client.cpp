#include <cr/service/build/build_client.hpp>

#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/rest/client.hpp>
#include <cr/framework/rest/curl_transport.hpp>
#include <cr/lib/buildctx/pipe.hpp>
#include <cr/service/core/corvell_client.hpp>

namespace cr::svc {

namespace {

// Go-compatible JSON text: <, > and & inside strings as \u escapes, invalid
// UTF-8 replaced rather than failing.
std::string JsonText(const nlohmann::json& value) {
    const std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

// The context stream as a request body.
class ContextBody final : public fw::BodySource {
public:
    explicit ContextBody(lib::ByteSource& src) : m_src(src) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        const std::size_t n = m_src.Read(std::span<char>(buffer, size));
        if (n == 0) {
            const std::string error = m_src.Error();
            if (!error.empty()) {
                throw std::runtime_error(error);
            }
        }
        return n;
    }

private:
    lib::ByteSource& m_src;
};

// The 2xx answer goes into the pipe as it arrives.
class PipeSink final : public fw::BodySink {
public:
    explicit PipeSink(lib::Pipe& pipe) : m_pipe(pipe) {}
    bool Write(std::string_view data) override { return m_pipe.Write(data); }
    std::string error() const override { return "io: read/write on closed pipe"; }

private:
    lib::Pipe& m_pipe;
};

// The answer's body: the pipe's read end plus the sending thread, which is
// stopped and joined when the body goes away.
class BuildAnswer final : public lib::ByteSource {
public:
    BuildAnswer(std::shared_ptr<lib::Pipe> pipe, std::thread sender)
        : m_pipe(std::move(pipe)), m_sender(std::move(sender)) {}
    ~BuildAnswer() override {
        m_pipe->CloseRead();
        if (m_sender.joinable()) {
            m_sender.join();
        }
    }
    std::size_t Read(std::span<char> buf) override { return m_pipe->Read(buf); }
    std::string Error() const override { return m_pipe->Error(); }
    void Close() override { m_pipe->CloseRead(); }
    bool WaitReadable(std::chrono::milliseconds timeout) override { return m_pipe->WaitReadable(timeout); }

private:
    std::shared_ptr<lib::Pipe> m_pipe;
    std::thread m_sender;
};

}  // namespace

fw::HttpClient defaultClient() {
    // Proxies as for every other client (HTTPS_PROXY, NO_PROXY): where one is
    // mandatory a direct connection fails, and elsewhere it would bypass it.
    fw::CurlTransportOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    options.keepalive = std::chrono::seconds(30);
    fw::HttpClient client;
    client.transport = std::make_shared<fw::CurlTransport>(options);
    client.timeout = fw::LimitedTimeout(k_build_timeout);
    // The build output flows to the terminal as it comes: no size limit.
    client.max_answer_bytes = 0;
    return client;
}

BuildClient::BuildClient(fw::PluginContext& context, RegistryClient& api) : m_api(api), m_context(context) {}

std::unique_ptr<BuildClient> NewBuildClient(fw::PluginContext& context, RegistryClient& api) {
    auto client = std::make_unique<BuildClient>(context, api);
    if (auto* corvell = dynamic_cast<CorvellAPIClient*>(&api)) {
        corvell->restc().http_client = defaultClient();
        corvell->restc().DefaultHeader = fw::HeaderMap();
    }
    return client;
}

lib::ImageBuildResponse BuildClient::ImageBuild(lib::ByteSource& buildctx, const lib::ImageBuildOptions& opts) {
    // Start with a fresh access token; a failed refresh is not fatal (a 401
    // then ends the build with its error in the stream), but a refresh refused
    // for a plain-http IAM endpoint is: the user has to mend the setting.
    const fw::TokenRefreshResult refreshed = m_context.RefreshIAMToken();
    if (!refreshed && refreshed.error().refused_endpoint) {
        const fw::TokenRefreshError::PlainEndpoint& plain = *refreshed.error().refused_endpoint;
        lib::ImageBuildResponse refused;
        refused.error = PlainEndpointError(plain.setting, plain.url, false);
        return refused;
    }
    if (!refreshed && refreshed.error().session_ended) {
        // The host logged out or switched accounts: no build for the old session.
        lib::ImageBuildResponse refused;
        refused.error = NotLoggedInError(m_context, false);
        return refused;
    }
    if (auto* corvell = dynamic_cast<CorvellAPIClient*>(&m_api)) {
        return svc::ImageBuild(*corvell, m_context, buildctx, opts);
    }
    lib::ImageBuildResponse r;
    r.error = "the registry client cannot run builds";
    return r;
}

std::string ErrorDetailObject(const std::string& message) {
    return "{\"errorDetail\":{\"message\":" + JsonText(nlohmann::json(message)) + "}}";
}

std::string EncodeBuildArgs(const lib::ImageBuildOptions& opts) {
    if (!opts.build_args) {
        return "null";
    }
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [name, value] : *opts.build_args) {
        j[name] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    }
    return JsonText(j);
}

lib::ImageBuildResponse ImageBuild(CorvellAPIClient& api, fw::PluginContext& context, lib::ByteSource& buildctx,
                                   const lib::ImageBuildOptions& opts) {
    auto body = std::make_shared<ContextBody>(buildctx);
    fw::Request request = api.newRequest("POST", "/builds", fw::BodyValue(std::shared_ptr<fw::BodySource>(body)),
                                         context);
    if (!opts.tags.empty()) {
        request.Query("t", opts.tags.front());
    }
    request.Query("dockerfile", opts.dockerfile);
    request.Query("nocache", opts.no_cache ? "true" : "false");
    request.Query("pull", opts.pull ? "true" : "false");
    request.Query("buildargs", EncodeBuildArgs(opts));
    request.Set("RefreshToken", context.IAMRefreshToken());

    auto pipe = std::make_shared<lib::Pipe>();
    std::thread sender([&api, &context, pipe, request = std::move(request)]() mutable {
        PipeSink sink(*pipe);
        const CallOutcome sent = api.doAndOptionallyRefresh(request, fw::SuccessTarget::Sink(sink), context, false);
        if (!sent) {
            pipe->Write(ErrorDetailObject(sent.error().error.message()));
        }
        pipe->CloseWrite();
    });
    lib::ImageBuildResponse response;
    response.body = std::make_unique<BuildAnswer>(pipe, std::move(sender));
    return response;
}

}  // namespace cr::svc
