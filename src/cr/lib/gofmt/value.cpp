/*
 * Builds the type descriptors and dynamic values that the formatter and templates work on, and
 * compares and searches those values. Every descriptor goes through one mutex-guarded table keyed
 * by name, so equal names give the same pointer and types can be compared by address. The
 * factories pair such a pointer with a number, a shared text or a shared item vector; maps are
 * flattened into that vector as sorted key and value pairs. Lookup and sorting both rest on the
 * basic comparison functions near the end, which answer nullopt for pairs they cannot relate.
 */
#include <cr/lib/gofmt/value.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

namespace cr::lib::gofmt {

namespace {

// by_name points into storage, which must therefore be a container that keeps its elements in
// place when it grows. A deque does so under emplace_back; a vector would leave the pointers
// dangling.
struct TypeTable {
    std::mutex mutex;
    std::deque<TypeInfo> storage;
    std::map<std::string, const TypeInfo*, std::less<>> by_name;
};

TypeTable& table() {
    static TypeTable* t = new TypeTable();  // never destroyed: types outlive static destructors
    return *t;
}

// Only the name decides a match. On a hit the kind, fields, elem and key passed in are ignored and
// the first registration is returned, so one name must not be used for two different types.
const TypeInfo* intern(Kind kind, std::string name, std::vector<std::string> fields, const TypeInfo* elem,
                       const TypeInfo* key) {
    TypeTable& t = table();
    std::lock_guard lock(t.mutex);
    // Basic and struct types are keyed by name; composite names are unique by construction.
    auto it = t.by_name.find(name);
    if (it != t.by_name.end()) {
        return it->second;
    }
    // The entry is filled in while the lock is held and before its address is returned, so another
    // thread cannot obtain a half-built type.
    TypeInfo& info = t.storage.emplace_back();
    info.kind = kind;
    info.name = std::move(name);
    info.fields = std::move(fields);
    info.elem = elem;
    info.key = key;
    t.by_name.emplace(info.name, &info);
    return &info;
}

// A null type stands for an interface, so slice_of(nullptr) is named "[]interface {}".
std::string name_or_interface(const TypeInfo* t) { return t ? t->name : std::string("interface {}"); }

}  // namespace

const TypeInfo* basic_type(Kind kind, std::string_view name) { return intern(kind, std::string(name), {}, nullptr, nullptr); }

const TypeInfo* slice_of(const TypeInfo* elem) {
    return intern(Kind::Slice, "[]" + name_or_interface(elem), {}, elem, nullptr);
}

const TypeInfo* pointer_to(const TypeInfo* elem) {
    return intern(Kind::Pointer, "*" + name_or_interface(elem), {}, elem, nullptr);
}

const TypeInfo* map_of(const TypeInfo* key, const TypeInfo* value) {
    // The value type goes into elem and the key type into key, the reverse of the parameter order.
    // A string key with an int64 value gives "map[string]int64".
    return intern(Kind::Map, "map[" + name_or_interface(key) + "]" + name_or_interface(value), {}, value, key);
}

const TypeInfo* struct_type(std::string_view name, std::vector<std::string> fields) {
    return intern(Kind::Struct, std::string(name), std::move(fields), nullptr, nullptr);
}

const TypeInfo* bool_type() {
    // The function-local static keeps the table lookup and its lock to the first call; later calls
    // only read the pointer.
    static const TypeInfo* t = basic_type(Kind::Bool, "bool");
    return t;
}
const TypeInfo* int_type() {
    static const TypeInfo* t = basic_type(Kind::Int, "int");
    return t;
}
const TypeInfo* int64_type() {
    static const TypeInfo* t = basic_type(Kind::Int, "int64");
    return t;
}
const TypeInfo* uint64_type() {
    static const TypeInfo* t = basic_type(Kind::Uint, "uint64");
    return t;
}
const TypeInfo* float64_type() {
    static const TypeInfo* t = basic_type(Kind::Float, "float64");
    return t;
}
const TypeInfo* complex128_type() {
    static const TypeInfo* t = basic_type(Kind::Complex, "complex128");
    return t;
}
const TypeInfo* string_type() {
    static const TypeInfo* t = basic_type(Kind::String, "string");
    return t;
}

Value Value::Bool(bool b, const TypeInfo* type) {
    Value v;
    v.m_type = type;
    v.m_num.b = b;
    return v;
}

Value Value::Int(std::int64_t i, const TypeInfo* type) {
    Value v;
    v.m_type = type;
    v.m_num.i = i;
    return v;
}

Value Value::Uint(std::uint64_t u, const TypeInfo* type) {
    Value v;
    v.m_type = type;
    v.m_num.u = u;
    return v;
}

Value Value::Complex(double re, double im, const TypeInfo* type) {
    Value v;
    v.m_type = type;
    // The real part shares the slot that as_float() reads; only the imaginary part needs a field
    // of its own.
    v.m_num.f = re;
    v.m_imag = im;
    return v;
}

Value Value::Float(double f, const TypeInfo* type) {
    Value v;
    v.m_type = type;
    v.m_num.f = f;
    return v;
}

Value Value::String(std::string s, const TypeInfo* type) {
    Value v;
    v.m_type = type;
    v.m_str = std::make_shared<const std::string>(std::move(s));
    return v;
}

// as_string() returns a reference, so a value without text needs a string that outlives the call.
const std::string& Value::no_text() {
    static const std::string empty;
    return empty;
}

Value Value::Struct(const TypeInfo* type, std::vector<Value> fields) {
    Value v;
    v.m_type = type;
    v.m_items = std::make_shared<const std::vector<Value>>(std::move(fields));
    return v;
}

Value Value::Slice(const TypeInfo* type, std::vector<Value> elems, bool nil) {
    Value v;
    v.m_type = type;
    // A value with elements is never nil, whatever the caller asked for. This must be worked out
    // before the next line moves elems away.
    v.m_nil = nil && elems.empty();
    v.m_items = std::make_shared<const std::vector<Value>>(std::move(elems));
    return v;
}

namespace {

// Sort order of map keys as the formatter prints them.
bool key_less(const Value& a, const Value& b) {
    // Keys of different kinds are ordered by their position in Kind, not by number: an Int 5 sorts
    // before a Uint 1.
    if (a.kind() != b.kind()) {
        return static_cast<int>(a.kind()) < static_cast<int>(b.kind());
    }
    auto c = basic_compare(a, b);
    if (c) {
        return *c < 0;
    }
    // basic_compare has no order for bools, so they are handled here. Other kinds it cannot order
    // count as equivalent, and the stable sort leaves them in their incoming order.
    if (a.kind() == Kind::Bool) {
        return !a.as_bool() && b.as_bool();
    }
    return false;
}

}  // namespace

Value Value::Map(const TypeInfo* type, std::vector<std::pair<Value, Value>> entries, bool nil) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& x, const auto& y) { return key_less(x.first, y.first); });
    std::vector<Value> items;
    // Entry i occupies slots 2i and 2i+1. size(), map_key(), map_value() and map_find() all depend
    // on this layout.
    items.reserve(entries.size() * 2);
    for (auto& [k, val] : entries) {
        items.push_back(std::move(k));
        items.push_back(std::move(val));
    }
    Value v;
    v.m_type = type;
    v.m_nil = nil && items.empty();
    v.m_items = std::make_shared<const std::vector<Value>>(std::move(items));
    return v;
}

Value Value::Pointer(const TypeInfo* type, Value target) {
    Value v;
    v.m_type = type;
    // The target sits in a one-element shared vector, so copies of the pointer refer to the same
    // target object and its address can serve as the pointer's identity.
    v.m_items = std::make_shared<const std::vector<Value>>(std::vector<Value>{std::move(target)});
    return v;
}

Value Value::NilPointer(const TypeInfo* type) {
    Value v;
    v.m_type = type;
    // No item vector is created, so elem() must not be called on the result.
    v.m_nil = true;
    return v;
}

// Values without an item vector, texts among them, report 0; the length of a text comes from
// as_string(). A map with six stored items has three entries.
std::size_t Value::size() const {
    if (!m_items) {
        return 0;
    }
    return kind() == Kind::Map ? m_items->size() / 2 : m_items->size();
}

const Value* Value::field(std::string_view name) const {
    if (kind() != Kind::Struct || !m_items) {
        return nullptr;
    }
    const auto& names = m_type->fields;
    // Bounded by both lists, because Struct() does not check that the number of values matches the
    // number of names.
    for (std::size_t i = 0; i < names.size() && i < m_items->size(); ++i) {
        if (names[i] == name) {
            return &(*m_items)[i];
        }
    }
    return nullptr;
}

const Value* Value::map_find(const Value& key) const {
    if (kind() != Kind::Map || !m_items) {
        return nullptr;
    }
    for (std::size_t i = 0; i + 1 < m_items->size(); i += 2) {
        // A linear scan using equality across signedness: an Int 1 finds a key stored as Uint 1.
        // Keys that cannot be compared with the argument are skipped.
        auto eq = basic_equal((*m_items)[i], key);
        if (eq && *eq) {
            return &(*m_items)[i + 1];
        }
    }
    return nullptr;
}

Value Value::Zero(const TypeInfo* type) {
    if (!type) {
        return Value();
    }
    switch (type->kind) {
    case Kind::Invalid:
        return Value();
    case Kind::Bool:
        return Bool(false, type);
    case Kind::Int:
        return Int(0, type);
    case Kind::Uint:
        return Uint(0, type);
    case Kind::Float:
        return Float(0, type);
    case Kind::Complex:
        return Complex(0, 0, type);
    case Kind::String:
        return String({}, type);
    case Kind::Struct: {
        // The type records field names but not field types, so each field starts as an invalid
        // value rather than a typed zero.
        std::vector<Value> fields(type->fields.size());
        return Struct(type, std::move(fields));
    }
    case Kind::Slice:
        return Slice(type, {}, true);
    case Kind::Map:
        return Map(type, {}, true);
    case Kind::Pointer:
        return NilPointer(type);
    }
    return Value();
}

namespace {

// Complex is left out because it has no order; basic_equal deals with it before asking
// basic_compare.
bool is_number(Kind k) { return k == Kind::Int || k == Kind::Uint || k == Kind::Float; }

}  // namespace

std::optional<int> basic_compare(const Value& a, const Value& b) {
    Kind ka = a.kind();
    Kind kb = b.kind();
    if (ka == Kind::String && kb == Kind::String) {
        int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (!is_number(ka) || !is_number(kb)) {
        return std::nullopt;
    }
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    if (ka == Kind::Float || kb == Kind::Float) {
        if (ka != kb) {
            return std::nullopt;  // floats compare only with floats
        }
        return cmp(a.as_float(), b.as_float());
    }
    if (ka == Kind::Int && kb == Kind::Int) {
        return cmp(a.as_int(), b.as_int());
    }
    if (ka == Kind::Uint && kb == Kind::Uint) {
        return cmp(a.as_uint(), b.as_uint());
    }
    if (ka == Kind::Int) {
        // The sign is checked before the cast: -1 converted to unsigned would be 2^64-1 and
        // compare as larger than nearly everything.
        if (a.as_int() < 0) {
            return -1;
        }
        return cmp(static_cast<std::uint64_t>(a.as_int()), b.as_uint());
    }
    if (b.as_int() < 0) {
        return 1;
    }
    return cmp(a.as_uint(), static_cast<std::uint64_t>(b.as_int()));
}

std::optional<bool> basic_equal(const Value& a, const Value& b) {
    // Bools and complex numbers can be equal but not ordered, so they are settled before the
    // three-way comparison, which would answer nullopt for them.
    if (a.kind() == Kind::Bool && b.kind() == Kind::Bool) {
        return a.as_bool() == b.as_bool();
    }
    if (a.kind() == Kind::Complex && b.kind() == Kind::Complex) {
        return a.as_float() == b.as_float() && a.imag() == b.imag();
    }
    auto c = basic_compare(a, b);
    if (!c) {
        return std::nullopt;
    }
    return *c == 0;
}

}  // namespace cr::lib::gofmt
