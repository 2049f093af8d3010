#pragma once
// The framework's own texts ("OK", "FAILED", ...): the English text is the identifier.
#include <string>
#include <string_view>

namespace cr::fw::i18n {

std::string T(std::string_view english_id);

}  // namespace cr::fw::i18n
