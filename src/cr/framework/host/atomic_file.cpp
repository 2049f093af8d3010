/*
 * Replaces a file whole by filling a temporary file in the same folder and renaming it over the
 * target, and keeps writers in several processes apart with flock on a lock file beside it. A
 * write first tries a file without a name and turns to mkstemp only when that gives neither a name
 * nor a failure. Both ways build their names from one prefix, which the search for leftovers also
 * matches. Failures travel as a step and an errno until the write turns them into an error text.
 */
#include <cr/framework/host/atomic_file.hpp>
#include <cr/lib/text/strings.hpp>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>
#include <vector>

namespace cr::fw {

namespace {

// The errno is passed in because a close or unlink between the failure and this call may change
// it.
Unexpected<Error> SystemError(std::string_view op, std::string_view path, int error) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += lib::ErrnoText(error);
    return Fail(std::move(text));
}

// Works on the text alone: "/x/a.json" gives "/x", "/a.json" gives "/" and "a.json" gives ".". A
// trailing slash is not stripped, so "/x/y/" gives "/x/y".
std::string DirName(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For "/x/a.json" this is ".a.json.tmp-". Leftovers under an older prefix would no longer be found
// if it changed.
std::string TemporaryPrefix(const std::string& path) { return "." + BaseName(path) + ".tmp-"; }

// Why a write failed: the step ("open", "write", ...) and its errno.
struct Failure {
    // Null means that nothing has failed; callers test this and not the errno.
    const char* op = nullptr;
    int error = 0;
};

bool WriteAll(int fd, std::string_view content, Failure& failure) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // A call may take fewer bytes than asked: if it takes 4 of 10, the loop goes on with the
        // other 6.
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = {"write", errno};
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Permissions, content and a flush to disk.
bool Fill(int fd, std::string_view content, Failure& failure) {
    // The umask narrows the mode given to open but not this one, so the result is rw-------
    // whichever way the file was made.
    if (::fchmod(fd, 0600) != 0) {
        failure = {"chmod", errno};
        return false;
    }
    if (!WriteAll(fd, content, failure)) {
        return false;
    }
    // Must come before the rename, or a crash could leave the target's name on content that never
    // reached the disk.
    if (::fsync(fd) != 0) {
        failure = {"sync", errno};
        return false;
    }
    return true;
}

// A fresh name for the temporary file (six letters, as mkstemp makes them).
std::string TemporaryName(const std::string& path) {
    static constexpr char k_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // One generator for each thread, so its state needs no lock. Names need only be unlikely to
    // clash, as linkat refuses one that exists.
    static thread_local std::mt19937 random{std::random_device{}()};
    std::string name = DirName(path) + "/" + TemporaryPrefix(path);
    for (int i = 0; i < 6; ++i) {
        // sizeof counts the closing NUL: 63 - 1 = 62 characters to choose from.
        name += k_letters[random() % (sizeof k_letters - 1)];
    }
    return name;
}

// The content in an unnamed file of the target's folder, flushed, then given
// a temporary name just before the rename. Empty without a failure when the
// file system has no unnamed files or they cannot be named (the caller falls
// back to mkstemp).
std::string WriteUnnamed(const std::string& path, std::string_view content, Failure& failure) {
    int fd = ::open(DirName(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // These codes count as "no unnamed files here" and leave `failure` unset, which sends
        // Write to WriteNamed. Any other one, such as ENOENT for a missing folder, is final.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            failure = {"open", errno};
        }
        return {};
    }
    if (!Fill(fd, content, failure)) {
        ::close(fd);
        return {};
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    std::string named;
    // Only a name already taken earns another try. If no link succeeds, the unnamed file vanishes
    // at close.
    for (int attempt = 0; attempt < 16 && named.empty(); ++attempt) {
        std::string temp = TemporaryName(path);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            named = std::move(temp);
        } else if (errno != EEXIST) {
            break;  // no /proc, for example
        }
    }
    ::close(fd);
    return named;
}

// The content in a new named temporary file (mkstemp), flushed.
std::string WriteNamed(const std::string& path, std::string_view content, Failure& failure) {
    std::string pattern = DirName(path) + "/" + TemporaryPrefix(path) + "XXXXXX";
    // mkstemp overwrites the six X in place, so it needs a writable buffer ending in NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        failure = {"open", errno};
        return {};
    }
    std::string temp(name.data());
    const bool filled = Fill(fd, content, failure);
    // close can report a late write error; it is recorded only if Fill succeeded, so that an
    // earlier cause is not overwritten.
    if (::close(fd) != 0 && filled) {
        failure = {"close", errno};
    }
    if (failure.op != nullptr) {
        ::unlink(temp.c_str());
        return {};
    }
    return temp;
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : m_path(std::move(path)) {}

Expected<void> AtomicFile::Write(std::string_view content) const {
    Failure failure;
    std::string temp = WriteUnnamed(m_path, content, failure);
    if (temp.empty() && failure.op == nullptr) {
        temp = WriteNamed(m_path, content, failure);
    }
    if (temp.empty()) {
        return SystemError(failure.op != nullptr ? failure.op : "open", m_path, failure.error != 0 ? failure.error : EIO);
    }
    // A reader opening the target gets either the old file or the new one. rename needs both names
    // on one file system, hence the shared folder.
    if (::rename(temp.c_str(), m_path.c_str()) != 0) {
        int why = errno;
        ::unlink(temp.c_str());
        return SystemError("rename", m_path, why);
    }
    return {};
}

bool HasStaleTemporaries(const std::string& path) {
    const std::string prefix = TemporaryPrefix(path);
    DIR* dir = ::opendir(DirName(path).c_str());
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        if (std::string_view(entry->d_name).starts_with(prefix)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

void RemoveStaleTemporaries(const std::string& path) {
    const std::string prefix = TemporaryPrefix(path);
    const std::string folder = DirName(path);
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        return;
    }
    // On success the stream owns the descriptor and closedir closes it; until then fstatat and
    // unlinkat can still use it.
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
        ::close(dir_fd);
        return;
    }
    // Names are collected first, so the folder does not change while readdir walks it.
    std::vector<std::string> stale;
    while (dirent* entry = ::readdir(dir)) {
        if (std::string_view(entry->d_name).starts_with(prefix)) {
            stale.emplace_back(entry->d_name);
        }
    }
    for (const auto& name : stale) {
        // Only files: never a folder, and a link is removed, not followed.
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
            ::unlinkat(dir_fd, name.c_str(), 0);
        }
    }
    ::closedir(dir);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    // Self-assignment would otherwise close the very descriptor being kept.
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    if (m_fd >= 0) {
        ::close(m_fd);  // releases the lock
    }
}

Expected<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait) {
    const std::string lock_path = DirName(path) + "/." + BaseName(path) + ".lock";
    // The lock sits on its own file because rename gives the target a new inode, and a lock on the
    // old one would not stop the next opener.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        return SystemError("lock", path, errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return SystemError("lock", path, EINVAL);
    }
    // flock has no timeout, so it is polled every 10 ms. The first try comes before the deadline
    // check: a `wait` of 0 still takes a free lock.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            int why = errno;
            ::close(fd);
            return SystemError("lock", path, why);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return Fail("lock " + path + ": another process held it for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return FileLock(fd);
}

Expected<void> MakeDirs(const std::string& dir, unsigned mode) {
    if (dir.empty()) {
        return {};
    }
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return {};
        }
        return SystemError("mkdir", dir, ENOTDIR);
    }
    std::string parent = DirName(dir);
    // With only /a present, "/a/b/c" first recurses to create /a/b. The recursion ends at an
    // existing folder, "." or "/".
    if (parent != dir && parent != "." && parent != "/") {
        if (auto made = MakeDirs(parent, mode); !made) {
            return made;
        }
    }
    // EEXIST is accepted, as another process may have created the folder since the stat.
    if (mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return SystemError("mkdir", dir, errno);
    }
    return {};
}

}  // namespace cr::fw
