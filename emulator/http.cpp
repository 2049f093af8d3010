/*
 * Decodes percent-escapes, cuts raw paths and form texts into the parts of an HttpRequest, and
 * looks those parts up by name. split_path and parse_form both cut at their separators first and
 * decode each piece afterwards, so an escaped '/' or '&' stays data within its piece. Only
 * split_path reports a malformed escape; parse_form keeps such text as it stands.
 */
#include "http.hpp"

#include "util.hpp"

namespace cr::emu {

// No case folding happens here, so the caller must pass the name in lower case. A missing header
// and an empty one both give "".
std::string HttpRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

// An empty result does not tell a missing parameter from an empty one; has_param does.
std::string HttpRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

bool HttpRequest::has_param(const std::string& name) const { return params.count(name) > 0; }

std::string percent_decode(const std::string& text, bool plus_is_space, bool* ok) {
    std::string out;
    out.reserve(text.size());
    if (ok != nullptr) {
        *ok = true;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            auto hex = [](char h) -> int {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            // Both digits must lie within the text: "%2F" becomes '/', while "%2" or "%zz" clears
            // `ok`, keeps the '%' and goes on with the next character.
            if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
                out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
                i += 2;
                continue;
            }
            if (ok != nullptr) {
                *ok = false;
            }
            out.push_back(c);
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool split_path(const std::string& raw_path, std::vector<std::string>& segments) {
    segments.clear();
    std::vector<std::string> parts = split(raw_path, '/');
    bool all_ok = true;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i == 0 && parts[i].empty()) {
            continue;
        }
        bool ok = true;
        segments.push_back(percent_decode(parts[i], false, &ok));
        all_ok = all_ok && ok;
    }
    return all_ok;
}

std::multimap<std::string, std::string> parse_form(const std::string& text) {
    std::multimap<std::string, std::string> out;
    for (const auto& pair : split(text, '&')) {
        if (pair.empty()) {
            continue;
        }
        auto eq = pair.find('=');
        // Without '=', `eq` is npos and substr takes the whole pair as the key, so "a&b=1" gives
        // a="" and b="1".
        std::string k = percent_decode(pair.substr(0, eq), true);
        std::string v = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1), true);
        out.emplace(std::move(k), std::move(v));
    }
    return out;
}

std::string join_segments(const std::vector<std::string>& segs, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to && i < segs.size(); ++i) {
        if (i > from) s += "/";
        s += segs[i];
    }
    return s;
}

}  // namespace cr::emu
