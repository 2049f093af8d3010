#include <cr/framework/host/atomic_file.hpp>
#include <cr/framework/host/json_text.hpp>
#include <cr/framework/host/plugin_config.hpp>
#include <cr/framework/i18n/fw_translate.hpp>
#include <cr/lib/files/regular_file.hpp>
#include <cr/lib/jsonenc/depth.hpp>
#include <cr/lib/abort/abort.hpp>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace cr::fw {

namespace {

using Json = nlohmann::json;

std::string FormatNumber(const Json& value) {
    if (value.is_number_integer()) {
        return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                          : std::to_string(value.get<std::int64_t>());
    }
    double number = value.get<double>();
    char buffer[512];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
    if (result.ec != std::errc()) {
        return std::to_string(number);
    }
    return std::string(buffer, result.ptr);
}

std::optional<std::string> ToString(const Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return std::string(value.get<bool>() ? "true" : "false");
    }
    if (value.is_number()) {
        return FormatNumber(value);
    }
    return std::nullopt;
}

std::optional<bool> ToBool(const Json& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
            if (text == yes) {
                return true;
            }
        }
        for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
            if (text == no) {
                return false;
            }
        }
    }
    return std::nullopt;
}

// An integer text with optional sign and base prefix (0x/0X hexadecimal,
// leading 0 octal, else decimal), in the 64-bit range.
std::optional<std::int64_t> ParseIntText(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1) {
            return std::nullopt;
        }
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> ToInt(const Json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        double v = std::trunc(value.get<double>());
        if (!std::isfinite(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_string()) {
        return ParseIntText(value.get_ref<const std::string&>());
    }
    return std::nullopt;
}

std::optional<double> ToFloat(const Json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty() || std::isspace(static_cast<unsigned char>(text.front())) != 0) {
            return std::nullopt;
        }
        errno = 0;
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size() || errno == ERANGE) {
            return std::nullopt;
        }
        return v;
    }
    return std::nullopt;
}

template <class T, class F>
std::optional<std::vector<T>> ToList(const Json& value, F convert) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<T> out;
    for (const auto& element : value) {
        auto converted = convert(element);
        if (!converted) {
            return std::nullopt;
        }
        out.push_back(std::move(*converted));
    }
    return out;
}

}  // namespace

std::string JsonTypeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return "string";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "float64";
        case Json::value_t::array:
            return "[]interface {}";
        case Json::value_t::object:
            return "map[string]interface {}";
        default:
            return "<nil>";
    }
}

std::string PluginConfigInvalidTypeError::Error() const {
    return "plugin config: invalid type of value for key '" + Key + "', expected type " + ExpectedType +
           ", but got " + JsonTypeName(Value);
}

PluginConfig::PluginConfig(std::string path) : m_path(std::move(path)) {}

void PluginConfig::LoadLocked() {
    std::call_once(m_once, [this] {
        auto slash = m_path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            if (auto error = MakeDirs(m_path.substr(0, slash), 0700)) {
                cr::abort_with(*error);
            }
        }
        std::string content;
        bool missing = false;
        if (auto error = lib::ReadRegularFile(m_path, content, missing); error && !missing) {
            cr::abort_with(*error);
        }
        if (missing || content.empty()) {
            if (auto error = AtomicFile(m_path).Write("{}")) {
                cr::abort_with(*error);
            }
            return;
        }
        if (lib::json::NestsDeeperThan(content)) {
            cr::abort_with("cannot decode " + m_path + ": exceeded max depth");
        }
        Json parsed;
        try {
            parsed = Json::parse(content);
        } catch (const Json::exception& e) {
            cr::abort_with("cannot decode " + m_path + ": " + CleanJsonError(e.what()));
        }
        if (parsed.is_null()) {
            return;
        }
        if (!parsed.is_object()) {
            cr::abort_with("cannot decode " + m_path + ": expected a JSON object");
        }
        for (auto& [key, value] : parsed.items()) {
            m_data[key] = value;
        }
    });
}

std::optional<std::string> PluginConfig::SaveLocked() {
    Json object = Json::object();
    for (const auto& [key, value] : m_data) {
        object[key] = value;
    }
    if (auto error = AtomicFile(m_path).Write(IndentedJson(object))) {
        return fw::i18n::T("Unable to save plugin config: ") + *error;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> PluginConfig::Get(std::string_view key) {
    {
        std::unique_lock<std::shared_mutex> lock(m_lock);
        LoadLocked();
    }
    std::shared_lock<std::shared_mutex> lock(m_lock);
    auto it = m_data.find(std::string(key));
    if (it == m_data.end() || it->second.is_null()) {
        return std::nullopt;
    }
    return it->second;
}

nlohmann::json PluginConfig::GetWithDefault(std::string_view key, nlohmann::json default_value) {
    auto value = Get(key);
    return value ? *value : default_value;
}

bool PluginConfig::Exists(std::string_view key) { return Get(key).has_value(); }

std::optional<std::string> PluginConfig::Set(std::string_view key, nlohmann::json value) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    LoadLocked();
    m_data[std::string(key)] = std::move(value);
    return SaveLocked();
}

std::optional<std::string> PluginConfig::Erase(std::string_view key) {
    std::unique_lock<std::shared_mutex> lock(m_lock);
    LoadLocked();
    m_data.erase(std::string(key));
    return SaveLocked();
}

namespace {

template <class T, class F>
ConfigValue<T> Typed(std::optional<Json> stored, std::string_view key, const char* type, T default_value,
                     F convert) {
    ConfigValue<T> result;
    result.value = std::move(default_value);
    if (!stored) {
        return result;
    }
    auto converted = convert(*stored);
    if (!converted) {
        result.error = PluginConfigInvalidTypeError{std::string(key), type, *stored};
        return result;
    }
    result.value = std::move(*converted);
    return result;
}

}  // namespace

ConfigValue<std::string> PluginConfig::GetString(std::string_view key) { return GetStringWithDefault(key, ""); }

ConfigValue<std::string> PluginConfig::GetStringWithDefault(std::string_view key, std::string default_value) {
    return Typed<std::string>(Get(key), key, "string", std::move(default_value), ToString);
}

ConfigValue<bool> PluginConfig::GetBool(std::string_view key) { return GetBoolWithDefault(key, false); }

ConfigValue<bool> PluginConfig::GetBoolWithDefault(std::string_view key, bool default_value) {
    return Typed<bool>(Get(key), key, "bool", default_value, ToBool);
}

ConfigValue<std::int64_t> PluginConfig::GetInt(std::string_view key) { return GetIntWithDefault(key, 0); }

ConfigValue<std::int64_t> PluginConfig::GetIntWithDefault(std::string_view key, std::int64_t default_value) {
    return Typed<std::int64_t>(Get(key), key, "int", default_value, ToInt);
}

ConfigValue<double> PluginConfig::GetFloat(std::string_view key) { return GetFloatWithDefault(key, 0); }

ConfigValue<double> PluginConfig::GetFloatWithDefault(std::string_view key, double default_value) {
    return Typed<double>(Get(key), key, "float", default_value, ToFloat);
}

ConfigValue<std::vector<std::string>> PluginConfig::GetStringSlice(std::string_view key) {
    return Typed<std::vector<std::string>>(Get(key), key, "[]string", {},
                                           [](const Json& v) { return ToList<std::string>(v, ToString); });
}

ConfigValue<std::vector<std::int64_t>> PluginConfig::GetIntSlice(std::string_view key) {
    return Typed<std::vector<std::int64_t>>(Get(key), key, "[]int", {},
                                            [](const Json& v) { return ToList<std::int64_t>(v, ToInt); });
}

ConfigValue<std::vector<double>> PluginConfig::GetFloatSlice(std::string_view key) {
    return Typed<std::vector<double>>(Get(key), key, "[]float64", {},
                                      [](const Json& v) { return ToList<double>(v, ToFloat); });
}

ConfigValue<std::map<std::string, nlohmann::json>> PluginConfig::GetStringMap(std::string_view key) {
    return Typed<std::map<std::string, Json>>(
        Get(key), key, "map[string]interface{}", {},
        [](const Json& v) -> std::optional<std::map<std::string, Json>> {
            if (!v.is_object()) {
                return std::nullopt;
            }
            std::map<std::string, Json> out;
            for (const auto& [k, element] : v.items()) {
                out[k] = element;
            }
            return out;
        });
}

ConfigValue<std::map<std::string, std::string>> PluginConfig::GetStringMapString(std::string_view key) {
    return Typed<std::map<std::string, std::string>>(
        Get(key), key, "map[string]string", {},
        [](const Json& v) -> std::optional<std::map<std::string, std::string>> {
            if (!v.is_object()) {
                return std::nullopt;
            }
            std::map<std::string, std::string> out;
            for (const auto& [k, element] : v.items()) {
                auto text = ToString(element);
                if (!text) {
                    return std::nullopt;
                }
                out[k] = *text;
            }
            return out;
        });
}

}  // namespace cr::fw
