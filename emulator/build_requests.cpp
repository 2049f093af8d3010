// A build request: its checks before the upload (POST /api/v1/builds), and the image a
// finished build leaves in the account; the steps already built, for the cache.
#include "iam.hpp"
#include "image_ref.hpp"
#include "responses.hpp"
#include "state.hpp"
#include "util.hpp"

namespace cr::emu {

// Runs the checks in a fixed order under m_mutex: authentication, tag, namespace ownership, build
// arguments. The first one that fails fills error and returns nullptr, so a non-null session means
// that every check passed. authenticate must come first, because the ownership check and the
// session both use c.account.
std::unique_ptr<BuildSession> Service::start_build(const HttpRequest& req, HttpResponse& error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Ctx c{req, *m_state, m_options};
    if (!authenticate(c, error)) return nullptr;
    std::string t = req.param("t");
    if (t.empty()) {
        error = api_error(400, "CRB0001E",
                          "A build needs a tag: the image reference to build, such as "
                          "namespace/repository:tag.");
        return nullptr;
    }
    ImageRef ref;
    // A build target needs a namespace and cannot name a digest: "team/app:1" passes, while
    // "app:1" or a reference ending in "@sha256:..." gets a 400.
    if (!parse_ref(t, ref) || ref.ns.empty() || !ref.digest.empty()) {
        error = api_error(400, "CRI0101E");
        return nullptr;
    }
    if (!owns(c.account, ref.ns)) {
        error = api_error(403, "CRG0002E");
        return nullptr;
    }
    std::map<std::string, std::string> args;
    std::vector<std::string> nulls;
    std::string raw = req.param("buildargs");
    // The literal text "null" counts as no arguments, like an absent parameter; otherwise it would
    // parse as a JSON null and fail the object check.
    if (!raw.empty() && raw != "null") {
        Json j = parse_json(raw);
        if (j.is_discarded() || !j.is_object()) {
            error = api_error(400, "CRB0002E", "The build arguments are not a valid JSON object.");
            return nullptr;
        }
        for (auto it = j.begin(); it != j.end(); ++it) {
            // Arguments without a value are kept apart from those with one: {"A":"1","B":null}
            // gives args A=1 and nulls [B]. A number or boolean, as in {"A":1}, refuses the whole
            // request.
            if (it->is_string()) {
                args[it.key()] = it->get<std::string>();
            } else if (it->is_null()) {
                nulls.push_back(it.key());
            } else {
                error = api_error(400, "CRB0002E", "The build arguments are not a valid JSON object.");
                return nullptr;
            }
        }
    }
    std::string dockerfile = req.param("dockerfile");
    if (dockerfile.empty()) dockerfile = "Dockerfile";
    return std::make_unique<BuildSession>(*this, c.account->id, ref.ns, ref.repo, ref.tag, dockerfile,
                                          req.param("nocache") == "true", req.param("pull") == "true",
                                          std::move(args), std::move(nulls));
}

// Takes m_mutex itself, so the caller must not hold it. The account is looked up again by id
// because reset() can replace the state while a build runs; if it is gone, nothing is registered.
void Service::register_build(const std::string& account, const std::string& ns, const std::string& repo,
                             const std::string& tag, const std::string& id, const std::string& digest,
                             std::uint64_t size, const Json& config) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Account* acc = m_state->account(account);
    if (acc == nullptr) return;
    for (auto& im : acc->images) {
        if (im.ns == ns && im.repo == repo) {
            // The tag moves to the new image: an older one tagged "1" and "latest" keeps "1" when
            // "latest" is rebuilt, and one left without tags is dropped below.
            im.tags.erase(std::remove(im.tags.begin(), im.tags.end(), tag), im.tags.end());
        }
    }
    acc->images.erase(std::remove_if(acc->images.begin(), acc->images.end(),
                                     [](const Image& im) { return im.tags.empty(); }),
                      acc->images.end());
    Image im;
    im.ns = ns;
    im.repo = repo;
    im.tags = {tag};
    im.id = id;
    im.digest = digest;
    im.size = size;
    im.created = now_s();
    im.config = config;
    for (int i = 0; i < 2; ++i) {
        im.layers.push_back("sha256:" + sha256_hex(digest + "layer" + std::to_string(i)));
    }
    // A new image is queued for scanning.
    im.report = {{"id", sha256_hex("report" + digest).substr(0, 32)},
                 {"scan_time", now_s()},
                 {"status", "INCOMPLETE"},
                 {"vulnerabilities", Json::array()},
                 {"configuration_issues", Json::array()}};
    acc->images.push_back(std::move(im));
}

// Test and insert happen under one lock, so of two builds adding the same key at once just one
// gets true.
bool Service::build_cache_insert(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state->build_cache.insert(key).second;
}

void Service::build_cache_erase(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state->build_cache.erase(key);
}

}  // namespace cr::emu
