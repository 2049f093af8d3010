/*
 * Supplies identifiers, hashes, text encodings and HS256 tokens, and reads the name and version
 * out of a packed chart. The encoders build on one another: make_jwt joins base64url parts,
 * base64url rewrites the output of base64, and uuid4 reshapes random_hex. Nothing here keeps state
 * between calls. chart_identity reports bad input through its return value and error text.
 */
#include "util.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <ctime>
#include <sstream>

std::string_view cr_emu_embedded(std::string_view name);

namespace cr::emu {

// Empty fields are kept, so the result has one part more than there are separators: "a::b" split
// at ':' gives "a", "" and "b", and an empty text gives one empty string.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(cur);
    return out;
}

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    RAND_bytes(buf.data(), static_cast<int>(bytes));
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string uuid4() {
    std::string h = random_hex(16);
    // Digit 12 carries the UUID version. Digit 16 carries the variant and must be 8, 9, a or b;
    // the character code picks one of them, for example 'a' is 97, 97 % 4 is 1, which gives '9'.
    h[12] = '4';
    h[16] = "89ab"[h[16] % 4];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string base64(std::string_view data) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes. The casts to unsigned char stop bytes from 0x80 up from being sign-extended over
    // their neighbours.
    while (i + 2 < data.size()) {
        unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                     (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
        i += 3;
    }
    // One byte left over: its 8 bits fill two digits, the second padded with zero bits. "M" (0x4D)
    // gives 19 and 16, so "TQ==".
    if (i + 1 == data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        // Two bytes left over fill three digits, so "Ma" becomes "TWE=".
        unsigned v =
            (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64url(std::string_view data) {
    std::string s = base64(data);
    while (!s.empty() && s.back() == '=') s.pop_back();
    // '+' and '/' have a special meaning in URLs, hence the substitutes that the URL-safe alphabet
    // defines.
    for (auto& c : s) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return s;
}

std::string make_jwt(const nlohmann::ordered_json& claims, const std::string& key) {
    std::string head = base64url(R"({"alg":"HS256","typ":"JWT"})");
    std::string body = base64url(claims.dump());
    // The MAC is taken over exactly the encoded text that is returned, so a verifier can check it
    // without serializing the JSON again.
    std::string input = head + "." + body;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), md, &len);
    return input + "." + base64url(std::string_view(reinterpret_cast<char*>(md), len));
}

// On success both outputs are non-empty. Pass them in empty: a value already present is kept and
// not replaced by the one in the archive.
bool chart_identity(const std::string& data, std::string& name, std::string& version, std::string& error) {
    // The length test comes first so that reading the two gzip magic bytes stays in bounds.
    if (data.size() < 2 || static_cast<unsigned char>(data[0]) != 0x1f ||
        static_cast<unsigned char>(data[1]) != 0x8b) {
        error = "the chart is not a gzip-compressed archive";
        return false;
    }
    struct archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
        error = "the chart archive cannot be read";
        archive_read_free(a);
        return false;
    }
    struct archive_entry* entry = nullptr;
    bool found = false;
    int rc = ARCHIVE_OK;
    while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        std::string path = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        auto slash = path.find('/');
        // Only a file directly inside a top-level folder counts. "web/Chart.yaml" matches, while
        // "web/charts/db/Chart.yaml" leaves "charts/db/Chart.yaml" after the first slash and is
        // skipped, so a bundled subchart cannot supply the identity.
        if (slash == std::string::npos || path.substr(slash + 1) != "Chart.yaml") {
            archive_read_data_skip(a);
            continue;
        }
        std::string text;
        char buf[8192];
        la_ssize_t n = 0;
        // The size test stops a hugely inflated entry from filling memory; reading ends once about
        // 1 MiB has been collected.
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0 && text.size() < (1u << 20)) {
            text.append(buf, static_cast<size_t>(n));
        }
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            // A line scan rather than a YAML parser. The key must start in the first column, so
            // indented names such as those of dependencies are ignored, and "appVersion:" does not
            // pass for "version:". The line version: "1.2.0" yields 1.2.0 without blanks and
            // quotes; a key with nothing after it yields an empty string.
            auto value = [&](const char* key) {
                std::string k = std::string(key) + ":";
                if (line.rfind(k, 0) != 0) return std::string();
                std::string v = line.substr(k.size());
                v.erase(0, v.find_first_not_of(" \t\"'"));
                while (!v.empty() &&
                       (v.back() == ' ' || v.back() == '\r' || v.back() == '"' || v.back() == '\'')) {
                    v.pop_back();
                }
                return v;
            };
            // The first non-empty value wins; later lines with the same key change nothing.
            if (name.empty()) name = value("name");
            if (version.empty()) version = value("version");
        }
        found = true;
        break;
    }
    // Reaching the end of the archive is no damage and falls through to the check below. The error
    // text belongs to the archive handle, so it is copied before the handle is freed.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_EOF && !found) {
        error = std::string("the chart archive is damaged: ") +
                (archive_error_string(a) ? archive_error_string(a) : "read error");
        archive_read_free(a);
        return false;
    }
    archive_read_free(a);
    if (!found || name.empty() || version.empty()) {
        error = "the chart archive has no Chart.yaml with a name and a version";
        return false;
    }
    return true;
}

std::string_view default_fixture_text() { return cr_emu_embedded("emulator/fixtures/default.json"); }

}  // namespace cr::emu
