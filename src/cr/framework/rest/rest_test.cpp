#include <cr/framework/rest/client.hpp>
#include <cr/framework/rest/curl_transport.hpp>
#include <cr/framework/rest/trace_transport.hpp>
#include <cr/framework/terminal/color.hpp>
#include <cr/framework/trace/logger.hpp>

#include <gtest/gtest.h>
#include <httplib.h>
#include <tls.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "support/capture_printer.hpp"
#include "support/stub_transport.hpp"

namespace cr::fw {
namespace {

using test::CapturePrinter;
using test::StubTransport;

struct JsonCapture : JsonTarget {
    nlohmann::json value;
    bool object_only = false;
    Expected<void> Decode(const nlohmann::json& v) override {
        if (object_only && !v.is_object()) {
            return Fail("not an object");
        }
        value = v;
        return {};
    }
};

Client stub_client(std::shared_ptr<StubTransport> stub) {
    Client c;
    c.http_client.transport = std::move(stub);
    return c;
}

TEST(Request, QueryMergeAndDefaultHeaders) {
    auto stub = std::make_shared<StubTransport>();
    stub->Respond(200, "");
    Client c = stub_client(stub);
    auto r = NewRequest("https://h.example/p?a=1");
    r.Query("b", "3").Query("a", "2");
    EXPECT_FALSE(c.Do(r, SuccessTarget::None(), nullptr).error);
    ASSERT_EQ(stub->requests.size(), 1u);
    EXPECT_EQ(stub->requests[0].url, "https://h.example/p?a=1&a=2&b=3");
    EXPECT_EQ(stub->requests[0].method, "GET");
    EXPECT_EQ(stub->requests[0].header.Get("Accept"), "application/json");
    EXPECT_EQ(stub->requests[0].header.Get("Content-Type"), "application/json");

    stub->Respond(200, "");
    auto r2 = NewRequest("https://h.example/p");
    r2.Set("accept", "text/plain").Add("x-one-two", "v");
    c.Do(r2, SuccessTarget::None(), nullptr);
    EXPECT_EQ(stub->requests[1].url, "https://h.example/p");
    EXPECT_EQ(stub->requests[1].header.Get("Accept"), "text/plain");
    EXPECT_EQ(stub->requests[1].header.Get("X-One-Two"), "v");
}

TEST(Request, BodyKinds) {
    HttpRequest out;
    auto form = PostRequest("https://h/t");
    form.Field("refresh_token", "a b&c").Field("grant_type", "refresh_token");
    ASSERT_TRUE(form.Build(out));
    EXPECT_EQ(out.method, "POST");
    EXPECT_EQ(out.body, "grant_type=refresh_token&refresh_token=a+b%26c");
    EXPECT_EQ(out.header.Get("Content-Type"), "application/x-www-form-urlencoded");

    auto json = NewRequest("https://h/t");
    json.Body(JsonBody{[] { return std::string(R"({"a":1})"); }});
    ASSERT_TRUE(json.Build(out));
    EXPECT_EQ(out.body, R"({"a":1})");

    auto bad = NewRequest("https://h/t");
    bad.Body(JsonBody{[]() -> std::string { throw std::runtime_error("json: unsupported value: NaN"); }});
    auto built = bad.Build(out);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text, "Invalid JSON request: json: unsupported value: NaN");

    EXPECT_EQ(PathEscape("a/b c?%;,:@&=+$"), "a%2Fb%20c%3F%25%3B%2C:@&=+$");
}

TEST(ClientDo, StatusAndBodyRules) {
    auto stub = std::make_shared<StubTransport>();
    Client c = stub_client(stub);
    auto r = NewRequest("https://h/x");

    // Error body decoded into the error target: no error.
    stub->Respond(404, R"({"code":"CRX","message":"m"})");
    JsonCapture err_target;
    err_target.object_only = true;
    auto res = c.Do(r, SuccessTarget::None(), &err_target);
    EXPECT_FALSE(res.error);
    EXPECT_EQ(res.response->status_code, 404);
    EXPECT_EQ(err_target.value["code"], "CRX");

    // Plain-text failure: ErrorResponse.
    stub->Respond(500, "boom");
    res = c.Do(r, SuccessTarget::None(), &err_target);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->text, "Error response from server. Status code: 500; message: boom");

    // A JSON value that is not an object does not fit the error target.
    stub->Respond(400, "[1]");
    res = c.Do(r, SuccessTarget::None(), &err_target);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->kind, RestError::Kind::ErrorResponse);

    // 204 with and without a success target.
    JsonCapture ok_target;
    stub->Respond(204, "");
    res = c.Do(r, SuccessTarget::Json(ok_target), nullptr);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->text, "empty response body");
    stub->Respond(204, "");
    EXPECT_FALSE(c.Do(r, SuccessTarget::None(), nullptr).error);

    // Trailing data after the first value is ignored.
    stub->Respond(200, R"({"a":1} trailing)");
    res = c.Do(r, SuccessTarget::Json(ok_target), nullptr);
    EXPECT_FALSE(res.error);
    EXPECT_EQ(ok_target.value["a"], 1);

    // HTML in a 2xx answer: decode error.
    stub->Respond(200, "<html>");
    res = c.Do(r, SuccessTarget::Json(ok_target), nullptr);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->kind, RestError::Kind::Decode);

    // Byte sink target.
    StringSink sink;
    stub->Respond(200, "raw bytes");
    EXPECT_FALSE(c.Do(r, SuccessTarget::Sink(sink), nullptr).error);
    EXPECT_EQ(sink.str(), "raw bytes");

    // Transport failures are passed through.
    stub->Fail("Get \"https://h/x\": timed out", true);
    res = c.Do(r, SuccessTarget::None(), nullptr);
    ASSERT_TRUE(res.error);
    EXPECT_TRUE(res.error->IsTimeout());
}

// A real server on loopback for the libcurl transport; HTTPS with a throwaway
// CA (trusted through SSL_CERT_FILE while the server lives) when asked.
class LoopbackServer {
public:
    enum class Scheme { Http, Https };
    explicit LoopbackServer(Scheme scheme = Scheme::Http) : m_scheme(scheme) {
        if (scheme == Scheme::Https) {
            std::string error;
            if (!emu::make_tls_material(m_tls, error)) {
                throw std::runtime_error(error);
            }
            m_ca_file = std::filesystem::temp_directory_path() /
                        ("cr_rest_test_ca_" + std::to_string(::getpid()) + ".pem");
            std::ofstream(m_ca_file) << m_tls.ca_pem;
            ::setenv("SSL_CERT_FILE", m_ca_file.c_str(), 1);
            m_server = std::make_unique<httplib::SSLServer>(m_tls.server_cert.get(), m_tls.server_key.get());
        } else {
            m_server = std::make_unique<httplib::Server>();
        }
        m_server->set_keep_alive_max_count(1);
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (!m_server->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~LoopbackServer() {
        m_server->stop();
        m_thread.join();
        if (m_scheme == Scheme::Https) {
            ::unsetenv("SSL_CERT_FILE");
            std::filesystem::remove(m_ca_file);
        }
    }
    httplib::Server& server() { return *m_server; }
    // URL on 127.0.0.1, or on `host` (another name of the same server).
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return std::string(m_scheme == Scheme::Https ? "https" : "http") + "://" + host + ":" + std::to_string(m_port) +
               path;
    }

private:
    Scheme m_scheme;
    emu::TlsMaterial m_tls;
    std::filesystem::path m_ca_file;
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::thread m_thread;
};

class StringSource : public BodySource {
public:
    explicit StringSource(std::string data) : m_data(std::move(data)) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        std::size_t n = std::min(size, m_data.size() - m_pos);
        std::memcpy(buffer, m_data.data() + m_pos, n);
        m_pos += n;
        return n;
    }
    bool closed = false;
    void Close() override { closed = true; }

private:
    std::string m_data;
    std::size_t m_pos = 0;
};

TEST(CurlTransport, SendsAndReceives) {
    ASSERT_TRUE(CurlAvailable());
    LoopbackServer srv;
    std::string seen_body, seen_org, seen_method;
    srv.server().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        seen_body = req.body;
        seen_org = req.has_header("Organization") ? "present:" + req.get_header_value("Organization") : "absent";
        res.status = 201;
        res.set_content(R"({"ok":true})", "application/json");
    });
    srv.server().Patch("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        seen_method = req.method + ":" + req.body;
        res.status = 204;
    });
    srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        res.set_content("late", "text/plain");
    });

    Client c = NewClient();
    auto source = std::make_shared<StringSource>(std::string(200000, 'x'));
    auto r = PostRequest(srv.url("/echo"));
    r.Set("Organization", "").Body(std::shared_ptr<BodySource>(source));
    JsonCapture target;
    auto res = c.Do(r, SuccessTarget::Json(target), nullptr);
    ASSERT_FALSE(res.error) << res.error->text;
    EXPECT_EQ(res.response->status_code, 201);
    EXPECT_EQ(seen_body.size(), 200000u);
    EXPECT_TRUE(source->closed);
    EXPECT_EQ(target.value["ok"], true);

    auto patch = NewRequest(srv.url("/echo"));
    patch.Method("PATCH").Body(std::string(R"({"plan":"x"})"));
    res = c.Do(patch, SuccessTarget::None(), nullptr);
    ASSERT_FALSE(res.error);
    EXPECT_EQ(seen_method, R"(PATCH:{"plan":"x"})");

    Client slow;
    slow.http_client.timeout = std::chrono::milliseconds(200);
    res = slow.Do(NewRequest(srv.url("/slow")), SuccessTarget::None(), nullptr);
    ASSERT_TRUE(res.error);
    EXPECT_TRUE(res.error->IsTimeout());

    Client refused;
    res = refused.Do(NewRequest("http://127.0.0.1:1/x"), SuccessTarget::None(), nullptr);
    ASSERT_TRUE(res.error);
    EXPECT_FALSE(res.error->IsTimeout());
}

// Headers that identify the user, and a request that carries all of them.
constexpr const char* k_credential_headers[] = {"Authorization", "Account", "Refreshtoken", "Organization"};

Request credentialed(const std::string& method, const std::string& url) {
    Request r = NewRequest(url);
    r.Method(method);
    r.Set("Authorization", "Bearer SECRET").Set("Account", "acct").Set("RefreshToken", "R1").Set("Organization", "org");
    r.Set("User-Agent", "cr-test");
    return r;
}

// What a handler saw: one entry per request path.
struct Seen {
    std::mutex mutex;
    std::map<std::string, httplib::Request> requests;
    void add(const httplib::Request& req) {
        std::lock_guard lock(mutex);
        requests[req.path] = req;
    }
    bool has(const std::string& path) {
        std::lock_guard lock(mutex);
        return requests.count(path) != 0;
    }
    httplib::Request get(const std::string& path) {
        std::lock_guard lock(mutex);
        return requests.at(path);
    }
};

void redirect_to(httplib::Server& server, const std::string& path, int status, std::string location, Seen& seen) {
    auto handler = [status, location, &seen](const httplib::Request& req, httplib::Response& res) {
        seen.add(req);
        res.status = status;
        res.set_header("Location", location);
    };
    server.Get(path, handler);
    server.Post(path, handler);
}

void record(httplib::Server& server, const std::string& path, Seen& seen) {
    auto handler = [&seen](const httplib::Request& req, httplib::Response& res) {
        seen.add(req);
        res.set_content(R"({"method":")" + req.method + R"("})", "application/json");
    };
    server.Get(path, handler);
    server.Post(path, handler);
}

// Redirects of API requests: followed only to https; on the same host with
// every header, on another host without anything that identifies the user;
// a POST keeps its body on 307 and becomes a GET on 302.
TEST(CurlTransport, RedirectsOnlyToHttpsAndCredentialsStayOnTheirHost) {
    ASSERT_TRUE(CurlAvailable());
    LoopbackServer tls(LoopbackServer::Scheme::Https);
    LoopbackServer plain;
    Seen seen;
    redirect_to(tls.server(), "/same", 302, "/same-target", seen);
    record(tls.server(), "/same-target", seen);
    redirect_to(tls.server(), "/cross", 307, tls.url("/cross-target", "localhost"), seen);
    record(tls.server(), "/cross-target", seen);
    redirect_to(tls.server(), "/post", 302, "/post-target", seen);
    record(tls.server(), "/post-target", seen);
    redirect_to(tls.server(), "/to-http", 302, plain.url("/stolen"), seen);
    redirect_to(tls.server(), "/to-ftp", 302, "ftp://127.0.0.1:1/stolen", seen);
    redirect_to(tls.server(), "/loop", 302, "/loop", seen);
    record(plain.server(), "/stolen", seen);

    Client c = NewClient();
    auto res = c.Do(credentialed("GET", tls.url("/same")), SuccessTarget::None(), nullptr);
    ASSERT_FALSE(res.error) << res.error->text;
    ASSERT_TRUE(seen.has("/same-target"));
    for (const char* name : k_credential_headers) {
        EXPECT_TRUE(seen.get("/same-target").has_header(name)) << name;
    }

    auto post = credentialed("POST", tls.url("/cross"));
    post.Body(std::string(R"({"a":1})"));
    res = c.Do(post, SuccessTarget::None(), nullptr);
    ASSERT_FALSE(res.error) << res.error->text;
    ASSERT_TRUE(seen.has("/cross-target"));
    const httplib::Request cross = seen.get("/cross-target");
    EXPECT_EQ(cross.method, "POST");
    EXPECT_EQ(cross.body, R"({"a":1})");
    EXPECT_EQ(cross.get_header_value("User-Agent"), "cr-test");
    for (const char* name : k_credential_headers) {
        EXPECT_FALSE(cross.has_header(name)) << name << " went to another host";
    }

    post = credentialed("POST", tls.url("/post"));
    post.Body(std::string("x"));
    res = c.Do(post, SuccessTarget::None(), nullptr);
    ASSERT_FALSE(res.error) << res.error->text;
    EXPECT_EQ(seen.get("/post-target").method, "GET");

    for (const char* path : {"/to-http", "/to-ftp", "/loop"}) {
        SCOPED_TRACE(path);
        res = c.Do(credentialed("GET", tls.url(path)), SuccessTarget::None(), nullptr);
        ASSERT_TRUE(res.error);
        EXPECT_EQ(res.error->kind, RestError::Kind::Transport);
    }
    EXPECT_NE(c.Do(credentialed("GET", tls.url("/to-http")), SuccessTarget::None(), nullptr).error->text.find(
                  "refused: only https is followed"),
              std::string::npos);
    EXPECT_FALSE(seen.has("/stolen"));
}

// Transport-level policies: no redirect at all, or only within the scheme,
// host and port addressed.
TEST(CurlTransport, RedirectPolicyNoneAndSameOrigin) {
    ASSERT_TRUE(CurlAvailable());
    LoopbackServer srv;
    Seen seen;
    redirect_to(srv.server(), "/here", 307, "/here-target", seen);
    record(srv.server(), "/here-target", seen);
    redirect_to(srv.server(), "/away", 307, srv.url("/stolen", "localhost"), seen);
    record(srv.server(), "/stolen", seen);

    auto send = [&](const std::string& path, RedirectPolicy policy) {
        HttpRequest request;
        request.method = "POST";
        request.url = srv.url(path);
        request.body = "chart";
        request.header.Set("Authorization", "Basic Ym9iOnNlY3JldA==");
        request.redirects = policy;
        return DefaultTransport()->RoundTrip(request);
    };
    auto none = send("/here", RedirectPolicy::None);
    ASSERT_TRUE(none.response);
    EXPECT_EQ(none.response->status_code, 307);
    EXPECT_FALSE(seen.has("/here-target"));

    auto same = send("/here", RedirectPolicy::SameOrigin);
    ASSERT_FALSE(same.error) << same.error->text;
    EXPECT_EQ(same.response->status_code, 200);
    EXPECT_EQ(seen.get("/here-target").get_header_value("Authorization"), "Basic Ym9iOnNlY3JldA==");

    auto away = send("/away", RedirectPolicy::SameOrigin);
    ASSERT_TRUE(away.error);
    EXPECT_NE(away.error->text.find("refused"), std::string::npos) << away.error->text;
    EXPECT_FALSE(seen.has("/stolen"));
}

// The path goes out as built: "." and ".." segments are not squashed.
TEST(CurlTransport, SendsDotSegmentsAsBuilt) {
    ASSERT_TRUE(CurlAvailable());
    LoopbackServer srv;
    std::string path;
    srv.server().Delete(R"(/.*)", [&](const httplib::Request& req, httplib::Response&) { path = req.path; });
    auto res = NewClient().Do(NewRequest(srv.url("/api/v1/tokens/..")).Method("DELETE"), SuccessTarget::None(),
                              nullptr);
    ASSERT_FALSE(res.error) << res.error->text;
    EXPECT_EQ(path, "/api/v1/tokens/..");
}

// Answers above the limit are refused, whether announced or chunked; a client
// without a limit (the build stream) takes them.
TEST(CurlTransport, RefusesAnswersAboveTheLimit) {
    ASSERT_TRUE(CurlAvailable());
    LoopbackServer srv;
    srv.server().Get("/sized", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(5000, 'x'), "text/plain");
    });
    srv.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            const std::string block(1000, 'x');
            for (int i = 0; i < 5; ++i) {
                sink.write(block.data(), block.size());
            }
            sink.done();
            return true;
        });
    });
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        Client limited;
        limited.http_client.max_answer_bytes = 4096;
        StringSink sink;
        auto res = limited.Do(NewRequest(srv.url(path)), SuccessTarget::Sink(sink), nullptr);
        ASSERT_TRUE(res.error);
        EXPECT_EQ(res.error->kind, RestError::Kind::TooLarge);
        EXPECT_NE(res.error->text.find("the answer is larger than"), std::string::npos) << res.error->text;

        Client unlimited;
        unlimited.http_client.max_answer_bytes = 0;
        StringSink all;
        res = unlimited.Do(NewRequest(srv.url(path)), SuccessTarget::Sink(all), nullptr);
        ASSERT_FALSE(res.error) << res.error->text;
        EXPECT_EQ(all.str().size(), 5000u);
    }
}

// A line break or NUL in a header would start a header of the sender's making:
// such a request is refused whole before anything reaches the server.
TEST(CurlTransport, RefusesHeadersThatWouldSplit) {
    ASSERT_TRUE(CurlAvailable());
    LoopbackServer srv;
    Seen seen;
    record(srv.server(), "/x", seen);
    const std::string values[] = {"Bearer a\r\nX-Injected: 1", "Bearer a\nb", "Bearer a\rb", std::string("Bearer a\0b", 10)};
    for (const auto& value : values) {
        Request r = NewRequest(srv.url("/x"));
        r.Set("Authorization", value);
        auto res = NewClient().Do(r, SuccessTarget::None(), nullptr);
        ASSERT_TRUE(res.error);
        EXPECT_NE(res.error->text.find("Authorization holds a line break or NUL"), std::string::npos) << res.error->text;
    }
    EXPECT_FALSE(seen.has("/x"));
    Request fine = NewRequest(srv.url("/x"));
    fine.Set("Authorization", "Bearer a b\tc");
    EXPECT_FALSE(NewClient().Do(fine, SuccessTarget::None(), nullptr).error);
    EXPECT_TRUE(seen.has("/x"));
}

// Loopback is decided on the parsed address, never on a prefix of the name.
TEST(IsLoopbackHost, ParsesTheAddress) {
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},        {"LocalHost", true},         {"api.localhost", true},
        {"127.0.0.1", true},        {"127.255.0.9", true},       {"::1", true},
        {"::ffff:127.0.0.1", true}, {"127.example.com", false},  {"127.0.0.1.example.com", false},
        {"127.", false},            {"1270.0.0.1", false},       {"128.0.0.1", false},
        {"notlocalhost", false},    {"localhost.example", false}, {"::2", false},
        {"", false},
    };
    for (const auto& [host, loopback] : cases) {
        EXPECT_EQ(IsLoopbackHost(host), loopback) << host;
    }
}

// A sink that bounds what it keeps takes a success answer above the limit,
// announced or chunked, and refuses it as too large when its own cap is passed;
// an error answer, which is kept whole, stays limited.
TEST(CurlTransport, BoundedSinkTakesAnswersAboveTheLimit) {
    ASSERT_TRUE(CurlAvailable());
    LoopbackServer srv;
    srv.server().Get("/sized", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(5000, 'x'), "text/plain");
    });
    srv.server().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            const std::string block(1000, 'x');
            for (int i = 0; i < 5; ++i) {
                sink.write(block.data(), block.size());
            }
            sink.done();
            return true;
        });
    });
    srv.server().Get("/failing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(std::string(5000, 'x'), "text/plain");
    });
    struct Bounded : BodySink {
        std::size_t cap = 0;
        std::size_t seen = 0;
        bool Write(std::string_view data) override {
            seen += data.size();
            return seen <= cap;
        }
        bool BoundsItself() const override { return true; }
        bool Overflowed() const override { return seen > cap; }
    };
    Client limited;
    limited.http_client.max_answer_bytes = 4096;
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        Bounded roomy;
        roomy.cap = 1 << 20;
        auto res = limited.Do(NewRequest(srv.url(path)), SuccessTarget::Sink(roomy), nullptr);
        ASSERT_FALSE(res.error) << res.error->text;
        EXPECT_EQ(roomy.seen, 5000u);

        Bounded tight;
        tight.cap = 100;
        res = limited.Do(NewRequest(srv.url(path)), SuccessTarget::Sink(tight), nullptr);
        ASSERT_TRUE(res.error);
        EXPECT_EQ(res.error->kind, RestError::Kind::TooLarge);
    }
    Bounded roomy;
    roomy.cap = 1 << 20;
    auto res = limited.Do(NewRequest(srv.url("/failing")), SuccessTarget::Sink(roomy), nullptr);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->kind, RestError::Kind::TooLarge);
    EXPECT_EQ(roomy.seen, 0u);
}

TEST(RedactedURL, HidesThePasswordOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://bob:secret@host:8080/api", "http://bob:xxxxx@host:8080/api"},
        {"http://bob:p@ss@host", "http://bob:xxxxx@host"},
        {"https://bob@host/x", "https://bob@host/x"},
        {"https://host/x?u=a:b@c", "https://host/x?u=a:b@c"},
        {"host:8080", "host:8080"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(RedactedURL(in), out) << in;
    }
}

// Error texts and trace dumps never show the password of a URL.
TEST(CurlTransport, PasswordOfTheURLNeverShown) {
    ASSERT_TRUE(CurlAvailable());
    auto res = NewClient().Do(NewRequest("http://bob:secret@127.0.0.1:1/x"), SuccessTarget::None(), nullptr);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->text.find("secret"), std::string::npos) << res.error->text;
    EXPECT_NE(res.error->text.find("http://bob:xxxxx@127.0.0.1:1/x"), std::string::npos) << res.error->text;

    HttpRequest request;
    request.url = "http://bob:secret@host:8080/api/charts";
    EXPECT_EQ(DumpRequest(request, false).find("secret"), std::string::npos);
    EXPECT_NE(DumpRequest(request, false).find("Host: host:8080\r\n"), std::string::npos);
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value != nullptr) {
                ::setenv(name, value, 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : m_saved) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(CurlTransport, NamesWhyNoConnectionWasMade) {
    ASSERT_TRUE(CurlAvailable());
    LoopbackServer tls(LoopbackServer::Scheme::Https);
    tls.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    LoopbackServer proxy;  // answers a tunnel request (CONNECT) with an error status
    const std::string tls_origin = tls.url("");
    const std::string proxy_address = proxy.url("").substr(std::string("http://").size());
    const std::string proxy_with_password = "http://user:proxy-secret@" + proxy_address;
    const std::string remote = "https://registry.no-such-host.invalid/api";
    const char* all_proxies = nullptr;

    struct Case {
        const char* name;
        std::string url;
        std::string cert_file;
        const char* https_proxy;
        const char* no_proxy;
        TransportCause cause;
        std::string address;
        std::string proxy;
    };
    const std::vector<Case> cases = {
        {"trusted certificates unreadable", tls.url("/ok"), "/nonexistent/ca.pem", all_proxies, nullptr,
         TransportCause::TrustStoreUnreadable, tls_origin, ""},
        {"certificate of another authority", tls.url("/ok"), "/etc/ssl/certs/ca-certificates.crt", all_proxies,
         nullptr, TransportCause::CertificateUntrusted, tls_origin, ""},
        {"refused", "http://127.0.0.1:1/x", "", all_proxies, nullptr, TransportCause::ConnectionRefused,
         "http://127.0.0.1:1", ""},
        {"unknown host", remote, "", all_proxies, nullptr, TransportCause::HostUnknown,
         "https://registry.no-such-host.invalid:443", ""},
        {"proxy not listening", remote, "", "http://127.0.0.1:1", nullptr, TransportCause::ProxyRefused,
         "https://registry.no-such-host.invalid:443", "127.0.0.1:1"},
        {"proxy refuses the tunnel, its password unshown", remote, "", proxy_with_password.c_str(), nullptr,
         TransportCause::ProxyRefused, "https://registry.no-such-host.invalid:443", proxy_address},
        {"proxy host unknown", remote, "", "http://proxy.no-such-host.invalid:3128", nullptr,
         TransportCause::ProxyHostUnknown, "https://registry.no-such-host.invalid:443",
         "proxy.no-such-host.invalid:3128"},
        {"host exempt from the proxy: not the proxy's fault", remote, "", "http://127.0.0.1:1",
         "localhost,.no-such-host.invalid", TransportCause::HostUnknown, "https://registry.no-such-host.invalid:443",
         ""},
        {"a connection made: no error", tls.url("/ok"), "", all_proxies, nullptr,
         TransportCause::Unknown, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env({{"SSL_CERT_FILE", c.cert_file.empty() ? std::getenv("SSL_CERT_FILE") : c.cert_file.c_str()},
                       {"SSL_CERT_DIR", nullptr},
                       {"HTTPS_PROXY", c.https_proxy},
                       {"https_proxy", nullptr},
                       {"NO_PROXY", c.no_proxy},
                       {"no_proxy", nullptr}});
        HttpRequest request;
        request.url = c.url;
        RoundTripResult result = CurlTransport().RoundTrip(request);
        if (c.cause == TransportCause::Unknown) {
            EXPECT_FALSE(result.error) << result.error->text;
            continue;
        }
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->cause, c.cause) << result.error->text;
        EXPECT_FALSE(result.error->timeout);
        EXPECT_EQ(result.error->address, c.address);
        EXPECT_EQ(result.error->proxy, c.proxy);
        if (c.cause == TransportCause::TrustStoreUnreadable) {
            EXPECT_EQ(result.error->trust_store, c.cert_file);
        }
        EXPECT_EQ(result.error->text.find("proxy-secret"), std::string::npos) << result.error->text;
    }

    // The REST client hands the cause on.
    ScopedEnv env({{"HTTPS_PROXY", nullptr}, {"https_proxy", nullptr}});
    DoResult done = NewClient().Do(NewRequest("http://127.0.0.1:1/x"), SuccessTarget::None(), nullptr);
    ASSERT_TRUE(done.error);
    EXPECT_EQ(done.error->kind, RestError::Kind::Transport);
    EXPECT_EQ(done.error->cause, TransportCause::ConnectionRefused);
    EXPECT_EQ(done.error->address, "http://127.0.0.1:1");
}

TEST(TraceLoggingTransport, DumpsMaskedExchange) {
    std::string trace;
    SetLogger(std::make_unique<CapturePrinter>(&trace));
    auto stub = std::make_shared<StubTransport>();
    stub->Respond(200, R"({"access_token":"SECRET1","token_type":"Bearer"})", "OK");
    Client c;
    c.http_client.transport = NewTraceLoggingTransport(stub);
    auto r = PostRequest("https://iam.example/identity/token?x=1");
    r.Set("Authorization", "Bearer SECRET2").Field("refresh_token", "SECRET3");
    StringSink sink;
    auto res = c.Do(r, SuccessTarget::Sink(sink), nullptr);
    (void)CloseLogger();
    ASSERT_FALSE(res.error);
    EXPECT_EQ(sink.str(), R"({"access_token":"SECRET1","token_type":"Bearer"})");
    for (const char* secret : {"SECRET1", "SECRET2", "SECRET3"}) {
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
    }
    EXPECT_NE(trace.find("\nREQUEST: ["), std::string::npos);
    EXPECT_NE(trace.find("POST /identity/token?x=1 HTTP/1.1\r\nHost: iam.example\r\n"), std::string::npos);
    EXPECT_NE(trace.find("Authorization: [PRIVATE DATA HIDDEN]\n"), std::string::npos);
    EXPECT_NE(trace.find("] Elapsed: "), std::string::npos);
    EXPECT_NE(trace.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(trace.find(R"("token_type":"Bearer")"), std::string::npos);
}

TEST(TraceLoggingTransport, MultipartBodyHidden) {
    std::string trace;
    SetLogger(std::make_unique<CapturePrinter>(&trace));
    auto stub = std::make_shared<StubTransport>();
    stub->Respond(200, "", "OK");
    Client c;
    c.http_client.transport = NewTraceLoggingTransport(stub);
    auto r = PostRequest("https://h/upload");
    r.File("chart", File{"c.tgz", std::make_shared<StringSource>("PAYLOAD"), ""});
    c.Do(r, SuccessTarget::None(), nullptr);
    (void)CloseLogger();
    EXPECT_EQ(trace.find("PAYLOAD"), std::string::npos);
    EXPECT_NE(trace.find("\n[MULTIPART/FORM-DATA CONTENT HIDDEN]\n"), std::string::npos);
    EXPECT_NE(stub->requests[0].body.find("PAYLOAD"), std::string::npos);
}

// The dump shows the server's controls inert; the trace's own header colour stays.
TEST(TraceLoggingTransport, ServerControlsAreInert) {
    terminal::ScopedColors colors(true);
    std::string trace;
    SetLogger(std::make_unique<CapturePrinter>(&trace));
    auto stub = std::make_shared<StubTransport>();
    stub->Respond(200, "a\x1b[2Jb\rFORGED\x1b]52;c;eA==\x07\xc2\x9b", "OK\x1b[2J");
    Client c;
    c.http_client.transport = NewTraceLoggingTransport(stub);
    auto r = NewRequest("https://h/x");
    c.Do(r, SuccessTarget::None(), nullptr);
    (void)CloseLogger();
    EXPECT_NE(trace.find("\x1b[1;39mRESPONSE:\x1b[0m"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" 200 OK^[[2J\r\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("a^[[2Jb^MFORGED^[]52;c;eA==^G\\u009b"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("\x1b[2J"), std::string::npos) << trace;
}

// CR_HTTP_TIMEOUT_MS can only shorten a time-out: never lengthen one, never
// switch one off, and anything unreadable leaves it alone.
TEST(LimitedTimeout, OnlyShortens) {
    using std::chrono::milliseconds;
    struct Case {
        const char* value;  // nullptr: unset
        milliseconds normal;
        milliseconds expected;
    };
    const Case cases[] = {
        {nullptr, milliseconds(600000), milliseconds(600000)},
        {"1500", milliseconds(600000), milliseconds(1500)},
        {"1500", milliseconds(0), milliseconds(1500)},  // no time-out of its own
        {"900000", milliseconds(600000), milliseconds(600000)},
        {"0", milliseconds(600000), milliseconds(600000)},
        {"0", milliseconds(0), milliseconds(0)},
        {"", milliseconds(600000), milliseconds(600000)},
        {"-5", milliseconds(600000), milliseconds(600000)},
        {"15s", milliseconds(600000), milliseconds(600000)},
        {" 15", milliseconds(600000), milliseconds(600000)},
        {"99999999999999999999", milliseconds(600000), milliseconds(600000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "<unset>" : c.value);
        if (c.value == nullptr) {
            ::unsetenv(k_http_timeout_variable);
        } else {
            ::setenv(k_http_timeout_variable, c.value, 1);
        }
        EXPECT_EQ(LimitedTimeout(c.normal), c.expected);
    }
    ::unsetenv(k_http_timeout_variable);
}

}  // namespace
}  // namespace cr::fw
