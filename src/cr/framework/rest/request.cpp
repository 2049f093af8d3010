#include <cr/framework/rest/request.hpp>

#include <array>
#include <random>
#include <stdexcept>

namespace cr::fw {
namespace {

constexpr char k_hex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Query unescaping ("+" is a blank). Returns false on a bad escape.
bool query_unescape(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            if (i + 2 >= in.size()) {
                return false;
            }
            int hi = hex_value(in[i + 1]);
            int lo = hex_value(in[i + 2]);
            if (hi < 0 || lo < 0) {
                return false;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

std::string quote_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || c == '"') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

std::string random_boundary() {
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 30; ++i) {
        unsigned v = rd() & 0xFF;
        static constexpr char lower_hex[] = "0123456789abcdef";
        out.push_back(lower_hex[v >> 4]);
        out.push_back(lower_hex[v & 0xF]);
    }
    return out;
}

}  // namespace

std::string QueryEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(k_hex[c >> 4]);
            out.push_back(k_hex[c & 0xF]);
        }
    }
    return out;
}

std::string PathEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(k_hex[c >> 4]);
            out.push_back(k_hex[c & 0xF]);
        }
    }
    return out;
}

std::string EncodeForm(const Values& values) {
    std::string out;
    for (const auto& [name, list] : values) {
        for (const auto& v : list) {
            if (!out.empty()) {
                out.push_back('&');
            }
            out += QueryEscape(name);
            out.push_back('=');
            out += QueryEscape(v);
        }
    }
    return out;
}

Request::Request(std::string raw_url) : m_raw_url(std::move(raw_url)) {}

Request NewRequest(std::string url) { return Request(std::move(url)); }

Request PostRequest(std::string url) {
    Request r(std::move(url));
    r.Method("POST");
    return r;
}

Request& Request::Method(std::string method) {
    m_method = std::move(method);
    return *this;
}

Request& Request::Add(std::string_view key, std::string value) {
    m_header.Add(CanonicalHeaderKey(key), std::move(value));
    return *this;
}

Request& Request::Set(std::string_view key, std::string value) {
    m_header.Set(CanonicalHeaderKey(key), std::move(value));
    return *this;
}

Request& Request::Query(std::string key, std::string value) {
    m_query_params[std::move(key)].push_back(std::move(value));
    return *this;
}

Request& Request::Field(std::string key, std::string value) {
    m_form_params[std::move(key)].push_back(std::move(value));
    return *this;
}

Request& Request::File(std::string name, fw::File file) {
    m_files[std::move(name)].push_back(std::move(file));
    return *this;
}

Request& Request::Body(BodyValue body) {
    m_body = std::move(body);
    return *this;
}

Expected<void, RestError> Request::Build(HttpRequest& out) const {
    auto fail = [](std::string text) {
        RestError e;
        e.kind = RestError::Kind::Build;
        e.text = std::move(text);
        return Unexpected(std::move(e));
    };

    // URL with the query parameters merged in.
    std::string url = m_raw_url;
    if (!m_raw_url.empty() && !m_query_params.empty()) {
        for (unsigned char c : m_raw_url) {
            if (c < 0x20 || c == 0x7F) {
                return fail("parse \"" + m_raw_url + "\": net/url: invalid control character in URL");
            }
        }
        std::string base = m_raw_url;
        std::string fragment;
        if (auto hash = base.find('#'); hash != std::string::npos) {
            fragment = base.substr(hash);
            base.erase(hash);
        }
        Values merged;
        if (auto q = base.find('?'); q != std::string::npos) {
            std::string raw_query = base.substr(q + 1);
            base.erase(q);
            std::size_t start = 0;
            while (start <= raw_query.size()) {
                std::size_t amp = raw_query.find('&', start);
                std::string_view part(raw_query.data() + start,
                                      (amp == std::string::npos ? raw_query.size() : amp) - start);
                if (!part.empty()) {
                    std::string_view key = part;
                    std::string_view value;
                    if (auto eq = part.find('='); eq != std::string_view::npos) {
                        key = part.substr(0, eq);
                        value = part.substr(eq + 1);
                    }
                    std::string k;
                    std::string v;
                    if (query_unescape(key, k) && query_unescape(value, v)) {
                        merged[k].push_back(v);
                    }
                }
                if (amp == std::string::npos) {
                    break;
                }
                start = amp + 1;
            }
        }
        for (const auto& [name, list] : m_query_params) {
            auto& target = merged[name];
            target.insert(target.end(), list.begin(), list.end());
        }
        url = base + "?" + EncodeForm(merged) + fragment;
    }

    HttpRequest req;
    req.method = m_method.empty() ? "GET" : m_method;
    req.url = std::move(url);
    std::optional<std::string> content_type;

    if (!m_files.empty()) {
        std::string boundary = random_boundary();
        std::string body;
        std::optional<std::string> read_error;  // the first file that could not be read
        for (const auto& [field, files] : m_files) {
            for (const auto& file : files) {
                if (read_error) {
                    break;
                }
                body += "--" + boundary + "\r\n";
                body += "Content-Disposition: form-data; name=\"" + quote_escape(field) + "\"; filename=\"" +
                        quote_escape(file.Name) + "\"\r\n";
                body += "Content-Type: " + (file.Type.empty() ? std::string("application/octet-stream") : file.Type) +
                        "\r\n\r\n";
                if (file.Content) {
                    try {
                        std::array<char, 65536> buffer{};
                        while (std::size_t n = file.Content->Read(buffer.data(), buffer.size())) {
                            body.append(buffer.data(), n);
                        }
                    } catch (const std::exception& ex) {
                        read_error = ex.what();
                    }
                }
                body += "\r\n";
            }
        }
        for (const auto& [field, files] : m_files) {
            for (const auto& file : files) {
                if (file.Content) {
                    file.Content->Close();
                }
            }
        }
        if (read_error) {
            return fail(std::move(*read_error));
        }
        for (const auto& [name, list] : m_form_params) {
            for (const auto& v : list) {
                body += "--" + boundary + "\r\n";
                body += "Content-Disposition: form-data; name=\"" + quote_escape(name) + "\"\r\n\r\n";
                body += v + "\r\n";
            }
        }
        body += "--" + boundary + "--\r\n";
        req.body = std::move(body);
        content_type = "multipart/form-data; boundary=" + boundary;
    } else if (!m_form_params.empty()) {
        req.body = EncodeForm(m_form_params);
        content_type = "application/x-www-form-urlencoded";
    } else if (std::holds_alternative<std::string>(m_body)) {
        req.body = std::get<std::string>(m_body);
    } else if (std::holds_alternative<std::shared_ptr<BodySource>>(m_body)) {
        req.stream = std::get<std::shared_ptr<BodySource>>(m_body);
    } else if (std::holds_alternative<JsonBody>(m_body)) {
        const auto& json = std::get<JsonBody>(m_body);
        try {
            req.body = json.encode ? json.encode() : std::string("null");
        } catch (const std::exception& ex) {
            return fail(std::string("Invalid JSON request: ") + ex.what());
        }
    }

    for (const auto& [name, values] : m_header.entries()) {
        for (const auto& v : values) {
            req.header.Add(name, v);
        }
    }
    if (content_type) {
        req.header.Set("Content-Type", *content_type);
    }
    out = std::move(req);
    return {};
}

}  // namespace cr::fw
