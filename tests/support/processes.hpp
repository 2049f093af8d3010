#pragma once
// Watching processes that a test's child started: whether they are gone.
#include <sys/types.h>

#include <chrono>
#include <filesystem>

namespace cr::test {

// The process number written (as decimal text) to `file` once it exists and
// holds one, waiting up to `limit`; 0 when none came.
pid_t WaitForPidFile(const std::filesystem::path& file, std::chrono::milliseconds limit);

// Whether process `pid` has ended (gone, or a zombie nobody reaped yet),
// waiting up to `limit` for it.
bool WaitUntilGone(pid_t pid, std::chrono::milliseconds limit);

}  // namespace cr::test
