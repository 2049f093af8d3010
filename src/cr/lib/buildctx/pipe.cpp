/*
 * Moves bytes from a writer thread to a reader thread through a ring buffer in which m_head marks
 * the oldest unread byte and m_size the number held, so the write position follows from both. One
 * mutex guards this state and one condition variable serves both sides, which is why their changes
 * end in notify_all.
 */
#include <cr/lib/buildctx/pipe.hpp>

#include <algorithm>

namespace cr::lib {

// The index arithmetic divides by the buffer size, so it must not be 0.
Pipe::Pipe(std::size_t capacity) : m_buf(capacity == 0 ? 1 : capacity) {}

bool Pipe::Write(std::string_view data) {
    std::unique_lock lock(m_mutex);
    while (!data.empty()) {
        m_cv.wait(lock, [&] { return m_read_closed || m_size < m_buf.size(); });
        if (m_read_closed) {
            return false;
        }
        while (!data.empty() && m_size < m_buf.size()) {
            const std::size_t tail = (m_head + m_size) % m_buf.size();
            // Stops at the physical end; the next pass wraps. With 16 slots, head 12 and size 2,
            // tail is 14 and room is 2.
            const std::size_t room = std::min(m_buf.size() - m_size, m_buf.size() - tail);
            const std::size_t n = std::min(room, data.size());
            std::copy_n(data.data(), n, m_buf.data() + tail);
            m_size += n;
            data.remove_prefix(n);
        }
        m_cv.notify_all();
    }
    return true;
}

void Pipe::CloseWrite(std::string error) {
    std::lock_guard lock(m_mutex);
    if (!m_write_closed) {
        m_write_closed = true;
        m_error = std::move(error);
    }
    m_cv.notify_all();
}

std::size_t Pipe::Read(std::span<char> buf) {
    if (buf.empty()) {
        return 0;
    }
    std::unique_lock lock(m_mutex);
    m_cv.wait(lock, [&] { return m_size > 0 || m_write_closed || m_read_closed; });
    std::size_t done = 0;
    while (done < buf.size() && m_size > 0) {
        const std::size_t n = std::min({buf.size() - done, m_size, m_buf.size() - m_head});
        std::copy_n(m_buf.data() + m_head, n, buf.data() + done);
        m_head = (m_head + n) % m_buf.size();
        m_size -= n;
        done += n;
    }
    m_cv.notify_all();
    return done;
}

std::string Pipe::Error() const {
    std::lock_guard lock(m_mutex);
    // Held back until the buffered bytes are read.
    return m_size == 0 ? m_error : std::string();
}

void Pipe::CloseRead() {
    std::lock_guard lock(m_mutex);
    m_read_closed = true;
    m_size = 0;
    m_cv.notify_all();
}

bool Pipe::WaitReadable(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_size > 0 || m_write_closed || m_read_closed; });
}

}  // namespace cr::lib
