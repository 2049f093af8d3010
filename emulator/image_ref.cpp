/*
 * Takes an image reference apart from the outside in: the digest after '@', then a leading host,
 * then the tag on the last component. What remains is checked component by component and divided
 * into namespace and repository. For example, "localhost/a/b/c:v1" gives ns "a", repo "b/c" and
 * tag "v1".
 */
#include "image_ref.hpp"

#include <re2/re2.h>

#include <vector>

#include "util.hpp"

namespace cr::emu {

// `out` must arrive empty: its fields are not cleared, and an old tag or digest would suppress
// "latest". After false it may be partly filled.
bool parse_ref(const std::string& text, ImageRef& out) {
    if (text.empty() || text.size() > 512) {
        return false;
    }
    std::string rest = text;
    auto at = rest.find('@');
    if (at != std::string::npos) {
        out.digest = rest.substr(at + 1);
        rest = rest.substr(0, at);
        static const RE2 digest_re("sha256:[a-f0-9]{1,64}");
        if (!RE2::FullMatch(out.digest, digest_re)) {
            return false;
        }
    }
    std::vector<std::string> parts = split(rest, '/');
    // A first component is a host only if another follows and it looks like one, so "team/app"
    // keeps "team" as the namespace and the ':' of "app:1" starts a tag.
    if (parts.size() >= 2 && (parts[0].find('.') != std::string::npos ||
                              parts[0].find(':') != std::string::npos || parts[0] == "localhost")) {
        parts.erase(parts.begin());
    }
    if (parts.empty()) {
        return false;
    }
    std::string& last = parts.back();
    auto colon = last.find(':');
    if (colon != std::string::npos) {
        out.tag = last.substr(colon + 1);
        last = last.substr(0, colon);
        static const RE2 tag_re("[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}");
        if (!RE2::FullMatch(out.tag, tag_re)) {
            return false;
        }
    }
    static const RE2 component_re("[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*");
    for (const auto& p : parts) {
        if (!RE2::FullMatch(p, component_re)) {
            return false;
        }
    }
    if (parts.size() == 1) {
        out.repo = parts[0];
    } else {
        out.ns = parts[0];
        std::string repo;
        for (size_t i = 1; i < parts.size(); ++i) {
            repo += (i > 1 ? "/" : "") + parts[i];
        }
        out.repo = repo;
    }
    if (out.tag.empty() && out.digest.empty()) {
        out.tag = "latest";
    }
    return true;
}

}  // namespace cr::emu
