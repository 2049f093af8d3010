// libFuzzer target comparing the two ways of decoding records (see run.sh):
// the direct decoding from text (jsonenc/direct.hpp) against the ordinary one
// through a parsed JSON value. Wherever the direct decoding succeeds, the
// ordinary one must succeed too with the same records (compared as their
// JSON encoding), for a whole text, for the first value of a success body
// (trailing data ignored) and for an element of a streamed list. The first
// input byte picks the record, the rest is the text.
#include <cr/lib/jsonenc/record.hpp>
#include <cr/service/records/registry.hpp>
#include <cr/service/records/va.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fuzz {

// Every shape the decoder knows, with narrow numbers for range checks and
// names that differ only in letter case.
struct Inner {
    std::vector<std::string> Test;
    std::int64_t Interval = 0;
    std::optional<int> Timeout;
    std::int8_t Small = 0;
    std::uint16_t Port = 0;
    float Weight = 0;
};
inline auto cr_describe(const Inner*) {
    using namespace cr::lib::json;
    using T = Inner;
    return record<T>("types.Inner", field("Test", &T::Test, omitempty), field("Interval", &T::Interval),
                     field("Timeout", &T::Timeout, omitempty), field("Small", &T::Small, "small"),
                     field("Port", &T::Port, "SMALL"), field("Weight", &T::Weight));
}

struct Outer {
    std::string ID;
    std::string Id;
    std::uint64_t Size = 0;
    bool Flag = false;
    double Ratio = 0;
    std::optional<Inner> Check;
    std::optional<std::vector<Inner>> Items;
    std::vector<std::optional<std::int64_t>> Counts;
    std::map<std::string, std::vector<std::string>> Tags;
    std::map<std::string, cr::lib::json::Empty> Ports;
    std::map<std::string, Inner> ByName;
    cr::lib::json::Empty Nothing;
    std::string Hidden = "kept";
};
inline auto cr_describe(const Outer*) {
    using namespace cr::lib::json;
    using T = Outer;
    return record<T>("types.Outer", field("ID", &T::ID, "id"), field("Id", &T::Id, "Id"),
                     field("Size", &T::Size, "size", omitempty), field("Flag", &T::Flag), field("Ratio", &T::Ratio),
                     field("Check", &T::Check, omitempty), field("Items", &T::Items), field("Counts", &T::Counts),
                     field("Tags", &T::Tags), field("Ports", &T::Ports, omitempty), field("ByName", &T::ByName),
                     field("Nothing", &T::Nothing), field("Hidden", &T::Hidden, no_json));
}

// The ordinary decoding of the first JSON value of a success body.
template <class T>
bool ordinary_first_value(std::string_view body, T& out) {
    nlohmann::json value;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(value, false);
    try {
        if (!nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                                       false) ||
            sax.is_errored()) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return cr::lib::json::FromJson(value, out).has_value();
}

// The ordinary decoding of a whole text, as Unmarshal does it after the direct
// decoding gave up.
template <class T>
bool ordinary_whole(std::string_view text, T& out) {
    auto value = cr::lib::json::detail::parse(text);
    return value && cr::lib::json::FromJson(*value, out).has_value();
}

// The ordinary decoding of a streamed list element (no repair of invalid UTF-8).
template <class T>
bool ordinary_element(std::string_view text, T& out) {
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    return !value.is_discarded() && cr::lib::json::FromJson(value, out).has_value();
}

template <class T>
void same(const T& direct, const T& ordinary) {
    if (cr::lib::json::Marshal(direct) != cr::lib::json::Marshal(ordinary)) {
        __builtin_trap();
    }
}

template <class T>
void compare(std::string_view text) {
    {
        T direct{};
        if (cr::lib::json::detail::DecodeDirect(text, direct, true)) {
            T whole{};
            T element{};
            if (!ordinary_whole(text, whole) || !ordinary_element(text, element)) {
                __builtin_trap();
            }
            same(direct, whole);
            same(direct, element);
        }
    }
    {
        T direct{};
        if (cr::lib::json::detail::DecodeDirect(text, direct, false)) {
            T first{};
            if (!ordinary_first_value(text, first)) {
                __builtin_trap();
            }
            same(direct, first);
        }
    }
    // Unmarshal into a filled value: the direct decoding must not leave traces
    // when it gives up, nor differ when it does not.
    {
        T filled{};
        (void)cr::lib::json::Unmarshal(text, filled);
        T twice = filled;
        T ordinary = filled;
        std::optional<std::string> e1 = cr::ErrorText(cr::lib::json::Unmarshal(text, twice));
        auto value = cr::lib::json::detail::parse(text);
        std::optional<std::string> e2 =
            value ? cr::ErrorText(cr::lib::json::FromJson(*value, ordinary)) : cr::ErrorText(value);
        if (e1 != e2) {
            __builtin_trap();
        }
        same(twice, ordinary);
    }
}

using Compare = void (*)(std::string_view);

const Compare k_kinds[] = {
    compare<Outer>,
    compare<std::vector<Outer>>,
    compare<cr::svc::RemoteAPIImage>,
    compare<std::vector<cr::svc::RemoteAPIImage>>,
    compare<cr::svc::ReportV3>,
    compare<cr::svc::ImageInspection>,
    compare<cr::svc::QuotaAPIResponse>,
    compare<cr::svc::ListTokensResp>,
    compare<std::optional<std::string>>,
    compare<std::map<std::string, double>>,
};

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    constexpr std::size_t kinds = sizeof(fuzz::k_kinds) / sizeof(fuzz::k_kinds[0]);
    std::string_view text(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    fuzz::k_kinds[static_cast<std::uint8_t>(bytes[0] - 'a') % kinds](text);
    return 0;
}
