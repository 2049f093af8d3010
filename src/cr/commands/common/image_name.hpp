#pragma once
// The image reference grammar checked by `ValidateImageName`, on its own so
// that it can be used without the command layer.
#include <string_view>

namespace cr::cmd {

// Whether `name` is a whole image reference: optional registry host (with
// optional port) and "/", lower-case path components, optional tag, optional
// digest.
bool IsImageReference(std::string_view name);

}  // namespace cr::cmd
