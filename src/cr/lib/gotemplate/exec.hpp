#pragma once
// Internal: runs one parsed template of a set.
#include <cr/lib/expected/expected.hpp>
#include <cr/lib/gotemplate/tree.hpp>

#include <cstdint>
#include <string>

namespace cr::lib::tmpl::detail {

// Executes `tmpl` (a tree of `set`) over `data`, appending to `out`; `html`
// applies the escapers the parser annotated; stops after `max_steps` steps.
Expected<void> execute(const TreeSet& set, const Tree& tmpl, std::string& out, bool html, std::uint64_t max_steps,
                       const Value& data);

}  // namespace cr::lib::tmpl::detail
