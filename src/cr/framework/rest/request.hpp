#pragma once
// Chainable request builder of the REST client.
#include <cr/framework/rest/errors.hpp>
#include <cr/framework/rest/http.hpp>
#include <cr/lib/expected/expected.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cr::fw {

// One file of a multipart body.
struct File {
    std::string Name;                     // file name given in the part header
    std::shared_ptr<BodySource> Content;  // byte stream
    std::string Type;                     // content type; empty = application/octet-stream
};

// A body that is sent as its JSON encoding. `encode` may throw
// std::exception; Build then fails with "Invalid JSON request: %v".
struct JsonBody {
    std::function<std::string()> encode;
};

// Body value of a request: none, bytes or text (sent byte for byte), a byte
// stream (sent as read), or a value sent as JSON.
using BodyValue = std::variant<std::monostate, std::string, std::shared_ptr<BodySource>, JsonBody>;

// Ordered multimap with names kept in ascending byte order (form encoding order).
using Values = std::map<std::string, std::vector<std::string>>;

// Standard form encoding of `values`: names in ascending byte order, values in
// insertion order, `+` for blanks.
std::string EncodeForm(const Values& values);
// Query escaping of one value (blank as `+`).
std::string QueryEscape(std::string_view text);
// Escaping of one path segment: everything but unreserved characters and
// the sub-delimiters that are safe inside a segment is percent-encoded
// (`/`, `?`, `#`, `%` and blanks always are).
std::string PathEscape(std::string_view text);

class Request {
public:
    explicit Request(std::string raw_url);

    Request& Method(std::string method);
    Request& Add(std::string_view key, std::string value);
    Request& Set(std::string_view key, std::string value);
    Request& Query(std::string key, std::string value);
    Request& Field(std::string key, std::string value);
    Request& File(std::string name, fw::File file);
    Request& Body(BodyValue body);

    // Builds the HTTP request (URL with merged query, body, headers). May be
    // called more than once: byte, text and JSON bodies are built again each time.
    Expected<void, RestError> Build(HttpRequest& out) const;

    const std::string& method() const { return m_method; }
    const std::string& raw_url() const { return m_raw_url; }
    const HeaderMap& header() const { return m_header; }
    HeaderMap& header() { return m_header; }
    const Values& query_params() const { return m_query_params; }
    const BodyValue& body() const { return m_body; }

private:
    std::string m_method;
    std::string m_raw_url;
    HeaderMap m_header;
    Values m_query_params;
    Values m_form_params;
    std::map<std::string, std::vector<fw::File>> m_files;
    BodyValue m_body;
};

// New request for `url`, method empty (GET).
Request NewRequest(std::string url);
// `NewRequest` with method POST.
Request PostRequest(std::string url);

}  // namespace cr::fw
