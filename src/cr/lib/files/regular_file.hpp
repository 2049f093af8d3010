#pragma once
// Whole-file reads of files that another program, the user or an attacker may
// have replaced: a FIFO, a socket, a device, a folder or a link to one of them
// is refused without being read (a FIFO without a writer would block forever,
// /dev/zero never ends), and no file is read past a size cap.
#include <cr/lib/expected/expected.hpp>

#include <cstddef>
#include <string>

namespace cr::lib {

// The size past which a configuration, settings or ignore file is refused
// unread: real ones stay far below it.
inline constexpr std::size_t k_max_config_file_bytes = std::size_t{16} << 20;

// Why a file could not be read: the text, and whether the file does not exist
// ("open <path>: no such file or directory").
struct ReadFileError {
    std::string message;
    bool missing = false;
};

// Reads the regular file at `path` (links followed); the file is never changed.
// Errors besides a missing file:
//   "read <path>: is a directory"
//   "read <path>: not a regular file"        (FIFO, socket, device)
//   "read <path>: file larger than 16 MiB"   (past `max_size`; bytes when not whole MiB)
//   "open <path>: <reason>", "read <path>: <reason>" for the system's errors.
Expected<std::string, ReadFileError> ReadRegularFile(const std::string& path,
                                                     std::size_t max_size = k_max_config_file_bytes);

}  // namespace cr::lib
