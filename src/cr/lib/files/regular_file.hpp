#pragma once
// Whole-file reads of files that another program, the user or an attacker may
// have replaced: a FIFO, a socket, a device, a folder or a link to one of them
// is refused without being read (a FIFO without a writer would block forever,
// /dev/zero never ends), and no file is read past a size cap.
#include <cstddef>
#include <optional>
#include <string>

namespace cr::lib {

// The size past which a configuration, settings or ignore file is refused
// unread: real ones stay far below it.
inline constexpr std::size_t k_max_config_file_bytes = std::size_t{16} << 20;

// Reads the regular file at `path` (links followed) into `content`. Returns the
// error text, nothing on success; `content` is empty after an error and the
// file is never changed. `missing` is set when the file does not exist
// ("open <path>: no such file or directory"). Errors:
//   "read <path>: is a directory"
//   "read <path>: not a regular file"        (FIFO, socket, device)
//   "read <path>: file larger than 16 MiB"   (past `max_size`; bytes when not whole MiB)
//   "open <path>: <reason>", "read <path>: <reason>" for the system's errors.
std::optional<std::string> ReadRegularFile(const std::string& path, std::string& content, bool& missing,
                                           std::size_t max_size = k_max_config_file_bytes);

}  // namespace cr::lib
