// The built cr-sandbox, started through the test helper and driven over real sockets.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <support/files.hpp>
#include <support/run_exe.hpp>
#include <support/sandbox.hpp>
#include <support/tar.hpp>
#include <thread>

namespace cr::test {
namespace {

using Json = nlohmann::json;

// Keeps the transport result apart from the HTTP one: `code` tells whether curl completed the
// exchange, `status` stays 0 when no response line came back. A dropped connection therefore gives
// an error code with status 0, while a 502 page gives CURLE_OK with status 502.
struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// Describes a request body too large to hold in memory. `sent` carries the position from one read
// callback to the next, so an object serves a single request and must outlive it. `total` includes
// `head`.
struct Upload {
    std::uint64_t total = 0;
    std::uint64_t sent = 0;
    std::string head;  // the tar's first entry; the rest is zero blocks
};

// Curl may deliver a body in several pieces, hence the append. Returning anything other than size
// * n would make curl abort the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Streams `head` followed by zeros up to `total` bytes.
std::size_t produce(char* buffer, std::size_t size, std::size_t n, void* user) {
    // Fills curl's buffer as far as there is room and data, taking up where the last call stopped.
    // With a 100-byte head and a total of 300, bytes 0 to 99 come from the head and 100 to 299 are
    // zeros. Once `sent` reaches `total` the loop does not run and the 0 returned tells curl that
    // the body is finished.
    auto* up = static_cast<Upload*>(user);
    std::size_t room = size * n;
    std::size_t count = 0;
    while (count < room && up->sent < up->total) {
        buffer[count++] = up->sent < up->head.size() ? up->head[up->sent] : '\0';
        ++up->sent;
    }
    return count;
}

// Performs one blocking request on a curl handle of its own, so several threads may call it at
// once. A transport failure is reported in the reply's `code` rather than thrown. When `upload` is
// given, `body` is ignored.
Reply fetch(const Sandbox& sandbox, const std::string& method, const std::string& url,
            const std::vector<std::string>& headers = {}, const std::string& body = "", bool trust_ca = true,
            Upload* upload = nullptr) {
    Reply r;
    CURL* curl = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // The size of a streamed body is never given to curl, so the request asks for chunked encoding
    // instead of announcing a Content-Length.
    if (upload != nullptr) list = curl_slist_append(list, "Transfer-Encoding: chunked");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Replaces only the method word sent on the wire. Curl would otherwise derive it from the
    // options below: PUT for an upload, POST for post fields.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    // Keeps a proxy set in the environment of the test run from catching requests meant for the
    // loopback address.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    if (trust_ca) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, sandbox.ca_file().c_str());
    } else {
        // Both the bundle file and the folder are pointed at missing paths, so that neither curl's
        // built-in defaults nor the sandbox's CA can vouch for the server.
        curl_easy_setopt(curl, CURLOPT_CAINFO, "/nonexistent-ca-bundle.pem");
        curl_easy_setopt(curl, CURLOPT_CAPATH, "/nonexistent-ca-dir");
    }
    if (upload != nullptr) {
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, produce);
        curl_easy_setopt(curl, CURLOPT_READDATA, upload);
    } else if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        // Curl keeps only the pointer, which is fine because `body` outlives the perform call. The
        // methods listed above take this branch even with an empty body, so that a body of length
        // 0 is announced.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        // The explicit size lets a body contain zero bytes, as a tar archive does; without it curl
        // would measure the body with strlen and cut it at the first one.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    r.code = curl_easy_perform(curl);
    // Must be read before the handle is cleaned up. It is asked for after a failed transfer too: a
    // truncated answer still has its status 200.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle refers to this list during the transfer, so it can be freed only after the
    // perform call.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return r;
}

std::vector<std::string> api_headers(const std::string& token) {
    return {"Authorization: Bearer " + token, std::string("Account: ") + k_sandbox_account,
            "X-Region: us-south", "Accept: application/json", "Content-Type: application/json"};
}

// GoogleTest builds a new fixture object for each test, and with it a new sandbox, so faults,
// recorded requests and namespaces left by one test do not reach the next.
class SandboxTest : public ::testing::Test {
  protected:
    // Runs once before the suite's first test, while no thread of these tests uses curl yet. The
    // plain TESTs that use curl are outside this suite and make the same call themselves.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    // The lifetime of 600 seconds is far beyond what a test takes, so a token from here does not
    // expire halfway.
    std::string token() { return sandbox.issue_tokens(k_sandbox_account, 600).access_token; }
    Sandbox sandbox;
};

TEST_F(SandboxTest, ServesHttpsTrustedOnlyThroughItsCa) {
    EXPECT_EQ(sandbox.base_url(), "https://127.0.0.1:" + std::to_string(sandbox.port()));
    EXPECT_TRUE(std::filesystem::exists(sandbox.ca_file()));
    EXPECT_NE(ReadFileBytes(sandbox.ca_file()).find("BEGIN CERTIFICATE"), std::string::npos);

    Reply doc = fetch(sandbox, "GET", sandbox.base_url() + "/static/qrxregions/");
    ASSERT_EQ(doc.code, CURLE_OK) << curl_easy_strerror(doc.code);
    EXPECT_EQ(doc.status, 200);
    Json regions = Json::parse(doc.body);
    EXPECT_EQ(regions[0]["registryUrls"][0], sandbox.registry_host());

    // The same request that just succeeded, now without the sandbox's CA. Only the transport
    // result matters here, as no HTTP answer is expected.
    Reply untrusted = fetch(sandbox, "GET", sandbox.base_url() + "/static/qrxregions/", {}, "", false);
    EXPECT_NE(untrusted.code, CURLE_OK);
}

TEST_F(SandboxTest, WrittenHomeIsLoggedInAndExpiredTokensRefresh) {
    // The process id keeps test runs that go on at the same time apart, and the removal below
    // clears what an earlier process with the same id may have left.
    auto home = std::filesystem::temp_directory_path() / ("cr-sandbox-home-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    HomeOptions options;
    options.token_lifetime_s = 0;  // already expired: the plug-in must refresh
    auto env = sandbox.write_home(home.string(), options);
    EXPECT_EQ(env["VELMORA_HOME"], home.string());
    EXPECT_EQ(env["SSL_CERT_FILE"], sandbox.ca_file());
    EXPECT_FALSE(env["HTTPS_PROXY"].has_value());

    Json host = Json::parse(ReadFileBytes(home / ".velmora" / "config.json"));
    EXPECT_EQ(host["IAMEndpoint"], sandbox.base_url());
    EXPECT_EQ(host["Account"]["GUID"], k_sandbox_account);
    // The stored token includes its scheme. The seven characters of "Bearer " are cut off further
    // down, because api_headers puts them in front again.
    std::string stored = host["IAMToken"].get<std::string>();
    ASSERT_EQ(stored.rfind("Bearer ", 0), 0u);
    Json settings =
        Json::parse(ReadFileBytes(home / ".velmora" / "plugins" / "container-registry" / "config.json"));
    // The cached region list is a JSON document stored as a string inside the settings, so it has
    // to be parsed a second time.
    Json cached = Json::parse(settings["registry-config-qrx-regions-list"].get<std::string>());
    EXPECT_EQ(cached[0]["registryUrls"][0], sandbox.registry_host());
    EXPECT_FALSE(settings["latest-regions-checked"].get<std::string>().empty());
    EXPECT_EQ(Json::parse(ReadFileBytes(home / ".velmora" / ".cf" / "config.json"))["ConfigVersion"], 3);

    // Proves that the stored token really is expired; without this check the refresh below could
    // succeed without having been needed.
    Reply expired =
        fetch(sandbox, "GET", sandbox.base_url() + "/api/v1/namespaces", api_headers(stored.substr(7)));
    EXPECT_EQ(expired.status, 401);

    // The refresh the plug-in performs: basic client credentials, form body.
    Reply refreshed =
        fetch(sandbox, "POST", host["IAMEndpoint"].get<std::string>() + "/identity/token",
              {"Authorization: Basic dng6dng=", "Content-Type: application/x-www-form-urlencoded",
               "Accept: application/json"},
              "grant_type=refresh_token&refresh_token=" + host["IAMRefreshToken"].get<std::string>() +
                  "&response_type=cloud_iam");
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    // The new access token must open the same URL that answered 401 a moment ago, which shows that
    // the refresh gave a usable token and not just a 200.
    Json t = Json::parse(refreshed.body);
    Reply ok = fetch(sandbox, "GET", sandbox.base_url() + "/api/v1/namespaces",
                     api_headers(t["access_token"].get<std::string>()));
    EXPECT_EQ(ok.status, 200);
    // Both sides are parsed, so spacing does not matter, but the order of the names does.
    EXPECT_EQ(Json::parse(ok.body), Json::parse(R"(["mara-apps","mara-data","team-tools"])"));
    std::filesystem::remove_all(home);
}

// Runs each kind of fault through the same pair of requests: the first must meet the fault, the
// second must get the normal 200. The last part covers a fault limited to one method and lasting
// for two requests.
TEST_F(SandboxTest, FaultsHitTheNextMatchingRequestsThenStop) {
    const std::string url = sandbox.base_url() + "/api/v1/plans";
    const auto headers = api_headers(token());
    struct Case {
        const char* name;
        Fault fault;
        CURLcode code;
        long status;
        const char* body_part;
    };
    Fault html;
    html.path = "/api/v1/plans";
    html.status = 502;
    html.body = "<html><body>Bad gateway</body></html>";
    html.content_type = "text/html";
    // Copying `html` takes over its path, so only the differences are set. An empty string as body
    // is not the same as none: this fault answers with nothing after the head.
    Fault empty = html;
    empty.status = 503;
    empty.body = "";
    Fault standard = html;
    standard.status = 500;
    // Without any body of its own the fault gets the sandbox's standard error document, recognised
    // below by its "request-id".
    standard.body.reset();
    standard.content_type = "application/json";
    Fault drop;
    // The trailing star makes this a pattern; it has to match /api/v1/plans for the drop case to
    // work.
    drop.path = "/api/v1/*";
    drop.action = Fault::Action::Drop;
    Fault truncate;
    truncate.path = "/api/v1/plans";
    truncate.action = Fault::Action::Truncate;
    Fault delay;
    delay.path = "/api/v1/plans";
    // A delay alone does not replace the answer: after 200 ms the ordinary plan document is
    // expected with status 200.
    delay.delay_only = true;
    delay.delay_ms = 200;
    // Drop closes the connection before any response, so curl reports CURLE_GOT_NOTHING and status
    // 0. Truncate sends a head with status 200 but fewer bytes than it announces, hence
    // CURLE_PARTIAL_FILE together with 200.
    const Case cases[] = {
        {"html", html, CURLE_OK, 502, "<html>"},
        {"empty", empty, CURLE_OK, 503, ""},
        {"standard 500", standard, CURLE_OK, 500, "request-id"},
        {"drop", drop, CURLE_GOT_NOTHING, 0, ""},
        {"truncate", truncate, CURLE_PARTIAL_FILE, 200, ""},
        {"delay", delay, CURLE_OK, 200, "\"plan\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.inject(c.fault);
        Reply r = fetch(sandbox, "GET", url, headers);
        EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
        EXPECT_EQ(r.status, c.status);
        // Searching for an empty string succeeds in any body, so the find below proves nothing for
        // the "empty" case and the body is compared directly. The drop and truncate cases are left
        // out by the check on `code`.
        if (c.code == CURLE_OK && std::string(c.body_part).empty()) {
            EXPECT_EQ(r.body, "");
        }
        EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
        // A fault whose count was not set is used up by one request, so this one gets through. It
        // also makes sure that nothing is left over for the next case.
        Reply after = fetch(sandbox, "GET", url, headers);
        EXPECT_EQ(after.status, 200);
    }

    // The GET must neither meet the fault nor use up one of its two hits. The PATCH requests then
    // give 502, 502 and, with the count at its end, the real answer 204.
    Fault twice = html;
    twice.count = 2;
    twice.method = "PATCH";
    sandbox.inject(twice);
    EXPECT_EQ(fetch(sandbox, "GET", url, headers).status, 200);  // other method
    EXPECT_EQ(fetch(sandbox, "PATCH", url, headers, R"({"plan":"Standard"})").status, 502);
    EXPECT_EQ(fetch(sandbox, "PATCH", url, headers, R"({"plan":"Standard"})").status, 502);
    EXPECT_EQ(fetch(sandbox, "PATCH", url, headers, R"({"plan":"Standard"})").status, 204);
    // A request's body is read before its fault answers: the whole of it was sent.
    auto seen = sandbox.requests();
    ASSERT_GE(seen.size(), 2u);
    // The last record is the PATCH that got 204, so the one before it is the second refused PATCH.
    EXPECT_EQ(seen[seen.size() - 2].status, 502);
    EXPECT_EQ(seen[seen.size() - 2].body, R"({"plan":"Standard"})");
}

TEST_F(SandboxTest, RecordsRequestsAndResets) {
    // Starts from an empty record, so that the indexes below are exact. The token is issued after
    // this and must not show up: exactly two requests are expected.
    sandbox.clear_requests();
    const auto headers = api_headers(token());
    fetch(sandbox, "PUT", sandbox.base_url() + "/api/v1/namespaces/fresh-space", headers);
    fetch(sandbox, "GET", sandbox.base_url() + "/api/v1/images?vulnerabilities=true&namespace=x", headers);
    auto seen = sandbox.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].path, "/api/v1/namespaces/fresh-space");
    EXPECT_EQ(seen[0].status, 201);
    // The header was sent as "X-Region"; the lookup is made in lower case and has to find it all
    // the same.
    EXPECT_EQ(seen[0].header("x-region"), "us-south");
    // The query is recorded without its question mark, in the order in which it was sent.
    EXPECT_EQ(seen[1].query, "vulnerabilities=true&namespace=x");
    EXPECT_LT(seen[0].seq, seen[1].seq);

    sandbox.set_message("Maintenance on Sunday");
    Reply motd = fetch(sandbox, "GET", sandbox.base_url() + "/api/v1/messages", headers);
    // The message is served as a JSON string, so the quotation marks are part of the body.
    EXPECT_EQ(motd.body, "\"Maintenance on Sunday\"");

    // Has to clear both the record and the namespaces. The PUT that follows gets 201 as the first
    // one did, and the state then holds the name again through that second PUT.
    sandbox.reset();
    EXPECT_TRUE(sandbox.requests().empty());
    Reply again =
        fetch(sandbox, "PUT", sandbox.base_url() + "/api/v1/namespaces/fresh-space", api_headers(token()));
    EXPECT_EQ(again.status, 201);  // the namespace is gone after the reset
    EXPECT_NE(sandbox.state_json().find("fresh-space"), std::string::npos);
}

TEST_F(SandboxTest, ServesConcurrentClients) {
    const auto headers = api_headers(token());
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 10; ++t) {
        // The lambda captures by reference, which is sound because the threads are joined before
        // `ok` and `headers` go out of scope. Results are counted in an atomic rather than checked
        // inside the threads.
        threads.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                Reply r = fetch(sandbox, "GET", sandbox.base_url() + "/api/v1/images?vulnerabilities=true",
                                headers);
                if (r.status == 200) ++ok;
            }
        });
    }
    for (auto& th : threads) th.join();
    // Ten threads with four requests each make 40; a single refused or failed request makes the
    // count fall short.
    EXPECT_EQ(ok.load(), 40);
}

// Sends a build context of about 24 MiB that is never held in memory on this side, then checks the
// build output, the recorded request and the received tar entries against the sizes that were
// sent.
TEST_F(SandboxTest, BuildStreamsALargeChunkedContext) {
    std::string dockerfile = "FROM alpine:3.20\nCOPY . /src\nCMD [\"/src/run\"]\n";
    Upload up;
    up.head = UstarHeader("Dockerfile", dockerfile.size()) + dockerfile;
    // Tar data is padded to blocks of 512 bytes. The Dockerfile is 46 bytes long, so 466 zeros
    // follow. The subtraction relies on the file being shorter than one block.
    up.head.append(512 - dockerfile.size(), '\0');
    // 24u << 20 is 25165824, a multiple of 512, so the file needs no padding. Its content and the
    // two closing zero blocks, 1024 bytes, are the zeros that produce() makes up after `head`.
    std::size_t big = 24u << 20;  // a 24 MiB file of zeros, then the end blocks
    up.head += UstarHeader("blob.bin", big);
    up.total = up.head.size() + big + 1024;
    Reply r = fetch(sandbox, "POST",
                    sandbox.base_url() +
                        "/api/v1/builds?buildargs=null&dockerfile=Dockerfile&nocache=false&pull=false"
                        "&t=127.0.0.1%2Fmara-apps%2Fbig%3A1",
                    api_headers(token()), "", true, &up);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    ASSERT_EQ(r.status, 200) << r.body;
    std::istringstream lines(r.body);
    std::string line;
    std::string id;
    // The answer is a stream with one JSON object per line. The image ID comes in a line with
    // "aux"; if there were none, `id` would stay empty and the prefix check below would fail.
    while (std::getline(lines, line)) {
        Json j = Json::parse(line);
        if (j.contains("aux")) id = j["aux"]["ID"];
    }
    EXPECT_EQ(id.rfind("sha256:", 0), 0u);
    auto seen = sandbox.requests();
    ASSERT_FALSE(seen.empty());
    // Counts the decoded body, without the framing that chunked encoding adds, so it must equal
    // the number of bytes produced.
    EXPECT_EQ(seen.back().body_size, up.total);
    // The entries are recorded as they arrive, without their bodies.
    auto received = sandbox.last_build_context();
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(received->complete);
    EXPECT_EQ(received->bytes, up.total);
    ASSERT_EQ(received->entries.size(), 2u);
    EXPECT_EQ(received->entries[0].name, "Dockerfile");
    EXPECT_EQ(received->entries[0].mode, 0644u);
    EXPECT_EQ(received->entries[0].size, dockerfile.size());
    EXPECT_EQ(received->entries[1].name, "blob.bin");
    EXPECT_EQ(received->entries[1].size, big);
    // In a ustar header, type '0' marks a regular file.
    EXPECT_EQ(received->entries[1].type, '0');
    Reply inspect = fetch(sandbox, "GET", sandbox.base_url() + "/api/v1/images/mara-apps/big:1/json",
                          api_headers(token()));
    EXPECT_EQ(inspect.status, 200);
    // Ties the two answers together: the ID announced in the build output is the one under which
    // the tagged image can be inspected.
    EXPECT_EQ(Json::parse(inspect.body)["Id"], id);
}

// Stopping a sandbox while a request waits on a delayed fault neither waits for
// the delay nor leaves the sandbox's temporary folder (the CA file's) behind.
TEST(SandboxStop, LeavesNoFolderWithARequestInProgress) {
    std::filesystem::path folder;
    // Declared outside the block because the thread may outlive the sandbox. It must be joined
    // before it is destroyed, or the program would terminate.
    std::thread client;
    {
        Sandbox sandbox;
        folder = std::filesystem::path(sandbox.ca_file()).parent_path();
        EXPECT_EQ(folder.filename().string().rfind("cr-sandbox-", 0), 0u) << folder;
        Fault held;
        held.path = "/health";
        // A minute is long enough that a stop which waited for the delay would be plain from the
        // test's running time.
        held.delay_ms = 60000;
        held.delay_only = true;
        sandbox.inject(held);
        const int port = sandbox.http_port();
        // Only the port number is captured, by value, so the thread never touches the sandbox
        // object while that is being destroyed.
        client = std::thread([port] {
            std::string body;
            try {
                http_exchange(port, "GET", "/health", {}, "", body);
            } catch (const std::exception&) {
                // the connection may go with the sandbox
            }
        });
        // Waits up to 5 seconds (500 times 10 ms) for the request to be recorded, which happens
        // before its delay is over. Stopping earlier could miss the case under test, a request in
        // progress.
        for (int i = 0; i < 500 && sandbox.requests().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(sandbox.requests().size(), 1u);
        sandbox.stop();
        // Checked right after stop() and still inside the block, so the removal has to be the work
        // of stop() and not of the destructor.
        EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    }
    client.join();
}

TEST(SandboxChartMuseum, HealthAndAuthenticatedUploads) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    SandboxOptions options;
    options.chartmuseum_user = "helm";
    options.chartmuseum_password = "s3cret";
    Sandbox sandbox(options);
    // No credentials are sent here although a user and password are set: the health check stays
    // open, unlike the uploads below.
    Reply health = fetch(sandbox, "GET", sandbox.http_url() + "/health");
    EXPECT_EQ(health.status, 200);
    Fault down;
    down.path = "/health";
    down.action = Fault::Action::Drop;
    sandbox.inject(down);
    EXPECT_EQ(fetch(sandbox, "GET", sandbox.http_url() + "/health").code, CURLE_GOT_NOTHING);
    std::string chart = TarBytes({{"shop/Chart.yaml", "apiVersion: v2\nname: shop\nversion: 1.2.0\n"}}, true);
    const std::string upload = sandbox.http_url() + "/api/charts";
    // The same chart is sent three times: refused without credentials, stored with them, then
    // refused as a duplicate. The order matters, since 409 can come only after the 201.
    EXPECT_EQ(fetch(sandbox, "POST", upload, {}, chart).status, 401);
    const std::vector<std::string> auth = {"Authorization: Basic aGVsbTpzM2NyZXQ="};
    EXPECT_EQ(fetch(sandbox, "POST", upload, auth, chart).status, 201);
    EXPECT_EQ(fetch(sandbox, "POST", upload, auth, chart).status, 409);
    EXPECT_EQ(fetch(sandbox, "POST", upload, auth, "not a chart").status, 400);
    // The HTTPS port does not serve ChartMuseum, the HTTP port serves nothing else.
    EXPECT_EQ(fetch(sandbox, "GET", sandbox.http_url() + "/api/v1/namespaces").status, 404);
}

TEST_F(SandboxTest, MalformedRequestsGetJson400AndTheSandboxCarriesOn) {
    // Uses a bare socket because curl would not send a request line this malformed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(sandbox.http_port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char garbage[] = "NOT HTTP AT ALL\r\n\r\n";
    // The size is reduced by one to leave out the terminating zero of the string literal.
    ASSERT_GT(::send(fd, garbage, sizeof garbage - 1, 0), 0);
    std::string answer;
    char buf[4096];
    ssize_t n = 0;
    // The connection stays open (keep-alive): read the head and the announced body.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        answer.append(buf, static_cast<size_t>(n));
        auto head_end = answer.find("\r\n\r\n");
        auto length = answer.find("Content-Length: ");
        // The end of the head is required first, so the length cannot be read while its digits are
        // still arriving. 16 is the length of "Content-Length: " and 4 that of the blank line's
        // separator. With head_end at 100 and a length of 50, reading stops at 154 bytes; waiting
        // for the connection to close could block.
        if (head_end != std::string::npos && length != std::string::npos &&
            answer.size() >= head_end + 4 + std::stoul(answer.substr(length + 16))) {
            break;
        }
    }
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_NE(answer.find("application/json"), std::string::npos);

    const auto headers = api_headers(token());
    // "%zz" is not a valid percent escape, as z is no hexadecimal digit.
    Reply escape = fetch(sandbox, "GET", sandbox.base_url() + "/api/v1/tokens/%zz", headers);
    EXPECT_EQ(escape.status, 400);
    EXPECT_TRUE(Json::accept(escape.body)) << escape.body;
    // The body is an unfinished JSON object, so the error comes from reading the body and carries
    // an error code of its own.
    Reply json = fetch(sandbox, "PATCH", sandbox.base_url() + "/api/v1/quotas", headers, "{");
    EXPECT_EQ(json.status, 400);
    EXPECT_EQ(Json::parse(json.body)["code"], "CRQ0105E");
    EXPECT_EQ(fetch(sandbox, "GET", sandbox.base_url() + "/api/v1/plans", headers).status, 200);
}

// Opens a TCP connection to 127.0.0.1:port and sends nothing; -1 on failure.
int connect_idle(int port) {
    // SOCK_CLOEXEC keeps child processes from inheriting the descriptor, which would hold the
    // connection open after it is closed here. The caller owns the descriptor that is returned.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // If the socket could not be created, `fd` is -1 already and the connect above was skipped.
    return fd;
}

TEST_F(SandboxTest, HeaderFieldsBeyondTheLimitsAreRefusedWith431) {
    sandbox.clear_requests();
    const std::string url = sandbox.base_url() + "/static/qrxregions/";
    std::vector<std::string> many;
    // 500 fields come to about 56 KB of names and values, under the 64 KB checked below, so it is
    // their number that gets them refused.
    for (int i = 0; i < 500; ++i) many.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(100, 'v'));
    // 90 leaves room for the few fields curl adds itself, keeping the request within 100.
    std::vector<std::string> some(many.begin(), many.begin() + 90);
    std::vector<std::string> large;
    // Ten fields of 7000 characters are 70000 bytes, over 65536, while their number is far below
    // the limit. This case therefore tests the size alone.
    for (int i = 0; i < 10; ++i) large.push_back("X-Large-" + std::to_string(i) + ": " + std::string(7000, 'v'));
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        long status;
    } const cases[] = {
        {"90 fields", some, 200},
        {"500 fields", many, 431},
        {"70 KB in 10 fields", large, 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = fetch(sandbox, "GET", url, c.headers);
        ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 431) {
            EXPECT_EQ(Json::parse(r.body)["rc"], 431) << r.body;
        }
    }
    // The refused requests are recorded, with no more fields than a request may have.
    auto seen = sandbox.requests();
    ASSERT_EQ(seen.size(), 3u);
    // The records follow the order of the cases: index 1 is the request with 500 fields, index 2
    // the one with 70 KB.
    EXPECT_EQ(seen[1].status, 431);
    EXPECT_LE(seen[1].headers.size(), 100u);
    std::size_t bytes = 0;
    for (const auto& [k, v] : seen[2].headers) bytes += k.size() + v.size();
    EXPECT_LE(bytes, 64u << 10);
    // The admin interface has the same limits.
    std::string body;
    std::map<std::string, std::string> admin_headers;
    // 200 tiny fields go over the limit on their number only.
    for (int i = 0; i < 200; ++i) admin_headers["X-Filler-" + std::to_string(i)] = "v";
    EXPECT_EQ(http_exchange(sandbox.http_port(), "GET", "/_sandbox/faults", admin_headers, "", body), 431);
}

// Idle connections on both ports neither hold up other clients nor stay open for
// long; a handshake that finished is never cut by its deadline.
TEST_F(SandboxTest, IdleConnectionsHoldUpNoOtherClient) {
    Fault slow;
    slow.path = "/static/qrxregions/";
    slow.delay_only = true;
    slow.delay_ms = 12000;  // beyond the handshake deadline
    sandbox.inject(slow);
    Reply delayed;
    std::thread first([&] { delayed = fetch(sandbox, "GET", sandbox.base_url() + "/static/qrxregions/"); });
    // The slow fault serves one request. Waiting until the first client's request is recorded
    // makes sure that this client takes it, and not the one made further down, which has to be
    // answered promptly.
    for (int i = 0; i < 500 && sandbox.requests().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) {
        // Even indexes hold connections to the HTTPS port and odd ones to the HTTP port, 40 of
        // each. The check on idle[0] below depends on this order.
        idle.push_back(connect_idle(sandbox.port()));
        idle.push_back(connect_idle(sandbox.http_port()));
    }
    // Set up by hand because fetch() allows 60 seconds, within which a client held up by the idle
    // connections might still be served.
    CURL* curl = curl_easy_init();
    std::string body;
    const std::string url = sandbox.base_url() + "/static/qrxregions/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, sandbox.ca_file().c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);  // well below the library's read time-out
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
    EXPECT_EQ(status, 200);
    std::string health;
    EXPECT_EQ(http_exchange(sandbox.http_port(), "GET", "/health", {}, "", health), 200);

    // The sandbox closes an idle TLS connection well before the read time-out (30 s).
    ASSERT_GE(idle[0], 0);
    // A wait of 25 seconds, shorter than the 30 second read time-out, tells the two apart: recv
    // returns 0 if the sandbox has closed the connection by then, and -1 if the wait ran out.
    timeval tv{25, 0};
    ::setsockopt(idle[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c = 0;
    EXPECT_EQ(::recv(idle[0], &c, 1, 0), 0) << std::strerror(errno);
    for (int fd : idle) {
        if (fd >= 0) ::close(fd);
    }
    // `delayed` is written by the thread without a lock, so it may be read only after the join.
    first.join();
    EXPECT_EQ(delayed.code, CURLE_OK) << curl_easy_strerror(delayed.code);
    EXPECT_EQ(delayed.status, 200);
}

TEST_F(SandboxTest, AdminInterfaceShowsCredentialsOnlyWithTheAdminToken) {
    EXPECT_EQ(sandbox.admin_token().size(), 32u);
    EXPECT_TRUE(std::filesystem::exists(sandbox.ca_file())) << sandbox.ca_file();
    sandbox.clear_requests();
    // Places one secret in each of four spots: the query, the Authorization header, the
    // RefreshToken header and the form body. The checks below look for them one by one.
    fetch(sandbox, "POST", sandbox.base_url() + "/identity/token?apikey=secret-four&page=2",
          {"Authorization: Basic secret-one", "RefreshToken: secret-two",
           "Content-Type: application/x-www-form-urlencoded"},
          "grant_type=refresh_token&refresh_token=secret-three&response_type=cloud_iam");
    // Asks the admin interface without a token. The request still succeeds with 200; what changes
    // is the content, in which secrets are masked.
    const auto anyone = [&](const std::string& path) {
        std::string body;
        EXPECT_EQ(http_exchange(sandbox.http_port(), "GET", path, {}, "", body), 200);
        return body;
    };
    const std::string requests = anyone("/_sandbox/requests");
    for (const char* secret : {"secret-one", "secret-two", "secret-three", "secret-four"}) {
        EXPECT_EQ(requests.find(secret), std::string::npos) << secret << " in " << requests;
    }
    // Only the secret part is masked. The scheme, the other form fields and the page number stay
    // readable, so the record is still of use for finding out what a client sent.
    EXPECT_NE(requests.find("Basic [redacted]"), std::string::npos) << requests;
    EXPECT_NE(requests.find("grant_type=refresh_token&refresh_token=[redacted]&response_type=cloud_iam"),
              std::string::npos)
        << requests;
    EXPECT_NE(requests.find("apikey=[redacted]&page=2"), std::string::npos) << requests;
    auto seen = sandbox.requests();  // with the admin token
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), "Basic secret-one");
    EXPECT_EQ(seen[0].header("refreshtoken"), "secret-two");
    EXPECT_NE(seen[0].body.find("secret-three"), std::string::npos);
    EXPECT_EQ(seen[0].query, "apikey=secret-four&page=2");

    const std::string state = anyone("/_sandbox/state");
    EXPECT_EQ(state.find(k_sandbox_refresh_token), std::string::npos);
    EXPECT_NE(state.find("[redacted]"), std::string::npos);
    // The same state read through the helper does contain the refresh token, so its absence above
    // is due to masking and not to the state lacking it.
    EXPECT_NE(sandbox.state_json().find(k_sandbox_refresh_token), std::string::npos);
    // A token of the right length but with the wrong content must be no better than none. Only the
    // missing secret is checked, not the status.
    std::string wrong;
    http_exchange(sandbox.http_port(), "GET", "/_sandbox/state",
                  {{"Authorization", "Bearer " + std::string(32, '0')}}, "", wrong);
    EXPECT_EQ(wrong.find(k_sandbox_refresh_token), std::string::npos);
}

// --write-home, --ca-file and --save create their files 0600 and never write through
// a link, whether it stands for the file or for a folder on the way.
TEST(SandboxFiles, PlantedLinksAreNeverWrittenThrough) {
    namespace fs = std::filesystem;
    TempHome scratch;
    const fs::path dir = scratch.Path();
    // The links below lead into this folder. It has to stay empty throughout, so any file in it
    // means that a link was followed.
    const fs::path elsewhere = dir / "elsewhere";
    fs::create_directories(elsewhere);
    const std::string sandbox_exe = std::string(CR_BUILD_DIR) + "/cr-sandbox";
    auto mode = [](const fs::path& p) {
        // lstat looks at the path itself and not at what a link points to, so a link left in place
        // would not pass for the file behind it. The mask keeps the permission bits and drops the
        // file type.
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };

    // Refused: the sandbox does not start and nothing appears elsewhere.
    fs::create_directories(dir / "home-file" / ".velmora");
    // The target does not exist, so a check that follows links would take the path for free, and a
    // plain open for writing would create the file in the other folder.
    fs::create_symlink(elsewhere / "config.json", dir / "home-file" / ".velmora" / "config.json");
    fs::create_directories(dir / "home-folder");
    fs::create_directory_symlink(elsewhere, dir / "home-folder" / ".velmora");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    } const refused[] = {
        {"host file is a dangling link", {"--write-home", (dir / "home-file").string()}, "exists already"},
        {"folder is a link", {"--write-home", (dir / "home-folder").string()}, "is a symbolic link"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.timeout = std::chrono::seconds(30);
        // Port 0 lets the system choose free ports, so a refusal cannot come from a port that is
        // in use.
        std::vector<std::string> args = {"--port", "0", "--http-port", "0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = RunProgram(sandbox_exe, args, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }

    // Replaced: the link gives way to a file of the sandbox's own.
    fs::create_symlink(elsewhere / "ca.pem", dir / "ca.pem");
    fs::create_symlink(elsewhere / "state.json", dir / "state.json");
    fs::create_directory_symlink(elsewhere, dir / "linked");
    {
        SandboxOptions options;
        options.extra_args = {"--ca-file",   (dir / "ca.pem").string(), "--save", (dir / "state.json").string(),
                              "--write-home", (dir / "home").string()};
        // Lives only inside this block, so the sandbox has ended, and its state is saved, before
        // the files are examined.
        Sandbox sandbox(options);
        EXPECT_EQ(sandbox.ca_file(), (dir / "ca.pem").string());
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    for (const fs::path& written :
         {dir / "ca.pem", dir / "state.json", dir / "home" / ".velmora" / "config.json",
          dir / "home" / ".velmora" / ".cf" / "config.json",
          dir / "home" / ".velmora" / "plugins" / "container-registry" / "config.json"}) {
        SCOPED_TRACE(written.string());
        // symlink_status does not follow links, so this fails if the path is still a link, even
        // one to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written)));
        EXPECT_EQ(mode(written), 0600u);
    }
    // The saved state holds the refresh token unmasked, which is why its mode matters.
    EXPECT_NE(ReadFileBytes(dir / "state.json").find(k_sandbox_refresh_token), std::string::npos);
    {
        SandboxOptions options;
        // Here the link is the folder and not the file. Replacing the last part of the path would
        // not help, since the file would still end up in the other folder.
        options.extra_args = {"--save", (dir / "linked" / "state.json").string()};
        Sandbox sandbox(options);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(SandboxFixture, DeeplyNestedJsonIsRefusedNotACrash) {
    TempHome scratch;
    // 200000 brackets nested in one another are far beyond the limit of 1000 levels named in the
    // error, and deep enough to exhaust the stack of a parser that recurses without a limit.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    scratch.WriteFile("deep.json", R"({"accounts": [{"id": "a", "images": [{"repository": "r", "config": )" + deep +
                                       "}]}]}");
    RunResult r = RunProgram(std::string(CR_BUILD_DIR) + "/cr-sandbox",
                             {"--fixture", scratch.Path() + "/deep.json", "--port", "0", "--http-port", "0"});
    // An exit status of 1 with a message is an orderly refusal; a crash would end the process by a
    // signal instead.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("more than 1000 levels deep"), std::string::npos) << r.err;

    // A build whose Dockerfile has a deeply nested JSON form.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Sandbox sandbox;
    const auto headers = api_headers(sandbox.issue_tokens(k_sandbox_account, 600).access_token);
    std::string dockerfile = "FROM alpine:3.20\nCMD " + deep + "\n";
    Upload up;
    up.head = UstarHeader("Dockerfile", dockerfile.size()) + dockerfile;
    // Pads to the next multiple of 512 for any size, and adds nothing when the size is a multiple
    // already. The Dockerfile has 400022 bytes, 150 more than a multiple of 512, so 362 zeros are
    // added.
    up.head.append(511 - (dockerfile.size() + 511) % 512, '\0');
    up.total = up.head.size() + 1024;
    Reply build = fetch(sandbox, "POST",
                        sandbox.base_url() + "/api/v1/builds?dockerfile=Dockerfile&t=127.0.0.1%2Fmara-apps%2Fdeep%3A1",
                        headers, "", true, &up);
    // Only a complete HTTP answer is required, whatever its status. The requests after it show
    // that the sandbox is still running and can still write out its state.
    EXPECT_EQ(build.code, CURLE_OK) << curl_easy_strerror(build.code);
    EXPECT_EQ(fetch(sandbox, "GET", sandbox.base_url() + "/api/v1/plans", headers).status, 200);
    EXPECT_NO_THROW(sandbox.state_json());
}

}  // namespace
}  // namespace cr::test
