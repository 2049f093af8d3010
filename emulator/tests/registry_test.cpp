// The sandbox's registry protocol against the real backing registry: the token service,
// the pass-through of pushes and pulls, and what pushes change in the API.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <support/files.hpp>
#include <support/sandbox.hpp>
#include <support/tar.hpp>

#include "util.hpp"

namespace cr::test {
namespace {

using Json = nlohmann::json;

// Refresh token of a second user, who reaches acme-shared but not mara-apps; the tests set it
// against k_sandbox_refresh_token, which has it the other way round.
const char* const k_other_refresh_token = "sandbox-refresh-jonas";

// What call() got back. The status stays 0 when no response arrived, and a header sent twice keeps
// its last value. header() gives "" for a missing name, so a comparison fails with a readable
// message instead of throwing.
struct Reply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// libcurl write callback: returning anything but the size it was offered would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// libcurl calls this once per header line. The status line and the closing blank line have no
// colon and are skipped. Only the first colon splits, so "Docker-Content-Digest: sha256:ab" is
// stored as docker-content-digest with the value "sha256:ab".
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // The cast to unsigned char matters: std::tolower is undefined for negative values, which
        // a plain char can hold.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * n;
}

// The body of a chunked upload and how much of it libcurl has already taken; it must outlive the
// transfer, as produce() reads from it by pointer.
struct ChunkedBody {
    std::string data;
    std::size_t sent = 0;
};

// libcurl read callback. A body of 2500 bytes goes out as 1000, 1000 and 500; the next call
// returns 0, which tells libcurl that the body has ended.
std::size_t produce(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto* b = static_cast<ChunkedBody*>(user);
    // Small pieces: the body arrives in several chunks.
    std::size_t count = std::min({size * n, b->data.size() - b->sent, std::size_t{1000}});
    std::memcpy(buffer, b->data.data() + b->sent, count);
    b->sent += count;
    return count;
}

std::string sha256_digest(const std::string& data) { return "sha256:" + cr::emu::sha256_hex(data); }

class RegistryTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    // A skip raised here keeps the test body from running, so no sandbox is started on a machine
    // without the registry.
    void SetUp() override {
        if (::access("/usr/bin/docker-registry", X_OK) != 0) {
            GTEST_SKIP() << "docker-registry is not installed (scripts/bootstrap.sh installs it)";
        }
    }
    // Null until start() is called. The request helpers dereference it, so each test starts the
    // sandbox first, after preparing any options it needs.
    std::unique_ptr<Sandbox> sandbox;

    void start(SandboxOptions options = {}) { sandbox = std::make_unique<Sandbox>(std::move(options)); }

    // Upload locations come back as absolute URLs and are used as they are; anything else is a
    // path below the sandbox's base URL.
    std::string url(const std::string& path) const {
        return path.rfind("https://", 0) == 0 ? path : sandbox->base_url() + path;
    }

    // Makes one request on a fresh handle and waits for the answer. With `chunked`, the body is
    // streamed through produce(); otherwise POST, PUT and PATCH send it in one piece, and for
    // other methods it is ignored.
    Reply call(const std::string& method, const std::string& path, std::vector<std::string> headers = {},
               const std::string& body = "", bool chunked = false) {
        Reply r;
        CURL* curl = curl_easy_init();
        curl_slist* list = nullptr;
        ChunkedBody upload{body, 0};
        if (chunked) headers.push_back("Transfer-Encoding: chunked");
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        std::string target = url(path);
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        // Requests go straight to the sandbox even when the environment configures a proxy.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        // Certificate checking stays on, so the sandbox's certificate has to verify against its
        // own CA.
        curl_easy_setopt(curl, CURLOPT_CAINFO, sandbox->ca_file().c_str());
        // HEAD needs NOBODY: given only as a custom method name, libcurl would go on waiting for
        // the body that content-length announces.
        if (method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        // UPLOAD alone would send a PUT; the custom request set above keeps the method PATCH.
        if (chunked) {
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, produce);
            curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
        } else if (method == "POST" || method == "PUT" || method == "PATCH") {
            // libcurl keeps only this pointer, so `body` has to live until the transfer is done.
            // An empty body is set as well, with size 0, so that a bare POST does not try to read
            // one from elsewhere.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
        CURLcode code = curl_easy_perform(curl);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failed transfer the caller still gets a Reply, with status 0.
        EXPECT_EQ(code, CURLE_OK) << method << " " << target << ": " << curl_easy_strerror(code);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
        // The header list is not copied by libcurl, so it can be freed only after the transfer.
        curl_slist_free_all(list);
        curl_easy_cleanup(curl);
        return r;
    }

    // The token docker would get for `scopes` with Basic `user:secret`.
    Reply token_reply(const std::string& user, const std::string& secret, const std::vector<std::string>& scopes) {
        // Each scope becomes a query parameter of its own. The values are not escaped, so they may
        // hold only characters that are legal in a query.
        std::string query = "/registry/token?service=cr-sandbox-registry&account=" + user;
        for (const auto& s : scopes) query += "&scope=" + s;
        return call("GET", query, {"Authorization: Basic " + cr::emu::base64(user + ":" + secret)});
    }
    // Returns the complete header line, ready for the list that call() takes. A token may grant
    // less than was asked: the service answers 200 with fewer actions, so a 200 here does not
    // prove access.
    std::string bearer(const std::string& user, const std::string& secret, const std::vector<std::string>& scopes) {
        Reply r = token_reply(user, secret, scopes);
        EXPECT_EQ(r.status, 200) << r.body;
        return "Authorization: Bearer " + Json::parse(r.body).value("token", "");
    }

    // Headers for the registry API as the default account. A new access token is issued on each
    // call, valid for 600 seconds, so this keeps working after a reset.
    std::vector<std::string> api() {
        return {"Authorization: Bearer " + sandbox->issue_tokens(k_sandbox_account, 600).access_token,
                std::string("Account: ") + k_sandbox_account, "X-Region: us-south"};
    }

    // Uploads a blob as docker does: POST, a chunked PATCH, then PUT with the digest.
    Reply push_blob(const std::string& repo, const std::string& auth, const std::string& data) {
        // Each step goes to the location the step before returned. The POST and PATCH are expected
        // to succeed in every case; the PUT's answer is left to the caller, as that is where a
        // storage quota refusal shows.
        Reply start = call("POST", "/v2/" + repo + "/blobs/uploads/", {auth});
        EXPECT_EQ(start.status, 202) << start.body;
        Reply patch = call("PATCH", start.header("location"), {auth, "Content-Type: application/octet-stream"}, data,
                           true);
        EXPECT_EQ(patch.status, 202) << patch.body;
        std::string loc = patch.header("location");
        // The location may already carry a query, in which case the digest is added with "&"
        // instead of "?".
        return call("PUT", loc + (loc.find('?') == std::string::npos ? "?" : "&") + "digest=" + sha256_digest(data),
                    {auth});
    }

    // A one-layer image; returns the manifest's answer.
    Reply push_image(const std::string& repo, const std::string& tag, const std::string& auth,
                     const std::string& layer) {
        // The architecture, creation time and label are values that the pass-through test looks
        // for again in the API's listing and inspection.
        Json config{{"architecture", "arm64"},
                    {"os", "linux"},
                    {"created", "2026-01-02T03:04:05Z"},
                    {"config", {{"Labels", {{"team", "web"}}}}},
                    {"rootfs", {{"type", "layers"}, {"diff_ids", {sha256_digest(layer)}}}}};
        // Serialised once: the size and digest in the manifest must describe exactly the bytes
        // uploaded as the configuration blob.
        std::string cfg = config.dump();
        // Both blobs go first, since the registry refuses a manifest that refers to blobs it does
        // not have.
        EXPECT_EQ(push_blob(repo, auth, layer).status, 201);
        EXPECT_EQ(push_blob(repo, auth, cfg).status, 201);
        Json manifest{{"schemaVersion", 2},
                      {"mediaType", "application/vnd.docker.distribution.manifest.v2+json"},
                      {"config",
                       {{"mediaType", "application/vnd.docker.container.image.v1+json"},
                        {"size", cfg.size()},
                        {"digest", sha256_digest(cfg)}}},
                      {"layers",
                       {{{"mediaType", "application/vnd.docker.image.rootfs.diff.tar.gzip"},
                         {"size", layer.size()},
                         {"digest", sha256_digest(layer)}}}}};
        return call("PUT", "/v2/" + repo + "/manifests/" + tag,
                    {auth, "Content-Type: application/vnd.docker.distribution.manifest.v2+json"}, manifest.dump());
    }

    // Finds the listed image with the full reference `repo_ref`, such as host:port/ns/repo:tag.
    // When none matches, the nullptr becomes a JSON null, which callers test with is_null().
    Json listed(const std::string& repo_ref) {
        Reply list = call("GET", "/api/v1/images", api());
        EXPECT_EQ(list.status, 200) << list.body;
        for (const auto& im : Json::parse(list.body)) {
            for (const auto& t : im["RepoTags"]) {
                if (t == repo_ref) return im;
            }
        }
        return nullptr;
    }

    // Storage used by the default account, in bytes.
    std::uint64_t store_usage() {
        return Json::parse(call("GET", "/api/v1/quotas", api()).body)["usage"]["store"].get<std::uint64_t>();
    }
};

// Covers both ends of the token exchange: which credentials are accepted, and what the claims of
// the issued token grant for each scope.
TEST_F(RegistryTest, TokenServiceGrantsOnlyWhatTheCredentialsAllow) {
    start();
    Reply base = call("GET", "/v2/");
    EXPECT_EQ(base.status, 401);
    // The challenge tells docker where to fetch a token and for which service; the realm has to be
    // the sandbox's own address.
    EXPECT_EQ(base.header("www-authenticate"),
              "Bearer realm=\"" + sandbox->base_url() + "/registry/token\",service=\"cr-sandbox-registry\"");

    // A read-only registry token of the default account.
    Reply made = call("POST", "/api/v1/tokens?secondaryOwner=ci", api());
    ASSERT_EQ(made.status, 200) << made.body;
    std::string readonly = Json::parse(made.body)["token"];

    // The same three scopes are asked with each credential: a namespace of the default account,
    // one of the other account, and the catalogue.
    const std::vector<std::string> scopes = {"repository:mara-apps/web:pull,push",
                                             "repository:acme-shared/base:pull", "registry:catalog:*"};
    struct Case {
        const char* user;
        std::string secret;
        long status;
        Json actions;  // per scope, for a 200
    };
    // Two user names are accepted: "iamrefresh" with a refresh token and "token" with a registry
    // token. A valid credential gets a 200 even for scopes it has no right to, with an empty
    // action list there; the read-only token loses only "push". A bad secret, or a good one under
    // another user name, gets 401, and its actions are never looked at.
    const Case cases[] = {
        {"iamrefresh", k_sandbox_refresh_token, 200, Json::parse(R"([["pull","push"],[]])")},
        {"iamrefresh", k_other_refresh_token, 200, Json::parse(R"([[],["pull"]])")},
        {"token", readonly, 200, Json::parse(R"([["pull"],[]])")},
        {"iamrefresh", "sandbox-refresh-unknown", 401, nullptr},
        {"token", "not-a-token", 401, nullptr},
        {"mara", k_sandbox_refresh_token, 401, nullptr},
        {"iamrefresh", "", 401, nullptr},
    };
    for (const auto& c : cases) {
        // Names the failing row, with at most 20 characters of its secret.
        SCOPED_TRACE(std::string(c.user) + ":" + c.secret.substr(0, 20));
        Reply r = token_reply(c.user, c.secret, scopes);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status != 200) continue;
        Json answer = Json::parse(r.body);
        EXPECT_FALSE(answer.contains("refresh_token"));
        EXPECT_EQ(answer["token"], answer["access_token"]);
        std::string token = answer["token"];
        // The token is a JWT, three parts joined by dots; the claims are the middle one.
        std::string claims = token.substr(token.find('.') + 1);
        claims = claims.substr(0, claims.find('.'));
        // JWTs use the URL-safe base64 alphabet without padding, while EVP_DecodeBlock wants the
        // standard alphabet and a length that is a multiple of 4. Both are restored here.
        for (auto& ch : claims) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
        while (claims.size() % 4 != 0) claims += '=';
        // Decoding yields 3 bytes for each 4 characters, so a buffer as long as the input is large
        // enough.
        std::string decoded(claims.size(), '\0');
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(claims.data()), static_cast<int>(claims.size()));
        ASSERT_GT(n, 0);
        // EVP_DecodeBlock counts padding as zero bytes: 10 characters padded to 12 give 9 bytes,
        // of which the last 2 are not data. Cutting after the closing brace removes them before
        // parsing.
        Json payload = Json::parse(decoded.substr(0, decoded.find_last_of('}') + 1));
        EXPECT_EQ(payload["aud"], "cr-sandbox-registry");
        // Three scopes were asked and two entries come back, in the order asked. A refused
        // repository keeps its entry, with no actions.
        ASSERT_EQ(payload["access"].size(), 2u);  // the catalogue is never granted
        for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(payload["access"][i]["actions"], c.actions[i]);
    }
    Reply anonymous = call("GET", "/registry/token?service=cr-sandbox-registry&scope=repository:mara-apps/web:pull");
    EXPECT_EQ(anonymous.status, 401);
}

// Follows one image through its whole life: pushed, pulled back, listed and inspected through the
// API, tagged twice, then removed one tag at a time.
TEST_F(RegistryTest, PushedImagePassesThroughAndShowsInTheApi) {
    start();
    const std::string repo = "mara-apps/web";
    std::string auth = bearer("iamrefresh", k_sandbox_refresh_token, {"repository:" + repo + ":pull,push"});
    // Read before the push, so that the later check measures growth and does not depend on the
    // fixture's usage.
    std::uint64_t before = store_usage();
    std::string layer(300000, '\0');
    // The pattern repeats every 251 bytes, so a piece taken from a wrong offset shows: byte 0 is
    // 0, while byte 1000 is 7000 % 251 = 223.
    for (std::size_t i = 0; i < layer.size(); ++i) layer[i] = static_cast<char>(i * 7 % 251);

    Reply start_upload = call("POST", "/v2/" + repo + "/blobs/uploads/", {auth});
    // The location has to lead back to the sandbox, not to the backing registry, or the rest of
    // the upload would go past it. rfind with position 0 tests for a prefix.
    EXPECT_EQ(start_upload.header("location").rfind(sandbox->base_url() + "/v2/" + repo + "/blobs/uploads/", 0), 0u)
        << start_upload.header("location");
    Reply pushed = push_image(repo, "1.0", auth, layer);
    ASSERT_EQ(pushed.status, 201) << pushed.body;
    std::string digest = pushed.header("docker-content-digest");
    ASSERT_EQ(digest.rfind("sha256:", 0), 0u);

    // Pulled back whole, by range and by HEAD.
    Reply manifest = call("GET", "/v2/" + repo + "/manifests/1.0",
                          {auth, "Accept: application/vnd.docker.distribution.manifest.v2+json"});
    EXPECT_EQ(manifest.status, 200);
    // The digest is the hash of the manifest's bytes, so this fails if the pass-through changes
    // even one of them.
    EXPECT_EQ(sha256_digest(manifest.body), digest);
    std::string blob = "/v2/" + repo + "/blobs/" + sha256_digest(layer);
    Reply whole = call("GET", blob, {auth});
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == layer);
    // Both ends of a Range are inclusive: 1000-1999 is 1000 bytes, hence substr(1000, 1000).
    Reply part = call("GET", blob, {auth, "Range: bytes=1000-1999"});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == layer.substr(1000, 1000));
    Reply head = call("HEAD", blob, {auth});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(layer.size()));

    std::string ref = sandbox->registry_host() + "/" + repo + ":1.0";
    Json im = listed(ref);
    ASSERT_FALSE(im.is_null()) << "not listed: " << ref;
    EXPECT_EQ(im["RepoDigests"][0], sandbox->registry_host() + "/" + repo + "@" + digest);
    // 2026-01-02T03:04:05Z, the configuration's creation time, in Unix seconds: 1767312000 for
    // midnight plus 11045.
    EXPECT_EQ(im["Created"], 1767323045);
    // Strictly more than the layer, because the size of a pushed image includes its configuration.
    EXPECT_GT(im["Size"].get<std::uint64_t>(), layer.size());
    EXPECT_GE(store_usage(), before + layer.size());
    Reply inspect = call("GET", "/api/v1/images/" + ref + "/json", api());
    ASSERT_EQ(inspect.status, 200) << inspect.body;
    EXPECT_EQ(Json::parse(inspect.body)["Architecture"], "arm64");
    EXPECT_EQ(Json::parse(inspect.body)["Config"]["Labels"]["team"], "web");

    // A second tag on the same manifest; removing one tag keeps the other pullable.
    ASSERT_EQ(call("PUT", "/v2/" + repo + "/manifests/latest",
                   {auth, "Content-Type: application/vnd.docker.distribution.manifest.v2+json"}, manifest.body)
                  .status,
              201);
    // Deleting a manifest by digest takes all its tags along, so the API leaves a BackendOp that
    // deletes it and puts it back under the tags it keeps. That work runs before the answer is
    // returned, so the next requests can check the result without waiting.
    EXPECT_EQ(call("DELETE", "/api/v1/images/" + ref, api()).status, 200);
    EXPECT_EQ(call("GET", "/v2/" + repo + "/manifests/1.0", {auth}).status, 404);
    EXPECT_EQ(call("GET", "/v2/" + repo + "/manifests/latest",
                   {auth, "Accept: application/vnd.docker.distribution.manifest.v2+json"})
                  .status,
              200);
    // With the last tag gone there is nothing to put back, and the image leaves the API's list as
    // well.
    EXPECT_EQ(call("DELETE", "/api/v1/images/" + sandbox->registry_host() + "/" + repo + ":latest", api()).status,
              200);
    EXPECT_EQ(call("GET", "/v2/" + repo + "/manifests/latest", {auth}).status, 404);
    EXPECT_TRUE(listed(sandbox->registry_host() + "/" + repo + ":latest").is_null());
}

// Separates the two refusals of RegistryAccess: 403 when the token was asked for a repository and
// does not grant it, 401 when another token might help.
TEST_F(RegistryTest, OtherAccountsNamespacesAreRefusedAndRevocationIsLive) {
    start();
    // One token for three scopes. Nothing is granted on acme-shared, which belongs to the other
    // account; the token is issued all the same.
    std::string auth = bearer("iamrefresh", k_sandbox_refresh_token,
                              {"repository:acme-shared/base:pull,push", "repository:team-tools/ci:pull,push",
                               "repository:mara-apps/web:pull"});
    Reply foreign = call("POST", "/v2/acme-shared/base/blobs/uploads/", {auth});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_NE(foreign.body.find("DENIED"), std::string::npos);
    // Not asked for: docker is sent back to the token service.
    Reply unasked = call("GET", "/v2/mara-data/x/tags/list", {auth});
    EXPECT_EQ(unasked.status, 401);
    // The challenge names the repository and the action the request needs, here pull for a GET, so
    // that docker can ask for the right token.
    EXPECT_NE(unasked.header("www-authenticate").find("scope=\"repository:mara-data/x:pull\""), std::string::npos);

    // A mount from a repository the token cannot read becomes a plain upload.
    std::string jonas = bearer("iamrefresh", k_other_refresh_token, {"repository:acme-shared/base:pull,push"});
    std::string blob(5000, 'j');
    // Puts the blob into the other account's repository, so that it exists there when the mounts
    // below name it.
    ASSERT_EQ(push_blob("acme-shared/base", jonas, blob).status, 201);
    Reply mount = call("POST", "/v2/team-tools/ci/blobs/uploads/?mount=" + sha256_digest(blob) + "&from=acme-shared/base",
                       {auth});
    // 202 means an upload was opened and the client has to send the blob itself; a completed mount
    // answers 201. So the blob is not handed over, nor is the request refused.
    EXPECT_EQ(mount.status, 202) << mount.body;
    // Here the token covers both repositories, pull on the source and push on the target, and the
    // same mount goes through.
    std::string both = bearer("iamrefresh", k_other_refresh_token,
                              {"repository:acme-shared/copy:pull,push", "repository:acme-shared/base:pull"});
    Reply allowed = call("POST", "/v2/acme-shared/copy/blobs/uploads/?mount=" + sha256_digest(blob) +
                                     "&from=acme-shared/base",
                         {both});
    EXPECT_EQ(allowed.status, 201) << allowed.body;

    // Removing the namespace takes effect at once, on a token issued before.
    EXPECT_EQ(call("GET", "/v2/team-tools/ci/tags/list", {auth}).status, 404);  // granted, nothing there
    // The token is not renewed between the two listings. The first 404 shows that it was accepted;
    // the 403 after the removal can therefore come only from the namespace, which is looked up
    // live.
    EXPECT_EQ(call("DELETE", "/api/v1/namespaces/team-tools", api()).status, 204);
    EXPECT_EQ(call("GET", "/v2/team-tools/ci/tags/list", {auth}).status, 403);
    // A reset forgets every token.
    sandbox->reset();
    // 401 and not 403: the token itself is no longer known, so docker is told to fetch another.
    EXPECT_EQ(call("GET", "/v2/mara-apps/web/tags/list", {auth}).status, 401);
}

// A registry token made without write access is exchanged for a bearer token, which may pull but
// not push and stops working once the registry token is deleted.
TEST_F(RegistryTest, ReadOnlyTokenPullsButCannotPush) {
    start();
    std::string writer = bearer("iamrefresh", k_sandbox_refresh_token, {"repository:mara-apps/web:pull,push"});
    // The image has to be pushed with the refresh token first, as the reader could not put it
    // there.
    ASSERT_EQ(push_image("mara-apps/web", "1", writer, "layer-bytes").status, 201);
    Reply made = call("POST", "/api/v1/tokens?secondaryOwner=ci", api());
    std::string value = Json::parse(made.body)["token"];
    // Asks for push too. The exchange succeeds and leaves push out, so the refusal comes only when
    // the upload is tried.
    std::string reader = bearer("token", value, {"repository:mara-apps/web:pull,push"});
    EXPECT_EQ(call("GET", "/v2/mara-apps/web/manifests/1",
                   {reader, "Accept: application/vnd.docker.distribution.manifest.v2+json"})
                  .status,
              200);
    EXPECT_EQ(call("POST", "/v2/mara-apps/web/blobs/uploads/", {reader}).status, 403);
    // Deleting the registry token revokes what it was exchanged for.
    std::string id;
    Json tokens = Json::parse(call("GET", "/api/v1/tokens", api()).body);
    for (const auto& t : tokens["tokens"]) {
        // Deletion needs the id, which is found by comparing the token's value in the list.
        if (t["token"] == value) id = t["_id"];
    }
    ASSERT_EQ(call("DELETE", "/api/v1/tokens/" + id, api()).status, 204);
    // The bearer token has not expired; it fails because the registry token it was issued for is
    // gone.
    EXPECT_EQ(call("GET", "/v2/mara-apps/web/manifests/1", {reader}).status, 401);
}

TEST_F(RegistryTest, PushOverTheStorageQuotaIsDeniedNamingIt) {
    Json fixture = Json::parse(cr::emu::default_fixture_text());
    auto& quotas = fixture["accounts"][0]["quotas"];
    // Leaves room for exactly 10000 bytes, whatever the fixture already uses: the first blob of
    // 4000 fits, and the second of 8000 would bring the total to 12000.
    quotas["limit"]["store"] = quotas["usage"]["store"].get<std::uint64_t>() + 10000;
    // The process id keeps test processes that run at the same time from sharing the file.
    auto path = std::filesystem::temp_directory_path() / ("cr-registry-quota-" + std::to_string(::getpid()) + ".json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the sandbox reads it.
    std::ofstream(path) << fixture.dump();
    SandboxOptions options;
    options.fixture = path.string();
    start(options);
    // The fixture is read during start() and kept in memory, so the file is no longer needed.
    std::filesystem::remove(path);
    std::string auth = bearer("iamrefresh", k_sandbox_refresh_token, {"repository:mara-apps/big:pull,push"});
    EXPECT_EQ(push_blob("mara-apps/big", auth, std::string(4000, 'a')).status, 201);
    Reply over = push_blob("mara-apps/big", auth, std::string(8000, 'b'));
    EXPECT_EQ(over.status, 403);
    EXPECT_NE(over.body.find("\"DENIED\""), std::string::npos) << over.body;
    EXPECT_NE(over.body.find("storage quota"), std::string::npos) << over.body;
    // A refused blob must not be left behind in the backing registry.
    EXPECT_EQ(call("HEAD", "/v2/mara-apps/big/blobs/" + sha256_digest(std::string(8000, 'b')), {auth}).status, 404);
}

// An image built through the API has to be pullable through the registry protocol, and listed,
// just like one that was pushed.
TEST_F(RegistryTest, BuiltImageLandsInTheRegistry) {
    start();
    std::string context = TarBytes({{"Dockerfile", "FROM scratch\nCOPY . /\n"}, {"app/run", "#!/bin/sh\n"}}, false);
    // The escaped tag reads mara-apps/built:2. The request body is the tar of the build context.
    Reply built = call("POST", "/api/v1/builds?dockerfile=Dockerfile&t=mara-apps%2Fbuilt%3A2",
                       api(), context);
    ASSERT_EQ(built.status, 200) << built.body;
    std::string auth = bearer("iamrefresh", k_sandbox_refresh_token, {"repository:mara-apps/built:pull"});
    Reply manifest = call("GET", "/v2/mara-apps/built/manifests/2",
                          {auth, "Accept: application/vnd.docker.distribution.manifest.v2+json"});
    ASSERT_EQ(manifest.status, 200) << manifest.body;
    Json m = Json::parse(manifest.body);
    ASSERT_EQ(m["layers"].size(), 1u);
    // The uploaded context becomes the image's only layer, byte for byte, so its digest can be
    // computed here.
    EXPECT_EQ(m["layers"][0]["digest"], sha256_digest(context));
    Reply layer = call("GET", "/v2/mara-apps/built/blobs/" + sha256_digest(context), {auth});
    EXPECT_TRUE(layer.body == context);
    Json im = listed(sandbox->registry_host() + "/mara-apps/built:2");
    ASSERT_FALSE(im.is_null());
    // The listed digest must be that of the manifest just pulled; this ties the API's record to
    // what the registry stores.
    EXPECT_EQ(im["RepoDigests"][0], sandbox->registry_host() + "/mara-apps/built@" + sha256_digest(manifest.body));
}

// The backing registry is the sandbox's child: its configuration names the sandbox's
// folder, and it is gone once the sandbox has stopped, as is the CA written for docker.
TEST_F(RegistryTest, BackingRegistryAndCertificatesGoWithTheSandbox) {
    auto certs = std::filesystem::temp_directory_path() / ("cr-registry-certs-" + std::to_string(::getpid()));
    std::filesystem::remove_all(certs);
    SandboxOptions options;
    options.extra_args = {"--docker-certs-dir", certs.string()};
    start(options);
    // Docker looks for a registry's CA in a folder named after its host and port.
    auto ca = certs / sandbox->registry_host() / "ca.crt";
    EXPECT_EQ(ReadFileBytes(ca), ReadFileBytes(sandbox->ca_file()));
    // Taken while the sandbox runs, as the folder is gone after stop().
    std::string folder = std::filesystem::path(sandbox->ca_file()).parent_path().string();
    // Counts the processes that have this sandbox's registry.yml on their command line. The folder
    // is part of the match, so registries of other sandboxes are not counted. Arguments in /proc
    // are separated by zero bytes, which std::string::find passes over without stopping.
    auto running = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            std::string cmdline = ReadFileBytes(e.path() / "cmdline");
            if (cmdline.find(folder + "/registry.yml") != std::string::npos) ++n;
        }
        return n;
    };
    EXPECT_EQ(call("GET", "/v2/").status, 401);  // the registry serves
    // Checked before stopping too: without it, the zero below would also pass if the search never
    // matched anything.
    EXPECT_EQ(running(), 1);
    sandbox->stop();
    EXPECT_EQ(running(), 0);
    EXPECT_FALSE(std::filesystem::exists(folder));
    // Only the host's own folder is removed; the directory given on the command line stays.
    EXPECT_FALSE(std::filesystem::exists(ca.parent_path()));
    EXPECT_TRUE(std::filesystem::exists(certs));  // not the sandbox's to remove
    std::filesystem::remove_all(certs);
}

}  // namespace
}  // namespace cr::test
