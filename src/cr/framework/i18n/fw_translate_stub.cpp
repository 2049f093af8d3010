// Placeholder until the framework catalogues land: English as it stands.
#include <cr/framework/i18n/fw_translate.hpp>

namespace cr::fw::i18n {
std::string T(std::string_view english_id) { return std::string(english_id); }
}  // namespace cr::fw::i18n
