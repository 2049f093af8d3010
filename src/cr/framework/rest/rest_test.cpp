#include <cr/framework/rest/client.hpp>
#include <cr/framework/rest/curl_transport.hpp>
#include <cr/framework/rest/trace_transport.hpp>
#include <cr/framework/trace/logger.hpp>

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <deque>
#include <thread>

namespace cr::fw {
namespace {

// Records every request and answers from a queue.
class StubTransport : public Transport {
public:
    void Respond(int status, std::string body, std::string reason = "") {
        HttpResponse r;
        r.status_code = status;
        r.status = std::to_string(status) + (reason.empty() ? "" : " " + reason);
        r.body = std::move(body);
        m_answers.push_back(RoundTripResult{r, std::nullopt});
    }
    void Fail(std::string text, bool timeout) {
        m_answers.push_back(RoundTripResult{std::nullopt, TransportError{std::move(text), timeout}});
    }
    RoundTripResult RoundTrip(HttpRequest& request) override {
        requests.push_back(request);
        if (request.stream) {
            std::string body;
            char buf[4096];
            while (std::size_t n = request.stream->Read(buf, sizeof buf)) {
                body.append(buf, n);
            }
            requests.back().body = body;
        }
        RoundTripResult r = m_answers.front();
        m_answers.pop_front();
        return r;
    }
    std::vector<HttpRequest> requests;

private:
    std::deque<RoundTripResult> m_answers;
};

struct JsonCapture : JsonTarget {
    nlohmann::json value;
    bool object_only = false;
    std::optional<std::string> Decode(const nlohmann::json& v) override {
        if (object_only && !v.is_object()) {
            return "not an object";
        }
        value = v;
        return std::nullopt;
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
    ASSERT_FALSE(form.Build(out));
    EXPECT_EQ(out.method, "POST");
    EXPECT_EQ(out.body, "grant_type=refresh_token&refresh_token=a+b%26c");
    EXPECT_EQ(out.header.Get("Content-Type"), "application/x-www-form-urlencoded");

    auto json = NewRequest("https://h/t");
    json.Body(JsonBody{[] { return std::string(R"({"a":1})"); }});
    ASSERT_FALSE(json.Build(out));
    EXPECT_EQ(out.body, R"({"a":1})");

    auto bad = NewRequest("https://h/t");
    bad.Body(JsonBody{[]() -> std::string { throw std::runtime_error("json: unsupported value: NaN"); }});
    auto err = bad.Build(out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "Invalid JSON request: json: unsupported value: NaN");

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
    EXPECT_EQ(res.error->kind, RestError::Kind::error_response);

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
    EXPECT_EQ(res.error->kind, RestError::Kind::decode);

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

// A real server on loopback for the libcurl transport.
class LoopbackServer {
public:
    LoopbackServer() {
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~LoopbackServer() {
        m_server.stop();
        m_thread.join();
    }
    httplib::Server& server() { return m_server; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    httplib::Server m_server;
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

// Captures trace entries.
class CapturePrinter : public Printer {
public:
    explicit CapturePrinter(std::string* out) : m_out(out) {}
    void Print(std::string_view t) override { m_out->append(t); }
    void Printf(std::string_view t) override { m_out->append(t); }
    void Println(std::string_view t) override { m_out->append(t).append("\n"); }

private:
    std::string* m_out;
};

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
    CloseLogger();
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
    CloseLogger();
    EXPECT_EQ(trace.find("PAYLOAD"), std::string::npos);
    EXPECT_NE(trace.find("\n[MULTIPART/FORM-DATA CONTENT HIDDEN]\n"), std::string::npos);
    EXPECT_NE(stub->requests[0].body.find("PAYLOAD"), std::string::npos);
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
