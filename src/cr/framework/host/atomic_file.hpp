#pragma once
// Whole-file replacement that never leaves a truncated file: the content goes
// to a temporary file in the same folder, is flushed to disk, and is renamed
// over the target. The result has permissions rw-------.
#include <cr/lib/expected/expected.hpp>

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

// Creates `dir` and its parents with `mode`; the error reads
// "mkdir <dir>: <reason>".
Expected<void> MakeDirs(const std::string& dir, unsigned mode);

}  // namespace cr::fw
