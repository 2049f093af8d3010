// The state read from a fixture, and written back in the same format (GET
// /_sandbox/state), so that a saved state reloads as a fixture.
#include <stdexcept>

#include "state.hpp"
#include "util.hpp"

namespace cr::emu {
namespace {

// Values the fixture leaves out are derived from those already read, so the order matters: created
// feeds the digest, and the digest feeds the id, the layers and the report id. start is the one
// load time shared by all images, which keeps their relative ages consistent.
Image image_from_json(const Json& j, std::int64_t start) {
    Image im;
    im.ns = json_str(j, "namespace");
    im.repo = json_str(j, "repository");
    // The repository is the one required field; an image may have no namespace, and image_to_json
    // then leaves the key out.
    if (im.repo.empty()) {
        throw std::runtime_error("fixture: an image has no repository");
    }
    im.tags = json_strings(j, "tags");
    im.size = json_u64(j, "size", 0);
    // An absolute time wins over an age. With neither, the image is one day old (86400 seconds).
    if (j.contains("created")) {
        im.created = json_i64(j, "created");
    } else {
        im.created = start - json_i64(j, "age_seconds", 86400);
    }
    im.digest = json_str(j, "digest");
    if (im.digest.empty()) {
        // Two images of one repository without digests differ here only by their creation time, so
        // a fixture should give them different ages. With an age instead of a fixed time, the
        // derived digest also changes from one load to the next.
        im.digest = "sha256:" + sha256_hex(im.ns + "/" + im.repo + "#" + std::to_string(im.created));
    }
    im.id = json_str(j, "id");
    if (im.id.empty()) {
        im.id = "sha256:" + sha256_hex("config:" + im.digest);
    }
    im.os = json_str(j, "os", "linux");
    im.architecture = json_str(j, "architecture", "amd64");
    if (j.contains("labels") && j["labels"].is_object()) im.labels = j["labels"];
    if (j.contains("config") && j["config"].is_object()) im.config = j["config"];
    im.layers = json_strings(j, "layers");
    // Placeholder layers are hashed from the digest and an index, so the same digest gives the
    // same three layers.
    if (im.layers.empty()) {
        for (int i = 0; i < 3; ++i) {
            im.layers.push_back("sha256:" + sha256_hex(im.digest + "layer" + std::to_string(i)));
        }
    }
    if (j.contains("report") && j["report"].is_object()) {
        im.report = j["report"];
        // A scanned image always has a scan time: without a usable one, it was scanned
        // scan_age_seconds (an hour by default) before the start.
        if (!im.report.contains("scan_time") || !im.report["scan_time"].is_number_integer() ||
            im.report["scan_time"].get<std::int64_t>() <= 0) {
            // Turns the age into an absolute time and then removes it, so a saved report holds
            // just the time. The age must be read before the erase.
            im.report["scan_time"] = start - json_i64(im.report, "scan_age_seconds", 3600);
            im.report.erase("scan_age_seconds");
        }
        if (!im.report.contains("id")) {
            im.report["id"] = sha256_hex("report" + im.digest).substr(0, 32);
        }
    }
    return im;
}

// The inverse of image_from_json. It writes created, digest, id and layers as they are, never an
// age, so a reloaded image keeps its identity however much later the load happens.
Json image_to_json(const Image& im) {
    Json j;
    if (!im.ns.empty()) j["namespace"] = im.ns;
    j["repository"] = im.repo;
    j["tags"] = im.tags;
    j["digest"] = im.digest;
    j["id"] = im.id;
    j["size"] = im.size;
    j["created"] = im.created;
    j["os"] = im.os;
    j["architecture"] = im.architecture;
    j["labels"] = im.labels;
    j["config"] = im.config;
    j["layers"] = im.layers;
    if (!im.report.is_null()) j["report"] = im.report;
    return j;
}

}  // namespace

// Fills a separate State and installs it in the last step, so a fixture that throws halfway leaves
// the current state untouched. It takes no lock itself: reset() calls it with m_mutex held, and
// locking that mutex again here would deadlock.
void Service::load(const Json& f) {
    if (!f.is_object()) {
        throw std::runtime_error("fixture: the top level must be a JSON object");
    }
    auto st = std::make_unique<State>();
    std::int64_t start = now_s();
    // Drawn anew for each load and not written by state(). It must be set before the accounts are
    // read, since generated token values are signed with it.
    st->token_key = random_hex(32);
    // The fallbacks in this block apply only when the fixture has an "iam" entry; without one, the
    // State keeps its own initial values.
    if (f.contains("iam")) {
        const Json& iam = f["iam"];
        st->client_id = json_str(iam, "client_id", "vx");
        st->client_secret = json_str(iam, "client_secret", "vx");
        st->token_lifetime = static_cast<int>(json_i64(iam, "access_token_lifetime", 3600));
    }
    if (f.contains("users") && f["users"].is_array()) {
        for (const auto& u : f["users"]) {
            // A user without an id is numbered by the users stored so far: after two distinct
            // users the next becomes "user2".
            std::string id = json_str(u, "id", "user" + std::to_string(st->users.size()));
            st->users[id] = json_strings(u, "accounts");
            for (const auto& rt : json_strings(u, "refresh_tokens")) {
                // Refresh tokens are indexed by value, so one listed under two users belongs to
                // the last one read.
                st->refresh_tokens[rt] = id;
            }
        }
    }
    st->message = json_str(f, "message");
    if (f.contains("regions") && f["regions"].is_array()) {
        for (const auto& r : f["regions"]) {
            Region reg;
            reg.name = json_str(r, "name");
            reg.aliases = json_strings(r, "aliases");
            reg.hidden = json_bool(r, "hidden");
            reg.disabled = json_bool(r, "api_disabled");
            if (reg.name.empty()) {
                throw std::runtime_error("fixture: a region has no name");
            }
            st->regions.push_back(std::move(reg));
        }
    }
    for (const auto& b : json_strings(f, "blocked_namespaces")) {
        st->blocked_namespaces.insert(b);
    }
    if (f.contains("exemption_types") && f["exemption_types"].is_array()) {
        st->exemption_types = f["exemption_types"];
    }
    if (f.contains("accounts") && f["accounts"].is_array()) {
        for (const auto& a : f["accounts"]) {
            Account acc;
            acc.id = json_str(a, "id");
            if (acc.id.empty()) {
                throw std::runtime_error("fixture: an account has no id");
            }
            acc.name = json_str(a, "name");
            acc.plan = json_str(a, "plan", "Free");
            acc.iam_authz = json_bool(a, "iam_authz");
            acc.suspended = json_bool(a, "suspended");
            acc.trial = json_bool(a, "trial");
            acc.namespace_limit = static_cast<std::size_t>(json_u64(a, "namespace_limit", 100));
            if (a.contains("quotas") && a["quotas"].is_object()) {
                const Json& q = a["quotas"];
                if (q.contains("limit")) {
                    // The current values serve as fallbacks, so a fixture can set one limit and
                    // keep the default of the other.
                    acc.limit_traffic = json_u64(q["limit"], "traffic", acc.limit_traffic);
                    acc.limit_store = json_u64(q["limit"], "store", acc.limit_store);
                }
                // Records whether usage was given at all, so that state() can leave it out again
                // instead of writing zeros.
                acc.has_usage = q.contains("usage") && q["usage"].is_object();
                if (acc.has_usage) {
                    acc.usage_traffic = json_u64(q["usage"], "traffic");
                    acc.usage_store = json_u64(q["usage"], "store");
                }
            }
            acc.namespaces = json_strings(a, "namespaces");
            if (a.contains("images") && a["images"].is_array()) {
                for (const auto& im : a["images"]) {
                    acc.images.push_back(image_from_json(im, start));
                }
            }
            if (a.contains("tokens") && a["tokens"].is_array()) {
                for (const auto& t : a["tokens"]) {
                    Token tok;
                    // A token without an id gets a random one, which therefore changes with each
                    // reset.
                    tok.id = json_str(t, "id", uuid4());
                    tok.description = json_str(t, "description");
                    tok.expiry = json_i64(t, "expiry");
                    tok.readonly = json_bool(t, "readonly");
                    tok.value = json_str(t, "token");
                    tok.encrypted = json_str(t, "encrypted_token");
                    if (tok.value.empty()) {
                        // Also for an encrypted token: the service decrypts it when asked for it.
                        tok.value = make_jwt({{"jti", tok.id}, {"iss", "cr-sandbox"}, {"sub", acc.id}},
                                             st->token_key);
                    }
                    acc.tokens.push_back(std::move(tok));
                }
            }
            if (a.contains("exemptions") && a["exemptions"].is_array()) {
                for (const auto& e : a["exemptions"]) {
                    Exemption ex;
                    ex.type = json_str(e, "issue_type");
                    ex.issue = json_str(e, "issue_id");
                    // A missing scope becomes an empty object, so the three reads below need no
                    // special case.
                    const Json scope = e.contains("scope") ? e["scope"] : Json::object();
                    ex.ns = json_str(scope, "namespace");
                    ex.repo = json_str(scope, "repository");
                    ex.tag = json_str(scope, "tag");
                    acc.exemptions.push_back(std::move(ex));
                }
            }
            st->accounts.push_back(std::move(acc));
        }
    }
    if (f.contains("public_images") && f["public_images"].is_array()) {
        for (const auto& im : f["public_images"]) {
            st->public_images.push_back(image_from_json(im, start));
        }
    }
    // Generated images for benchmarks: spread over the first account's namespaces.
    if (m_options.generate_images > 0 && !st->accounts.empty()) {
        Account& acc = st->accounts.front();
        if (acc.namespaces.empty()) {
            acc.namespaces.push_back("bench-images");
        }
        static const char* statuses[] = {"OK", "FAIL", "WARN", "UNSUPPORTED", "INCOMPLETE"};
        for (int i = 0; i < m_options.generate_images; ++i) {
            Json j;
            // Round robin over the namespaces, with four consecutive numbers sharing a repository
            // name. With two namespaces, image 5 lands in the second one as gen-app-1, tagged
            // v1.0.5.
            j["namespace"] = acc.namespaces[static_cast<size_t>(i) % acc.namespaces.size()];
            j["repository"] = "gen-app-" + std::to_string(i / 4);
            j["tags"] = Json::array({"v" + std::to_string(i % 4) + ".0." + std::to_string(i)});
            // Sizes spread from 1000000 to just under 91000000 bytes: image 1 gets 1007919.
            j["size"] = 1000000 + (static_cast<std::uint64_t>(i) * 7919u) % 90000000;
            // Ages start at one minute and grow by 3607 seconds per image, wrapping after 400
            // days. Neighbours in a repository thus get different creation times, and so different
            // derived digests.
            j["age_seconds"] = 60 + (i * 3607) % (400 * 86400);
            Json report;
            report["status"] = statuses[i % 5];
            report["vulnerabilities"] = Json::array();
            // Remainder 1 is "FAIL" in statuses, so images 1, 6, 11 and so on carry one finding
            // each, the first being CVE-2026-10001. The others get an empty list.
            if (i % 5 == 1) {
                report["vulnerabilities"].push_back({{"cve_id", "CVE-2026-" + std::to_string(10000 + i)},
                                                     {"summary", "Generated vulnerability"},
                                                     {"security_notices", Json::array()}});
            }
            report["configuration_issues"] = Json::array();
            j["report"] = report;
            acc.images.push_back(image_from_json(j, start));
        }
    }
    // The old State is destroyed here, so no pointer or reference into it may be kept across a
    // load.
    m_state = std::move(st);
}

// Holds the lock for the whole load, so requests that take m_mutex see either the old state or the
// new one. Images built and charts uploaded since the last load are lost.
void Service::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    load(m_fixture);
}

// Writes the keys that load() reads, so a field added to one must be added to the other. Without
// with_secrets, the client secret, refresh tokens and token values become "[redacted]"; such a
// copy still loads, but with that text as its credentials.
Json Service::state(bool with_secrets) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const State& st = *m_state;
    auto secret = [with_secrets](const std::string& value) { return with_secrets ? value : "[redacted]"; };
    Json f;
    f["iam"] = {{"client_id", st.client_id},
                {"client_secret", secret(st.client_secret)},
                {"access_token_lifetime", st.token_lifetime}};
    Json users = Json::array();
    for (const auto& [id, accounts] : st.users) {
        Json u{{"id", id}, {"accounts", accounts}, {"refresh_tokens", Json::array()}};
        // The map goes from token to user, so each user's list is rebuilt by scanning all of it.
        for (const auto& [rt, user] : st.refresh_tokens) {
            if (user == id) u["refresh_tokens"].push_back(secret(rt));
        }
        users.push_back(u);
    }
    f["users"] = users;
    f["message"] = st.message;
    Json regions = Json::array();
    for (const auto& r : st.regions) {
        regions.push_back(
            {{"name", r.name}, {"aliases", r.aliases}, {"hidden", r.hidden}, {"api_disabled", r.disabled}});
    }
    f["regions"] = regions;
    f["blocked_namespaces"] = st.blocked_namespaces;
    f["exemption_types"] = st.exemption_types;
    Json accounts = Json::array();
    for (const auto& a : st.accounts) {
        Json j;
        j["id"] = a.id;
        j["name"] = a.name;
        j["plan"] = a.plan;
        j["iam_authz"] = a.iam_authz;
        j["suspended"] = a.suspended;
        j["trial"] = a.trial;
        j["namespace_limit"] = a.namespace_limit;
        j["quotas"]["limit"] = {{"traffic", a.limit_traffic}, {"store", a.limit_store}};
        if (a.has_usage) {
            j["quotas"]["usage"] = {{"traffic", a.usage_traffic}, {"store", a.usage_store}};
        }
        j["namespaces"] = a.namespaces;
        j["images"] = Json::array();
        for (const auto& im : a.images) j["images"].push_back(image_to_json(im));
        j["tokens"] = Json::array();
        for (const auto& t : a.tokens) {
            Json tj{
                {"id", t.id}, {"description", t.description}, {"expiry", t.expiry}, {"readonly", t.readonly}};
            // Generated values are written too, so a token that had only an encrypted form in the
            // fixture comes back with both.
            if (!t.value.empty()) tj["token"] = secret(t.value);
            if (!t.encrypted.empty()) tj["encrypted_token"] = secret(t.encrypted);
            j["tokens"].push_back(tj);
        }
        j["exemptions"] = Json::array();
        for (const auto& e : a.exemptions) {
            j["exemptions"].push_back(
                {{"issue_type", e.type},
                 {"issue_id", e.issue},
                 {"scope", {{"namespace", e.ns}, {"repository", e.repo}, {"tag", e.tag}}}});
        }
        accounts.push_back(j);
    }
    f["accounts"] = accounts;
    f["public_images"] = Json::array();
    for (const auto& im : st.public_images) f["public_images"].push_back(image_to_json(im));
    return f;
}

// Json::parse throws on malformed text, so a broken built-in fixture shows up at once.
Json Service::default_fixture() { return Json::parse(default_fixture_text()); }

}  // namespace cr::emu
