#pragma once
// The error texts of a service call's outcome, none when it succeeded: the
// shape in which a test compares a call's errors with the texts it expects.
#include <cr/lib/expected/expected.hpp>

#include <string>
#include <vector>

namespace cr::svc::testing {

template <typename T, typename E>
std::vector<std::string> ErrorTexts(const Expected<T, E>& outcome) {
    if (outcome) {
        return {};
    }
    if constexpr (std::is_same_v<E, Error>) {
        return outcome.error().messages();
    } else {
        return outcome.error().error.messages();  // a CallFailure
    }
}

}  // namespace cr::svc::testing
