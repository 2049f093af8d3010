#include <cr/framework/terminal/std_output.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <streambuf>
#include <unistd.h>

namespace cr::fw::terminal {
namespace {

// errno of the first failed write to standard output / standard error; 0 for none.
std::atomic<int> g_stdout_error{0};
std::atomic<int> g_stderr_error{0};

void Record(int fd, int error) {
    std::atomic<int>* slot = fd == STDOUT_FILENO ? &g_stdout_error : fd == STDERR_FILENO ? &g_stderr_error : nullptr;
    if (slot != nullptr) {
        int none = 0;
        slot->compare_exchange_strong(none, error);
    }
}

// A stream buffer over a descriptor: bytes collect in a fixed buffer and go
// out with `WriteAll` when it is full, on flush, and at each line break when
// `line_buffered`. After a failed write the pending bytes are dropped and the
// stream reports the failure (the stream's badbit), as the C library does.
class DescriptorBuffer final : public std::streambuf {
public:
    DescriptorBuffer(int fd, bool line_buffered) : m_fd(fd), m_line_buffered(line_buffered) {
        setp(m_data, m_data + sizeof m_data);
    }

protected:
    int_type overflow(int_type ch) override {
        if (!Drain()) {
            return traits_type::eof();
        }
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return traits_type::not_eof(ch);
        }
        const char c = traits_type::to_char_type(ch);
        *pptr() = c;
        pbump(1);
        if (m_line_buffered && c == '\n' && !Drain()) {
            return traits_type::eof();
        }
        return ch;
    }

    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        if (count <= 0) {
            return 0;
        }
        const auto size = static_cast<std::size_t>(count);
        if (size > static_cast<std::size_t>(epptr() - pptr())) {
            if (!Drain()) {
                return 0;
            }
            if (size >= sizeof m_data) {
                return WriteAll(m_fd, std::string_view(bytes, size)) == 0 ? count : 0;
            }
        }
        std::memcpy(pptr(), bytes, size);
        pbump(static_cast<int>(size));
        if (m_line_buffered && std::memchr(bytes, '\n', size) != nullptr && !Drain()) {
            return 0;
        }
        return count;
    }

    int sync() override { return Drain() ? 0 : -1; }

private:
    bool Drain() {
        const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(m_data, m_data + sizeof m_data);
        return pending.empty() || WriteAll(m_fd, pending) == 0;
    }

    int m_fd;
    bool m_line_buffered;
    char m_data[16384];
};

void ReserveStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

}  // namespace

void InstallStandardOutputs() {
    ReserveStandardDescriptors();
    // Never freed: the streams are flushed once more when the process ends,
    // after every static object of this program is gone.
    static auto* const out = new DescriptorBuffer(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1);
    static auto* const err = new DescriptorBuffer(STDERR_FILENO, false);
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    std::clog.rdbuf(err);
}

int WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        const int error = written < 0 ? errno : EIO;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd writable{fd, POLLOUT, 0};
            if (poll(&writable, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        Record(fd, error);
        return error;
    }
    return 0;
}

Expected<void, WriteFailure> FlushStandardOutputs() {
    std::cout.flush();
    std::cerr.flush();
    if (const int error = g_stdout_error.load()) {
        return Unexpected(WriteFailure{STDOUT_FILENO, error});
    }
    if (const int error = g_stderr_error.load()) {
        return Unexpected(WriteFailure{STDERR_FILENO, error});
    }
    return {};
}

void ResetWriteFailures() {
    g_stdout_error = 0;
    g_stderr_error = 0;
}

}  // namespace cr::fw::terminal
