// Placeholder until the catalogues land: returns the identifier.
#include <cr/i18n/translate.hpp>

namespace cr::i18n {
std::string T(std::string_view id, std::initializer_list<Var>) { return std::string(id); }
std::string T(std::string_view id, const std::vector<Var>&) { return std::string(id); }
}  // namespace cr::i18n
