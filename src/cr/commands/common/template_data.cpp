/*
 * Runs the text inside a template value through SafeLine in two recursive walks. The first only
 * searches, and stops at the first byte that might need a change; the second rebuilds the whole
 * tree, and runs only if the first found something. Both walks have to handle the same container
 * kinds, since a kind missing from either would keep its text unfiltered.
 */
#include <cr/commands/common/template_data.hpp>

#include <cr/lib/text/terminal_safe.hpp>

#include <utility>
#include <vector>

namespace cr::cmd {

using lib::gofmt::Kind;
using lib::gofmt::Value;

namespace {

// Whether some text inside `data` holds a byte that SafeLine may change (any
// byte outside printable ASCII); most data holds none and is used as it is.
bool mayNeedCare(const Value& data) {
    switch (data.kind()) {
    case Kind::String:
        for (char ch : data.as_string()) {
            const auto c = static_cast<unsigned char>(ch);
            // Tab (0x09), DEL (0x7F) and both bytes of a UTF-8 "é" (0xC3 0xA9) all count, so
            // ordinary accented text takes the copying path too and SafeLine decides there.
            if (c < 0x20 || c >= 0x7F) {
                return true;
            }
        }
        return false;
    case Kind::Struct:
    case Kind::Slice:
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (mayNeedCare(data.at(i))) {
                return true;
            }
        }
        return false;
    case Kind::Map:
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (mayNeedCare(data.map_key(i)) || mayNeedCare(data.map_value(i))) {
                return true;
            }
        }
        return false;
    case Kind::Pointer:
        return !data.is_nil() && mayNeedCare(data.elem());
    default:
        return false;
    }
}

Value safeCopy(const Value& data) {
    switch (data.kind()) {
    case Kind::String:
        return Value::String(lib::SafeLine(data.as_string()), data.type());
    case Kind::Struct:
    case Kind::Slice: {
        std::vector<Value> items;
        items.reserve(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            items.push_back(safeCopy(data.at(i)));
        }
        // Each rebuilt node keeps its type, and a nil slice stays nil instead of turning into an
        // empty one.
        return data.kind() == Kind::Struct ? Value::Struct(data.type(), std::move(items))
                                           : Value::Slice(data.type(), std::move(items), data.is_nil());
    }
    case Kind::Map: {
        std::vector<std::pair<Value, Value>> entries;
        entries.reserve(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            entries.emplace_back(safeCopy(data.map_key(i)), safeCopy(data.map_value(i)));
        }
        return Value::Map(data.type(), std::move(entries), data.is_nil());
    }
    case Kind::Pointer:
        // A nil pointer has no target to copy, so it is returned before elem() is reached.
        return data.is_nil() ? data : Value::Pointer(data.type(), safeCopy(data.elem()));
    default:
        return data;
    }
}

}  // namespace

Value SafeTemplateData(const Value& data) { return mayNeedCare(data) ? safeCopy(data) : data; }

}  // namespace cr::cmd
