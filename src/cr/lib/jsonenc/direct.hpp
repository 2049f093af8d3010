#pragma once
// Decoding straight from JSON text into records, without building a JSON tree
// first: strings are taken from the text in one piece, numbers converted in
// place, unknown members stepped over.
//
// It covers the plain case only and gives up on anything else: a member of the
// wrong type, invalid or unusual text (invalid UTF-8, lone surrogates, a BOM),
// a member that would be decoded twice into one field (duplicates, or names
// differing only in letter case), nesting deeper than `k_direct_depth`, or an
// `nlohmann::json` field. After giving up the target is left half-filled; the
// caller starts again from a fresh copy with the ordinary decoding
// (record.hpp), which yields the error or the records. So a successful direct
// decoding always gives exactly the records the ordinary one would.
// Included by record.hpp, after the declarations it builds on.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace cr::lib::json::detail {

inline constexpr int k_direct_depth = 200;

// A position in JSON text. Every reading step returns false when it gives up.
class DirectReader {
public:
    explicit DirectReader(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

    void skip_space() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) {
            ++m_p;
        }
    }
    bool at_end() const { return m_p == m_end; }
    bool at(char c) const { return m_p < m_end && *m_p == c; }
    // Whether the next byte is `c`; consumes it if so.
    bool take(char c) {
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }
    bool take_null();
    bool read_bool(bool& out);
    // A JSON string, escapes resolved, into `out` (replacing its content).
    bool read_string(std::string& out);
    // A member name and the colon after it (with the blanks around it);
    // returns the name as a view of the text when it has no escapes, else
    // decoded into `scratch`.
    bool read_member_name(std::string_view& name, std::string& scratch);
    // The text of a number, checked against the JSON grammar; `integral` when
    // it has neither fraction nor exponent.
    bool read_number(std::string_view& text, bool& integral);
    // Any JSON value, checked and dropped.
    bool skip_value();

    bool enter() { return ++m_depth <= k_direct_depth; }
    void leave() { --m_depth; }

    // ',' (true, more follows) or the closing `close` (sets `closed`).
    bool next_or_close(char close, bool& closed) {
        skip_space();
        if (take(',')) {
            skip_space();
            closed = false;
            return true;
        }
        if (take(close)) {
            closed = true;
            return true;
        }
        return false;
    }

private:
    bool read_name_text(std::string_view& name, std::string& scratch);
    bool skip_string();
    bool string_body(std::string* out);

    const char* m_p;
    const char* m_end;
    int m_depth = 0;
};

// The number `text` (grammar already checked) as a whole number; false when
// it does not fit 64 bits. Negative numbers go to `value`, others to `magnitude`.
bool integer_of(std::string_view text, bool& negative, std::int64_t& value, std::uint64_t& magnitude);
// The number `text` as the nearest double; false when out of range.
bool double_of(std::string_view text, double& out);

template <class T>
bool direct_decode(DirectReader& in, T& out);

template <class C, class... F>
bool direct_record(DirectReader& in, const RecordDesc<C, F...>& desc, C& obj) {
    if (!in.take('{') || !in.enter()) {
        return false;
    }
    in.skip_space();
    std::bitset<sizeof...(F) + 1> seen;
    std::string scratch;
    if (!in.take('}')) {
        bool closed = false;
        while (!closed) {
            std::string_view key;
            if (!in.read_member_name(key, scratch)) {
                return false;
            }
            // Exact name first, then without regard to letter case.
            std::size_t match = sizeof...(F);
            std::size_t index = 0;
            auto exact = [&](const auto& f) {
                if (match == sizeof...(F) && f.in_json && f.json == key) {
                    match = index;
                }
                ++index;
            };
            std::apply([&](const auto&... f) { (exact(f), ...); }, desc.fields);
            if (match == sizeof...(F)) {
                index = 0;
                auto folded = [&](const auto& f) {
                    if (match == sizeof...(F) && f.in_json && names_equal_fold(f.json, key)) {
                        match = index;
                    }
                    ++index;
                };
                std::apply([&](const auto&... f) { (folded(f), ...); }, desc.fields);
            }
            if (match == sizeof...(F)) {
                if (!in.skip_value()) {
                    return false;
                }
            } else {
                // A field filled twice depends on the order of the members: left to the ordinary decoding.
                if (seen.test(match)) {
                    return false;
                }
                seen.set(match);
                bool ok = true;
                index = 0;
                auto decode_one = [&](const auto& f) {
                    if (index++ == match) {
                        ok = direct_decode(in, obj.*(f.member));
                    }
                };
                std::apply([&](const auto&... f) { (decode_one(f), ...); }, desc.fields);
                if (!ok) {
                    return false;
                }
            }
            if (!in.next_or_close('}', closed)) {
                return false;
            }
        }
    }
    in.leave();
    return true;
}

template <class T>
bool direct_decode(DirectReader& in, T& out) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return false;
    } else {
        if (in.take_null()) {
            if constexpr (IsOptional<T>::value) {
                out.reset();
            } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
                out.clear();
            }
            return true;
        }
        if constexpr (IsOptional<T>::value) {
            if (!out) {
                out.emplace();
            }
            return direct_decode(in, *out);
        } else if constexpr (std::is_same_v<T, bool>) {
            return in.read_bool(out);
        } else if constexpr (std::is_integral_v<T>) {
            std::string_view text;
            bool integral = false;
            std::int64_t value = 0;
            bool negative = false;
            std::uint64_t magnitude = 0;
            if (!in.read_number(text, integral) || !integral || !integer_of(text, negative, value, magnitude)) {
                return false;
            }
            if (negative) {
                if constexpr (std::is_signed_v<T>) {
                    if (value < std::numeric_limits<T>::min()) {
                        return false;
                    }
                    out = static_cast<T>(value);
                    return true;
                } else {
                    if (value != 0) {
                        return false;
                    }
                    out = 0;
                    return true;
                }
            }
            if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return false;
            }
            out = static_cast<T>(magnitude);
            return true;
        } else if constexpr (std::is_floating_point_v<T>) {
            // As the ordinary decoding converts: a whole number from its integer
            // value, anything else through double.
            std::string_view text;
            bool integral = false;
            if (!in.read_number(text, integral)) {
                return false;
            }
            std::int64_t value = 0;
            bool negative = false;
            std::uint64_t magnitude = 0;
            if (integral && integer_of(text, negative, value, magnitude)) {
                out = negative ? static_cast<T>(value) : static_cast<T>(magnitude);
                return true;
            }
            double d = 0;
            if (!double_of(text, d)) {
                return false;
            }
            out = static_cast<T>(d);
            return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
            return in.read_string(out);
        } else if constexpr (std::is_same_v<T, Empty>) {
            // Members of an empty record are checked, not kept.
            return in.at('{') && in.skip_value();
        } else if constexpr (Record<T>) {
            return direct_record(in, cr_describe(static_cast<const T*>(nullptr)), out);
        } else if constexpr (IsVector<T>::value) {
            if (!in.take('[') || !in.enter()) {
                return false;
            }
            out.clear();
            in.skip_space();
            if (!in.take(']')) {
                bool closed = false;
                while (!closed) {
                    out.emplace_back();
                    if (!direct_decode(in, out.back()) || !in.next_or_close(']', closed)) {
                        return false;
                    }
                }
            }
            in.leave();
            return true;
        } else if constexpr (IsMap<T>::value) {
            if (!in.take('{') || !in.enter()) {
                return false;
            }
            in.skip_space();
            if (!in.take('}')) {
                std::string scratch;
                bool closed = false;
                while (!closed) {
                    std::string_view key;
                    if (!in.read_member_name(key, scratch)) {
                        return false;
                    }
                    auto [it, inserted] = out.try_emplace(typename T::key_type(key));
                    // A repeated key keeps its last value only: left to the ordinary decoding.
                    if (!inserted || !direct_decode(in, it->second) || !in.next_or_close('}', closed)) {
                        return false;
                    }
                }
            }
            in.leave();
            return true;
        } else {
            static_assert(sizeof(T) == 0, "no JSON decoding for this type");
        }
    }
}

// Decodes the JSON value at the start of `text` into `out`. With `whole`, only
// white space may follow it; otherwise whatever follows is ignored. Returns
// false when it gives up (see above); `out` is then half-filled.
template <class T>
bool DecodeDirect(std::string_view text, T& out, bool whole) {
    DirectReader in(text);
    in.skip_space();
    if (!direct_decode(in, out)) {
        return false;
    }
    if (whole) {
        in.skip_space();
        return in.at_end();
    }
    return true;
}

}  // namespace cr::lib::json::detail
