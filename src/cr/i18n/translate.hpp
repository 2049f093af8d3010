#pragma once
// Translation of the plug-in's own messages: a message identifier (CRC0003I, ...)
// looked up in the chosen locale's catalogue, falling back to en_US and then to
// the identifier itself, with `{{.Name}}` placeholders filled from `vars`.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace cr::i18n {

struct Var {
    std::string_view name;
    std::string value;
};

std::string T(std::string_view id, std::initializer_list<Var> vars = {});
std::string T(std::string_view id, const std::vector<Var>& vars);

}  // namespace cr::i18n
