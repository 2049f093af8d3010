#pragma once
// An in-memory pipe between two threads with a small bounded buffer: the
// writer waits while the buffer is full, so a producer runs at its reader's
// pace and the pipe never holds more than `capacity` bytes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <cr/lib/buildctx/source.hpp>

namespace cr::lib {

class Pipe {
public:
    explicit Pipe(std::size_t capacity = 64 * 1024);

    // Writer side. Returns false when the reader has closed its end (the data
    // is then dropped).
    bool Write(std::string_view data);
    // Ends the stream; `error` (if not empty) is what the reader's Error() gives.
    void CloseWrite(std::string error = {});

    // Reader side.
    std::size_t Read(std::span<char> buf);
    std::string Error() const;
    void CloseRead();
    // Waits up to `timeout` for data or the end; true when a Read would not block.
    bool WaitReadable(std::chrono::milliseconds timeout);

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<char> m_buf;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
    bool m_write_closed = false;
    bool m_read_closed = false;
    std::string m_error;
};

// The read end of a shared pipe as a ByteSource; closing it (or destroying it)
// closes the pipe's read end so a blocked writer gives up.
class PipeReader final : public ByteSource {
public:
    explicit PipeReader(std::shared_ptr<Pipe> pipe) : m_pipe(std::move(pipe)) {}
    ~PipeReader() override { m_pipe->CloseRead(); }
    std::size_t Read(std::span<char> buf) override { return m_pipe->Read(buf); }
    std::string Error() const override { return m_pipe->Error(); }
    void Close() override { m_pipe->CloseRead(); }
    bool WaitReadable(std::chrono::milliseconds timeout) override { return m_pipe->WaitReadable(timeout); }

private:
    std::shared_ptr<Pipe> m_pipe;
};

}  // namespace cr::lib
