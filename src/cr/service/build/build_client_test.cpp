/*
 * Drives the build client over real loopback sockets and checks both what is sent and what comes
 * back. Each fixture test has its own HTTP service and a temporary home holding a token
 * configuration; it starts a build, reads the answer to its end, and then takes the service's
 * mutex to look at what the handler recorded. Failures appear in two shapes: an error object
 * inside the streamed body, or, when the token refresh already rules the build out, a response
 * with error text and no body. The fixture changes process-wide state, the environment and the
 * plain-HTTP switch, so the tests cannot run side by side in one process.
 */
#include <cr/service/build/build_client.hpp>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include <cr/framework/host/plugin_context.hpp>
#include <cr/framework/rest/plain_http_testing.hpp>
#include <cr/lib/buildctx/test_source.hpp>
#include <cr/service/core/corvell_client.hpp>

namespace cr::svc {
namespace {

namespace fs = std::filesystem;

// A read of 0 bytes counts as the end, so this blocks until the writing side closes the stream.
// The tests rely on that: once it returns, the whole answer has arrived.
std::string ReadAll(lib::ByteSource& src) {
    std::string out;
    char buf[100];
    while (std::size_t n = src.Read(buf)) {
        out.append(buf, n);
    }
    return out;
}

// A local build service: records what it received, answers as told.
struct FakeService {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Guards the fields that the server's thread writes and the test's thread reads. `status`,
    // `answer_json_error` and `chunks` are set by a test before it sends the build.
    std::mutex mutex;
    int hits = 0;
    httplib::Params params;
    std::string refresh_header, authorization;
    std::string body;
    int status = 200;
    std::string answer_json_error;
    std::vector<std::string> chunks = {"{\"stream\":\"Step 1/1\\n\"}", "{\"aux\":{\"ID\":\"sha256:1\"}}"};

    FakeService() {
        server.Post("/api/builds", [this](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& reader) {
            std::string received;
            reader([&](const char* d, size_t n) {
                received.append(d, n);
                return true;
            });
            // Taken only after the whole upload has been read, so a slow body never holds the
            // lock.
            std::lock_guard lock(mutex);
            ++hits;
            params = req.params;
            // Header names are compared without regard to case, so this finds the client's
            // `RefreshToken` header.
            refresh_header = req.get_header_value("Refreshtoken");
            authorization = req.get_header_value("Authorization");
            body = received;
            res.status = status;
            if (status != 200) {
                res.set_content(answer_json_error, "application/json");
                return;
            }
            // The provider runs after this handler has returned, so its parts and its position
            // live in shared pointers instead of locals. Each call writes one part and the call
            // after the last part ends the answer: the two default chunks take three calls.
            auto parts = std::make_shared<std::vector<std::string>>(chunks);
            auto next = std::make_shared<std::size_t>(0);
            res.set_chunked_content_provider("application/json", [parts, next](size_t, httplib::DataSink& sink) {
                if (*next < parts->size()) {
                    const std::string& part = (*parts)[(*next)++];
                    sink.write(part.data(), part.size());
                } else {
                    sink.done();
                }
                return true;
            });
        });
        // The port is known as soon as the socket is bound, before the thread starts to listen.
        // The wait for is_running() keeps a short test from reaching stop() on a server that has
        // not started yet.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~FakeService() {
        // Stopping first makes listen_after_bind() return; without it the join would wait forever.
        server.stop();
        thread.join();
    }
    // A key sent more than once yields one of its values. "<absent>" tells a missing key from an
    // empty value, as `dockerfile` has. Call it with the mutex held.
    std::string Param(const std::string& k) { return params.count(k) ? params.find(k)->second : "<absent>"; }
};

struct Home {
    fs::path dir;
    Home() {
        // mkdtemp writes the directory's final name over the X's in place, so it needs a mutable
        // string of its own.
        std::string tmpl = (fs::temp_directory_path() / "cr-build-home-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        std::ofstream(dir / "config.json")
            << R"({"IAMToken":"Bearer old-token","IAMRefreshToken":"the-refresh-token","Region":"us-south"})";
    }
    ~Home() { fs::remove_all(dir); }
};

// The order of the members matters. `home` must have written its configuration before `context` is
// built on the directory, and `client` keeps a reference to `*api`, so it is declared last and
// destroyed first. A test that replaces `api` must rebuild `client` before using it again.
struct Fixture : ::testing::Test {
    FakeService service;
    Home home;
    fw::PluginContext context{home.dir.string(), "container-registry", [](const std::string&) {}};
    int refreshes = 0;
    std::unique_ptr<CorvellAPIClient> api;
    std::unique_ptr<BuildClient> client;

    void SetUp() override {
        // Keeps requests to the local service away from any proxy set in the environment of the
        // test run.
        setenv("NO_PROXY", "127.0.0.1", 1);
        // The default refresher fails with a plain error, the kind the build ignores: it goes on
        // with the old token from the configuration file.
        context.SetIAMTokenRefresher([this](fw::PluginContext&) {
            ++refreshes;
            return fw::TokenRefreshResult(Unexpected(fw::TokenRefreshError("IAM endpoint is not set")));
        });
        fw::AllowPlainHttpLoopbackForTesting(true);  // the stand-in service speaks plain HTTP
        api = std::make_unique<CorvellAPIClient>(fw::HttpClient{}, "http://127.0.0.1:" + std::to_string(service.port) + "/api");
        client = NewBuildClient(context, *api);
    }
    void TearDown() override { fw::AllowPlainHttpLoopbackForTesting(false); }
};

TEST_F(Fixture, SendsQueryHeadersAndStreamsBothWays) {
    lib::StringSource context_stream(std::string(300000, 'c'), 4096);
    lib::ImageBuildOptions opts;
    opts.tags = {"a:1", "b:2"};
    opts.pull = true;
    opts.build_args.emplace();
    (*opts.build_args)["X"] = "1";
    (*opts.build_args)["Y"] = std::nullopt;
    // The context stream is read by the sending thread after this call has returned, so it has to
    // outlive the reading of the answer.
    auto response = client->ImageBuild(context_stream, opts);
    ASSERT_TRUE(response.error.empty());
    ASSERT_TRUE(response.body);
    EXPECT_EQ(ReadAll(*response.body), "{\"stream\":\"Step 1/1\\n\"}{\"aux\":{\"ID\":\"sha256:1\"}}");
    response.body.reset();

    EXPECT_EQ(refreshes, 1);  // before the build, its failure ignored
    EXPECT_EQ(defaultClient().max_answer_bytes, 0u);  // the build output flows through, unlimited
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.hits, 1);
    EXPECT_EQ(service.Param("t"), "a:1");
    EXPECT_EQ(service.Param("dockerfile"), "");
    EXPECT_EQ(service.Param("nocache"), "false");
    EXPECT_EQ(service.Param("pull"), "true");
    // X holds text and Y holds std::nullopt, which is sent as null and so stays distinct from an
    // empty string.
    EXPECT_EQ(service.Param("buildargs"), "{\"X\":\"1\",\"Y\":null}");
    EXPECT_EQ(service.refresh_header, "the-refresh-token");
    EXPECT_EQ(service.authorization, "Bearer old-token");
    EXPECT_EQ(service.body.size(), 300000u);
}

TEST_F(Fixture, NoTagsNoArgumentsAndA401ThatIsNotRetried) {
    service.status = 401;
    service.answer_json_error = R"({"code":"XYZ1","message":"token \"expired\"\nplease"})";
    lib::StringSource context_stream("tar");
    lib::ImageBuildOptions opts;
    auto response = client->ImageBuild(context_stream, opts);
    const std::string answer = ReadAll(*response.body);
    response.body.reset();
    const auto j = nlohmann::json::parse(answer);  // well-formed despite quotes and line break
    // Code and message are joined with a colon. The message's quotes and line break must be
    // escaped again when the error object is written, or the parse above would throw.
    EXPECT_EQ(j["errorDetail"]["message"], "XYZ1: token \"expired\"\nplease");
    // The one refresh is the one before the build. A retry after the 401 would raise both this
    // count and the hits to 2.
    EXPECT_EQ(refreshes, 1);
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.hits, 1);
    EXPECT_EQ(service.Param("t"), "<absent>");
    EXPECT_EQ(service.Param("buildargs"), "null");
}

TEST_F(Fixture, UnreachableServiceEndsWithErrorObject) {
    // Nothing is expected to listen on port 1, so the connection fails. The wording of that
    // failure depends on the system, hence the check below for a string and not for its text.
    api = std::make_unique<CorvellAPIClient>(fw::HttpClient{}, "http://127.0.0.1:1/api");
    client = NewBuildClient(context, *api);
    lib::StringSource context_stream("tar");
    auto response = client->ImageBuild(context_stream, {});
    const auto j = nlohmann::json::parse(ReadAll(*response.body));
    EXPECT_TRUE(j["errorDetail"]["message"].is_string());
    EXPECT_EQ(client->DaemonHost(), "");
}

// The build carries the IAM token and the refresh token: a plain-http API
// endpoint, or a refresh refused for a plain-http IAM endpoint, stops it with
// the setting's name before anything is sent.
TEST_F(Fixture, PlainHttpEndpointsStopTheBuildUnsent) {
    // With the switch off, even a loopback address must use https, so the address that works in
    // the other tests is now refused.
    fw::AllowPlainHttpLoopbackForTesting(false);
    api = std::make_unique<CorvellAPIClient>(fw::HttpClient{}, "http://127.0.0.1:" + std::to_string(service.port) + "/api");
    client = NewBuildClient(context, *api);
    lib::StringSource context_stream("tar");
    // The endpoint is refused on the sending path, so the reason arrives as an error object in the
    // body.
    auto response = client->ImageBuild(context_stream, {});
    ASSERT_TRUE(response.body);
    const auto j = nlohmann::json::parse(ReadAll(*response.body));
    response.body.reset();
    EXPECT_EQ(j["errorDetail"]["message"],
              PlainEndpointError("registry-endpoint", "http://127.0.0.1:" + std::to_string(service.port) + "/api"));

    // This refresh failure carries a PlainEndpoint, and unlike the plain failure from SetUp it is
    // not ignored. The refresh comes before the sending, so the IAM setting is reported although
    // the registry endpoint is still plain http as well. The error is in the response itself and
    // there is no body.
    context.SetIAMTokenRefresher([](fw::PluginContext&) {
        return fw::TokenRefreshResult(Unexpected(fw::TokenRefreshError(
            "IAM endpoint http://iam.example is not https",
            fw::TokenRefreshError::PlainEndpoint{"IAM_ENDPOINT", "http://iam.example"})));
    });
    lib::StringSource again("tar");
    response = client->ImageBuild(again, {});
    EXPECT_FALSE(response.body);
    EXPECT_EQ(response.error, PlainEndpointError("IAM_ENDPOINT", "http://iam.example", false));
    EXPECT_NE(response.error.find("IAM_ENDPOINT"), std::string::npos) << response.error;
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.hits, 0);
}

// The host logged out (or switched accounts) while the command ran: the
// build does not go on for the session the user left.
TEST_F(Fixture, EndedSessionStopsTheBuildUnsent) {
    context.SetIAMTokenRefresher(
        [](fw::PluginContext&) { return fw::TokenRefreshResult(Unexpected(fw::TokenRefreshError::SessionEnded())); });
    lib::StringSource context_stream("tar");
    auto response = client->ImageBuild(context_stream, {});
    EXPECT_FALSE(response.body);
    EXPECT_EQ(response.error, "You are not logged in to Ostrel Cloud.\nLog in by running the 'vx login' command.");
    std::lock_guard lock(service.mutex);
    EXPECT_EQ(service.hits, 0);
}

// A stand-in proxy: records the first request line of each connection and
// refuses it.
struct RecordingProxy {
    int listener = -1;
    int port = 0;
    std::thread thread;
    std::mutex mutex;
    // Written by the proxy's thread under `mutex`; the test takes the same lock to read it.
    std::vector<std::string> lines;

    RecordingProxy() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The port was left at 0, so the kernel picks a free one at bind, and getsockname reads it
        // back into `address`.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("proxy: cannot listen");
        }
        port = ntohs(address.sin_port);
        thread = std::thread([this] {
            while (true) {
                // Connections are handled one at a time, which keeps `lines` in the order of
                // arrival. The accept fails once the destructor shuts the listener down, and that
                // ends the thread.
                const int connection = ::accept(listener, nullptr, nullptr);
                if (connection < 0) {
                    return;
                }
                std::string head;
                char buffer[512];
                // A request head may arrive in pieces, so reading goes on to the blank line that
                // ends it, to the size limit, or until the peer closes.
                while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
                    const ssize_t n = ::read(connection, buffer, sizeof buffer);
                    if (n <= 0) {
                        break;
                    }
                    head.append(buffer, static_cast<std::size_t>(n));
                }
                {
                    std::lock_guard lock(mutex);
                    // If no line break was received, find gives npos and the whole text is kept.
                    lines.push_back(head.substr(0, head.find("\r\n")));
                }
                // Refusing the tunnel ends the build with an error, so no contact with the target
                // host is needed.
                const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
                (void)!::write(connection, refusal.data(), refusal.size());
                ::close(connection);
            }
        });
    }
    ~RecordingProxy() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        thread.join();
    }
};

// Builds go through the proxy of the environment like every other request;
// a host name that merely begins with "127." is no loopback address.
TEST_F(Fixture, HonoursTheProxyOfTheEnvironment) {
    RecordingProxy proxy;
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port);
    setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
    // Names under .invalid never resolve, so only the proxy can see these requests. The second
    // name would skip the proxy if loopback addresses were recognised by the prefix "127.".
    for (const std::string host : {"registry.example.invalid", "127.example.invalid"}) {
        api = std::make_unique<CorvellAPIClient>(fw::HttpClient{}, "https://" + host + "/api");
        client = NewBuildClient(context, *api);
        lib::StringSource context_stream("tar");
        auto response = client->ImageBuild(context_stream, {});
        ASSERT_TRUE(response.body);
        const auto j = nlohmann::json::parse(ReadAll(*response.body));
        EXPECT_TRUE(j["errorDetail"]["message"].is_string());
    }
    // Cleared so that later tests in this process do not send their requests to a proxy that is
    // gone.
    unsetenv("HTTPS_PROXY");
    std::lock_guard lock(proxy.mutex);
    // A fresh home has no regions document yet: its download (for the region
    // header) goes through the same proxy and may come first.
    std::erase(proxy.lines, std::string("CONNECT registry.ostrelcloud.example:443 HTTP/1.1"));
    EXPECT_EQ(proxy.lines, (std::vector<std::string>{"CONNECT registry.example.invalid:443 HTTP/1.1",
                                                     "CONNECT 127.example.invalid:443 HTTP/1.1"}));
}

TEST(BuildEncoding, ErrorObjectAndBuildArgs) {
    EXPECT_EQ(ErrorDetailObject("a \"b\"\n<c>\\"),
              "{\"errorDetail\":{\"message\":\"a \\\"b\\\"\\n\\u003cc\\u003e\\\\\"}}");
    lib::ImageBuildOptions o;
    // No map at all gives "null", while a map without entries gives "{}".
    EXPECT_EQ(EncodeBuildArgs(o), "null");
    o.build_args.emplace();
    EXPECT_EQ(EncodeBuildArgs(o), "{}");
    (*o.build_args)["B"] = "x&y";
    (*o.build_args)["A"] = std::nullopt;
    EXPECT_EQ(EncodeBuildArgs(o), "{\"A\":null,\"B\":\"x\\u0026y\"}");
}

}  // namespace
}  // namespace cr::svc
