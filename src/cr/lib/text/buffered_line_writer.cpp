/*
 * Writes the buffered row to the stream as one line.
 */
#include <cr/lib/text/buffered_line_writer.hpp>

namespace cr::lib {

WriteResult BufferedLineWriter::Flush() {
    if (!buff.empty() && buff.back() != '\n') {
        buff += newLine;
    }
    WriteResult result{buff.size(), true};
    mainWriter.write(buff.data(), static_cast<std::streamsize>(buff.size()));
    if (!mainWriter) {
        result.ok = false;
    }
    // Cleared even after a failed write, so nothing is retried.
    buff.clear();
    return result;
}

}  // namespace cr::lib
