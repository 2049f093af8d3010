/*
 * Turns a trace setting into a printer and holds the process-wide one in a static slot. The three
 * print methods of LoggerImpl share one path that completes the line and writes it under a mutex.
 * Ownership decides about closing: a file opened here is closed once, standard error stays open.
 * The mutex covers a printer, not the slot, so replacing or closing the logger must not overlap
 * with its use.
 */
#include <cr/framework/trace/logger.hpp>

#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/framework/terminal/std_output.hpp>
#include <cr/lib/text/strings.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace cr::fw {
namespace {

// Writes whole entries to a file descriptor.
class LoggerImpl : public PrinterCloser {
public:
    LoggerImpl(int fd, bool owns) : m_fd(fd), m_owns(owns) {}
    ~LoggerImpl() override {
        // Close sets m_fd to -1, so a file closed there is not closed again.
        if (m_owns && m_fd >= 0) {
            ::close(m_fd);
        }
    }

    void Print(std::string_view text) override { write_entry(text); }
    void Printf(std::string_view text) override { write_entry(text); }
    void Println(std::string_view text) override { write_entry(text); }

    Expected<void> Close() override {
        std::lock_guard lock(m_mutex);
        if (m_fd < 0) {
            return {};
        }
        if (!m_owns) {
            // Standard error stays open: later failure output still needs it.
            return {};
        }
        int rc = ::close(m_fd);
        // Cleared even when close failed, because the number may already belong to another file.
        m_fd = -1;
        if (rc != 0) {
            return Fail(std::string("close: ") + std::strerror(errno));
        }
        return {};
    }

private:
    void write_entry(std::string_view text) {
        std::string entry(text);
        // "one" becomes "one\n", "two\n" stays as it is, and an empty text gives an empty line.
        if (entry.empty() || entry.back() != '\n') {
            entry.push_back('\n');
        }
        std::lock_guard lock(m_mutex);
        if (m_fd < 0) {
            return;
        }
        // A failure on standard error is recorded there and fails the run.
        terminal::WriteAll(m_fd, entry);
    }

    std::mutex m_mutex;
    int m_fd;
    bool m_owns;
};

std::unique_ptr<Printer>& logger_slot() {
    static std::unique_ptr<Printer> slot = std::make_unique<NullLogger>();
    return slot;
}

}  // namespace

std::unique_ptr<PrinterCloser> NewFileLogger(const std::string& path) {
    // The trace holds account identifiers and server answers: only the user
    // may read a trace file this process creates.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return std::make_unique<LoggerImpl>(fd, true);
    }
    // Taken first, since the calls below may change errno.
    const std::string reason = lib::ErrnoText(errno);
    auto printer = std::make_unique<LoggerImpl>(STDERR_FILENO, false);
    std::string text = i18n::T("An error occurred when creating log file '{{.Path}}':\n{{.Error}}\n\n",
                               {{"Path", path}, {"Error", "open " + path + ": " + reason}});
    printer->Printf(text);
    return printer;
}

std::unique_ptr<Printer> NewLogger(std::string_view setting) {
    std::string value = lib::ToLowerASCII(setting);
    if (value.empty() || value == "false") {
        return std::make_unique<NullLogger>();
    }
    if (value == "true") {
        return std::make_unique<LoggerImpl>(STDERR_FILENO, false);
    }
    // Passes the setting as given, because the lower-cased copy could name a different file.
    return NewFileLogger(std::string(setting));
}

Printer& Logger() { return *logger_slot(); }

void SetLogger(std::unique_ptr<Printer> printer) {
    // Null becomes a NullLogger, so Logger() can dereference the slot without a check.
    logger_slot() = printer ? std::move(printer) : std::make_unique<NullLogger>();
}

Expected<void> CloseLogger() {
    Expected<void> result;
    // Printer and Closer are separate bases, so the cast finds out whether this printer can be
    // closed; NullLogger gives null.
    if (auto* closer = dynamic_cast<Closer*>(logger_slot().get())) {
        result = closer->Close();
    }
    logger_slot() = std::make_unique<NullLogger>();
    return result;
}

}  // namespace cr::fw
