// The registry protocol's side of the sandbox: the bearer-token service that docker
// asks for access (GET /registry/token), the check of those tokens on every /v2/
// request, the storage quota of pushes, and the images that pushes leave in the API.
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include "responses.hpp"
#include "routes.hpp"
#include "state.hpp"
#include "token_signer.hpp"
#include "util.hpp"

namespace cr::emu {
namespace {

// In seconds. It sets the expiry of the grant and the expires_in told to the client, which have to
// agree.
constexpr int k_registry_token_lifetime = 300;

// Wraps one error in the list form that clients of the registry protocol read:
// {"errors":[{"code":...,"message":...}]}.
HttpResponse registry_error(int status, const std::string& code, const std::string& message) {
    HttpResponse r = json_response(status, {{"errors", Json::array({{{"code", code}, {"message", message}}})}});
    return r;
}

// Gives an empty string when decoding fails or the length is no multiple of 4. registry_token then
// finds no colon in it and answers 401.
std::string decode_base64(const std::string& text) {
    // Four characters decode to three bytes, and one group more is set aside: 8 characters need 6
    // bytes and get 9.
    std::string out((text.size() / 4 + 1) * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || text.size() % 4 != 0) return "";
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes, so each closing `=` takes one off: `YWI=`
    // decodes to 3 bytes and is cut to `ab`.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --len;
    out.resize(len);
    return out;
}

std::string rfc3339_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Takes what stands before the first slash: `team/app/web` gives `team`. A name without a slash
// gives an empty string, which grant_holds reads as no namespace to check.
std::string namespace_of(const std::string& repository) {
    auto slash = repository.find('/');
    return slash == std::string::npos ? "" : repository.substr(0, slash);
}

// Whether the grant's credentials still hold and one of its accounts owns `ns`.
bool grant_holds(Service::State& st, const RegistryGrant& g, const std::string& ns) {
    // A grant from internal_registry_token has no credentials behind it; only its expiry, which
    // registry_allowed tests, ends it.
    if (g.internal) return true;
    // The credentials are looked up again on every call, so removing a refresh token or a registry
    // token ends its grants before their own expiry.
    if (!g.refresh_token.empty() && st.refresh_tokens.count(g.refresh_token) == 0) return false;
    if (!g.token_id.empty()) {
        Account* acc = st.account(g.token_account);
        if (acc == nullptr) return false;
        auto it = std::find_if(acc->tokens.begin(), acc->tokens.end(),
                               [&](const Token& t) { return t.id == g.token_id; });
        if (it == acc->tokens.end() || (it->expiry != 0 && it->expiry <= now_s())) return false;
    }
    // With an empty `ns` only the credentials are checked, which is how registry_allowed first
    // calls this.
    if (ns.empty()) return true;
    for (const auto& id : g.accounts) {
        Account* acc = st.account(id);
        // One owning account is enough, but a suspended one does not count.
        if (acc != nullptr && !acc->suspended && owns(acc, ns)) return true;
    }
    return false;
}

// Signs a token and files the grant under the token's text, which is the key registry_allowed
// looks it up by. opt.token_signer must be set; both callers test it first.
std::string issue(Service::State& st, const ServiceOptions& opt, RegistryGrant grant, const std::string& subject,
                  Json& access_claim) {
    std::int64_t now = now_s();
    grant.expires = now + k_registry_token_lifetime;
    // `nbf` lies ten seconds back, so that a verifier whose clock runs a little behind accepts the
    // token at once. The random `jti` keeps two tokens with otherwise equal claims apart, which
    // would else share one map entry.
    nlohmann::ordered_json claims{{"iss", opt.token_issuer},
                                  {"sub", subject},
                                  {"aud", opt.registry_service},
                                  {"exp", grant.expires},
                                  {"nbf", now - 10},
                                  {"iat", now},
                                  {"jti", random_hex(16)},
                                  {"access", access_claim}};
    std::string token = opt.token_signer->sign(claims);
    // Expired grants are swept whenever a token is issued, which keeps the map from growing
    // without end. erase returns the next position, as the erased iterator is no longer valid.
    for (auto it = st.registry_grants.begin(); it != st.registry_grants.end();) {
        it = it->second.expires <= now ? st.registry_grants.erase(it) : std::next(it);
    }
    st.registry_grants[token] = std::move(grant);
    return token;
}

// GET /registry/token?service=...&scope=repository:NAME:ACTIONS (scope repeated or
// space-separated), with Basic iamrefresh:<refresh token> or token:<registry token>.
HttpResponse registry_token(Ctx& c) {
    if (!c.opt.token_signer) return api_error(404, "CRG0404E", "This sandbox serves no registry.");
    std::string auth = c.req.header("authorization");
    auto unauthorized = [] {
        HttpResponse r = registry_error(401, "UNAUTHORIZED",
                                        "Log in with 'ostrelcloud cr login', or with the user 'token' and a "
                                        "registry token.");
        r.headers.push_back({"WWW-Authenticate", "Basic realm=\"cr-sandbox\""});
        return r;
    };
    if (auth.rfind("Basic ", 0) != 0) return unauthorized();
    std::string pair = decode_base64(auth.substr(6));
    // The first colon ends the user name, so the secret may contain colons itself.
    auto colon = pair.find(':');
    if (colon == std::string::npos) return unauthorized();
    std::string user = pair.substr(0, colon);
    std::string secret = pair.substr(colon + 1);
    RegistryGrant grant;
    bool readonly = false;
    std::string subject;
    if (user == "iamrefresh") {
        auto it = c.st.refresh_tokens.find(secret);
        if (secret.empty() || it == c.st.refresh_tokens.end()) return unauthorized();
        grant.refresh_token = secret;
        // A login covers all accounts listed for the user, a registry token only the account that
        // holds it.
        grant.accounts = c.st.users[it->second];
        subject = it->second;
    } else if (user == "token") {
        for (const auto& acc : c.st.accounts) {
            for (const auto& t : acc.tokens) {
                // An expired token is passed over like an unknown one, so both end in the same
                // 401.
                if (!secret.empty() && t.value == secret && (t.expiry == 0 || t.expiry > now_s())) {
                    grant.token_id = t.id;
                    grant.token_account = acc.id;
                    grant.accounts = {acc.id};
                    readonly = t.readonly;
                    subject = "token:" + t.id;
                }
            }
        }
        if (grant.token_id.empty()) return unauthorized();
    } else {
        return unauthorized();
    }
    Json access = Json::array();
    for (auto range = c.req.params.equal_range("scope"); range.first != range.second; ++range.first) {
        for (const auto& scope : split(range.first->second, ' ')) {
            // Cutting at the first and the last colon keeps a name with a colon whole:
            // `repository:team/app:pull,push` gives type `repository`, name `team/app` and actions
            // `pull,push`. A scope with fewer than two colons is skipped.
            auto first = scope.find(':');
            auto last = scope.rfind(':');
            if (first == std::string::npos || last == first) continue;
            std::string type = scope.substr(0, first);
            std::string name = scope.substr(first + 1, last - first - 1);
            if (type != "repository") continue;  // the catalogue is nobody's
            Json granted = Json::array();
            grant.access[name];  // asked for, even when nothing is granted
            // grant_holds accepts an empty namespace, so the second test is what keeps a name
            // without a slash from being granted.
            if (grant_holds(c.st, grant, namespace_of(name)) && !namespace_of(name).empty()) {
                for (const auto& action : split(scope.substr(last + 1), ',')) {
                    // Asked for `pull,push`, a read-only token gets `pull` alone. The client is
                    // not sent an error; it sees the shorter list of actions. insert reports
                    // whether the action is new, so a repeated one is listed once.
                    bool ok = action == "pull" || (action == "push" && !readonly);
                    if (ok && grant.access[name].insert(action).second) granted.push_back(action);
                }
            }
            access.push_back({{"type", "repository"}, {"name", name}, {"actions", granted}});
        }
    }
    std::string token = issue(c.st, c.opt, std::move(grant), subject, access);
    // Never a refresh token: docker would keep it in place of the credentials.
    return json_response(200, {{"token", token},
                               {"access_token", token},
                               {"expires_in", k_registry_token_lifetime},
                               {"issued_at", rfc3339_now()}});
}

// The prefix is seven characters long, and a longer text is required so that something follows it.
// An empty result makes registry_allowed answer with a challenge.
std::string bearer(const std::string& authorization) {
    if (authorization.size() > 7 &&
        (authorization.rfind("Bearer ", 0) == 0 || authorization.rfind("bearer ", 0) == 0)) {
        return authorization.substr(7);
    }
    return "";
}

}  // namespace

std::vector<Route> registry_auth_routes() { return {{"GET", "/registry/token", registry_token}}; }

// Answers challenge where a new token could help: it is absent, unknown or expired, its
// credentials are gone, or it was not issued for this repository. Answers denied where the token
// names the repository but does not carry the action, or its accounts no longer own the namespace.
RegistryAccess Service::registry_allowed(const std::string& authorization, const std::string& repository,
                                         const std::string& action) {
    std::string token = bearer(authorization);
    if (token.empty()) return RegistryAccess::challenge;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_state->registry_grants.find(token);
    if (it == m_state->registry_grants.end() || it->second.expires <= now_s()) return RegistryAccess::challenge;
    const RegistryGrant& g = it->second;
    if (!grant_holds(*m_state, g, "")) return RegistryAccess::challenge;
    // Without a repository a valid token is enough. Internal grants have to leave here, because
    // their `access` map is never filled and the lookup below would fail.
    if (repository.empty() || g.internal) return RegistryAccess::allowed;
    auto a = g.access.find(repository);
    // A repository that was asked for but not granted has an empty entry, so it gets past this
    // line and is denied below.
    if (a == g.access.end()) return RegistryAccess::challenge;
    if (a->second.count(action) == 0 || !grant_holds(*m_state, g, namespace_of(repository))) {
        return RegistryAccess::denied;
    }
    return RegistryAccess::allowed;
}

// The rights stand only in the signed claim, while the grant itself is just marked internal. Gives
// an empty string when there is no signer, and an empty `repository` asks for the catalogue.
std::string Service::internal_registry_token(const std::string& repository) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_options.token_signer) return "";
    RegistryGrant grant;
    grant.internal = true;
    Json access = Json::array();
    if (repository.empty()) {
        access.push_back({{"type", "registry"}, {"name", "catalog"}, {"actions", Json::array({"*"})}});
    } else {
        access.push_back(
            {{"type", "repository"}, {"name", repository}, {"actions", Json::array({"pull", "push", "delete"})}});
    }
    return issue(*m_state, m_options, std::move(grant), "cr-sandbox", access);
}

// An empty string means that the upload may go on: it fits, the quota is unlimited, or no account
// owns the namespace.
std::string Service::storage_quota_refusal(const std::string& repository, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Account* acc = m_state->namespace_owner(namespace_of(repository));
    if (acc == nullptr || acc->limit_store == k_unlimited) return "";
    // The unsigned subtraction is done only once usage is known to be within the limit, or it
    // would wrap; usage + bytes is avoided since it could overflow. With a limit of 100 and 90
    // used, 10 bytes fit and 11 do not.
    if (acc->usage_store <= acc->limit_store && bytes <= acc->limit_store - acc->usage_store) return "";
    // Rounds up, so that a single byte shows as 1 MB and not as 0.
    auto mb = [](std::uint64_t b) { return std::to_string((b + k_megabyte - 1) / k_megabyte); };
    return "The push would exceed the storage quota of the account: " + mb(acc->usage_store) + " MB of " +
           mb(acc->limit_store) + " MB are used and this upload needs " + mb(bytes) +
           " MB more. Remove images or raise the quota with 'ostrelcloud cr quota-set'.";
}

void Service::add_storage_usage(const std::string& repository, std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Account* acc = m_state->namespace_owner(namespace_of(repository));
    if (acc != nullptr) acc->usage_store += bytes;
}

void Service::register_pushed(const PushedImage& p) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string ns = namespace_of(p.repository);
    Account* acc = m_state->namespace_owner(ns);
    if (acc == nullptr) return;
    // Skips the namespace and its slash: `team/app/web` leaves `app/web`.
    std::string repo = p.repository.substr(ns.size() + 1);
    Image* existing = nullptr;
    for (auto& im : acc->images) {
        if (im.ns != ns || im.repo != repo) continue;
        if (im.digest == p.digest) {
            existing = &im;
        } else if (!p.tag.empty()) {
            // Within a repository a tag belongs to one image, so pushing it with a new digest
            // takes it from the image that had it.
            im.tags.erase(std::remove(im.tags.begin(), im.tags.end(), p.tag), im.tags.end());
        }
    }
    if (existing == nullptr) {
        Image im;
        im.ns = ns;
        im.repo = repo;
        im.id = p.config_digest;
        im.digest = p.digest;
        im.size = p.size;
        // A host marks the image as held by the registry: deleting it through the API then queues
        // an operation there too.
        im.host = m_options.registry_host;
        im.manifest = p.manifest;
        im.manifest_type = p.manifest_type;
        im.layers = p.layers;
        im.os = json_str(p.config, "os", "linux");
        im.architecture = json_str(p.config, "architecture", "amd64");
        if (p.config.contains("config") && p.config["config"].is_object()) {
            im.config = p.config["config"];
            if (im.config.contains("Labels") && im.config["Labels"].is_object()) im.labels = im.config["Labels"];
        }
        // The time of the push stands unless the image's configuration has a creation time that
        // can be read.
        im.created = now_s();
        std::string created = json_str(p.config, "created");
        std::tm tm{};
        // Only the 19 characters up to the seconds are parsed, and timegm takes them as UTC:
        // 1970-01-01T00:01:00.5Z gives 60.
        if (created.size() >= 19 && ::strptime(created.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm) != nullptr) {
            im.created = static_cast<std::int64_t>(::timegm(&tm));
        }
        // Queued for scanning for a moment, then a report derived from the image: a
        // freshly pushed image carries no known vulnerability.
        im.report = {{"id", sha256_hex("report" + p.digest).substr(0, 32)},
                     {"scan_time", now_s() + m_options.scan_delay_s},
                     {"status", "OK"},
                     {"vulnerabilities", Json::array()},
                     {"configuration_issues", Json::array()}};
        acc->images.push_back(std::move(im));
        // Taken after push_back, which may move the images to new storage.
        existing = &acc->images.back();
    }
    if (!p.tag.empty() && std::find(existing->tags.begin(), existing->tags.end(), p.tag) == existing->tags.end()) {
        existing->tags.push_back(p.tag);
    }
    // Images left without a tag are gone from the listing, as in the registry's.
    acc->images.erase(std::remove_if(acc->images.begin(), acc->images.end(),
                                     [&](const Image& im) {
                                         // The image just pushed stays even without a tag, as
                                         // after a push by digest. Another image of the repository
                                         // goes if this push took its last tag.
                                         return im.ns == ns && im.repo == repo && im.tags.empty() &&
                                                im.digest != p.digest;
                                     }),
                      acc->images.end());
}

}  // namespace cr::emu
