#pragma once
// Plain printed form of a response for trace lines.
#include <cr/framework/rest/http.hpp>

#include <string>
#include <string_view>

namespace cr::svc {

std::string ResponseText(const fw::HttpResponse& response);

// Percent-encodes each '/'-separated segment of an image reference or scope
// (':' and '@' stay as they are). Check IsSafeReferencePath first.
std::string EscapeReferencePath(std::string_view reference);

}  // namespace cr::svc

#include <cr/framework/rest/client.hpp>
#include <cr/framework/rest/request.hpp>
#include <cr/lib/jsonenc/record.hpp>

namespace cr::svc {

// Success target that decodes into `out` with the record rules.
template <class T>
class RecordTarget : public fw::JsonTarget {
public:
    explicit RecordTarget(T& out) : m_out(out) {}
    std::optional<std::string> Decode(const nlohmann::json& value) override { return lib::json::FromJson(value, m_out); }

private:
    T& m_out;
};

// Body sent as the JSON encoding of `value`.
template <class T>
fw::BodyValue JsonPayload(const T& value) {
    return fw::JsonBody{[value] { return lib::json::Marshal(value); }};
}

}  // namespace cr::svc
