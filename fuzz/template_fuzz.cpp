// libFuzzer target for the template parser and executor (built and run by fuzz/run.sh template).
// Input: first byte picks the variant (odd: HTML escaping), the rest is the template.
#include <cr/lib/gotemplate/template.hpp>
#include <cr/lib/jsonenc/record.hpp>

#include <cstddef>
#include <cstdint>

namespace {

const cr::lib::gofmt::Value& data() {
    static const cr::lib::gofmt::Value v = cr::lib::json::ToValue(nlohmann::json::parse(
        R"({"Repository":"host/ns/app","Tag":"1.0","Size":1500,"SecurityStatus":{"Status":"2 Issues","IssueCount":2},
            "Env":["A=1","B=<2>"],"Labels":{"a":"1","b":"2"},"Empty":[],"None":null,"F":1.5,"T":true})"));
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    auto escaping = (bytes[0] & 1) ? cr::lib::tmpl::Escaping::Html : cr::lib::tmpl::Escaping::None;
    std::string_view text(reinterpret_cast<const char*>(bytes + 1), size - 1);
    cr::lib::tmpl::Template t("F", escaping);
    if (!t.Parse(text)) {
        return 0;
    }
    t.SetMaxSteps(100000);  // keeps runs fast; the limit itself is unit-tested
    std::string out;
    (void)t.Execute(out, data());
    return 0;
}
