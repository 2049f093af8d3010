#pragma once
// Standard output and standard error as the process writes them. Every write
// to either passes through here: `std::cout` and `std::cerr` (after
// `InstallStandardOutputs`), and the trace and status lines that are written
// straight to the descriptors (`WriteAll`). A write that fails (a full disk, a
// closed descriptor, a terminal that went away) is remembered, so that the
// process can end as a failure instead of reading as success.
#include <cr/lib/expected/expected.hpp>

#include <cstddef>
#include <string_view>

namespace cr::fw::terminal {

// Makes sure that descriptors 0, 1 and 2 are open: a closed one gets
// /dev/null opened the wrong way round (write-only for input, read-only for
// output), so that using it fails as before while no file the process opens
// later can take its number and receive the command's output. Then routes
// `std::cout` and `std::cerr` through buffers that write with write(2) and
// record failures (standard output line-buffered on a terminal, fully
// buffered otherwise). Call once, before anything is written.
void InstallStandardOutputs();

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes and
// waiting while a non-blocking descriptor is full. Returns 0 or the errno of
// the failure; a failure on standard output or standard error is recorded.
int WriteAll(int fd, std::string_view bytes);

// A failed write: the descriptor (STDOUT_FILENO or STDERR_FILENO) and errno.
struct WriteFailure {
    int fd = -1;
    int error = 0;
};

// Flushes `std::cout` and `std::cerr`; fails with the first failed write to
// standard output or standard error of the whole run.
Expected<void, WriteFailure> FlushStandardOutputs();

// Forgets recorded failures (tests).
void ResetWriteFailures();

}  // namespace cr::fw::terminal
