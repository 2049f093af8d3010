#pragma once
// The data a --format template is executed over, made safe to print.
#include <cr/lib/gofmt/value.hpp>

namespace cr::cmd {

// `data` with every text inside it (struct fields, list elements, map keys and
// values, pointer targets) passed through `lib::SafeLine`, so that a value the
// template prints cannot drive the terminal or forge a line. The template's
// own text (literals, printf formats, println) is the user's and is untouched.
lib::gofmt::Value SafeTemplateData(const lib::gofmt::Value& data);

}  // namespace cr::cmd
