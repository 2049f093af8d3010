#pragma once
// The dynamic value model shared by the formatter (`Sprintf`), the template
// engine and the record reflection of <cr/lib/jsonenc/record.hpp>.
//
// A `Value` carries a kind, a type (whose name is what %T prints and what
// template errors name) and its content. Containers hold their elements in a
// shared immutable vector, so copying a `Value` is cheap.
//
// C++ values become `Value`s through `make_value`:
//   bool -> bool, int and NativeInt -> int, long/long long -> int64, unsigned -> uint,
//   unsigned long/long long -> uint64, double -> float64, float -> float32,
//   std::string / std::string_view / const char* -> string,
//   std::vector<T> -> []T (never nil), std::optional<std::vector<T>> -> []T (nil when empty),
//   std::map<K, V> / std::unordered_map<K, V> -> map[K]V (entries sorted by key),
//   std::optional<Record> -> *Record (nil when empty), std::optional<T> -> *T,
//   a record declared with <cr/lib/jsonenc/record.hpp> -> its struct type,
//   `Value` -> itself.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cr::lib::gofmt {

enum class Kind : std::uint8_t {
    Invalid,  // no value (a nil interface, a missing map entry)
    Bool,
    Int,
    Uint,
    Float,
    Complex,
    String,
    Struct,
    Slice,
    Map,
    Pointer,
};

// A type. Instances are interned and live for the whole process, so
// `const TypeInfo*` can be compared and stored freely.
struct TypeInfo {
    Kind kind = Kind::Invalid;
    std::string name;                 // "string", "int64", "types.TokenDoc", "[]string", "*types.Config"
    std::vector<std::string> fields;  // Struct: field names in declaration order
    const TypeInfo* elem = nullptr;   // Slice, Pointer: element type; Map: value type
    const TypeInfo* key = nullptr;    // Map: key type
};

// A basic type (`kind` Bool, Int, Uint, Float or String) with the given name,
// e.g. basic_type(Kind::String, "types.ExemptStatus").
const TypeInfo* basic_type(Kind kind, std::string_view name);
const TypeInfo* slice_of(const TypeInfo* elem);
const TypeInfo* pointer_to(const TypeInfo* elem);
const TypeInfo* map_of(const TypeInfo* key, const TypeInfo* value);
// A struct type; interned by `name` (the first registration's fields win).
const TypeInfo* struct_type(std::string_view name, std::vector<std::string> fields);

const TypeInfo* bool_type();
const TypeInfo* int_type();
const TypeInfo* int64_type();
const TypeInfo* uint64_type();
const TypeInfo* float64_type();
const TypeInfo* complex128_type();
const TypeInfo* string_type();

class Value {
public:
    Value() = default;  // Kind::Invalid

    static Value Bool(bool b, const TypeInfo* type = bool_type());
    static Value Int(std::int64_t i, const TypeInfo* type = int_type());
    static Value Uint(std::uint64_t u, const TypeInfo* type = uint64_type());
    static Value Float(double f, const TypeInfo* type = float64_type());
    static Value Complex(double re, double im, const TypeInfo* type = complex128_type());
    static Value String(std::string s, const TypeInfo* type = string_type());
    // `fields` in the order of type->fields.
    static Value Struct(const TypeInfo* type, std::vector<Value> fields);
    static Value Slice(const TypeInfo* type, std::vector<Value> elems, bool nil = false);
    // Entries are sorted by key (numbers numerically, texts byte-wise, false before true).
    static Value Map(const TypeInfo* type, std::vector<std::pair<Value, Value>> entries, bool nil = false);
    static Value Pointer(const TypeInfo* type, Value target);
    static Value NilPointer(const TypeInfo* type);

    Kind kind() const { return m_type ? m_type->kind : Kind::Invalid; }
    const TypeInfo* type() const { return m_type; }
    bool valid() const { return m_type != nullptr; }

    bool as_bool() const { return m_num.b; }
    std::int64_t as_int() const { return m_num.i; }
    std::uint64_t as_uint() const { return m_num.u; }
    double as_float() const { return m_num.f; }
    // Complex: the real part is as_float().
    double imag() const { return m_imag; }
    const std::string& as_string() const { return m_str ? *m_str : no_text(); }

    // Nil pointer, nil slice or nil map.
    bool is_nil() const { return m_nil; }
    // Struct: number of fields; Slice: length; Map: number of entries.
    std::size_t size() const;
    // Struct field or slice element `i`.
    const Value& at(std::size_t i) const { return (*m_items)[i]; }
    const Value& map_key(std::size_t i) const { return (*m_items)[2 * i]; }
    const Value& map_value(std::size_t i) const { return (*m_items)[2 * i + 1]; }
    // Struct field by name, or nullptr.
    const Value* field(std::string_view name) const;
    // Map entry by key, or nullptr.
    const Value* map_find(const Value& key) const;
    // Pointer target (only when not nil).
    const Value& elem() const { return (*m_items)[0]; }

    // A zero value of `type` (empty text, 0, nil pointer, nil slice, ...).
    static Value Zero(const TypeInfo* type);

private:
    const TypeInfo* m_type = nullptr;
    union {
        bool b;
        std::int64_t i;
        std::uint64_t u;
        double f;
    } m_num{.i = 0};
    bool m_nil = false;
    double m_imag = 0;
    // Shared: copies of a value (arguments, variables) do not copy its text.
    std::shared_ptr<const std::string> m_str;

    static const std::string& no_text();
    std::shared_ptr<const std::vector<Value>> m_items;
};

// Go-like equality of basic values (numbers across signedness, texts, bools).
// Returns nullopt when the two cannot be compared.
std::optional<bool> basic_equal(const Value& a, const Value& b);
// Three-way ordering of basic values; nullopt when not ordered.
std::optional<int> basic_compare(const Value& a, const Value& b);

// ---- C++ -> Value --------------------------------------------------------

// A whole number of type `int`: a record field that templates and %T must see
// as `int` (64 bits wide, as on the platforms the records are modelled on)
// while a plain std::int64_t member would show as `int64`.
struct NativeInt {
    std::int64_t value = 0;
    constexpr NativeInt() = default;
    constexpr NativeInt(std::int64_t v) : value(v) {}  // NOLINT: converts like the number it holds
    constexpr operator std::int64_t() const { return value; }
};

template <class T>
struct ValueTraits;  // specialise for your own types, or declare a record

namespace detail {
template <class T>
concept DescribedRecord = requires { cr_describe(static_cast<const T*>(nullptr)); };
template <class T>
concept HasTraits = requires { ValueTraits<T>::type(); };
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
}  // namespace detail

template <class T>
const TypeInfo* type_of();
template <class T>
Value make_value(const T& v);

namespace detail {
template <class T>
const TypeInfo* compute_type();
}  // namespace detail

// The type of C++ type `T` (computed once per type).
template <class T>
const TypeInfo* type_of() {
    static const TypeInfo* const type = detail::compute_type<std::remove_cvref_t<T>>();
    return type;
}

template <class T>
const TypeInfo* detail::compute_type() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, Value>) {
        return nullptr;
    } else if constexpr (std::is_same_v<U, bool>) {
        return bool_type();
    } else if constexpr (std::is_same_v<U, NativeInt>) {
        return int_type();
    } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, char32_t>) {
        return basic_type(Kind::Int, "int32");  // a character (rune)
    } else if constexpr (std::is_same_v<U, int> || std::is_same_v<U, short> || std::is_same_v<U, signed char>) {
        return sizeof(U) == sizeof(int) ? int_type() : basic_type(Kind::Int, sizeof(U) == 2 ? "int16" : "int8");
    } else if constexpr (std::is_same_v<U, long> || std::is_same_v<U, long long>) {
        return int64_type();
    } else if constexpr (std::is_same_v<U, unsigned> || std::is_same_v<U, unsigned short> ||
                         std::is_same_v<U, unsigned char>) {
        return basic_type(Kind::Uint, sizeof(U) == sizeof(unsigned) ? "uint" : (sizeof(U) == 2 ? "uint16" : "uint8"));
    } else if constexpr (std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long>) {
        return uint64_type();
    } else if constexpr (std::is_same_v<U, double>) {
        return float64_type();
    } else if constexpr (std::is_same_v<U, float>) {
        return basic_type(Kind::Float, "float32");
    } else if constexpr (std::is_convertible_v<U, std::string_view>) {
        return string_type();
    } else if constexpr (detail::HasTraits<U>) {
        return ValueTraits<U>::type();
    } else if constexpr (detail::DescribedRecord<U>) {
        return record_type_of(cr_describe(static_cast<const U*>(nullptr)));
    } else if constexpr (detail::IsOptional<U>::value) {
        using E = typename U::value_type;
        if constexpr (detail::IsVector<E>::value || detail::IsMap<E>::value) {
            return type_of<E>();
        } else {
            return pointer_to(type_of<E>());
        }
    } else if constexpr (detail::IsVector<U>::value) {
        return slice_of(type_of<typename U::value_type>());
    } else if constexpr (detail::IsMap<U>::value) {
        return map_of(type_of<typename U::key_type>(), type_of<typename U::mapped_type>());
    } else {
        static_assert(sizeof(U) == 0, "no value conversion for this type: declare it as a record or specialise ValueTraits");
    }
}

template <class T>
Value make_value(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, Value>) {
        return v;
    } else if constexpr (std::is_same_v<U, bool>) {
        return Value::Bool(v);
    } else if constexpr (std::is_same_v<U, NativeInt>) {
        return Value::Int(v.value, int_type());
    } else if constexpr (std::is_same_v<U, char32_t>) {
        return Value::Int(static_cast<std::int64_t>(v), type_of<U>());
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        return Value::Int(static_cast<std::int64_t>(v), type_of<U>());
    } else if constexpr (std::is_integral_v<U>) {
        return Value::Uint(static_cast<std::uint64_t>(v), type_of<U>());
    } else if constexpr (std::is_floating_point_v<U>) {
        return Value::Float(static_cast<double>(v), type_of<U>());
    } else if constexpr (std::is_pointer_v<U> && std::is_convertible_v<U, std::string_view>) {
        return Value::String(v ? std::string(v) : std::string());
    } else if constexpr (std::is_convertible_v<U, std::string_view>) {
        return Value::String(std::string(std::string_view(v)));
    } else if constexpr (detail::HasTraits<U>) {
        return ValueTraits<U>::make(v);
    } else if constexpr (detail::DescribedRecord<U>) {
        return record_to_value(cr_describe(static_cast<const U*>(nullptr)), v);
    } else if constexpr (detail::IsOptional<U>::value) {
        using E = typename U::value_type;
        if constexpr (detail::IsVector<E>::value || detail::IsMap<E>::value) {
            return v ? make_value(*v) : Value::Zero(type_of<E>());
        } else {
            return v ? Value::Pointer(type_of<U>(), make_value(*v)) : Value::NilPointer(type_of<U>());
        }
    } else if constexpr (detail::IsVector<U>::value) {
        std::vector<Value> elems;
        elems.reserve(v.size());
        for (const auto& e : v) {
            elems.push_back(make_value(e));
        }
        return Value::Slice(type_of<U>(), std::move(elems));
    } else if constexpr (detail::IsMap<U>::value) {
        std::vector<std::pair<Value, Value>> entries;
        entries.reserve(v.size());
        for (const auto& [k, val] : v) {
            entries.emplace_back(make_value(k), make_value(val));
        }
        return Value::Map(type_of<U>(), std::move(entries));
    } else {
        static_assert(sizeof(U) == 0, "no value conversion for this type: declare it as a record or specialise ValueTraits");
    }
}

}  // namespace cr::lib::gofmt
