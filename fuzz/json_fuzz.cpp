// libFuzzer target for JSON decoding into declared records and re-encoding
// (see build_json_fuzz.sh).
#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/jsonenc/record.hpp>

#include <cstddef>
#include <cstdint>

namespace fuzz {

struct Inner {
    std::vector<std::string> Test;
    std::int64_t Interval = 0;
    std::optional<int> Timeout;
};
inline auto cr_describe(const Inner*) {
    using namespace cr::lib::json;
    return record<Inner>("types.Inner", field("Test", &Inner::Test, omitempty), field("Interval", &Inner::Interval),
                         field("Timeout", &Inner::Timeout, omitempty));
}

struct Outer {
    std::string ID;
    std::uint64_t Size = 0;
    bool Flag = false;
    double Ratio = 0;
    std::optional<Inner> Check;
    std::optional<std::vector<Inner>> Items;
    std::map<std::string, std::vector<std::string>> Tags;
    std::map<std::string, cr::lib::json::Empty> Ports;
    nlohmann::json Any;
};
inline auto cr_describe(const Outer*) {
    using namespace cr::lib::json;
    using T = Outer;
    return record<T>("types.Outer", field("ID", &T::ID, "id"), field("Size", &T::Size, "size", omitempty),
                     field("Flag", &T::Flag), field("Ratio", &T::Ratio), field("Check", &T::Check, omitempty),
                     field("Items", &T::Items), field("Tags", &T::Tags), field("Ports", &T::Ports, omitempty),
                     field("Any", &T::Any));
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    fuzz::Outer one;
    if (cr::lib::json::Unmarshal(text, one)) {
        return 0;
    }
    std::string encoded = cr::lib::json::MarshalIndent(one);
    fuzz::Outer two;
    if (auto err = cr::lib::json::Unmarshal(encoded, two)) {
        __builtin_trap();  // what we write must read back
    }
    if (cr::lib::json::Marshal(two) != cr::lib::json::Marshal(one)) {
        __builtin_trap();
    }
    (void)cr::lib::gofmt::Sprintf("%v %+v", one, two);
    return 0;
}
