// A plain HTTP/1.1 client for the backing registry on loopback: one request per
// connection, bodies streamed in both directions (nothing held whole).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cr::emu {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct BackendAddress {
    std::string host;  // numeric IPv4 address or a name
    int port = 0;
    std::string origin() const { return "http://" + host + ":" + std::to_string(port); }
};

// Parses http://HOST:PORT (a trailing slash allowed). False for anything else.
bool parse_backend_url(const std::string& url, BackendAddress& out);

class BackendConnection {
  public:
    BackendConnection() = default;
    BackendConnection(const BackendConnection&) = delete;
    BackendConnection& operator=(const BackendConnection&) = delete;
    ~BackendConnection();

    bool open(const BackendAddress& address, std::string& error);
    // The request line and headers (Host and Connection: close are added).
    bool send_head(const std::string& method, const std::string& target, const HeaderList& headers);
    bool send(const char* data, std::size_t size);
    // One chunk of a chunked body; an empty one ends it.
    bool send_chunk(const char* data, std::size_t size);
    // The status line and headers of the answer. `no_body`: the answer to HEAD.
    bool read_head(int& status, HeaderList& headers, bool no_body);
    // Reads the answer's body: bytes read, 0 at its end, -1 on an error.
    long read_body(char* buffer, std::size_t size);
    // The body's length when the answer announced one, else -1.
    long long content_length() const { return m_length; }
    // The whole body, up to `limit` bytes (false when longer or on an error).
    bool read_all(std::string& out, std::size_t limit);

  private:
    bool fill();
    bool read_line(std::string& line);

    int m_fd = -1;
    std::string m_host_header;
    std::string m_buf;
    std::size_t m_pos = 0;
    long long m_length = -1;
    bool m_chunked = false;
    bool m_until_close = false;
    std::uint64_t m_left = 0;  // of the body, or of the current chunk
    bool m_done = false;
};

struct BackendReply {
    int status = 0;
    HeaderList headers;
    std::string body;
    std::string header(const std::string& name) const;
};

// A request with a small body and a small answer (up to `limit` bytes).
bool backend_request(const BackendAddress& address, const std::string& method, const std::string& target,
                     const HeaderList& headers, const std::string& body, BackendReply& out, std::size_t limit,
                     std::string& error);

// Case-insensitive header lookup.
std::string find_header(const HeaderList& headers, const std::string& name);

}  // namespace cr::emu
