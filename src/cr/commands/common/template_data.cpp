#include <cr/commands/common/template_data.hpp>

#include <cr/lib/text/terminal_safe.hpp>

#include <utility>
#include <vector>

namespace cr::cmd {

using lib::gofmt::Kind;
using lib::gofmt::Value;

Value SafeTemplateData(const Value& data) {
    switch (data.kind()) {
    case Kind::String:
        return Value::String(lib::SafeLine(data.as_string()), data.type());
    case Kind::Struct:
    case Kind::Slice: {
        std::vector<Value> items;
        items.reserve(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            items.push_back(SafeTemplateData(data.at(i)));
        }
        return data.kind() == Kind::Struct ? Value::Struct(data.type(), std::move(items))
                                           : Value::Slice(data.type(), std::move(items), data.is_nil());
    }
    case Kind::Map: {
        std::vector<std::pair<Value, Value>> entries;
        entries.reserve(data.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            entries.emplace_back(SafeTemplateData(data.map_key(i)), SafeTemplateData(data.map_value(i)));
        }
        return Value::Map(data.type(), std::move(entries), data.is_nil());
    }
    case Kind::Pointer:
        return data.is_nil() ? data : Value::Pointer(data.type(), SafeTemplateData(data.elem()));
    default:
        return data;
    }
}

}  // namespace cr::cmd
