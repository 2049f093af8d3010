#include <cr/lib/gofmt/gofmt.hpp>

#include <gtest/gtest.h>

namespace cr::lib::gofmt {
namespace {

// Expected texts come from testdata/gen_fmt_cases.go (same cases, same order).
struct Fixture {
    const TypeInfo* status_type = struct_type("main.SecurityStatus", {"Status", "IssueCount", "ExemptionCount"});
    const TypeInfo* row_type =
        struct_type("main.Row", {"Repository", "Size", "SecurityStatus", "Tags", "Labels", "Config"});

    Value status(std::string s, int a, int b) {
        return Value::Struct(status_type, {make_value(s), make_value(a), make_value(b)});
    }
    Value row() {
        return Value::Struct(row_type, {make_value("host/ns/app"), make_value(std::int64_t{1500}),
                                        status("No Issues", 0, 0), make_value(std::vector<std::string>{"a", "b"}),
                                        make_value(std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}}),
                                        Value::NilPointer(pointer_to(status_type))});
    }
};

TEST(GoFmt, MatchesReferenceTable) {
    Fixture fx;
    std::vector<Value> none;
    struct Case {
        std::string format;
        std::vector<Value> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"%v|%+v", {fx.row(), fx.row()},
         "{host/ns/app 1500 {No Issues 0 0} [a b] map[a:2 z:1] <nil>}|{Repository:host/ns/app Size:1500 "
         "SecurityStatus:{Status:No Issues IssueCount:0 ExemptionCount:0} Tags:[a b] Labels:map[a:2 z:1] Config:<nil>}"},
        {"%v", {Value::Pointer(pointer_to(fx.status_type), fx.status("x", 1, 2))}, "&{x 1 2}"},
        {"%d|%5d|%-5d|%05d|%+d|%x|%X|%#x|%o|%b|%.3d",
         {make_value(42), make_value(42), make_value(42), make_value(-42), make_value(42), make_value(255),
          make_value(255), make_value(255), make_value(8), make_value(5), make_value(7)},
         "42|   42|42   |-0042|+42|ff|FF|0xff|10|101|007"},
        {"%s|%10s|%-10s|%.2s|%q|%+q|%#q|%x|%05s",
         {make_value("héllo"), make_value("ab"), make_value("ab"), make_value("héllo"), make_value("a\"b\n\x01é"),
          make_value("é"), make_value("a`b"), make_value("hi"), make_value("ab")},
         "héllo|        ab|ab        |hé|\"a\\\"b\\n\\x01é\"|\"\\u00e9\"|\"a`b\"|6869|000ab"},
        {"%v|%v|%v|%v|%v|%v|%v",
         {make_value(1.0), make_value(1.5), make_value(1e6), make_value(123456789.0), make_value(0.0001),
          make_value(0.00001), make_value(1e21)},
         "1|1.5|1e+06|1.23456789e+08|0.0001|1e-05|1e+21"},
        {"%.1f|%.0f|%.0f|%.0f|%.1f|%.2f|%f|%8.3f|%-8.2f|%+.1f|%e|%.2e|%g|%.3g|%G",
         {make_value(0.25), make_value(0.5), make_value(1.5), make_value(2.5), make_value(1.05), make_value(2.675),
          make_value(3.14159), make_value(3.14159), make_value(2.5), make_value(2.0), make_value(1234.5678),
          make_value(1234.5678), make_value(1234.5678), make_value(1234.5678), make_value(1e-7)},
         "0.2|0|2|2|1.1|2.67|3.141590|   3.142|2.50    |+2.0|1.234568e+03|1.23e+03|1234.5678|1.23e+03|1E-07"},
        {"%t|%v|%5t", {make_value(true), make_value(false), make_value(true)}, "true|false| true"},
        {"%T|%T|%T|%T|%T|%T|%T",
         {make_value(1), make_value(std::int64_t{1}), make_value("s"), make_value(1.5),
          make_value(std::vector<std::string>{}), make_value(std::map<std::string, std::string>{}), fx.row()},
         "int|int64|string|float64|[]string|map[string]string|main.Row"},
        {"%d|%s|%t", {make_value("x"), make_value(5), make_value(1)}, "%!d(string=x)|%!s(int=5)|%!t(int=1)"},
        {"%d %d", {make_value(1)}, "1 %!d(MISSING)"},
        {"%d", {make_value(1), make_value("a"), make_value(2)}, "1%!(EXTRA string=a, int=2)"},
        {"%!|%z|100%%|%", {make_value(1)}, "%!!(int=1)|%!z(MISSING)|100%|%!(NOVERB)"},
        {"%v|%d|%s", {Value(), Value(), make_value(std::vector<std::string>{"a", "b"})}, "<nil>|%!d(<nil>)|[a b]"},
        {"%*d|%-*d|%.*f", {make_value(5), make_value(1), make_value(5), make_value(1), make_value(2), make_value(3.14159)},
         "    1|1    |3.14"},
        {"%c|%q|%U|%#U", {make_value(65), make_value(int{'x'}), make_value(0x1F600), make_value(0xE9)},
         "A|'x'|U+1F600|U+00E9 'é'"},
        {"%6.2f|%06.2f|%-6.1f|% d|% .1f",
         {make_value(-1.5), make_value(-1.5), make_value(1.25), make_value(5), make_value(1.0)},
         " -1.50|-01.50|1.2   | 5| 1.0"},
        {"%v|%d", {make_value(std::vector<int>{1, 2}), make_value(std::vector<int>{1, 2})}, "[1 2]|[1 2]"},
        {"%v|%+v", {make_value(std::map<std::string, int>{{"b", 2}, {"a", 1}}), Value::Struct(struct_type("struct {}", {}), {})},
         "map[a:1 b:2]|{}"},
        {"%x|%X|% x", {make_value(std::string("\xff\0a", 3)), make_value("hi"), make_value("abc")}, "ff0061|6869|61 62 63"},
    };
    const std::vector<Case> indexed = {
        {"%[2]d %[1]s|%[3]*.[2]*[1]f|%[5]d|%[0]d|%d %d", {make_value("a"), make_value(2), make_value(8), make_value(9)},
         "2 a|%!f(string=       a)|%!d(BADINDEX)|%!d(BADINDEX)|2 8"},
        {"%[2]v %v", {make_value(1), make_value(2), make_value(3)}, "2 3"},
    };
    for (const auto& c : indexed) {
        EXPECT_EQ(Format(c.format, c.args), c.expected) << c.format;
    }
    for (const auto& c : cases) {
        EXPECT_EQ(Format(c.format, c.args), c.expected) << c.format;
    }
    EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5, true), "a1 2bc3.5 true");
    EXPECT_EQ(Sprintf("%c%q|%T|%s|", 'x', 'y', 'z', static_cast<const char*>(nullptr)), "x'y'|int32||");
    EXPECT_EQ(Sprintln("a", 1, 2, "b"), "a 1 2 b\n");
    EXPECT_EQ(Sprintf("Request succeeded. Body: %v , statuscode: %v", fx.status("ok", 1, 0), 201),
              "Request succeeded. Body: {ok 1 0} , statuscode: 201");
}

}  // namespace
}  // namespace cr::lib::gofmt
