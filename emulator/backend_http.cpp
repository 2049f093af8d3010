#include "backend_http.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

namespace cr::emu {
namespace {

constexpr int k_io_timeout_s = 300;
constexpr std::size_t k_max_head = 64 * 1024;

}  // namespace

bool parse_backend_url(const std::string& url, BackendAddress& out) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return false;
    std::string rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    auto colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || rest.find('/') != std::string::npos) return false;
    std::string port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    int p = std::stoi(port);
    if (p <= 0 || p > 65535) return false;
    out.host = rest.substr(0, colon);
    out.port = p;
    return true;
}

std::string find_header(const HeaderList& headers, const std::string& name) {
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
}

std::string BackendReply::header(const std::string& name) const { return find_header(headers, name); }

BackendConnection::~BackendConnection() {
    if (m_fd >= 0) ::close(m_fd);
}

bool BackendConnection::open(const BackendAddress& address, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(address.port);
    if (::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
        error = "cannot resolve " + address.host;
        return false;
    }
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        timeval tv{k_io_timeout_s, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            m_fd = fd;
            break;
        }
        error = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(res);
    if (m_fd < 0) {
        error = "cannot connect to " + address.origin() + ": " + error;
        return false;
    }
    m_host_header = address.host + ":" + std::to_string(address.port);
    return true;
}

bool BackendConnection::send(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool BackendConnection::send_head(const std::string& method, const std::string& target, const HeaderList& headers) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: " + m_host_header + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    return send(head.data(), head.size());
}

bool BackendConnection::send_chunk(const char* data, std::size_t size) {
    char prefix[32];
    int n = std::snprintf(prefix, sizeof prefix, "%zx\r\n", size);
    std::string piece(prefix, static_cast<std::size_t>(n));
    if (size == 0) return send("0\r\n\r\n", 5);
    return send(piece.data(), piece.size()) && send(data, size) && send("\r\n", 2);
}

bool BackendConnection::fill() {
    if (m_pos > 0 && m_pos == m_buf.size()) {
        m_buf.clear();
        m_pos = 0;
    }
    char tmp[64 * 1024];
    while (true) {
        ssize_t n = ::recv(m_fd, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        m_buf.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
}

bool BackendConnection::read_line(std::string& line) {
    while (true) {
        auto eol = m_buf.find('\n', m_pos);
        if (eol != std::string::npos) {
            line = m_buf.substr(m_pos, eol - m_pos);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            m_pos = eol + 1;
            return true;
        }
        if (m_buf.size() - m_pos > k_max_head || !fill()) return false;
    }
}

bool BackendConnection::read_head(int& status, HeaderList& headers, bool no_body) {
    std::string line;
    while (true) {
        if (!read_line(line)) return false;
        // "HTTP/1.1 200 OK"
        if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return false;
        status = std::atoi(line.c_str() + 9);
        headers.clear();
        while (true) {
            if (!read_line(line)) return false;
            if (line.empty()) break;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            auto b = value.find_first_not_of(" \t");
            value = b == std::string::npos ? "" : value.substr(b);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            headers.emplace_back(line.substr(0, colon), value);
        }
        if (status >= 200) break;  // an interim answer (100 Continue) is skipped
    }
    std::string te = find_header(headers, "Transfer-Encoding");
    std::string cl = find_header(headers, "Content-Length");
    if (no_body || status == 204 || status == 304) {
        m_done = true;
        m_length = cl.empty() ? -1 : std::atoll(cl.c_str());
    } else if (strcasecmp(te.c_str(), "chunked") == 0) {
        m_chunked = true;
    } else if (!cl.empty()) {
        m_length = std::atoll(cl.c_str());
        if (m_length < 0) return false;
        m_left = static_cast<std::uint64_t>(m_length);
        m_done = m_left == 0;
    } else {
        m_until_close = true;
    }
    return true;
}

long BackendConnection::read_body(char* buffer, std::size_t size) {
    if (m_done || size == 0) return 0;
    if (m_chunked && m_left == 0) {
        std::string line;
        if (!read_line(line)) return -1;
        if (line.empty() && !read_line(line)) return -1;  // the CRLF after a chunk
        m_left = std::strtoull(line.c_str(), nullptr, 16);
        if (m_left == 0) {
            while (read_line(line) && !line.empty()) {
            }
            m_done = true;
            return 0;
        }
    }
    if (m_pos == m_buf.size() && !fill()) {
        if (m_until_close) {
            m_done = true;
            return 0;
        }
        return -1;
    }
    std::size_t n = std::min(size, m_buf.size() - m_pos);
    if (!m_until_close) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_left));
    std::memcpy(buffer, m_buf.data() + m_pos, n);
    m_pos += n;
    if (!m_until_close) {
        m_left -= n;
        if (!m_chunked && m_left == 0) m_done = true;
    }
    return static_cast<long>(n);
}

bool BackendConnection::read_all(std::string& out, std::size_t limit) {
    char buf[16 * 1024];
    while (true) {
        long n = read_body(buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        if (out.size() + static_cast<std::size_t>(n) > limit) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool backend_request(const BackendAddress& address, const std::string& method, const std::string& target,
                     const HeaderList& headers, const std::string& body, BackendReply& out, std::size_t limit,
                     std::string& error) {
    BackendConnection conn;
    if (!conn.open(address, error)) return false;
    HeaderList all = headers;
    if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH") {
        all.emplace_back("Content-Length", std::to_string(body.size()));
    }
    if (!conn.send_head(method, target, all) || !conn.send(body.data(), body.size()) ||
        !conn.read_head(out.status, out.headers, method == "HEAD") || !conn.read_all(out.body, limit)) {
        error = "the backing registry did not answer " + method + " " + target;
        return false;
    }
    return true;
}

}  // namespace cr::emu
