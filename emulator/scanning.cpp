// The scanning service (/api/v3): vulnerability reports and the account's exemptions.
#include <re2/re2.h>

#include <algorithm>

#include "iam.hpp"
#include "report.hpp"
#include "responses.hpp"
#include "routes.hpp"
#include "state.hpp"

namespace cr::emu {
namespace {

HttpResponse va_error(int status, const std::string& code, const std::string& message) {
    return api_error(status, code, message);
}

// Parses an exemption scope text (namespace[/repository[:tag]], optionally with a
// registry host); an empty text is the account.
bool parse_scope(const std::string& text, Exemption& e) {
    // All fields stay empty, which is how an exemption for the whole account is stored.
    if (text.empty()) return true;
    ImageRef ref;
    std::string t = text;
    bool has_tag = false;
    {
        auto slash = t.rfind('/');
        auto colon = t.rfind(':');
        // A colon marks a tag only after the last slash. In "team/app:1.0" the slash is at 4 and
        // the colon at 8, so there is a tag; in "host:5000/team" the colon at 4 precedes the slash
        // at 9 and belongs to the port.
        has_tag = colon != std::string::npos && (slash == std::string::npos || colon > slash);
    }
    // Digests are refused because a scope holds only namespace, repository and tag. Nothing has
    // been written to `e` yet, so it is unchanged on failure.
    if (!parse_ref(t, ref) || !ref.digest.empty()) return false;
    if (ref.ns.empty()) {
        // One segment: a namespace (or a public repository with a tag).
        if (has_tag) {
            e.repo = ref.repo;
            e.tag = ref.tag;
        } else {
            // The parser files a lone segment under the repository, so it is moved: "team" becomes
            // the namespace, while "app:1.0" above stays a repository with a tag.
            e.ns = ref.repo;
        }
        return true;
    }
    e.ns = ref.ns;
    e.repo = ref.repo;
    // Without a tag in the text the field stays empty and the scope covers every tag.
    if (has_tag) e.tag = ref.tag;
    return true;
}

Json exemption_json(const Account& acc, const Exemption& e) {
    return {{"issue_type", e.type},
            {"issue_id", e.issue},
            {"account_id", acc.id},
            {"scope",
             {{"scope_type", e.scope_type()}, {"namespace", e.ns}, {"repository", e.repo}, {"tag", e.tag}}}};
}

// Returns status 0 when the issue is acceptable, otherwise the error to send. The first type with
// this identifier decides.
HttpResponse check_issue(const Ctx& c, const std::string& type, const std::string& id) {
    for (const auto& t : c.st.exemption_types) {
        if (json_str(t, "identifier") != type) continue;
        RE2 re(json_str(t, "validation_regex", ".*"));
        // FullMatch needs the whole ID to fit, not just a part. The pattern is applied only if it
        // compiles.
        if (re.ok() && !RE2::FullMatch(id, re)) {
            return va_error(400, "CRX0002E",
                            "The issue ID '" + id + "' is not valid for the issue type '" + type + "'.");
        }
        return HttpResponse{0, "", "", {}};
    }
    return va_error(400, "CRX0001E", "The issue type '" + type + "' is not valid.");
}

HttpResponse image_report(Ctx& c) {
    const auto& s = c.req.segments;
    // The account pointer is null by default and is not checked here, so each route to this
    // handler needs a guard that sets it.
    Account& acc = *c.account;
    ImageRef ref;
    // Segments 0 to 3 are api, v3, report and image; the image name is everything from 4 on.
    if (!parse_ref(join_segments(s, 4, s.size()), ref)) return api_error(400, "CRI0101E");
    Image* im = nullptr;
    if (ref.ns.empty()) {
        im = find_image(c.st.public_images, ref);
    } else if (owns(&acc, ref.ns)) {
        // Images are searched only among public ones or the caller's own. A namespace of another
        // account gives 403, and one that nobody owns falls through to the 404.
        im = find_image(acc.images, ref);
    } else if (c.st.namespace_owner(ref.ns) != nullptr) {
        return api_error(403, "CRG0002E");
    }
    if (im == nullptr) return api_error(404, "CRI0105E");
    Counts counts;
    return json_response(200, render_report(&acc, *im, ref.tag, counts));
}

HttpResponse account_exemptions(Ctx& c) {
    Account& acc = *c.account;
    Json list = Json::array();
    for (const auto& e : acc.exemptions) list.push_back(exemption_json(acc, e));
    return json_response(200, list);
}

HttpResponse exemption_types(Ctx& c) { return json_response(200, c.st.exemption_types); }

// GET .../exempt/image/<scope...>: the exemptions of exactly that scope.
HttpResponse exemptions_in_scope(Ctx& c) {
    const auto& s = c.req.segments;
    Account& acc = *c.account;
    std::string scope_text = join_segments(s, 4, s.size());
    Exemption scope;
    if (!parse_scope(scope_text, scope)) {
        return va_error(400, "CRX0003E", "The scope '" + scope_text + "' is not valid.");
    }
    Json list = Json::array();
    for (const auto& e : acc.exemptions) {
        // Compares the fields exactly, without wildcards: asking for "team" does not list an
        // exemption made for "team/app".
        if (e.ns == scope.ns && e.repo == scope.repo && e.tag == scope.tag) {
            list.push_back(exemption_json(acc, e));
        }
    }
    return json_response(200, list);
}

// POST or DELETE .../exempt/image/<scope...>/issue/<type>/<id>.
HttpResponse change_exemption(Ctx& c) {
    const std::string& m = c.req.method;
    const auto& s = c.req.segments;
    Account& acc = *c.account;
    // The last three segments are "issue", the type and the ID. For
    // /api/v3/exempt/image/team/app/issue/cve/X there are 9 segments, so the scope is segments 4
    // and 5, "team/app", and the type and ID are 7 and 8.
    std::string scope_text = join_segments(s, 4, s.size() - 3);
    Exemption e;
    if (!parse_scope(scope_text, e)) {
        return va_error(400, "CRX0003E", "The scope '" + scope_text + "' is not valid.");
    }
    // A scope without a namespace, such as the whole account, has no owner to check.
    if (!e.ns.empty() && !owns(&acc, e.ns)) return api_error(403, "CRG0002E");
    e.type = s[s.size() - 2];
    e.issue = s[s.size() - 1];
    auto same = [&](const Exemption& x) {
        return x.type == e.type && x.issue == e.issue && x.ns == e.ns && x.repo == e.repo && x.tag == e.tag;
    };
    // Looked up before the list changes, as both methods need it: POST must not find a match,
    // DELETE must find one.
    auto it = std::find_if(acc.exemptions.begin(), acc.exemptions.end(), same);
    if (m == "POST") {
        HttpResponse bad = check_issue(c, e.type, e.issue);
        if (bad.status != 0) return bad;
        if (it != acc.exemptions.end()) {
            return va_error(409, "CRX0004E", "The exemption already exists.");
        }
        acc.exemptions.push_back(e);
        return json_response(201, exemption_json(acc, e));
    }
    // Only DELETE gets this far, because exemptions_by_image() passes on no other method. It skips
    // check_issue(), so an exemption whose type is no longer listed can still be removed.
    if (it == acc.exemptions.end()) {
        return va_error(404, "CRX0005E", "The exemption was not found.");
    }
    acc.exemptions.erase(it);
    return no_content();
}

// /exempt/image/<scope...>[/issue/<type>/<id>]: the scope has any number of segments, so
// the issue part is recognised from the end.
HttpResponse exemptions_by_image(Ctx& c) {
    const std::string& m = c.req.method;
    const auto& s = c.req.segments;
    // Seven is the four fixed segments plus the three of the issue part, leaving an empty scope.
    // The size is tested first so that the index from the end stays within the issue part.
    bool issue = s.size() >= 7 && s[s.size() - 3] == "issue";
    if (!issue && m == "GET") return exemptions_in_scope(c);
    if (issue && (m == "POST" || m == "DELETE")) return change_exemption(c);
    return no_such_operation(c);
}

}  // namespace

// The report route asks for "*" before "**", so a request without an image name falls through to
// the last entry. The exempt/image route accepts every method because its handler sorts them out
// itself.
std::vector<Route> scanning_routes() {
    return {
        {"GET", "/api/v3/report/image/*/**", image_report, authenticate},
        {"GET", "/api/v3/exemptions/account", account_exemptions, authenticate},
        {"GET", "/api/v3/exempt/types", exemption_types, authenticate},
        {"", "/api/v3/exempt/image/**", exemptions_by_image, authenticate},
        // Anything else under /api/v3 is checked like the rest before it is refused.
        {"", "/api/v3/**", no_such_operation, authenticate},
    };
}

}  // namespace cr::emu
