#pragma once
// Internal: how much stack the parser and the executor may use below their
// entry before they stop with a depth error. A fixed budget, but never more
// than a share of what the calling thread's stack still has below the entry:
// the budget follows a small stack limit (`ulimit -s`) or a small thread
// stack, and keeps room for the calls between two checks.
#include <pthread.h>

#include <algorithm>
#include <cstddef>

namespace cr::lib::tmpl::detail {

// The lowest address of the calling thread's stack (its current limit for the
// main thread); null when the system does not say. Looked up once per thread.
inline const char* stack_low_end() {
    thread_local const char* const low = [] {
        const char* found = nullptr;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size > 0) {
                found = static_cast<const char*>(addr);
            }
            pthread_attr_destroy(&attr);
        }
        return found;
    }();
    return low;
}

// At most `budget` bytes, and at most three quarters of what is left below
// `entry`, so that a check that comes late still finds room for the frames
// between it and the previous one.
inline std::ptrdiff_t stack_budget_below(const char* entry, std::ptrdiff_t budget) {
    const char* low = stack_low_end();
    if (low == nullptr || entry <= low) {
        return budget;
    }
    const std::ptrdiff_t left = entry - low;
    return std::min(budget, left / 4 * 3);
}

}  // namespace cr::lib::tmpl::detail
