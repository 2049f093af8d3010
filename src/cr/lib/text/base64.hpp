#pragma once
// Standard base64 with padding (RFC 4648), as HTTP basic authentication uses it.
#include <string>
#include <string_view>

namespace cr::lib {

inline std::string Base64Encode(std::string_view in) {
    static constexpr char k_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    auto byte = [&](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : 0U; };
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        const std::size_t left = in.size() - i;
        out += k_chars[(v >> 18) & 63];
        out += k_chars[(v >> 12) & 63];
        out += left > 1 ? k_chars[(v >> 6) & 63] : '=';
        out += left > 2 ? k_chars[v & 63] : '=';
    }
    return out;
}

// "Basic <base64 of user:password>", the value of an Authorization header.
inline std::string BasicAuthorization(std::string_view user, std::string_view password) {
    std::string pair;
    pair.reserve(user.size() + 1 + password.size());
    pair.append(user).append(":").append(password);
    return "Basic " + Base64Encode(pair);
}

}  // namespace cr::lib
