#pragma once
// A failed service call for the fakes' canned answers.
#include <cr/lib/expected/expected.hpp>

#include <string>
#include <vector>

namespace cr::cmd::testing {

// A failed service call with `messages` as its errors (a braced list would
// be ambiguous for `Fail`).
inline Unexpected<Error> Failing(std::vector<std::string> messages) { return Fail(std::move(messages)); }

}  // namespace cr::cmd::testing
