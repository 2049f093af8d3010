/*
 * Lets a test choose how much a single Read yields and which error follows the data, and records
 * in a public flag whether Close was called.
 */
#pragma once
// A ByteSource over fixed bytes, handed out in small pieces, for tests.
#include <algorithm>
#include <cstring>
#include <string>

#include <cr/lib/buildctx/source.hpp>

namespace cr::lib {

class StringSource final : public ByteSource {
public:
    explicit StringSource(std::string data, std::size_t piece = 7, std::string error = {})
        : m_data(std::move(data)), m_piece(piece), m_error(std::move(error)) {}
    std::size_t Read(std::span<char> buf) override {
        // The last term falls to 0 once the data is used up, so later calls keep returning 0, the
        // end mark.
        const std::size_t n = std::min({buf.size(), m_piece, m_data.size() - m_pos});
        std::memcpy(buf.data(), m_data.data() + m_pos, n);
        m_pos += n;
        return n;
    }
    // The error stays hidden until the last byte is out; with empty data it shows from the start.
    std::string Error() const override { return m_pos == m_data.size() ? m_error : std::string(); }
    bool closed = false;
    void Close() override { closed = true; }

private:
    std::string m_data;
    std::size_t m_piece;
    std::size_t m_pos = 0;
    std::string m_error;
};

}  // namespace cr::lib
