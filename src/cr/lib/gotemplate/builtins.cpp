/*
 * Implements the functions a template can call by name, along with the truth test, pointer
 * following and output conversion around them. A name is first turned into an id, and the id
 * selects the signature describing the accepted arguments. The functions then work on dynamic
 * values and report misuse by throwing CallError. Comparison goes through a coarser set of kinds,
 * so that integers of different width or signedness can meet, while indexing and slicing share one
 * bounds check. Text conversion takes a byte limit and returns an optional.
 */
#include <cr/lib/gotemplate/builtins.hpp>
#include <cr/lib/gotemplate/escape.hpp>

#include <cr/lib/gotemplate/template.hpp>

#include <cr/lib/gofmt/gofmt.hpp>

namespace cr::lib::tmpl::detail {

using gofmt::Kind;

// An unknown name gives -1, so the result must be checked before it is used as an id.
int builtin_id(std::string_view name) {
    static constexpr std::pair<std::string_view, Builtin> k_names[] = {
        {"and", And},     {"call", Call},         {"html", Html},         {"index", Index}, {"slice", Slice},
        {"js", Js},       {"len", Len},           {"not", Not},           {"or", Or},       {"print", Print},
        {"printf", Printf}, {"println", Println}, {"urlquery", Urlquery}, {"eq", Eq},      {"ge", Ge},
        {"gt", Gt},       {"le", Le},             {"lt", Lt},             {"ne", Ne},
    };
    for (const auto& [n, id] : k_names) {
        if (n == name) {
            return id;
        }
    }
    return -1;
}

const Signature& signature(int id) {
    static const Signature k_value1_var{1, {Param::Value, Param::Value}, true, Param::Value};
    static const Signature k_any_var{0, {Param::Any, Param::Any}, true, Param::Any};
    static const Signature k_printf{1, {Param::String, Param::Any}, true, Param::Any};
    static const Signature k_one{1, {Param::Value, Param::Value}, false, Param::Value};
    static const Signature k_two{2, {Param::Value, Param::Value}, false, Param::Value};
    // Ids from EscFirst upward share one signature and are tested first; in the switch they would
    // fall into the two-argument default.
    if (id >= EscFirst) {
        return k_any_var;
    }
    switch (id) {
    case And:
    case Or:
    case Call:
    case Index:
    case Slice:
    case Eq:
        return k_value1_var;
    case Html:
    case Js:
    case Urlquery:
    case Print:
    case Println:
        return k_any_var;
    case Printf:
        return k_printf;
    case Len:
    case Not:
        return k_one;
    // Takes in ge, gt, le, lt and ne, as well as any id without a case of its own. Unlike eq, ne
    // accepts exactly two operands.
    default:
        return k_two;
    }
}

// Follows a chain of pointers to its end. The flag is true when the chain stops at a nil pointer,
// and that nil pointer is then the value returned, so its type is still available to the caller.
std::pair<Value, bool> indirect(Value v) {
    while (v.kind() == Kind::Pointer) {
        if (v.is_nil()) {
            return {v, true};
        }
        // elem() refers to storage that v itself keeps alive. Taking a copy first means the target
        // survives when v is overwritten.
        Value e = v.elem();
        v = std::move(e);
    }
    return {v, false};
}

// Zero numbers, empty texts, empty containers, nil pointers and absent values are false. Pointers
// are not followed, so a pointer to false is true, and a struct is true even if all its fields are
// zero.
bool truth(const Value& v) {
    switch (v.kind()) {
    case Kind::Invalid:
        return false;
    case Kind::Bool:
        return v.as_bool();
    case Kind::Int:
        return v.as_int() != 0;
    case Kind::Uint:
        return v.as_uint() != 0;
    case Kind::Float:
        return v.as_float() != 0;
    case Kind::Complex:
        return v.as_float() != 0 || v.imag() != 0;
    case Kind::String:
        return !v.as_string().empty();
    case Kind::Slice:
    case Kind::Map:
        return v.size() > 0;
    case Kind::Pointer:
        return !v.is_nil();
    case Kind::Struct:
        return true;
    }
    return false;
}

std::string sprint_v(const Value& v) {
    const Value args[] = {v};
    return gofmt::Format("%v", args);
}

namespace {

enum class BasicKind { Invalid, Bool, Complex, Int, Float, String, Uint };

// Containers, structs, pointers and absent values all come out as Invalid. Callers that must tell
// a nil from a struct have to ask valid() as well.
BasicKind basic_kind(const Value& v) {
    switch (v.kind()) {
    case Kind::Bool:
        return BasicKind::Bool;
    case Kind::Int:
        return BasicKind::Int;
    case Kind::Uint:
        return BasicKind::Uint;
    case Kind::Float:
        return BasicKind::Float;
    case Kind::Complex:
        return BasicKind::Complex;
    case Kind::String:
        return BasicKind::String;
    default:
        return BasicKind::Invalid;
    }
}

// A struct is comparable only if its fields are, checked recursively. A pointer qualifies whatever
// it points to, because pointers are compared by identity and not by content.
bool comparable(const Value& v) {
    switch (v.kind()) {
    case Kind::Slice:
    case Kind::Map:
        return false;
    case Kind::Struct:
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v.at(i).valid() && !comparable(v.at(i))) {
                return false;
            }
        }
        return true;
    default:
        return true;
    }
}

bool deep_equal(const Value& a, const Value& b) {
    // Comparing addresses is enough because types are interned. It also makes an int and an int64
    // holding the same number unequal here.
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.kind()) {
    case Kind::Invalid:
        return true;
    case Kind::Bool:
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float:
    case Kind::Complex:
    case Kind::String:
        return basic_equal(a, b).value_or(false);
    case Kind::Pointer:
        if (a.is_nil() || b.is_nil()) {
            return a.is_nil() == b.is_nil();
        }
        // Two pointers are equal when they share one target object, as copies of one Value do.
        // Pointers built separately around equal contents are different.
        return &a.elem() == &b.elem();
    case Kind::Struct:
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
            if (!deep_equal(a.at(i), b.at(i))) {
                return false;
            }
        }
        return true;
    default:
        return false;
    }
}

}  // namespace

// True if arg1 equals at least one of the others. The loop stops at the first match, so later
// arguments are not checked for compatibility: 1 against 1 and "a" is true, while 1 against "a"
// and 1 throws.
bool eq_builtin(const Value& arg1, const std::vector<Value>& rest) {
    if (rest.empty()) {
        throw CallError{"missing argument for comparison"};
    }
    BasicKind k1 = basic_kind(arg1);
    for (const Value& arg : rest) {
        BasicKind k2 = basic_kind(arg);
        bool t = false;
        if (k1 != k2) {
            if (k1 == BasicKind::Int && k2 == BasicKind::Uint) {
                // A negative number equals no unsigned one. Without the sign test, -1 would be
                // cast to 2^64-1 and match that value.
                t = arg1.as_int() >= 0 && static_cast<std::uint64_t>(arg1.as_int()) == arg.as_uint();
            } else if (k1 == BasicKind::Uint && k2 == BasicKind::Int) {
                t = arg.as_int() >= 0 && arg1.as_uint() == static_cast<std::uint64_t>(arg.as_int());
            } else if (arg1.valid() && arg.valid()) {
                throw CallError{"incompatible types for comparison"};
            }
        } else {
            switch (k1) {
            case BasicKind::Bool:
                t = arg1.as_bool() == arg.as_bool();
                break;
            case BasicKind::Int:
                t = arg1.as_int() == arg.as_int();
                break;
            case BasicKind::Uint:
                t = arg1.as_uint() == arg.as_uint();
                break;
            case BasicKind::Float:
                t = arg1.as_float() == arg.as_float();
                break;
            case BasicKind::Complex:
                t = arg1.as_float() == arg.as_float() && arg1.imag() == arg.imag();
                break;
            case BasicKind::String:
                t = arg1.as_string() == arg.as_string();
                break;
            case BasicKind::Invalid:
                // Both sides lack a basic kind here, which includes real structs and pointers. If
                // either is absent, they are equal only when both are.
                if (!arg.valid() || !arg1.valid()) {
                    t = !arg.valid() && !arg1.valid();
                } else {
                    // Both operands are checked before comparing, so a slice or map raises an
                    // error instead of quietly coming out unequal in deep_equal.
                    for (const Value* x : {&arg1, &arg}) {
                        if (!comparable(*x)) {
                            const Value one[] = {*x};
                            throw CallError{"non-comparable type " + gofmt::Format("%s", one) + ": " + x->type()->name};
                        }
                    }
                    t = deep_equal(arg1, arg);
                }
                break;
            }
        }
        if (t) {
            return true;
        }
    }
    return false;
}

bool lt_builtin(const Value& a, const Value& b) {
    BasicKind k1 = basic_kind(a);
    // Unlike equality, ordering has no answer for nil, so an absent value on either side throws.
    if (k1 == BasicKind::Invalid) {
        throw CallError{"invalid type for comparison"};
    }
    BasicKind k2 = basic_kind(b);
    if (k2 == BasicKind::Invalid) {
        throw CallError{"invalid type for comparison"};
    }
    if (k1 != k2) {
        if (k1 == BasicKind::Int && k2 == BasicKind::Uint) {
            // Any negative left side is below every unsigned number; only from 0 up is the cast
            // exact.
            return a.as_int() < 0 || static_cast<std::uint64_t>(a.as_int()) < b.as_uint();
        }
        if (k1 == BasicKind::Uint && k2 == BasicKind::Int) {
            // The mirrored case: nothing unsigned is below a negative number, so a negative right
            // side makes the result false.
            return b.as_int() >= 0 && a.as_uint() < static_cast<std::uint64_t>(b.as_int());
        }
        throw CallError{"incompatible types for comparison"};
    }
    switch (k1) {
    // These kinds pass the Invalid checks above but have no order, so they get the same error.
    case BasicKind::Bool:
    case BasicKind::Complex:
        throw CallError{"invalid type for comparison"};
    case BasicKind::Int:
        return a.as_int() < b.as_int();
    case BasicKind::Uint:
        return a.as_uint() < b.as_uint();
    case BasicKind::Float:
        return a.as_float() < b.as_float();
    case BasicKind::String:
        return a.as_string() < b.as_string();
    default:
        return false;
    }
}

namespace {

// Accepts 0 to cap inclusive, because a slice may end right at the length. Callers that read an
// element must reject the value equal to the size themselves.
std::int64_t index_arg(const Value& index, std::size_t cap) {
    std::int64_t x = 0;
    switch (index.kind()) {
    case Kind::Int:
        x = index.as_int();
        break;
    case Kind::Uint:
        // An unsigned index above the signed maximum turns negative here and is caught by the
        // range test below; 2^64-1, for example, becomes -1.
        x = static_cast<std::int64_t>(index.as_uint());
        break;
    case Kind::Invalid:
        throw CallError{"cannot index slice/array with nil"};
    default:
        throw CallError{"cannot index slice/array with type " + index.type()->name};
    }
    if (x < 0 || static_cast<std::uint64_t>(x) > cap) {
        throw CallError{"index out of range: " + std::to_string(x)};
    }
    return x;
}

const gofmt::TypeInfo* uint8_type() {
    static const gofmt::TypeInfo* t = gofmt::basic_type(Kind::Uint, "uint8");
    return t;
}

}  // namespace

// Indexes are applied one after another, each to the result of the previous one, so a map of
// slices takes a key and then a position. With no indexes the item comes back unchanged.
Value index_builtin(Value item, const std::vector<Value>& indexes) {
    if (!item.valid()) {
        throw CallError{"index of untyped nil"};
    }
    for (const Value& index : indexes) {
        // Pointers are followed before every step, so intermediate results may be pointers too.
        auto [v, is_nil] = indirect(item);
        if (is_nil) {
            throw CallError{"index of nil pointer"};
        }
        item = std::move(v);
        switch (item.kind()) {
        case Kind::Slice: {
            auto x = index_arg(index, item.size());
            if (static_cast<std::size_t>(x) == item.size()) {
                throw CallError{"reflect: slice index out of range"};
            }
            // The element lives in the vector that item holds, so it is copied out before item is
            // replaced.
            Value e = item.at(static_cast<std::size_t>(x));
            item = std::move(e);
            break;
        }
        case Kind::String: {
            auto x = index_arg(index, item.as_string().size());
            if (static_cast<std::size_t>(x) == item.as_string().size()) {
                throw CallError{"reflect: string index out of range"};
            }
            // Indexing a text yields a byte, not a character. The unsigned cast keeps 0xC3 at 195
            // instead of a negative number that would widen to a huge one.
            item = Value::Uint(static_cast<unsigned char>(item.as_string()[static_cast<std::size_t>(x)]), uint8_type());
            break;
        }
        case Kind::Map: {
            const gofmt::TypeInfo* key_type = item.type()->key;
            if (!index.valid()) {
                throw CallError{"value is nil; should be of type " + (key_type ? key_type->name : std::string("interface {}"))};
            }
            // Key types must match by identity, except that any integer kind may index a map with
            // integer keys; map_find compares those by number. A null key type means an interface
            // key, which takes any valid index.
            if (key_type && index.type() != key_type) {
                bool int_like = (index.kind() == Kind::Int || index.kind() == Kind::Uint) &&
                                (key_type->kind == Kind::Int || key_type->kind == Kind::Uint);
                if (!int_like) {
                    throw CallError{"value has type " + index.type()->name + "; should be " + key_type->name};
                }
            }
            const Value* found = item.map_find(index);
            // A missing key is not an error: it gives the zero value of the element type, or an
            // invalid value when that type is null. The found entry is copied because it points
            // into the map that item still holds.
            Value next = found ? *found : Value::Zero(item.type()->elem);
            item = std::move(next);
            break;
        }
        default:
            throw CallError{"can't index item of type " + item.type()->name};
        }
    }
    return item;
}

Value slice_builtin(const Value& item, const std::vector<Value>& indexes) {
    if (!item.valid()) {
        throw CallError{"slice of untyped nil"};
    }
    if (indexes.size() > 3) {
        throw CallError{"too many slice indexes: " + std::to_string(indexes.size())};
    }
    std::size_t cap = 0;
    std::size_t len = 0;
    if (item.kind() == Kind::String) {
        if (indexes.size() == 3) {
            throw CallError{"cannot 3-index slice a string"};
        }
        // Values carry no spare capacity, so the length is also the highest bound an index may
        // have.
        cap = len = item.as_string().size();
    } else if (item.kind() == Kind::Slice) {
        cap = len = item.size();
    } else {
        throw CallError{"can't slice item of type " + item.type()->name};
    }
    // Missing bounds default to the whole range: for length 5, no indexes give 0 to 5 and a single
    // index 2 gives 2 to 5.
    std::int64_t idx[3] = {0, static_cast<std::int64_t>(len), 0};
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        idx[i] = index_arg(indexes[i], cap);
    }
    if (idx[0] > idx[1]) {
        throw CallError{"invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1])};
    }
    // The third index is only checked against the end; it has no effect on the elements returned.
    if (indexes.size() == 3 && idx[1] > idx[2]) {
        throw CallError{"invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2])};
    }
    auto b = static_cast<std::size_t>(idx[0]);
    auto e = static_cast<std::size_t>(idx[1]);
    if (item.kind() == Kind::String) {
        // Bounds count bytes, so a cut can fall inside a multi-byte character. Passing the item's
        // own type keeps a named text type intact.
        return Value::String(item.as_string().substr(b, e - b), item.type());
    }
    std::vector<Value> elems;
    for (std::size_t i = b; i < e; ++i) {
        elems.push_back(item.at(i));
    }
    // An empty range gives an empty slice that is not nil, even when the item was a nil slice.
    return Value::Slice(item.type(), std::move(elems));
}

std::optional<std::string> eval_args(const std::vector<Value>& args, std::size_t limit) {
    // A single text is returned as it is, without going through the formatter. The limit is
    // inclusive: a text of exactly `limit` bytes passes.
    if (args.size() == 1 && args[0].kind() == Kind::String) {
        if (args[0].as_string().size() > limit) {
            return std::nullopt;
        }
        return args[0].as_string();
    }
    std::vector<Value> printable;
    printable.reserve(args.size());
    for (const Value& a : args) {
        if (!a.valid()) {
            printable.push_back(Value::String("<no value>"));
            continue;
        }
        // A pointer is printed as what it points to. A nil pointer stays in the list as itself,
        // since indirect returns it unchanged.
        printable.push_back(indirect(a).first);
    }
    return gofmt::FormatPrintAtMost(limit, printable);
}

std::string output_limit_message() {
    // Shifting right by 20 divides by 1048576 and drops any remainder, so 3145728 bytes would read
    // as 3 MiB.
    return "template output exceeds " + std::to_string(k_max_output_bytes >> 20) + " MiB";
}

}  // namespace cr::lib::tmpl::detail
