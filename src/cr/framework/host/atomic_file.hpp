#pragma once
// Whole-file replacement that never leaves a truncated file: the content goes
// to a temporary file in the same folder, is flushed to disk, and is renamed
// over the target. The result has permissions rw-------. The temporary file
// has no name while it is written (O_TMPFILE where the file system has it),
// so a process killed meanwhile leaves nothing behind; a name it got just
// before the rename, or one left by a file system without O_TMPFILE, is a
// stale temporary that `RemoveStaleTemporaries` clears.
//
// Writers of one file in several processes serialise on `FileLock`.
#include <cr/lib/expected/expected.hpp>

#include <chrono>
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

// Whether the folder of `path` holds temporary files of AtomicFile(path)
// (".<name>.tmp-*"), left by a process that ended during a save.
bool HasStaleTemporaries(const std::string& path);
// Removes them. Call it only while holding the file's `FileLock`: a writer
// holding it may be about to rename its own.
void RemoveStaleTemporaries(const std::string& path);

// How long a process waits for another one's lock on a configuration file
// (a save holds it for milliseconds).
inline constexpr std::chrono::milliseconds k_file_lock_wait{10000};

// An exclusive lock across processes on the file `path`, held through the
// lock file ".<name>.lock" beside it (created rw-------, kept afterwards), for
// the lifetime of the object. Readers need no lock: a file is only ever
// replaced whole.
class FileLock {
public:
    // Waits up to `wait` for the lock. The errors read "lock <path>: <reason>",
    // or "lock <path>: another process held it for 10 s".
    static Expected<FileLock> Acquire(const std::string& path, std::chrono::milliseconds wait = k_file_lock_wait);

    FileLock(FileLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// Creates `dir` and its parents with `mode`; the error reads
// "mkdir <dir>: <reason>".
Expected<void> MakeDirs(const std::string& dir, unsigned mode);

}  // namespace cr::fw
