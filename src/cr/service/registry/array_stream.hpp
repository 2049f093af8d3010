#pragma once
// Decodes a JSON array answer element by element while it arrives, so that a
// long list never exists as one text or one JSON tree: each element is parsed
// and turned into its record as soon as its last byte is in, then dropped.
//
//   ArrayStream<RemoteAPIImage> stream(records);
//   m_restc.Do(request, fw::SuccessTarget::Sink(stream), &error_target);
//   if (auto error = stream.Finish()) { ... }   // empty, cut short, wrong type
//
// A body that is not an array (null, an object, a number) is kept whole and
// decoded at the end the ordinary way, with the ordinary error texts. As with
// the ordinary decoding, anything after the first JSON value is ignored.
#include <cr/framework/rest/client.hpp>
#include <cr/framework/rest/http.hpp>
#include <cr/lib/jsonenc/record.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cr::svc {

template <class T>
class ArrayStream : public fw::BodySink {
public:
    explicit ArrayStream(std::vector<T>& out) : m_out(out) {}

    bool Write(std::string_view data) override {
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (!step(data[i])) {
                return false;
            }
        }
        return true;
    }

    std::string error() const override { return m_error.value_or("write failed"); }

    // After the body: nothing when every element was decoded, else the error
    // text (also the first element that did not fit the record).
    std::optional<std::string> Finish() {
        if (m_error) {
            return m_error;
        }
        switch (m_state) {
        case State::Start:
            return std::string("unexpected end of JSON input");
        case State::Whole:
            return decode_whole();
        case State::Done:
            return m_decode_error;
        default:
            return std::string("unexpected end of JSON input");
        }
    }

private:
    enum class State { Start, Whole, ValueOrEnd, Value, Element, CommaOrEnd, Done };

    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    bool fail(std::string text) {
        m_error = std::move(text);
        return false;
    }

    bool step(char c) {
        switch (m_state) {
        case State::Start:
            if (is_space(c)) {
                return true;
            }
            if (c == '[') {
                m_state = State::ValueOrEnd;
                return true;
            }
            m_state = State::Whole;
            m_text.push_back(c);
            return true;
        case State::Whole:
            m_text.push_back(c);
            return true;
        case State::ValueOrEnd:
        case State::Value:
            if (is_space(c)) {
                return true;
            }
            if (c == ']' && m_state == State::ValueOrEnd) {
                m_state = State::Done;
                return true;
            }
            begin_element(c);
            return true;
        case State::Element:
            return element_byte(c);
        case State::CommaOrEnd:
            if (is_space(c)) {
                return true;
            }
            if (c == ',') {
                m_state = State::Value;
                return true;
            }
            if (c == ']') {
                m_state = State::Done;
                return true;
            }
            return fail(std::string("invalid character '") + c + "' after array element");
        case State::Done:
            return true;  // trailing data is ignored
        }
        return true;
    }

    void begin_element(char c) {
        m_state = State::Element;
        m_text.clear();
        m_text.push_back(c);
        m_depth = (c == '{' || c == '[') ? 1 : 0;
        m_in_string = c == '"';
        m_escape = false;
        m_scalar = !m_in_string && m_depth == 0;
    }

    bool element_byte(char c) {
        if (m_scalar) {
            // A number, true, false or null ends at the first byte that cannot belong to it.
            if (is_space(c) || c == ',' || c == ']') {
                if (!finish_element()) {
                    return false;
                }
                return step(c);
            }
            m_text.push_back(c);
            return true;
        }
        m_text.push_back(c);
        if (m_in_string) {
            if (m_escape) {
                m_escape = false;
            } else if (c == '\\') {
                m_escape = true;
            } else if (c == '"') {
                m_in_string = false;
                if (m_depth == 0) {
                    return finish_element();
                }
            }
            return true;
        }
        if (c == '"') {
            m_in_string = true;
        } else if (c == '{' || c == '[') {
            ++m_depth;
        } else if (c == '}' || c == ']') {
            if (--m_depth == 0) {
                return finish_element();
            }
        }
        return true;
    }

    bool finish_element() {
        m_state = State::CommaOrEnd;
        nlohmann::json value = nlohmann::json::parse(m_text, nullptr, false);
        std::string().swap(m_text);
        if (value.is_discarded()) {
            return fail("invalid JSON in array element " + std::to_string(m_out.size()));
        }
        T record{};
        if (auto err = lib::json::FromJson(value, record); err && !m_decode_error) {
            m_decode_error = std::move(err);
        }
        m_out.push_back(std::move(record));
        return true;
    }

    std::optional<std::string> decode_whole() {
        std::string error;
        bool empty = false;
        std::optional<nlohmann::json> value = fw::ParseFirstJsonValue(m_text, error, empty);
        std::string().swap(m_text);
        if (!value) {
            return empty ? std::string("unexpected end of JSON input") : error;
        }
        return lib::json::FromJson(*value, m_out);
    }

    std::vector<T>& m_out;
    State m_state = State::Start;
    std::string m_text;  // the element being read, or the whole body when it is no array
    int m_depth = 0;
    bool m_in_string = false;
    bool m_escape = false;
    bool m_scalar = false;
    std::optional<std::string> m_error;         // the body cannot be read as JSON
    std::optional<std::string> m_decode_error;  // first element that does not fit the record
};

}  // namespace cr::svc
