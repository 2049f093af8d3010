/*
 * Reads a whole regular file into a string, or returns an error text with a flag for a missing
 * file. The path is checked with stat, opened, then checked again with fstat, so the file that
 * counts is the one actually opened. The size is tested against the cap twice, first as the system
 * reports it and then as the bytes arrive.
 */
#include <cr/lib/files/regular_file.hpp>
#include <cr/lib/text/strings.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cr::lib {

namespace {

std::string ErrorText(std::string_view op, const std::string& path, std::string_view reason) {
    return std::string(op) + " " + path + ": " + std::string(reason);
}

std::string SystemError(std::string_view op, const std::string& path, int error) {
    return ErrorText(op, path, ErrnoText(error));
}

// A regular file passes; anything else is refused.
Expected<void> CheckRegular(const std::string& path, const struct stat& info) {
    if (S_ISREG(info.st_mode)) {
        return {};
    }
    // A directory gets the system's own text for EISDIR, the error that read() gives on one.
    if (S_ISDIR(info.st_mode)) {
        return Fail(SystemError("read", path, EISDIR));
    }
    return Fail(ErrorText("read", path, "not a regular file"));
}

// Owns one descriptor and closes it on whichever return is taken. A negative number stands for a
// failed open and is not closed. Copying is deleted because two owners would close the same number
// twice.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

Expected<std::string, ReadFileError> ReadRegularFile(const std::string& path, std::size_t max_size) {
    const auto fail = [](std::string message, bool missing = false) {
        return Unexpected(ReadFileError{std::move(message), missing});
    };
    const auto too_large = [&] {
        // A cap of whole MiB is shown in that unit: 1048576 gives "1 MiB", 1500 gives "1500
        // bytes".
        std::string limit = max_size % (std::size_t{1} << 20) == 0 ? std::to_string(max_size >> 20) + " MiB"
                                                                   : std::to_string(max_size) + " bytes";
        return fail(ErrorText("read", path, "file larger than " + limit));
    };
    // Looked at before it is opened: opening a device can itself have effects.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // Saved at once, because building the message may change errno and the value is needed
        // again for the ENOENT test.
        const int error = errno;
        return fail(SystemError("open", path, error), error == ENOENT);
    }
    if (auto regular = CheckRegular(path, info); !regular) {
        return fail(regular.error().message());
    }
    // Non-blocking, and checked again once open: the path may have been
    // replaced by a FIFO in between.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        const int error = errno;
        return fail(SystemError("open", path, error), error == ENOENT);
    }
    if (::fstat(fd.get(), &info) != 0) {
        return fail(SystemError("read", path, errno));
    }
    if (auto regular = CheckRegular(path, info); !regular) {
        return fail(regular.error().message());
    }
    // The sign is tested before the cast, which would turn a negative size into a huge one. A
    // reported size of 0 proves nothing, so the loop below counts for itself.
    if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > max_size) {
        return too_large();
    }
    std::string content;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(SystemError("read", path, errno));
        }
        if (n == 0) {
            break;
        }
        // Cannot wrap, since content never grows past max_size. With a cap of 10000 and 8192 bytes
        // held, 1808 more are accepted and 1809 are refused.
        if (static_cast<std::size_t>(n) > max_size - content.size()) {  // a file still growing
            return too_large();
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace cr::lib
