/*
 * Holds the header container and the URL checks that a transport builds on. HeaderMap keeps
 * entries in order of first insertion and looks names up by exact spelling before ignoring case.
 * SplitURL reduces a URL to scheme and host, IsLoopbackHost judges that host, and
 * MayCarryCredentials combines the two with a process-wide test switch.
 */
#include <cr/framework/rest/http.hpp>

#include <cr/framework/rest/plain_http_testing.hpp>
#include <cr/lib/text/strings.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace cr::fw {
namespace {

std::atomic<bool> g_plain_http_loopback{false};

}  // namespace

// "content-TYPE" becomes "Content-Type": a letter is raised at the start and after each '-', and
// lowered elsewhere.
std::string CanonicalHeaderKey(std::string_view key) {
    std::string out(key);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        upper = (c == '-');
    }
    return out;
}

void HeaderMap::Add(std::string_view name, std::string value) {
    for (auto& [n, values] : m_entries) {
        // Compares exactly, so a name in another letter case starts an entry of its own.
        if (n == name) {
            values.push_back(std::move(value));
            return;
        }
    }
    m_entries.emplace_back(std::string(name), std::vector<std::string>{std::move(value)});
}

void HeaderMap::Set(std::string_view name, std::string value) {
    for (auto& [n, values] : m_entries) {
        if (n == name) {
            values.assign(1, std::move(value));
            return;
        }
    }
    m_entries.emplace_back(std::string(name), std::vector<std::string>{std::move(value)});
}

// The exact spelling wins over an entry that differs in case. The pointer leads into the map and
// may dangle once the map is changed.
const std::vector<std::string>* HeaderMap::Values(std::string_view name) const {
    for (const auto& [n, values] : m_entries) {
        if (n == name) {
            return &values;
        }
    }
    for (const auto& [n, values] : m_entries) {
        if (lib::EqualFoldASCII(n, name)) {
            return &values;
        }
    }
    return nullptr;
}

std::string HeaderMap::Get(std::string_view name) const {
    const auto* values = Values(name);
    return (values && !values->empty()) ? values->front() : std::string();
}

bool HeaderMap::Has(std::string_view name) const {
    const auto* values = Values(name);
    return values && !values->empty();
}

void HeaderMap::Del(std::string_view name) {
    // Ignores case, unlike Add and Set, so it can remove several entries.
    std::erase_if(m_entries, [&](const Entry& e) { return lib::EqualFoldASCII(e.first, name); });
}

}  // namespace cr::fw

namespace cr::fw {

std::string RedactedURL(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) {
        return std::string(url);
    }
    const std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) {
        end = url.size();
    }
    std::string_view authority = url.substr(start, end - start);
    // The last '@' ends the user part, so a password containing '@' is masked whole.
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::string(url);
    }
    auto colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        return std::string(url);
    }
    // "u:pw@h" becomes "u:xxxxx@h"; the user name stays readable.
    std::string out(url.substr(0, start + colon + 1));
    out += "xxxxx";
    out += url.substr(start + at);
    return out;
}

URLParts SplitURL(std::string_view url) {
    URLParts parts;
    auto colon = url.find("://");
    if (colon == std::string_view::npos) {
        // Without "://" both parts stay empty, which callers take as "no host".
        return parts;
    }
    parts.scheme = lib::ToLowerASCII(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest = rest.substr(at + 1);
    }
    if (!rest.empty() && rest[0] == '[') {
        // "[::1]:8080" gives "::1"; cutting at the first colon would break an IPv6 address.
        parts.host = rest.substr(1, rest.find(']') - 1);
    } else {
        parts.host = rest.substr(0, rest.find(':'));
    }
    return parts;
}

bool IsLoopbackHost(std::string_view host) {
    constexpr std::string_view k_local = "localhost";
    if (lib::EqualFoldASCII(host, k_local)) {
        return true;
    }
    // The dot is required: "app.localhost" counts, "mylocalhost" does not, nor does a bare
    // ".localhost".
    if (host.size() > k_local.size() + 1 && host[host.size() - k_local.size() - 1] == '.' &&
        lib::EqualFoldASCII(host.substr(host.size() - k_local.size()), k_local)) {
        return true;
    }
    // An address only when the whole name is one: "127.example.com" is a name
    // like any other and goes through the proxy.
    const std::string text(host);
    unsigned char v4[sizeof(in_addr)];
    if (::inet_pton(AF_INET, text.c_str(), v4) == 1) {
        // The whole 127 range is loopback, not just 127.0.0.1.
        return v4[0] == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

bool MayCarryCredentials(std::string_view url) {
    const URLParts parts = SplitURL(url);
    if (parts.host.empty()) {
        return false;
    }
    if (parts.scheme == "https") {
        return true;
    }
    // Plain http needs both the switch and a loopback host.
    return parts.scheme == "http" && g_plain_http_loopback.load() && IsLoopbackHost(parts.host);
}

void AllowPlainHttpLoopbackForTesting(bool allow) { g_plain_http_loopback = allow; }

}  // namespace cr::fw
