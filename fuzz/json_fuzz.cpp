// libFuzzer target for JSON decoding of the wire records (see run.sh).
// The first input byte picks the record ('a' the first kind, 'b' the next,
// any byte counted modulo the number of kinds), the rest
// is the body as a server would send it. Bodies are parsed the way the REST
// client does (first value of a success body, trailing data ignored; a whole
// error body) and decoded into the record; whatever decodes must encode, read
// back and encode to the same text. The last kinds feed the bytes to the
// renderer of the build-message stream.
#include <cr/lib/buildctx/messages.hpp>
#include <cr/lib/buildctx/test_source.hpp>
#include <cr/lib/gofmt/gofmt.hpp>
#include <cr/lib/jsonenc/record.hpp>
#include <cr/service/records/errors.hpp>
#include <cr/service/records/regions.hpp>
#include <cr/service/records/registry.hpp>
#include <cr/service/records/va.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fuzz {

// A record with every shape the decoder knows (lists, maps, optionals,
// numbers of each kind, raw JSON), beyond what the wire records use.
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

// The first JSON value of a success body; trailing data is ignored.
std::optional<nlohmann::json> success_body(std::string_view body) {
    nlohmann::json result;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(result, false);
    try {
        if (!nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                                       false) ||
            sax.is_errored()) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return result;
}

// Decoded records encode, read back and encode to the same text.
template <class T>
void round_trip(const T& one) {
    const std::string encoded = cr::lib::json::Marshal(one);
    T two{};
    if (auto decoded = cr::lib::json::Unmarshal(encoded, two); !decoded) {
        // What we write must read back, unless it nests deeper than the
        // decoder takes (the REST client's own parser has no such limit).
        if (decoded.error().message() != "exceeded max depth") {
            __builtin_trap();
        }
        return;
    }
    if (cr::lib::json::Marshal(two) != encoded) {
        __builtin_trap();
    }
    (void)cr::lib::json::MarshalIndent(two, "", "  ");
}

template <class T>
void decode(std::string_view body) {
    if (auto value = success_body(body)) {
        T one{};
        if (cr::lib::json::FromJson(*value, one)) {
            round_trip(one);
        }
    }
}

// Records that are also printed with %v in traces.
template <class T>
void decode_printed(std::string_view body) {
    if (auto value = success_body(body)) {
        T one{};
        if (cr::lib::json::FromJson(*value, one)) {
            round_trip(one);
            (void)cr::lib::gofmt::Sprintf("%v %+v", cr::lib::json::ToValue(one), cr::lib::json::ToValue(one));
        }
    }
}

// An error body: the whole body must be one JSON value.
void decode_error_body(std::string_view body) {
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded() || !(value.is_object() || value.is_null())) {
        return;
    }
    cr::svc::EitherErrorType error;
    if (cr::lib::json::FromJson(value, error)) {
        round_trip(error);
        (void)cr::lib::gofmt::Sprintf("%v", cr::lib::json::ToValue(error));
    }
}

void render_messages(std::string_view body, bool terminal) {
    // The first byte of the body sets how the bytes are handed out.
    std::size_t piece = 4096;
    int width = 80;
    if (!body.empty()) {
        const auto b = static_cast<unsigned char>(body.front());
        piece = 1 + b % 16;
        width = (b & 0x80) != 0 ? 120 : 80;
        body.remove_prefix(1);
    }
    cr::lib::StringSource in{std::string(body), piece};
    std::ostringstream out;
    cr::lib::MessageStreamOptions options;
    options.terminal = terminal;
    options.width = width;
    options.now = [] { return std::time_t{1700000000}; };
    (void)cr::lib::RenderBuildMessages(in, out, options, [](const nlohmann::json& aux) { (void)aux.dump(); });
}

using Decoder = void (*)(std::string_view);

const Decoder k_decoders[] = {
    decode_printed<Outer>,
    decode_error_body,
    decode_printed<cr::svc::RequestError>,
    decode<cr::svc::RegistryQRXRegionsList>,
    decode<cr::svc::NamespaceAddResponse>,
    decode<cr::svc::NamespaceListResponse>,
    decode<cr::svc::PlanResponse>,
    decode_printed<cr::svc::QuotaAPIResponse>,
    decode<cr::svc::TokenAddResponse>,
    decode<cr::svc::TokenClaims>,
    decode<cr::svc::ImageRemoveResponse>,
    decode<std::vector<cr::svc::RemoteAPIImage>>,
    decode_printed<cr::svc::ListTokensResp>,
    decode_printed<cr::svc::ImageInspection>,
    decode_printed<cr::svc::ReportV3>,
    decode_printed<cr::svc::Exemption>,
    decode<std::vector<cr::svc::Exemption>>,
    decode<std::vector<cr::svc::TypeInfo>>,
    decode<cr::svc::AuthResponse>,
    decode<std::string>,
    [](std::string_view body) { render_messages(body, false); },
    [](std::string_view body) { render_messages(body, true); },
};

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    constexpr std::size_t kinds = sizeof(fuzz::k_decoders) / sizeof(fuzz::k_decoders[0]);
    std::string_view body(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    fuzz::k_decoders[static_cast<std::uint8_t>(bytes[0] - 'a') % kinds](body);
    return 0;
}
