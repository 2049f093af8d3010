#pragma once
// The image reference grammar checked by `ValidateImageName`, on its own so
// that it can be used without the command layer.
#include <optional>
#include <string_view>
#include <utility>

namespace cr::cmd {

// Whether `name` is a whole image reference: optional registry host (with
// optional port) and "/", lower-case path components, optional tag, optional
// digest.
bool IsImageReference(std::string_view name);

// A `repository:tag` name split into its repository and its tag: the tag is
// what follows the last ':' after the last '/', so that the port of a registry
// host ("127.0.0.1:5000/ns/app:1") stays in the repository. Nothing when that
// part has no ':'.
std::optional<std::pair<std::string_view, std::string_view>> SplitRepositoryTag(std::string_view name);

// Whether the last '/'-separated part of `name` carries a tag or a digest; a
// registry port alone ("127.0.0.1:5000/ns/app") is neither.
bool HasTagOrDigest(std::string_view name);

}  // namespace cr::cmd
