#pragma once
// Internal: the built-in functions of templates (and, eq, index, printf, ...)
// and the value helpers the executor shares with them.
#include <cr/lib/gotemplate/tree.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cr::lib::tmpl::detail {

// The kind of a built-in's parameter.
enum class Param { Value, Any, String };

struct Signature {
    int fixed;
    Param fixed_kind[2];
    bool variadic;
    Param variadic_kind;
};

// The parameters of built-in `id` (a Builtin).
const Signature& signature(int id);

// An error of a built-in function ("error calling NAME: ...").
struct CallError {
    std::string message;
};

// `v` with its pointers followed; true when a nil pointer stopped the walk.
std::pair<Value, bool> indirect(Value v);
// The truth of `v` for if, with, and, or, not: false for the zero value.
bool truth(const Value& v);
// `v` in its default form (%v).
std::string sprint_v(const Value& v);

bool eq_builtin(const Value& arg1, const std::vector<Value>& rest);
bool lt_builtin(const Value& a, const Value& b);
Value index_builtin(Value item, const std::vector<Value>& indexes);
Value slice_builtin(const Value& item, const std::vector<Value>& indexes);
// The text form used by html, js and urlquery; nullopt past `limit` bytes.
std::optional<std::string> eval_args(const std::vector<Value>& args, std::size_t limit);
std::string output_limit_message();

}  // namespace cr::lib::tmpl::detail
