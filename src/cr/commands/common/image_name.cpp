/*
 * Recognises image references by matching the whole text against one RE2 pattern, and finds a tag
 * purely by the position of the last colon and slash. The position-based functions do not
 * validate, so they also give an answer for text that IsImageReference rejects.
 */
#include <cr/commands/common/image_name.hpp>

#include <re2/re2.h>

#include <string>

namespace cr::cmd {
namespace {

// The pattern is assembled and compiled on the first call and then reused, since the statics are
// initialised once.
const RE2& reference_pattern() {
    static const std::string domain_component = R"((?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))";
    static const std::string domain = domain_component + R"((?:\.)" + domain_component + R"()*(?::[0-9]+)?)";
    static const std::string path_component = R"([a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*)";
    static const std::string name = "(?:" + domain + "/)?" + path_component + "(?:/" + path_component + ")*";
    static const std::string tag = R"([\w][\w.-]{0,127})";
    static const std::string digest = R"([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,})";
    static const RE2 pattern(name + "(?::" + tag + ")?(?:@" + digest + ")?");
    return pattern;
}

}  // namespace

bool IsImageReference(std::string_view name) {
    return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), reference_pattern());
}

std::optional<std::pair<std::string_view, std::string_view>> SplitRepositoryTag(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t colon = name.rfind(':');
    // A colon before the last slash belongs to a port: "localhost:5000/app" has no tag, while
    // "ns/app:1" splits into "ns/app" and "1".
    if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) {
        return std::nullopt;
    }
    // Both views point into the caller's text, which must outlive them.
    return std::pair{name.substr(0, colon), name.substr(colon + 1)};
}

bool HasTagOrDigest(std::string_view name) {
    return name.find('@') != std::string_view::npos || SplitRepositoryTag(name).has_value();
}

}  // namespace cr::cmd
