#pragma once
// Declare a record's fields once; get JSON decoding, JSON encoding and the
// template/formatter view (`cr::lib::gofmt::Value`) from that one declaration.
//
// Worked example (the declaration sits in the record's own namespace, right
// after the struct, so that argument-dependent lookup finds `cr_describe`):
//
//   namespace cr::svc {
//   struct HealthConfig {
//       std::vector<std::string> Test;
//       std::int64_t Interval = 0;
//   };
//   struct TokenDoc {
//       std::string ID;
//       std::string EncryptedToken;
//       std::int64_t Expiry = 0;
//       bool ReadOnly = false;
//       std::optional<HealthConfig> Health;          // a record or absent: null / omitted
//       std::optional<std::vector<std::string>> Env; // a list that may be absent: null
//       std::map<std::string, std::string> Labels;   // keys written sorted
//       bool Cached = false;                         // known here, not sent
//   };
//   inline auto cr_describe(const HealthConfig*) {
//       using namespace cr::lib::json;
//       return record<HealthConfig>("types.HealthConfig",
//           field("Test", &HealthConfig::Test, omitempty),
//           field("Interval", &HealthConfig::Interval, omitempty));
//   }
//   inline auto cr_describe(const TokenDoc*) {
//       using namespace cr::lib::json;
//       return record<TokenDoc>("types.TokenDoc",                 // the name %T and template errors show
//           field("ID", &TokenDoc::ID, "_id"),                     // template name, member, JSON name
//           field("EncryptedToken", &TokenDoc::EncryptedToken, "encrypted_token", omitempty),
//           field("Expiry", &TokenDoc::Expiry, "expiry", omitempty),
//           field("ReadOnly", &TokenDoc::ReadOnly, "readonly", omitempty),
//           field("Health", &TokenDoc::Health, omitempty),        // JSON name = template name
//           field("Env", &TokenDoc::Env),
//           field("Labels", &TokenDoc::Labels),
//           field("Cached", &TokenDoc::Cached, no_json));         // templates only, never in JSON
//   }
//   }  // namespace cr::svc
//
//   cr::svc::TokenDoc doc;
//   if (auto decoded = cr::lib::json::Unmarshal(body, doc); !decoded) { trace(decoded.error().message()); }
//   std::string text = cr::lib::json::MarshalIndent(doc);           // tab indentation
//   cr::lib::gofmt::Value v = cr::lib::json::ToValue(doc);         // for templates and %v
//
// Field types understood: bool, signed/unsigned integers, double/float,
// std::string, declared records, std::vector<T> (written as an array, [] when
// empty), std::optional<T> (absent = null; for records this is the usual
// "record or absent"), std::optional<std::vector<T>> (a list that may be absent:
// null), std::map / std::unordered_map with text keys (written sorted), `Empty`
// (written as {}), and nlohmann::json (any JSON, kept as is).
//
// Encoding rules: members in field order; `omitempty` fields left out when
// false, 0, empty text, empty list/map or absent; absent values as null; map
// keys sorted; '<', '>', '&', U+2028 and U+2029 written as \u003c, \u003e,
// \u0026, \u2028, \u2029; C1 controls (U+0080-U+009F) and format characters
// (general category Cf, such as U+202E) escaped as \u0080, \u202e, so that
// printed JSON carries no terminal control; invalid UTF-8 written as \ufffd; floats in the
// shortest form that reads back the same.
//
// Decoding rules: a member is matched to a field by its exact JSON name, else
// without regard to letter case; unknown members are ignored; null leaves a
// value alone (and empties an optional, a list or a map); a member of the wrong
// JSON type does not stop decoding but makes the call fail with the first such
// error, e.g. "json: cannot unmarshal string into Go struct field
// TokenDoc.expiry of type int64".
#include <cr/lib/expected/expected.hpp>
#include <cr/lib/gofmt/value.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace cr::lib::json {

struct OmitEmpty {};
inline constexpr OmitEmpty omitempty{};
struct NoJson {};
inline constexpr NoJson no_json{};

// A value written as {} (for example the values of a port set).
struct Empty {
    bool operator==(const Empty&) const = default;
};

// Any JSON as the value model sees a decoded interface value: objects as
// map[string]interface {}, arrays as []interface {}, numbers as float64, null as no value.
gofmt::Value any_to_value(const nlohmann::json& j);

}  // namespace cr::lib::json

template <>
struct cr::lib::gofmt::ValueTraits<cr::lib::json::Empty> {
    static const TypeInfo* type() { return struct_type("struct {}", {}); }
    static Value make(const cr::lib::json::Empty&) { return Value::Struct(type(), {}); }
};

template <>
struct cr::lib::gofmt::ValueTraits<nlohmann::json> {
    static const TypeInfo* type() { return nullptr; }  // interface {}
    static Value make(const nlohmann::json& j) { return cr::lib::json::any_to_value(j); }
};

namespace cr::lib::json {

template <class C, class M>
struct Field {
    std::string_view name;  // the name templates see
    M C::*member;
    std::string_view json;  // the JSON member name
    bool omit_empty = false;
    bool in_json = true;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
    return {name, member, name, false, true};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, OmitEmpty) {
    return {name, member, name, true, true};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, NoJson) {
    return {name, member, name, false, false};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, std::string_view json) {
    return {name, member, json, false, true};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, std::string_view json, OmitEmpty) {
    return {name, member, json, true, true};
}

template <class C, class... F>
struct RecordDesc {
    using Class = C;
    std::string_view type_name;
    std::tuple<F...> fields;
};

template <class C, class... F>
constexpr RecordDesc<C, F...> record(std::string_view type_name, F... fields) {
    return {type_name, std::tuple<F...>(fields...)};
}

template <class T>
concept Record = requires { cr_describe(static_cast<const T*>(nullptr)); };

// ---- template / formatter view ------------------------------------------

template <class C, class... F>
const gofmt::TypeInfo* record_type_of(const RecordDesc<C, F...>& desc) {
    static const gofmt::TypeInfo* type = [&] {
        std::vector<std::string> names;
        std::apply([&](const auto&... f) { (names.emplace_back(f.name), ...); }, desc.fields);
        return gofmt::struct_type(desc.type_name, std::move(names));
    }();
    return type;
}

template <class C, class... F>
gofmt::Value record_to_value(const RecordDesc<C, F...>& desc, const C& obj) {
    std::vector<gofmt::Value> values;
    values.reserve(sizeof...(F));
    std::apply([&](const auto&... f) { (values.push_back(gofmt::make_value(obj.*(f.member))), ...); }, desc.fields);
    return gofmt::Value::Struct(record_type_of(desc), std::move(values));
}

// The value templates and %v see for `obj`.
template <class T>
gofmt::Value ToValue(const T& obj) {
    return gofmt::make_value(obj);
}

// ---- encoding --------------------------------------------------------------

namespace detail {

// Appends `s` as a JSON string with the escaping rules above.
void append_string(std::string& out, std::string_view s);
void append_float(std::string& out, double f, bool is_float32);
// nlohmann::json value, objects with sorted keys.
void append_any(std::string& out, const nlohmann::json& j, struct Indent& ind);

struct Indent {
    std::string_view prefix;
    std::string_view indent;
    int depth = 0;
    bool pretty() const { return !prefix.empty() || !indent.empty(); }
    void newline(std::string& out) const {
        if (!pretty()) {
            return;
        }
        out += '\n';
        out += prefix;
        for (int i = 0; i < depth; ++i) {
            out += indent;
        }
    }
};

using gofmt::detail::IsMap;
using gofmt::detail::IsOptional;
using gofmt::detail::IsVector;

template <class T>
bool is_empty(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == 0;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return v.empty();
    } else if constexpr (IsOptional<T>::value) {
        if constexpr (IsVector<typename T::value_type>::value || IsMap<typename T::value_type>::value) {
            return !v || v->empty();
        } else {
            return !v.has_value();
        }
    } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
        return v.empty();
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return v.is_null();
    } else {
        return false;  // records and Empty are never empty
    }
}

template <class T>
void encode(std::string& out, const T& v, Indent& ind);

template <class C, class... F>
void encode_record(std::string& out, const RecordDesc<C, F...>& desc, const C& obj, Indent& ind) {
    out += '{';
    bool any = false;
    ind.depth++;
    auto one = [&](const auto& f) {
        if (!f.in_json) {
            return;
        }
        const auto& member = obj.*(f.member);
        if (f.omit_empty && is_empty(member)) {
            return;
        }
        if (any) {
            out += ',';
        }
        any = true;
        ind.newline(out);
        append_string(out, f.json);
        out += ind.pretty() ? ": " : ":";
        encode(out, member, ind);
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, desc.fields);
    ind.depth--;
    if (any) {
        ind.newline(out);
    }
    out += '}';
}

template <class T>
void encode(std::string& out, const T& v, Indent& ind) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        append_float(out, static_cast<double>(v), std::is_same_v<T, float>);
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_string(out, v);
    } else if constexpr (std::is_same_v<T, Empty>) {
        out += "{}";
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        append_any(out, v, ind);
    } else if constexpr (Record<T>) {
        encode_record(out, cr_describe(static_cast<const T*>(nullptr)), v, ind);
    } else if constexpr (IsOptional<T>::value) {
        if (v) {
            encode(out, *v, ind);
        } else {
            out += "null";
        }
    } else if constexpr (IsVector<T>::value) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        ind.depth++;
        bool first = true;
        for (const auto& e : v) {
            if (!first) {
                out += ',';
            }
            first = false;
            ind.newline(out);
            encode(out, e, ind);
        }
        ind.depth--;
        ind.newline(out);
        out += ']';
    } else if constexpr (IsMap<T>::value) {
        static_assert(std::is_convertible_v<typename T::key_type, std::string_view>, "map keys must be texts");
        if (v.empty()) {
            out += "{}";
            return;
        }
        std::vector<const typename T::value_type*> entries;
        entries.reserve(v.size());
        for (const auto& e : v) {
            entries.push_back(&e);
        }
        std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
            return std::string_view(a->first) < std::string_view(b->first);
        });
        out += '{';
        ind.depth++;
        bool first = true;
        for (const auto* e : entries) {
            if (!first) {
                out += ',';
            }
            first = false;
            ind.newline(out);
            append_string(out, e->first);
            out += ind.pretty() ? ": " : ":";
            encode(out, e->second, ind);
        }
        ind.depth--;
        ind.newline(out);
        out += '}';
    } else {
        static_assert(sizeof(T) == 0, "no JSON encoding for this type");
    }
}

}  // namespace detail

// Compact JSON, no line break at the end.
template <class T>
std::string Marshal(const T& v) {
    std::string out;
    detail::Indent ind;
    detail::encode(out, v, ind);
    return out;
}

// Indented JSON (`indent` once per level, every new line starting with
// `prefix`), no line break at the end. Empty lists and maps stay [] and {}.
template <class T>
std::string MarshalIndent(const T& v, std::string_view prefix = "", std::string_view indent = "\t") {
    std::string out;
    detail::Indent ind{prefix, indent, 0};
    detail::encode(out, v, ind);
    return out;
}

// ---- decoding --------------------------------------------------------------

namespace detail {

struct DecodeState {
    std::string first_error;
    std::string struct_name;        // innermost record type (short name) of the current member
    std::vector<std::string> path;  // JSON member names from the top
    // Records the first type error; `numeric_target` adds the number's text ("number 1.5").
    void type_error(const nlohmann::json& got, std::string_view go_type, bool numeric_target = false);
};

// The JSON kind word used in type errors ("string", "number", "number 1.5", "bool", "array", "object").
std::string json_kind(const nlohmann::json& j);
bool names_equal_fold(std::string_view a, std::string_view b);
std::string short_type_name(std::string_view name);

template <class T>
std::string go_type_name() {
    if constexpr (std::is_same_v<T, Empty>) {
        return "struct {}";
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return "interface {}";
    } else {
        const gofmt::TypeInfo* t = gofmt::type_of<T>();
        return t ? t->name : std::string("interface {}");
    }
}

template <class T>
void decode(const nlohmann::json& j, T& out, DecodeState& st);

template <class C, class... F>
void decode_record(const nlohmann::json& j, const RecordDesc<C, F...>& desc, C& obj, DecodeState& st) {
    std::string saved = std::move(st.struct_name);
    st.struct_name = short_type_name(desc.type_name);
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        bool done = false;
        auto exact = [&](const auto& f) {
            if (done || !f.in_json || f.json != key) {
                return;
            }
            done = true;
            st.path.push_back(std::string(f.json));
            decode(it.value(), obj.*(f.member), st);
            st.path.pop_back();
        };
        std::apply([&](const auto&... f) { (exact(f), ...); }, desc.fields);
        auto folded = [&](const auto& f) {
            if (done || !f.in_json || !names_equal_fold(f.json, key)) {
                return;
            }
            done = true;
            st.path.push_back(std::string(f.json));
            decode(it.value(), obj.*(f.member), st);
            st.path.pop_back();
        };
        std::apply([&](const auto&... f) { (folded(f), ...); }, desc.fields);
    }
    st.struct_name = std::move(saved);
}

template <class T>
void decode(const nlohmann::json& j, T& out, DecodeState& st) {
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        out = j;
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) {
            out.reset();
            return;
        }
        if (!out) {
            out.emplace();
        }
        decode(j, *out, st);
    } else if (j.is_null()) {
        if constexpr (IsVector<T>::value || IsMap<T>::value) {
            out.clear();
        }
        return;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) {
            st.type_error(j, "bool");
            return;
        }
        out = j.template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        if (j.is_number_integer()) {
            bool fits;
            if (j.is_number_unsigned()) {
                auto u = j.template get<std::uint64_t>();
                fits = u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
                if (fits) {
                    out = static_cast<T>(u);
                }
            } else {
                auto i = j.template get<std::int64_t>();
                if constexpr (std::is_signed_v<T>) {
                    fits = i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max();
                } else {
                    fits = i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max();
                }
                if (fits) {
                    out = static_cast<T>(i);
                }
            }
            if (!fits) {
                st.type_error(j, go_type_name<T>(), true);
            }
            return;
        }
        st.type_error(j, go_type_name<T>(), true);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) {
            st.type_error(j, go_type_name<T>(), true);
            return;
        }
        out = j.template get<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) {
            st.type_error(j, "string");
            return;
        }
        out = j.template get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, Empty>) {
        if (!j.is_object()) {
            st.type_error(j, "struct {}");
        }
    } else if constexpr (Record<T>) {
        if (!j.is_object()) {
            st.type_error(j, go_type_name<T>());
            return;
        }
        decode_record(j, cr_describe(static_cast<const T*>(nullptr)), out, st);
    } else if constexpr (IsVector<T>::value) {
        if (!j.is_array()) {
            st.type_error(j, go_type_name<T>());
            return;
        }
        out.clear();
        out.resize(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            decode(j[i], out[i], st);
        }
    } else if constexpr (IsMap<T>::value) {
        if (!j.is_object()) {
            st.type_error(j, go_type_name<T>());
            return;
        }
        for (auto it = j.begin(); it != j.end(); ++it) {
            decode(it.value(), out[typename T::key_type(it.key())], st);
        }
    } else {
        static_assert(sizeof(T) == 0, "no JSON decoding for this type");
    }
}

// Parses a whole JSON text; the errors read "unexpected end of JSON input",
// "exceeded max depth" and "invalid JSON: <reason>".
Expected<nlohmann::json> parse(std::string_view text);

}  // namespace detail

// Decodes an already parsed JSON value into `out`. Fails with the first type
// error.
template <class T>
Expected<void> FromJson(const nlohmann::json& j, T& out) {
    detail::DecodeState st;
    detail::decode(j, out, st);
    if (!st.first_error.empty()) {
        return Fail(std::move(st.first_error));
    }
    return {};
}

}  // namespace cr::lib::json

#include <cr/lib/jsonenc/direct.hpp>

namespace cr::lib::json {

// Parses `text` and decodes it into `out`. Fails with a syntax error or the
// first type error.
template <class T>
Expected<void> Unmarshal(std::string_view text, T& out) {
    // Plain text goes straight into the records; anything else takes the
    // ordinary way from the untouched value.
    T direct = out;
    if (detail::DecodeDirect(text, direct, true)) {
        out = std::move(direct);
        return {};
    }
    auto j = detail::parse(text);
    if (!j) {
        return Unexpected<Error>(std::move(j).error());
    }
    return FromJson(*j, out);
}

}  // namespace cr::lib::json
