#pragma once
// Whole-file replacement that never leaves a truncated file: the content goes
// to a temporary file in the same folder, is flushed to disk, and is renamed
// over the target. The result has permissions rw-------.
#include <cr/lib/expected/expected.hpp>
#include <cr/lib/files/regular_file.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace cr::fw {

class AtomicFile {
public:
    explicit AtomicFile(std::string path);

    const std::string& Path() const { return m_path; }
    // Replaces the file with `content`. The error reads, for example,
    // "open /x/config.json: permission denied"; on error the old file is untouched.
    Expected<void> Write(std::string_view content) const;

private:
    std::string m_path;
};

// The size past which a configuration file is refused unread (the files are
// read with lib::ReadRegularFile).
using lib::k_max_config_file_bytes;

// Creates `dir` and its parents with `mode`; the error reads
// "mkdir <dir>: <reason>".
Expected<void> MakeDirs(const std::string& dir, unsigned mode);

// The content of the configuration file `path`, after creating its folder
// (rw-------); a missing file reads as empty. Any other read error (a special
// file, no permission, too large) is returned and the file left as it is.
Expected<std::string> ReadConfigFile(const std::string& path);

}  // namespace cr::fw
