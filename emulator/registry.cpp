// The registry API (/api/v1): namespaces, images, tokens, quotas, plans and the
// IAM-authorization switch of an account, and the message of the day.
#include <re2/re2.h>

#include <algorithm>
#include <ctime>

#include "iam.hpp"
#include "report.hpp"
#include "responses.hpp"
#include "routes.hpp"
#include "state.hpp"
#include "util.hpp"

namespace cr::emu {
namespace {

// One letter or digit at each end and 2 to 28 characters between them make 4 to 30 in all: `abc`
// is refused, `a--b` passes. The pattern is static, so it is compiled once.
bool valid_namespace(const std::string& ns) {
    static const RE2 re("^[a-z0-9][a-z0-9_-]{2,28}[a-z0-9]$");
    return RE2::FullMatch(ns, re);
}

// Takes seconds since the epoch: 0 gives 1970-01-01T00:00:00Z. The Z is plain text in the format
// and is right only because gmtime_r works in UTC.
std::string rfc3339(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// `tail` brings its own separator, `:tag` or `@digest`. An empty namespace is left out with its
// slash, so host `h`, repository `r` and tail `:1` give `h/r:1`.
std::string full_ref(const ServiceOptions& opt, const Image& im, const std::string& tail) {
    std::string s = (im.host.empty() ? opt.image_host : im.host) + "/";
    if (!im.ns.empty()) s += im.ns + "/";
    return s + im.repo + tail;
}

Json image_list_item(const Ctx& c, const Account* acc, const Image& im) {
    Counts counts;
    // The report is rendered only for its status and for the tallies it leaves in `counts`, so it
    // has to come before the count fields below.
    Json report = render_report(acc, im, "", counts, true);
    std::string status = report["status"].get<std::string>();
    Json j;
    j["Id"] = im.id;
    j["ParentId"] = "";
    Json tags = Json::array();
    for (const auto& t : im.tags) tags.push_back(full_ref(c.opt, im, ":" + t));
    j["DigestTags"] = Json::object();
    j["DigestTags"][im.digest] = tags;
    j["RepoTags"] = tags;
    j["RepoDigests"] = Json::array({full_ref(c.opt, im, "@" + im.digest)});
    j["Created"] = im.created;
    j["Size"] = im.size;
    j["VirtualSize"] = im.size;
    // An image without labels shows null, not an empty object.
    j["Labels"] = im.labels.empty() ? Json(nullptr) : im.labels;
    // A string and not a boolean, since it has a third wording. It stays empty for a status other
    // than the four tested below.
    std::string vulnerable;
    if (status == "FAIL") {
        vulnerable = "true";
    } else if (status == "OK" || status == "WARN") {
        vulnerable = "false";
    } else if (status == "UNSUPPORTED") {
        vulnerable = "Unsupported OS";
    }
    j["Vulnerable"] = vulnerable;
    j["VulnerabilityCount"] = counts.active_vulns;
    j["ConfigurationIssueCount"] = counts.active_config;
    // Exempt issues are not part of this sum: 2 active vulnerabilities, 1 active configuration
    // issue and 3 exempt ones give an IssueCount of 3 and an ExemptIssueCount of 3.
    j["IssueCount"] = counts.active_vulns + counts.active_config;
    j["ExemptIssueCount"] = counts.exempt_vulns + counts.exempt_config;
    return j;
}

// Builds the record key by key, so a key of `src` that is not named here is dropped. What `src`
// lacks comes out in one of three ways: text fields as "", fields such as Env and Cmd as null, and
// ExposedPorts, Healthcheck and StopSignal not at all.
Json config_record(const Json& src) {
    Json c;
    c["Hostname"] = json_str(src, "Hostname", "");
    c["Domainname"] = json_str(src, "Domainname", "");
    c["User"] = json_str(src, "User", "");
    c["AttachStdin"] = false;
    c["AttachStdout"] = false;
    c["AttachStderr"] = false;
    if (src.contains("ExposedPorts") && src["ExposedPorts"].is_object() && !src["ExposedPorts"].empty()) {
        c["ExposedPorts"] = src["ExposedPorts"];
    }
    c["Tty"] = false;
    c["OpenStdin"] = false;
    c["StdinOnce"] = false;
    // `src` is const, and [] on a const object must not be used with a missing key, hence the
    // contains test before each lookup.
    c["Env"] = src.contains("Env") ? src["Env"] : Json(nullptr);
    c["Cmd"] = src.contains("Cmd") ? src["Cmd"] : Json(nullptr);
    if (src.contains("Healthcheck")) c["Healthcheck"] = src["Healthcheck"];
    c["Image"] = json_str(src, "Image", "");
    c["Volumes"] = src.contains("Volumes") ? src["Volumes"] : Json(nullptr);
    c["WorkingDir"] = json_str(src, "WorkingDir", "");
    c["Entrypoint"] = src.contains("Entrypoint") ? src["Entrypoint"] : Json(nullptr);
    c["OnBuild"] = src.contains("OnBuild") ? src["OnBuild"] : Json(nullptr);
    c["Labels"] = src.contains("Labels") ? src["Labels"] : Json(nullptr);
    if (src.contains("StopSignal")) c["StopSignal"] = src["StopSignal"];
    return c;
}

// One stored configuration fills both ContainerConfig and Config. They can differ in Labels alone.
Json inspection(const Image& im) {
    Json j;
    j["Id"] = im.id;
    j["Parent"] = "";
    j["Comment"] = "";
    j["Created"] = rfc3339(im.created);
    j["Container"] = "";
    j["ContainerConfig"] = config_record(im.config);
    j["DockerVersion"] = "";
    j["Author"] = json_str(im.config, "Author", "");
    Json cfg = config_record(im.config);
    // The labels kept on the image stand in only when the configuration has none; the two sets are
    // not merged.
    if (cfg["Labels"].is_null() && !im.labels.empty()) cfg["Labels"] = im.labels;
    j["Config"] = cfg;
    j["Architecture"] = im.architecture;
    j["Os"] = im.os;
    j["Size"] = im.size;
    j["VirtualSize"] = im.size;
    j["RootFS"] = {{"Type", "layers"}, {"Layers", im.layers}};
    return j;
}

// Must not use c.account: its route is registered without authenticate.
HttpResponse message_of_the_day(Ctx& c) {
    if (c.st.message.empty()) return api_error(404, "CRG0404E", "No message.");
    return json_response(200, Json(c.st.message));
}

// ---- namespaces

HttpResponse list_namespaces(Ctx& c) {
    Account& acc = *c.account;
    Json list = Json::array();
    // Sorted in a copy, so that listing leaves the account's own order as it is.
    std::vector<std::string> sorted = acc.namespaces;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& n : sorted) list.push_back(n);
    return json_response(200, list);
}

// The order of the checks decides the answer. An account that already owns the name gets 200 and
// no second entry, even when it is at its limit or the name is blocked; a new name gets 201.
HttpResponse add_namespace(Ctx& c) {
    Account& acc = *c.account;
    // The segments of /api/v1/namespaces/NAME count from 0, so the name is number 3.
    const std::string& ns = c.req.segments[3];
    if (!valid_namespace(ns)) return api_error(400, "CRN0007E");
    if (owns(&acc, ns)) return json_response(200, {{"namespace", ns}});
    if (c.st.blocked_namespaces.count(ns) > 0) return api_error(403, "CRN0008E");
    if (c.st.namespace_owner(ns) != nullptr) return api_error(409, "CRN0003E");
    // Compared before the name is added: with a limit of 3, the third namespace is accepted and
    // the fourth refused.
    if (acc.namespaces.size() >= acc.namespace_limit) return api_error(403, "CRN0009E");
    acc.namespaces.push_back(ns);
    return json_response(201, {{"namespace", ns}});
}

HttpResponse remove_namespace(Ctx& c) {
    Account& acc = *c.account;
    const std::string& ns = c.req.segments[3];
    if (!valid_namespace(ns)) return api_error(400, "CRN0007E");
    if (!owns(&acc, ns)) return api_error(403, "CRG0002E");
    acc.namespaces.erase(std::remove(acc.namespaces.begin(), acc.namespaces.end(), ns), acc.namespaces.end());
    for (const auto& im : acc.images) {
        // register_pushed gives the images it adds a host, and such images need an operation on
        // the registry as well. No manifest and no tags are passed, so nothing is put back. This
        // has to run before the erase below, while the images are still there to read.
        if (im.ns == ns && !im.host.empty()) c.st.backend_ops.push_back({ns + "/" + im.repo, im.digest, "", "", {}});
    }
    acc.images.erase(
        std::remove_if(acc.images.begin(), acc.images.end(), [&](const Image& im) { return im.ns == ns; }),
        acc.images.end());
    // Left in place, the exemptions would still be there if the account added the same namespace
    // again.
    acc.exemptions.erase(std::remove_if(acc.exemptions.begin(), acc.exemptions.end(),
                                        [&](const Exemption& e) { return e.ns == ns; }),
                         acc.exemptions.end());
    return no_content();
}

// ---- images

HttpResponse list_images(Ctx& c) {
    Account& acc = *c.account;
    bool ostrel = c.req.param("includeOstrel") == "true";
    std::string ns = c.req.param("namespace");
    std::string repo = c.req.param("repository");
    // An account without namespaces gets an error, not an empty list, unless it asked for the
    // public images too.
    if (acc.namespaces.empty() && !ostrel) return api_error(404, "CRI0001I");
    Json list = Json::array();
    for (const auto& im : acc.images) {
        // An empty filter lets every image through; with both given, an image has to match both.
        if (!ns.empty() && im.ns != ns) continue;
        if (!repo.empty() && im.repo != repo) continue;
        list.push_back(image_list_item(c, &acc, im));
    }
    if (ostrel) {
        for (const auto& im : c.st.public_images) {
            if (!ns.empty() && im.ns != ns) continue;
            if (!repo.empty() && im.repo != repo) continue;
            list.push_back(image_list_item(c, &acc, im));
        }
    }
    return json_response(200, list);
}

// GET .../<reference>/json inspects an image; DELETE .../<reference> untags it (and
// removes it with its last tag, or when named by digest).
HttpResponse image_by_reference(Ctx& c) {
    const std::string& m = c.req.method;
    const auto& s = c.req.segments;
    Account& acc = *c.account;
    // The shortest path to inspect is api/v1/images/NAME/json, five segments; with four, `json`
    // would be the reference itself. For DELETE a last segment `json` stays part of the reference.
    bool inspect = m == "GET" && s.back() == "json" && s.size() >= 5;
    // The route names no method, so refusing the others falls to this handler. A GET that does not
    // end in /json is refused here too.
    if (!inspect && m != "DELETE") return api_error(405, "CRG0011E", "Method not allowed.");
    // The reference may itself contain slashes, so it is put together again from segment 3 on,
    // without the closing `json` of an inspection.
    std::string text = join_segments(s, 3, inspect ? s.size() - 1 : s.size());
    ImageRef ref;
    if (!parse_ref(text, ref)) return api_error(400, "CRI0101E");
    Image* im = nullptr;
    if (ref.ns.empty()) {
        if (inspect) im = find_image(c.st.public_images, ref);
    } else if (owns(&acc, ref.ns)) {
        im = find_image(acc.images, ref);
    } else if (c.st.namespace_owner(ref.ns) != nullptr) {
        return api_error(403, "CRG0002E");
    }
    // A namespace that nobody owns ends here with 404, while one that belongs to another account
    // was refused with 403 above.
    if (im == nullptr) return api_error(404, "CRI0103E");
    if (inspect) return json_response(200, inspection(*im));
    if (ref.ns.empty()) return api_error(403, "CRG0002E");
    std::string untagged;
    // A digest takes precedence and drops all tags. For an image tagged `1` and `2`, deleting `:1`
    // leaves it with `2`, and deleting it by digest leaves no tag, so that the image itself goes
    // below.
    if (!ref.digest.empty()) {
        untagged = full_ref(c.opt, *im, "@" + im->digest);
        im->tags.clear();
    } else {
        untagged = full_ref(c.opt, *im, ":" + ref.tag);
        im->tags.erase(std::remove(im->tags.begin(), im->tags.end(), ref.tag), im->tags.end());
    }
    // Has to stand between the two steps around it: after the tags were edited, since im->tags
    // must hold just those that remain, and before the erase, which may leave `im` pointing at
    // another image or at none.
    if (!im->host.empty()) {
        // The registry deletes a manifest with all its tags: those the image keeps are
        // put back.
        c.st.backend_ops.push_back({im->ns + "/" + im->repo, im->digest, im->manifest, im->manifest_type, im->tags});
    }
    if (im->tags.empty()) {
        // A copy, because remove_if moves images about while the lambda still compares; a
        // reference into *im could change on the way.
        std::string digest = im->digest;
        acc.images.erase(std::remove_if(acc.images.begin(), acc.images.end(),
                                        [&](const Image& x) { return x.digest == digest; }),
                         acc.images.end());
    }
    return json_response(200, {{"Untagged", untagged}});
}

// ---- tokens

HttpResponse list_tokens(Ctx& c) {
    Account& acc = *c.account;
    Json list = Json::array();
    for (const auto& t : acc.tokens) {
        Json j;
        j["_id"] = t.id;
        j["owner"] = acc.id;
        // A token held in encrypted form goes out in encrypted_token, and `token` is then empty.
        j["token"] = t.encrypted.empty() ? t.value : "";
        if (!t.encrypted.empty()) j["encrypted_token"] = t.encrypted;
        // An expiry of 0 stands for a token that does not expire, and the field is left out.
        if (t.expiry != 0) j["expiry"] = t.expiry;
        if (!t.description.empty()) j["secondary_owner"] = t.description;
        if (t.readonly) j["readonly"] = true;
        list.push_back(j);
    }
    return json_response(200, {{"tokens", list}});
}

HttpResponse create_token(Ctx& c) {
    Account& acc = *c.account;
    std::string desc = c.req.param("secondaryOwner");
    // Up to 199 bytes pass.
    if (desc.size() >= 200) return api_error(400, "CRT0010E");
    Token t;
    t.id = uuid4();
    t.description = desc;
    // Only the exact text `true` counts in both parameters: anything else, or nothing, gives a
    // read-only token that expires after 24 hours.
    t.readonly = c.req.param("write") != "true";
    t.expiry = c.req.param("permanent") == "true" ? 0 : now_s() + 24LL * 3600;
    Json claims{{"jti", t.id},
                {"iss", "cr-sandbox"},
                {"sub", acc.id},
                {"access", t.readonly ? "read" : "write"},
                {"iat", now_s()}};
    // A permanent token has no `exp` claim at all; a 0 there would read as long expired.
    if (t.expiry != 0) claims["exp"] = t.expiry;
    t.value = make_jwt(claims, c.st.token_key);
    // registry_token recognises a token by comparing it with this stored value, not by reading its
    // claims, so a token counts only while it is in this list.
    acc.tokens.push_back(t);
    return json_response(200, {{"token", t.value}});
}

// Gives an iterator, so that delete_token can erase what it finds. Callers must compare it with
// end() before using it.
std::vector<Token>::iterator find_token(Account& acc, const std::string& id) {
    return std::find_if(acc.tokens.begin(), acc.tokens.end(), [&](const Token& t) { return t.id == id; });
}

HttpResponse get_token(Ctx& c) {
    Account& acc = *c.account;
    auto it = find_token(acc, c.req.segments[3]);
    if (it == acc.tokens.end()) return api_error(404, "CRT0102E");
    return json_response(200, {{"token", it->value}});
}

HttpResponse delete_token(Ctx& c) {
    Account& acc = *c.account;
    auto it = find_token(acc, c.req.segments[3]);
    if (it == acc.tokens.end()) return api_error(404, "CRT0102E");
    // Registry grants made from this token end with it, since grant_holds looks the token up again
    // on each check.
    acc.tokens.erase(it);
    return no_content();
}

// ---- quotas, plans, IAM authorization

HttpResponse get_quotas(Ctx& c) {
    Account& acc = *c.account;
    Json j;
    if (acc.has_usage) j["usage"] = {{"traffic", acc.usage_traffic}, {"store", acc.usage_store}};
    // The limits are held and sent in bytes, although set_quotas takes them in megabytes.
    j["limit"] = {{"traffic", acc.limit_traffic}, {"store", acc.limit_store}};
    return json_response(200, j);
}

// Checks everything before it stores anything, so a refused request leaves both quotas as they
// were.
HttpResponse set_quotas(Ctx& c) {
    Account& acc = *c.account;
    Json body = parse_json(c.req.body);
    if (body.is_discarded() || !body.is_object()) return api_error(400, "CRQ0105E");
    for (const char* key : {"traffic", "store"}) {
        // A key may be missing, but one that is there must be a whole number of at least 0: -1,
        // 1.5 and "5" are refused.
        if (body.contains(key) && !body[key].is_number_unsigned() &&
            !(body[key].is_number_integer() && body[key].get<std::int64_t>() >= 0)) {
            return api_error(400, "CRQ0105E");
        }
    }
    std::uint64_t traffic = json_u64(body, "traffic");
    std::uint64_t store = json_u64(body, "store");
    bool free_plan = acc.plan == "Free" || acc.plan == "free";
    // The free plan's caps are in megabytes, so they are compared before the conversion to bytes.
    // A value equal to the cap is accepted.
    if (free_plan && store > k_free_store_mb) return api_error(403, "CRQ0103E");
    if (free_plan && traffic > k_free_traffic_mb) return api_error(403, "CRQ0104E");
    // Megabytes to bytes; all bits set stays unlimited, and a number of megabytes
    // with no byte count is refused rather than wrapped.
    auto to_bytes = [](std::uint64_t mb, std::uint64_t& bytes) {
        if (mb == k_unlimited) {
            bytes = k_unlimited;
            return true;
        }
        // Dividing the maximum keeps this test from overflowing, as multiplying first could.
        if (mb > k_unlimited / k_megabyte) return false;
        bytes = mb * k_megabyte;
        return true;
    };
    std::uint64_t traffic_bytes = 0;
    std::uint64_t store_bytes = 0;
    if (!to_bytes(traffic, traffic_bytes) || !to_bytes(store, store_bytes)) {
        return api_error(400, "CRQ0105E");
    }
    // 0 leaves a quota as it is.
    if (traffic != 0) acc.limit_traffic = traffic_bytes;
    if (store != 0) acc.limit_store = store_bytes;
    return no_content();
}

HttpResponse get_plan(Ctx& c) { return json_response(200, {{"plan", c.account->plan}}); }

HttpResponse set_plan(Ctx& c) {
    Account& acc = *c.account;
    Json body = parse_json(c.req.body);
    if (body.is_discarded() || !body.is_object() || !body.contains("plan") || !body["plan"].is_string()) {
        return api_error(400, "CRQ0305E");
    }
    std::string plan = body["plan"].get<std::string>();
    // Both plans are compared in lower case, so `FREE` and `Free` are the same request.
    std::string lower = plan;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    std::string current = acc.plan;
    std::transform(current.begin(), current.end(), current.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (lower != "free" && lower != "standard") return api_error(403, "CRQ0306E");
    // Going back to the free plan is refused, but asking for it while on it succeeds and changes
    // nothing.
    if (lower == "free" && current != "free") return api_error(403, "CRQ0303E");
    if (lower == "standard" && acc.trial) return api_error(403, "CRQ0304E");
    // Stored in one fixed spelling, whatever the request used; set_quotas knows the free plan only
    // as `Free` or `free`.
    acc.plan = lower == "free" ? "Free" : "Standard";
    // Lifts both limits on every accepted request for this plan, even if the account had it
    // already and had set lower quotas since.
    if (lower == "standard") {
        acc.limit_traffic = k_unlimited;
        acc.limit_store = k_unlimited;
    }
    return no_content();
}

HttpResponse set_iam_authz(Ctx& c) {
    Account& acc = *c.account;
    Json body = parse_json(c.req.body);
    if (body.is_discarded() || !body.is_object() || !body.contains("iam_authz") ||
        !body["iam_authz"].is_boolean()) {
        return api_error(400, "CRQ0106E");
    }
    bool on = body["iam_authz"].get<bool>();
    // The switch goes one way. Off to on, on to on and off to off succeed; on to off is refused.
    if (!on && acc.iam_authz) return api_error(403, "CRQ0308E");
    acc.iam_authz = acc.iam_authz || on;
    return no_content();
}

}  // namespace

// Handlers that use c.account dereference it without a test, so each of them is listed with
// authenticate. A new route of that kind needs it as well.
std::vector<Route> registry_routes() {
    return {
        {"GET", "/api/v1/messages", message_of_the_day},
        {"GET", "/api/v1/namespaces", list_namespaces, authenticate},
        {"PUT", "/api/v1/namespaces/*", add_namespace, authenticate},
        {"DELETE", "/api/v1/namespaces/*", remove_namespace, authenticate},
        {"GET", "/api/v1/images", list_images, authenticate},
        {"", "/api/v1/images/*/**", image_by_reference, authenticate},
        {"GET", "/api/v1/tokens", list_tokens, authenticate},
        {"POST", "/api/v1/tokens", create_token, authenticate},
        {"GET", "/api/v1/tokens/*", get_token, authenticate},
        {"DELETE", "/api/v1/tokens/*", delete_token, authenticate},
        {"GET", "/api/v1/quotas", get_quotas, authenticate},
        {"PATCH", "/api/v1/quotas", set_quotas, authenticate},
        {"GET", "/api/v1/plans", get_plan, authenticate},
        {"PATCH", "/api/v1/plans", set_plan, authenticate},
        {"PATCH", "/api/v1/auth", set_iam_authz, authenticate},
        // Anything else under /api/v1 is checked like the rest before it is refused.
        {"", "/api/v1/**", no_such_operation, authenticate},
    };
}

}  // namespace cr::emu
