#pragma once
// Decodes a JSON array answer element by element while it arrives, so that a
// long list never exists as one text or one JSON tree: each element is parsed
// and turned into its record as soon as its last byte is in, then dropped.
//
//   ArrayStream<RemoteAPIImage> stream(records);
//   m_restc.Do(request, fw::SuccessTarget::Sink(stream), &error_target);
//   if (auto done = stream.Finish(); !done) { ... }   // empty, cut short, wrong type
//
// A body that is not an array (null, an object, a number) is kept whole and
// decoded at the end the ordinary way, with the ordinary error texts. As with
// the ordinary decoding, anything after the first JSON value is ignored.
//
// Only one element is held at a time, so the whole answer is not limited in
// size (a list of a million images is some 600 MB); one element, or a body
// kept whole, is refused beyond `limit` bytes (Overflowed() then says so).
#include <cr/framework/rest/client.hpp>
#include <cr/framework/rest/http.hpp>
#include <cr/lib/jsonenc/record.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace cr::svc {

template <class T, class Kept = T>
class ArrayStream : public fw::BodySink {
public:
    // What is stored of each decoded element; by default the whole record.
    using Keep = Kept (*)(T&&);

    explicit ArrayStream(std::vector<Kept>& out, Keep keep = nullptr,
                         std::uint64_t limit = fw::k_answer_size_limit)
        : m_out(out), m_keep(keep), m_limit(limit) {}

    bool Write(std::string_view data) override {
        std::size_t i = 0;
        while (i < data.size()) {
            switch (m_state) {
            case State::Whole:
                if (!fits(m_text.size(), data.size() - i, "the answer")) {
                    return false;
                }
                m_text.append(data.substr(i));
                return true;
            case State::Done:
                return true;  // trailing data is ignored
            case State::Element: {
                const std::size_t from = i;
                if (!scan_element(data, i)) {
                    if (!fits(m_text.size(), data.size() - from, "an element of the list")) {
                        return false;
                    }
                    m_text.append(data.substr(from));
                    return true;
                }
                if (!finish_element(data.substr(from, i - from))) {
                    return false;
                }
                break;
            }
            default:
                if (!step(data[i])) {
                    return false;
                }
                if (m_state != State::Element) {
                    ++i;  // an element starts at its first byte: scan_element reads it
                }
            }
        }
        return true;
    }

    std::string error() const override { return m_error.value_or("write failed"); }
    bool BoundsItself() const override { return true; }
    bool Overflowed() const override { return m_overflowed; }

    // After the body: success when every element was decoded, else the error
    // text (also the first element that did not fit the record).
    Expected<void> Finish() {
        if (m_error) {
            return Fail(*m_error);
        }
        switch (m_state) {
        case State::Start:
            return Fail("unexpected end of JSON input");
        case State::Whole:
            return decode_whole();
        case State::Done:
            if (m_decode_error) {
                return Fail(*m_decode_error);
            }
            return {};
        default:
            return Fail("unexpected end of JSON input");
        }
    }

private:
    enum class State { Start, Whole, ValueOrEnd, Value, Element, CommaOrEnd, Done };

    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    bool fail(std::string text) {
        m_error = std::move(text);
        return false;
    }

    // Whether `more` bytes may join the `held` ones of `what`.
    bool fits(std::size_t held, std::size_t more, const char* what) {
        if (m_limit == 0 || held + more <= m_limit) {
            return true;
        }
        m_overflowed = true;
        const std::string size = m_limit % (1u << 20) == 0 ? std::to_string(m_limit >> 20) + " MiB"
                                                           : std::to_string(m_limit) + " bytes";
        return fail(std::string(what) + " is larger than " + size);
    }

    // One byte between elements.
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
        default:
            return true;
        }
    }

    void begin_element(char c) {
        m_state = State::Element;
        m_text.clear();
        m_depth = 0;
        m_in_string = false;
        m_escape = false;
        m_scalar = c != '{' && c != '[' && c != '"';
    }

    // Moves `i` over the element's bytes in `data`; true when its last byte was among them.
    bool scan_element(std::string_view data, std::size_t& i) {
        const char* p = data.data() + i;
        const char* const end = data.data() + data.size();
        auto ended = [&](const char* at) {
            i = static_cast<std::size_t>(at - data.data());
            return true;
        };
        if (m_scalar) {
            // A number, true, false or null ends at the first byte that cannot belong to it.
            while (p < end && !is_space(*p) && *p != ',' && *p != ']') {
                ++p;
            }
            if (p < end) {
                return ended(p);
            }
            i = data.size();
            return false;
        }
        while (p < end) {
            if (m_in_string) {
                if (m_escape) {
                    m_escape = false;
                    ++p;
                    continue;
                }
                const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
                const char* stop = quote != nullptr ? quote : end;
                if (const auto* backslash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(stop - p)))) {
                    m_escape = true;
                    p = backslash + 1;
                    continue;
                }
                if (quote == nullptr) {
                    break;
                }
                p = quote + 1;
                m_in_string = false;
                if (m_depth == 0) {
                    return ended(p);
                }
                continue;
            }
            const char c = *p++;
            if (c == '"') {
                m_in_string = true;
            } else if (c == '{' || c == '[') {
                ++m_depth;
            } else if ((c == '}' || c == ']') && --m_depth == 0) {
                return ended(p);
            }
        }
        i = data.size();
        return false;
    }

    // `tail` is the end of the element (all of it when it came in one piece).
    bool finish_element(std::string_view tail) {
        m_state = State::CommaOrEnd;
        std::string_view text = tail;
        if (!fits(m_text.size(), tail.size(), "an element of the list")) {
            return false;
        }
        if (!m_text.empty()) {
            m_text.append(tail);
            text = m_text;
        }
        T record{};
        if (!lib::json::detail::DecodeDirect(text, record, true)) {
            record = T{};
            nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
            if (value.is_discarded()) {
                return fail("invalid JSON in array element " + std::to_string(m_out.size()));
            }
            if (auto decoded = lib::json::FromJson(value, record); !decoded && !m_decode_error) {
                m_decode_error = decoded.error().message();
            }
        }
        m_text.clear();
        store(std::move(record));
        return true;
    }

    void store(T&& record) {
        if constexpr (std::is_same_v<T, Kept>) {
            if (m_keep == nullptr) {
                m_out.push_back(std::move(record));
                return;
            }
        }
        m_out.push_back(m_keep(std::move(record)));
    }

    Expected<void> decode_whole() {
        auto value = fw::ParseFirstJsonValue(m_text);
        std::string().swap(m_text);
        if (!value) {
            return Fail(value.error().empty ? std::string("unexpected end of JSON input") : value.error().text);
        }
        std::vector<T> records;
        Expected<void> decoded = lib::json::FromJson(*value, records);
        for (auto& record : records) {
            store(std::move(record));
        }
        return decoded;
    }

    std::vector<Kept>& m_out;
    Keep m_keep;
    std::uint64_t m_limit;  // zero: none
    bool m_overflowed = false;
    State m_state = State::Start;
    std::string m_text;  // the start of an element cut by a chunk's end, or the whole body when it is no array
    int m_depth = 0;
    bool m_in_string = false;
    bool m_escape = false;
    bool m_scalar = false;
    std::optional<std::string> m_error;         // the body cannot be read as JSON
    std::optional<std::string> m_decode_error;  // first element that does not fit the record
};

}  // namespace cr::svc
