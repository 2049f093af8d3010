#include <cr/framework/host/atomic_file.hpp>
#include <cr/lib/text/strings.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace cr::fw {

namespace {

Unexpected<Error> SystemError(std::string_view op, std::string_view path, int error) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += lib::ErrnoText(error);
    return Fail(std::move(text));
}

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

}  // namespace

AtomicFile::AtomicFile(std::string path) : m_path(std::move(path)) {}

Expected<void> AtomicFile::Write(std::string_view content) const {
    std::string pattern = DirName(m_path) + "/." + BaseName(m_path) + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        return SystemError("open", m_path, errno);
    }
    std::string temp(name.data());
    auto fail = [&](std::string_view op, int error) {
        close(fd);
        unlink(temp.c_str());
        return SystemError(op, m_path, error);
    };
    if (fchmod(fd, 0600) != 0) {
        return fail("chmod", errno);
    }
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("write", errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) {
        return fail("sync", errno);
    }
    if (close(fd) != 0) {
        int error = errno;
        unlink(temp.c_str());
        return SystemError("close", m_path, error);
    }
    if (rename(temp.c_str(), m_path.c_str()) != 0) {
        int error = errno;
        unlink(temp.c_str());
        return SystemError("rename", m_path, error);
    }
    return {};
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
    if (parent != dir && parent != "." && parent != "/") {
        if (auto made = MakeDirs(parent, mode); !made) {
            return made;
        }
    }
    if (mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return SystemError("mkdir", dir, errno);
    }
    return {};
}

}  // namespace cr::fw
