// The emulated hosted services, independent of any HTTP library: the registry API
// (/api/v1), the scanning service (/api/v3), the IAM token service, the regions document
// and the ChartMuseum endpoints. State lives in memory, seeded from a fixture (JSON).
// All public functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http.hpp"
#include "json_fields.hpp"

namespace cr::emu {

struct ServiceOptions {
    std::string registry_host;             // host:port of the HTTPS port, named in the regions document
    std::string image_host = "127.0.0.1";  // registry host in image references
    std::string chartmuseum_user;          // basic authentication of ChartMuseum when not empty
    std::string chartmuseum_password;
    int generate_images = 0;
    // Signs the bearer tokens of the registry protocol; null: the sandbox serves no /v2/.
    std::shared_ptr<const class TokenSigner> token_signer;
    std::string registry_service = "cr-sandbox-registry";  // the tokens' audience
    std::string token_issuer = "cr-sandbox";
    int scan_delay_s = 3;  // a pushed image is queued for scanning this long
};

class BuildSession;
struct BackendOp;

enum class RegistryAccess { allowed, challenge, denied };

// An image as it was pushed to the backing registry (its manifest and configuration).
struct PushedImage {
    std::string repository;  // ns/repo
    std::string tag;         // empty when pushed by digest
    std::string digest;      // of the manifest
    std::string manifest;
    std::string manifest_type;
    Json config;             // the image configuration blob, parsed
    std::string config_digest;
    std::uint64_t size = 0;  // configuration plus layers
    std::vector<std::string> layers;
};

class Service {
  public:
    // Throws std::runtime_error when the fixture is malformed.
    Service(Json fixture, ServiceOptions options);
    ~Service();

    // Every endpoint except the streamed build.
    HttpResponse handle(const HttpRequest& request);

    // A build: checks the request line and headers; on success returns a session that
    // is fed the uploaded body, else fills `error` and returns null.
    std::unique_ptr<BuildSession> start_build(const HttpRequest& request, HttpResponse& error);

    // Admin operations.
    void reset();
    // The whole state in fixture format; without `with_secrets`, each credential (the
    // client secret, refresh tokens, registry token values) reads "[redacted]".
    Json state(bool with_secrets = true);
    std::string regions_document();
    // Issues an access token (lifetime in seconds, 0 = already expired) and a refresh
    // token for a user of `account`. Returns false when no user has that account.
    bool issue_tokens(const std::string& account, int lifetime_s, Json& out);

    static Json default_fixture();
    // Id and name of `account`, or of the first account when it is empty; false when none.
    bool find_account(const std::string& account, std::string& id, std::string& name);

    struct State;  // defined in state.hpp
    // The host:port named in the regions document (known once the port is bound).
    void set_registry_host(const std::string& host);
    // The message of the day (GET /api/v1/messages); empty = none (404).
    void set_message(const std::string& message);

    // The registry protocol. Whether the bearer token in `authorization` (as sent) is one
    // the sandbox issued, still valid, and grants `action` on `repository` now (namespaces
    // and credentials are read live). An empty repository asks only for a valid token.
    // `challenge`: no usable token, or one not issued for this repository (docker asks
    // for another); `denied`: the token was asked for it and does not grant it.
    RegistryAccess registry_allowed(const std::string& authorization, const std::string& repository,
                                    const std::string& action);
    // A short-lived token for the sandbox's own requests on `repository` (pull, push,
    // delete), or for the catalogue when it is empty.
    std::string internal_registry_token(const std::string& repository);
    // The refusal of a push of `bytes` more into the namespace of `repository` when it
    // would exceed its account's storage quota; empty when it fits.
    std::string storage_quota_refusal(const std::string& repository, std::uint64_t bytes);
    void add_storage_usage(const std::string& repository, std::uint64_t bytes);
    // Records an image pushed to the backing registry in its namespace's account.
    void register_pushed(const PushedImage& image);
    // Called, without the lock, for the work an API request leaves for the backing
    // registry (an image or namespace removed).
    void set_backend_hook(std::function<void(const BackendOp&)> hook);

  private:
    friend class BuildSession;
    // Remembers a build step; false when it was seen before (the step is then cached).
    bool build_cache_insert(const std::string& key);
    void build_cache_erase(const std::string& key);
    void load(const Json& fixture);
    void register_build(const std::string& account, const std::string& ns, const std::string& repo,
                        const std::string& tag, const std::string& id, const std::string& digest,
                        std::uint64_t size, const Json& config);

    void run_backend_ops();

    std::mutex m_mutex;
    std::function<void(const BackendOp&)> m_backend_hook;
    Json m_fixture;
    ServiceOptions m_options;
    std::unique_ptr<State> m_state;
};

// An upload of a build context: a tar stream read incrementally (constant memory).
class BuildSession {
  public:
    BuildSession(Service& service, std::string account, std::string ns, std::string repo, std::string tag,
                 std::string dockerfile, bool nocache, bool pull,
                 std::map<std::string, std::string> buildargs, std::vector<std::string> buildargs_null);
    ~BuildSession();
    // Feeds the next piece of the body; false stops reading (the answer is then an error).
    bool feed(const char* data, std::size_t size);
    // After the whole body: the answer. A 200 answer's body is the progress stream, one
    // JSON object per line, in `lines`.
    HttpResponse finish(std::vector<std::string>& lines);
    std::uint64_t bytes_received() const { return m_received; }
    // What was received so far: {"bytes", "complete" (both end blocks seen), "error",
    // "entries": [{"name", "mode", "size", "type"}] in arrival order (the type flag as
    // one character, "0" for a file), "all_entries_listed" (false past 100000 entries)}.
    Json received() const;

  private:
    struct Tar;
    Service& m_service;
    std::string m_account, m_ns, m_repo, m_tag, m_dockerfile_name;
    bool m_nocache, m_pull;
    std::map<std::string, std::string> m_buildargs;
    std::vector<std::string> m_buildargs_null;
    std::uint64_t m_received = 0;
    std::unique_ptr<Tar> m_tar;
};

}  // namespace cr::emu
