/*
 * Opens folders one path component at a time through directory descriptors, and creates or
 * replaces files relative to the last descriptor. replace_private_file ties the steps together:
 * open_folder gives the parent folder, create_private_file fills a randomly named file in it, and
 * a rename gives that file the wanted name. Working from a descriptor keeps the later steps in the
 * folder that was walked to, even if the path changes meanwhile. A failure comes back as -1 or
 * false with the reason in `error`.
 */
#include "private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util.hpp"

namespace cr::emu {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// A write may take only part of the text, so the loop goes on from `done` until all of it is out,
// and repeats a call that a signal interrupted.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int open_folder(const std::string& path, bool create, std::string& error) {
    const bool absolute = !path.empty() && path[0] == '/';
    int fd = ::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the folder " + path + ": " + errno_text(errno);
        return -1;
    }
    std::string walked = absolute ? "/" : "";
    for (const std::string& part : split(path, '/')) {
        if (part.empty() || part == ".") continue;
        walked += walked.empty() || walked.back() == '/' ? part : "/" + part;
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(fd, part.c_str(), flags);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means that someone else made the folder since the first openat. The second
            // one has the same flags, so a link put there is still refused.
            if (::mkdirat(fd, part.c_str(), 0700) == 0 || errno == EEXIST) {
                next = ::openat(fd, part.c_str(), flags);
            }
        }
        if (next < 0) {
            // Kept now, because the fstatat below may overwrite errno.
            const int e = errno;
            struct stat st {};
            if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                error = "cannot write under " + path + ": " + walked +
                        " is a symbolic link, and the sandbox writes through none";
            } else {
                error = "cannot open the folder " + walked + ": " + errno_text(e);
            }
            ::close(fd);
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

bool create_private_file(int dir_fd, const std::string& name, const std::string& text, const std::string& shown,
                         std::string& error, bool* exists) {
    int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (exists != nullptr) *exists = fd < 0 && errno == EEXIST;
    if (fd < 0) {
        error = errno == EEXIST ? shown + " exists already" : "cannot create " + shown + ": " + errno_text(errno);
        return false;
    }
    bool ok = write_all(fd, text);
    int e = errno;
    // close can report a write error that write did not. An earlier failure keeps its own errno.
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlinkat(dir_fd, name.c_str(), 0);
        error = "cannot write " + shown + ": " + errno_text(e);
    }
    return ok;
}

bool replace_private_file(const std::string& path, const std::string& text, std::string& error) {
    const auto slash = path.rfind('/');
    // `a/b` splits into `a` and `b`, `/b` into `/` and `b`, and a bare `b` into `.` and `b`.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        error = "cannot write " + path + ": not a file name";
        return false;
    }
    int dir = open_folder(folder, false, error);
    if (dir < 0) return false;
    const std::string temp = "." + name + ".tmp-" + random_hex(6);
    bool ok = create_private_file(dir, temp, text, path, error);
    // A rename within one folder is atomic: a reader finds the former file or the whole new one,
    // never a part.
    if (ok && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        error = "cannot write " + path + ": " + errno_text(errno);
        ::unlinkat(dir, temp.c_str(), 0);
        ok = false;
    }
    ::close(dir);
    return ok;
}

}  // namespace cr::emu
