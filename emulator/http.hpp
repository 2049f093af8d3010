// Requests and answers as the services see them, independent of any HTTP library, and
// the parsing of paths and query texts that fills a request.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace cr::emu {

struct HttpRequest {
    std::string method;
    std::string raw_path;                            // as sent, percent-encoded, without the query
    std::vector<std::string> segments;               // path segments, each percent-decoded
    std::string query;                               // raw query text
    std::multimap<std::string, std::string> params;  // decoded query parameters
    std::map<std::string, std::string> headers;      // lower-case names
    std::string body;
    bool https = true;

    std::string header(const std::string& lower_name) const;
    std::string param(const std::string& name) const;
    bool has_param(const std::string& name) const;
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Splits a raw path into percent-decoded segments (empty segments are kept, except a
// leading one). Returns false on a malformed escape.
bool split_path(const std::string& raw_path, std::vector<std::string>& segments);
std::string percent_decode(const std::string& text, bool plus_is_space, bool* ok = nullptr);
std::multimap<std::string, std::string> parse_form(const std::string& text);
// Segments [from, to) joined with '/'.
std::string join_segments(const std::vector<std::string>& segs, size_t from, size_t to);

}  // namespace cr::emu
