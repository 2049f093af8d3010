#pragma once
// What the operations of CorvellAPIClient share: the printed form of a
// response for trace lines, the path checks, the record target and `fetch`.
#include <cr/framework/rest/http.hpp>

#include <string>
#include <string_view>

namespace cr::svc {

std::string ResponseText(const fw::HttpResponse& response);

// Percent-encodes each '/'-separated segment of an image reference or scope
// (':' and '@' stay as they are). Check IsSafeReferencePath first.
std::string EscapeReferencePath(std::string_view reference);

// Checks free text that goes into a path as one segment (a token ID, an
// exemption's issue type or issue ID): empty, "." and ".." are refused, since
// they would change which resource the path names.
bool IsSafePathSegment(std::string_view segment);

}  // namespace cr::svc

#include <cr/framework/rest/client.hpp>
#include <cr/framework/rest/request.hpp>
#include <cr/lib/jsonenc/record.hpp>
#include <cr/service/core/corvell_client.hpp>

namespace cr::svc {

// Error text of a 2xx answer that is JSON `null` where a record or a list is
// expected: such an answer carries nothing, like an empty body.
inline constexpr const char* k_null_answer = "null answer where a record was expected";

// Success target that decodes into `out` with the record rules; `null` is no record.
template <class T>
class RecordTarget : public fw::JsonTarget {
public:
    explicit RecordTarget(T& out) : m_out(out) {}
    Expected<void> Decode(const nlohmann::json& value) override {
        if (value.is_null()) {
            return Fail(k_null_answer);
        }
        return lib::json::FromJson(value, m_out);
    }
    bool DecodeText(std::string_view body) override {
        // A null answer takes the ordinary way, which refuses it.
        const auto first = body.find_first_not_of(" \t\r\n");
        if (first != std::string_view::npos && body.substr(first, 4) == "null") {
            return false;
        }
        T direct = m_out;
        if (!lib::json::detail::DecodeDirect(body, direct, false)) {
            return false;
        }
        m_out = std::move(direct);
        return true;
    }

private:
    T& m_out;
};

// Passes a streamed answer on to `inner` and notes whether it is JSON `null`:
// after blanks, no other JSON value starts with 'n'.
class NullAnswerWatch : public fw::BodySink {
public:
    explicit NullAnswerWatch(fw::BodySink& inner) : m_inner(inner) {}
    bool Write(std::string_view data) override {
        for (std::size_t i = 0; m_first == 0 && i < data.size(); ++i) {
            const char c = data[i];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                m_first = c;
            }
        }
        return m_inner.Write(data);
    }
    std::string error() const override { return m_inner.error(); }
    bool BoundsItself() const override { return m_inner.BoundsItself(); }
    bool Overflowed() const override { return m_inner.Overflowed(); }
    bool IsNull() const { return m_first == 'n'; }

private:
    fw::BodySink& m_inner;
    char m_first = 0;
};

// Body sent as the JSON encoding of `value`.
template <class T>
fw::BodyValue JsonPayload(const T& value) {
    return fw::JsonBody{[value] { return lib::json::Marshal(value); }};
}

template <typename T>
Expected<T> CorvellAPIClient::fetch(fw::Request r, fw::PluginContext& context) {
    T value{};
    RecordTarget target(value);
    CallOutcome sent = doAndWrapCorvellErrors(r, fw::SuccessTarget::Json(target), context);
    if (!sent) {
        return Unexpected(std::move(sent).error().error);
    }
    return value;
}

}  // namespace cr::svc
