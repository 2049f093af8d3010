#pragma once
// Collects the output of one templated row and writes it out as one whole line.
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace cr::lib {

struct WriteResult {
    std::size_t count = 0;  // bytes written
    bool ok = true;         // false when the stream reported a failure
};

class BufferedLineWriter {
public:
    // `mainWriter` receives the flushed text; `newLine` is the line end added by Flush.
    BufferedLineWriter(std::ostream& mainWriter, std::string newLine)
        : mainWriter(mainWriter), newLine(std::move(newLine)) {}

    // Appends `bytes` to the buffer; nothing is written through. Returns the number of bytes given.
    WriteResult Write(std::string_view bytes) {
        buff.append(bytes);
        return {bytes.size(), true};
    }

    // Adds `newLine` unless the buffer is empty or already ends in a line feed,
    // writes the whole buffer in one write and empties it. Returns that write's result.
    WriteResult Flush();

    // The text buffered since the last flush.
    const std::string& Buffered() const { return buff; }

private:
    std::ostream& mainWriter;
    std::string newLine;
    std::string buff;
};

}  // namespace cr::lib
