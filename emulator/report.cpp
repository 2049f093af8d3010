/*
 * Turns the stored scan result of an image into the report a caller sees, marking what the
 * account's exemptions cover. Each finding is checked against the exemptions by type, issue and
 * scope, and is then counted as active or exempt. The overall status is worked out last, from
 * those counts, so it can differ from the stored one.
 */
#include "report.hpp"

#include <algorithm>

#include "util.hpp"

namespace cr::emu {
namespace {

// Each empty field of the exemption is a wildcard: one with only the namespace "team" covers every
// repository and tag in it, and one with all three empty covers every image.
bool exemption_applies(const Exemption& e, const Image& im, const std::string& tag) {
    if (!e.ns.empty() && e.ns != im.ns) return false;
    if (!e.repo.empty() && e.repo != im.repo) return false;
    if (!e.tag.empty()) {
        if (tag.empty()) {
            // With no tag asked for, the exemption applies if the image carries its tag at all,
            // even when it has other tags too.
            return std::find(im.tags.begin(), im.tags.end(), e.tag) != im.tags.end();
        }
        return e.tag == tag;
    }
    return true;
}

bool is_exempt(const Account* acc, const Image& im, const std::string& tag, const std::string& type,
               const std::string& issue) {
    if (acc == nullptr) return false;
    for (const auto& e : acc->exemptions) {
        if (e.type == type && e.issue == issue && exemption_applies(e, im, tag)) return true;
    }
    return false;
}

}  // namespace

// Adds to `c` without resetting it and derives the status from the totals, so each image needs a
// fresh Counts; leftovers from another image would turn an OK into a FAIL.
Json render_report(const Account* acc, const Image& im, const std::string& tag, Counts& c, bool counts_only) {
    // An unscanned image returns early and leaves the counts untouched.
    Json out;
    // A report whose scan time is still to come is that of a scan in progress.
    if (im.report.is_null() || json_i64(im.report, "scan_time") > now_s()) {
        out["id"] = "";
        // Queued for scanning since it was pushed.
        out["scan_time"] = im.created;
        out["status"] = "UNSCANNED";
        out["vulnerabilities"] = Json::array();
        out["configuration_issues"] = Json::array();
        return out;
    }
    const Json& r = im.report;
    out["id"] = json_str(r, "id");
    out["scan_time"] = json_i64(r, "scan_time");
    std::string status = json_str(r, "status", "OK");
    out["status"] = status;
    Json vulns = Json::array();
    if (r.contains("vulnerabilities") && r["vulnerabilities"].is_array()) {
        for (const auto& v : r["vulnerabilities"]) {
            Json o;
            std::string cve = json_str(v, "cve_id");
            bool cve_exempt = is_exempt(acc, im, tag, "cve", cve);
            Json notices = Json::array();
            int exempt_n = 0;
            int total_n = 0;
            if (v.contains("security_notices") && v["security_notices"].is_array()) {
                for (const auto& n : v["security_notices"]) {
                    std::string nid = json_str(n, "notice_id");
                    bool nex = is_exempt(acc, im, tag, "sn", nid);
                    ++total_n;
                    exempt_n += nex ? 1 : 0;
                    // The counters above must be updated before this skip, because exempt_status
                    // and the notice counts depend on them in both modes.
                    if (counts_only) continue;
                    Json no;
                    no["notice_id"] = nid;
                    no["notice"] = json_str(n, "notice");
                    no["notice_exempt"] = nex;
                    no["summary"] = json_str(n, "summary");
                    Json pkgs = Json::array();
                    if (n.contains("vulnerable_packages") && n["vulnerable_packages"].is_array()) {
                        for (const auto& p : n["vulnerable_packages"]) {
                            pkgs.push_back({{"description", json_str(p, "description")},
                                            {"corrective_action", json_str(p, "corrective_action")},
                                            {"fix_version", json_str(p, "fix_version")},
                                            {"installed_version", json_str(p, "installed_version")},
                                            {"package_name", json_str(p, "package_name")}});
                        }
                    }
                    no["vulnerable_packages"] = pkgs;
                    notices.push_back(no);
                }
            }
            std::string es = "active";
            // A vulnerability is exempt through its own ID or when all its notices are. The
            // total_n > 0 test keeps one without notices active, as 0 == 0 would otherwise make it
            // exempt. With 3 notices of which 1 is exempt it is "partial", and the counts below
            // are 2, 1 and 3.
            if (cve_exempt || (total_n > 0 && exempt_n == total_n)) {
                es = "exempt";
            } else if (exempt_n > 0) {
                es = "partial";
            }
            o["cve_id"] = cve;
            o["summary"] = json_str(v, "summary");
            o["cve_exempt"] = cve_exempt;
            o["exempt_status"] = es;
            // Only exempt notices are subtracted: an exemption of the CVE itself does not change
            // these numbers.
            o["security_notice_count"] = total_n - exempt_n;
            o["exempt_security_notice_count"] = exempt_n;
            o["total_security_notice_count"] = total_n;
            o["security_notices"] = notices;
            // A "partial" vulnerability still counts as active in the totals.
            vulns.push_back(o);
            (es == "exempt" ? c.exempt_vulns : c.active_vulns) += 1;
        }
    }
    out["vulnerabilities"] = vulns;
    Json issues = Json::array();
    if (r.contains("configuration_issues") && r["configuration_issues"].is_array()) {
        for (const auto& ci : r["configuration_issues"]) {
            std::string type = json_str(ci, "type");
            bool ex = is_exempt(acc, im, tag, "configuration", type);
            Json o;
            o["type"] = type;
            o["exempt"] = ex;
            o["description"] = json_str(ci, "description");
            o["corrective_action"] = json_str(ci, "corrective_action");
            // Anything but an object is replaced by an empty one, so "meta" always has the same
            // shape.
            o["meta"] = ci.contains("meta") && ci["meta"].is_object() ? ci["meta"] : Json::object();
            issues.push_back(o);
            (ex ? c.exempt_config : c.active_config) += 1;
        }
    }
    out["configuration_issues"] = issues;
    // Only these three verdicts are recomputed; any other stored status is passed on as it is. One
    // active finding gives FAIL, two exempt ones and no active ones give WARN, and none at all
    // gives OK.
    if (status == "OK" || status == "WARN" || status == "FAIL") {
        int active = c.active_vulns + c.active_config;
        int exempt = c.exempt_vulns + c.exempt_config;
        out["status"] = active > 0 ? "FAIL" : (exempt > 0 ? "WARN" : "OK");
    }
    return out;
}

}  // namespace cr::emu
