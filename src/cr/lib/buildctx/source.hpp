#pragma once
// A pull-style byte stream: the build context being packed, the answer of a
// build read through a pipe. Read until it gives 0; then `Error()` tells a
// clean end (empty) from a failure.
#include <chrono>
#include <cstddef>
#include <span>
#include <string>

namespace cr::lib {

class ByteSource {
public:
    virtual ~ByteSource();
    // Fills up to `buf.size()` bytes and returns how many; 0 means the end of
    // the stream or a failure (then `Error()` is not empty). Blocks until at
    // least one byte, the end or a failure is available.
    virtual std::size_t Read(std::span<char> buf) = 0;
    // Text of the failure that ended the stream; empty while it is healthy.
    virtual std::string Error() const = 0;
    // Tells the producer that nothing more will be read. Default: no-op.
    virtual void Close() {}
    // Waits up to `timeout` until a Read would not block; true when so.
    // Default: always ready.
    virtual bool WaitReadable(std::chrono::milliseconds timeout) { return true; }
};

}  // namespace cr::lib
