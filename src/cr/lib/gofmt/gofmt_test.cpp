/*
 * Checks the formatter against tables of a format, its arguments and the expected output. The
 * first test compares whole texts; the second covers outputs of up to 30 million bytes, for which
 * it compares the length, both ends and a 64-bit hash. Arguments travel as lists of Value straight
 * into Format, so a row can hold too few or too many for its verbs and pin the error text that
 * results. The variadic and print-style functions are checked apart from the tables, after the
 * loops of the first test.
 */
#include <cr/lib/gofmt/gofmt.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace cr::lib::gofmt {
namespace {

// Expected texts come from testdata/gen_fmt_cases.go (same cases, same order).
struct Fixture {
    // Field names are matched to values by position alone, so this order has to stay the order in
    // which status() lists its values.
    const TypeInfo* status_type = struct_type("main.SecurityStatus", {"Status", "IssueCount", "ExemptionCount"});
    // Six names for the six values of row(), in the same order; %+v pairs them by index.
    const TypeInfo* row_type =
        struct_type("main.Row", {"Repository", "Size", "SecurityStatus", "Tags", "Labels", "Config"});

    // Also nested inside row(), where it shows that %+v carries the field names down:
    // SecurityStatus:{Status:No Issues ...}.
    Value status(std::string s, int a, int b) {
        return Value::Struct(status_type, {make_value(s), make_value(a), make_value(b)});
    }
    // One value with a text, a 64-bit integer, a nested record, a list, a map and a nil pointer,
    // so a single %v passes through most container branches.
    Value row() {
        // The map is filled with z before a, while the expected text reads map[a:2 z:1], which
        // pins the key order. The typed nil pointer at the end has to come out as <nil>, not as an
        // address.
        return Value::Struct(row_type, {make_value("host/ns/app"), make_value(std::int64_t{1500}),
                                        status("No Issues", 0, 0), make_value(std::vector<std::string>{"a", "b"}),
                                        make_value(std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}}),
                                        Value::NilPointer(pointer_to(status_type))});
    }
};

// Each row packs several verbs between bars, so a failure shows at once which neighbours still
// came out right. Changing one expected text means checking the flags of that verb only, since
// flags must not leak from one verb into the next.
TEST(GoFmt, MatchesReferenceTable) {
    Fixture fx;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Value> none;
    // The arguments are a list rather than a parameter pack, so their number may differ from the
    // number of verbs; the MISSING and EXTRA rows depend on that.
    struct Case {
        std::string format;
        std::vector<Value> args;
        std::string expected;
    };
    // Rounding works on the exact binary value. 0.5, 1.5 and 2.5 are exact ties, so %.0f gives 0,
    // 2 and 2. 1.05 is stored slightly above its decimal text and 2.675 slightly below, so they
    // become 1.1 and 2.67, which a tie rule applied to the decimal text would not give. In the row
    // that starts with %5. the bar itself is taken as the verb, and the width of 5 still applies
    // to the value inside the error text: (int=    1).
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
        // Zero has no significant digits: the exponent forms still print the padding zeros.
        {"%e|%.2e|%E|%.0e|%g|%#.0e|%10.3e",
         {make_value(0.0), make_value(-0.0), make_value(0e-13), make_value(0.0), make_value(0.0), make_value(0.0),
          make_value(0.0)},
         "0.000000e+00|-0.00e+00|0.000000E+00|0e+00|0|0.e+00| 0.000e+00"},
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
        {"%v|%f|%g|%09e|%x|%5.f|%+v|% v|%v|%+.1f",
         {make_value(inf), make_value(inf), make_value(-inf), make_value(nan), make_value(inf), make_value(1.0),
          make_value(nan), make_value(nan), make_value(static_cast<float>(inf)), make_value(nan)},
         "+Inf|+Inf|-Inf|      NaN|+Inf|    1|NaN| NaN|+Inf|+NaN"},
        {"%5.|%[1|%[]d|%[1]", {make_value(1), make_value(2)}, "%!|(int=    1)%!d(BADINDEX)|%!(NOVERB)"},
        {"%[2]*[1]d|%[x]d|%[3]d %d|%-[1]d|%[1]2d|%[1].2d|%.[2]d", {make_value(1), make_value(2)},
         " 1|%!d(BADINDEX)|%!d(BADINDEX) 2|1|%!d(BADINDEX)|%!d(BADINDEX)|2"},
    };
    // Explicit argument indexes. In %[3]*.[2]*[1]f the width is the third argument (8), the
    // precision the second (2) and the value the first, so the misfit text "a" is padded to eight
    // characters. A bad index leaves the position alone: after [1] the closing %d %d reads
    // arguments two and three, giving 2 8. The unused 9 brings no EXTRA note once indexes have
    // been used.
    const std::vector<Case> indexed = {
        {"%[2]d %[1]s|%[3]*.[2]*[1]f|%[5]d|%[0]d|%d %d", {make_value("a"), make_value(2), make_value(8), make_value(9)},
         "2 a|%!f(string=       a)|%!d(BADINDEX)|%!d(BADINDEX)|2 8"},
        {"%[2]v %v", {make_value(1), make_value(2), make_value(3)}, "2 3"},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the streamed format
    // tells which row failed.
    for (const auto& c : indexed) {
        EXPECT_EQ(Format(c.format, c.args), c.expected) << c.format;
    }
    // The same check for the main table; rows do not depend on each other, so new ones can go
    // anywhere.
    for (const auto& c : cases) {
        EXPECT_EQ(Format(c.format, c.args), c.expected) << c.format;
    }
    // A space appears only where both neighbours are something other than texts: between 1 and 2,
    // and between 3.5 and true. "b" and "c" are joined directly.
    EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5, true), "a1 2bc3.5 true");
    // A char literal becomes an int32 value, so it fits %c and %q and names its type as int32. A
    // null character pointer formats as an empty text.
    EXPECT_EQ(Sprintf("%c%q|%T|%s|", 'x', 'y', 'z', static_cast<const char*>(nullptr)), "x'y'|int32||");
    // Unlike Sprint above, the line form separates texts as well, so "a" and 1 get a space between
    // them.
    const Value println_args[] = {make_value("a"), make_value(1), make_value(2), make_value("b")};
    // The result is 8 bytes against a limit of 100. Comparing the optional with a text also fails
    // on nullopt, so no separate check is needed.
    EXPECT_EQ(FormatPrintlnAtMost(100, println_args), "a 1 2 b\n");
    // A record passed through the variadic front end keeps its %v form in braces, and the plain
    // text around the verbs is copied unchanged.
    EXPECT_EQ(Sprintf("Request succeeded. Body: %v , statuscode: %v", fx.status("ok", 1, 0), 201),
              "Request succeeded. Body: {ok 1 0} , statuscode: 201");
}

// 64-bit FNV-1a, as hash/fnv computes it for the large table.
std::uint64_t fnv1a(std::string_view s) {
    // An empty text hashes to this starting value.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : s) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise widen to a
        // negative number and flip all the upper bits of the hash. The xor has to come before the
        // multiplication; the other order is a different hash.
        h ^= static_cast<unsigned char>(c);
        // Unsigned multiplication wraps modulo 2^64, which the hash relies on.
        h *= 0x100000001b3ull;
    }
    return h;
}

// Widths and precisions up to the largest the format accepts: every digit
// exact, nothing cut short, nothing read past what was written. Rows come from
// testdata/gen_large_cases.go.
TEST(GoFmt, LargeWidthsAndPrecisionsMatchReference) {
    // Used with large widths, where the padding of special values must be spaces although the
    // format asks for zeros.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Stores a summary in place of the output, since a single row can reach 30,000,003 bytes.
    struct Case {
        std::string format;
        std::vector<Value> args;
        // Counted in bytes. For %.2000f of 1.0 that is one digit, the point and 2000 decimals:
        // 2002.
        std::size_t length;
        // Covers the middle of the output, where a wrong digit would leave the length and both
        // ends unchanged.
        std::uint64_t hash;
        // The first 24 bytes, kept readable so that a failure gives a hint the hash cannot give.
        std::string head;
        // The last 24 bytes; here a number cut short or a lost exponent shows up.
        std::string tail;
    };
    // The rows sit on both sides of the limits. A literal precision of 9999999 is accepted and
    // gives 10000001 bytes for 1.0, while 99999999 ends the verb, leaving %!(NOVERB) and the
    // unused argument as EXTRA, 29 bytes in all. A width taken from an argument may be 1000000,
    // but 1000001 gives BADWIDTH. The smallest double, 5e-324, has exactly 1074 decimals, so
    // precisions of 1100, 1074, 1073 and 1060 pad it, end on its last digit, or round it.
    const std::vector<Case> cases = {
        {"%.2000f", {make_value(1.0)}, 2002, 0x5d683c23630e2a56ull, "1.0000000000000000000000", "000000000000000000000000"},
        {"%.1000f", {make_value(1e+300)}, 1302, 0x4863e0c809d8556full, "100000000000000005250476", "000000000000000000000000"},
        {"%.1100f|%.1074f|%.1073f|%.1060f", {make_value(5e-324), make_value(5e-324), make_value(5e-324), make_value(5e-324)}, 4318, 0x87ec33a217ae8b8aull, "0.0000000000000000000000", "652290875386825064197183"},
        {"%.2000e|%.800e|%.767e|%.750e", {make_value(1e+300), make_value(5e-324), make_value(5e-324), make_value(5e-324)}, 4348, 0x075598839435fd92ull, "1.0000000000000000525047", "9718265533447265625e-324"},
        {"%.760e|%.500E", {make_value(2.2250738585072014e-308), make_value(1.7976931348623157e+308)}, 1275, 0xfd8f54140a3a3801ull, "2.2250738585072013830902", "0000000000000000000E+308"},
        {"%.1000g|%.1000g|%.17g|%.2000G|%.40g", {make_value(1e+300), make_value(0.1), make_value(0.1), make_value(1e-300), make_value(123456.789)}, 1178, 0x23d555ff2e67b783ull, "100000000000000005250476", "043073669075965881347656"},
        {"%#.30g|%#g|%#g|%#.0f|%#.0e|%#v|%#.3g|%#g", {make_value(1.0), make_value(1.0), make_value(1e+06), make_value(1.0), make_value(1.0), make_value(1.0), make_value(0.0), make_value(1.23456789e+08)}, 83, 0xa23f6d213c8fa600ull, "1.0000000000000000000000", "00|1|0.00|1.23456789e+08"},
        {"%.9999999f", {make_value(1.0)}, 10000001, 0x1260cbea83d02ee2ull, "1.0000000000000000000000", "000000000000000000000000"},
        {"%.9999999e", {make_value(-2.5)}, 10000006, 0x002ef6ed153fb28full, "-2.500000000000000000000", "00000000000000000000e+00"},
        {"%.9999999g|%.9999999g", {make_value(1.0), make_value(0.1)}, 59, 0x1bf8d5c17e93bafaull, "1|0.10000000000000000555", "827021181583404541015625"},
        {"%#.9999999g", {make_value(0.1)}, 10000001, 0x8a3ac1ed651aa60dull, "0.1000000000000000055511", "000000000000000000000000"},
        {"%.1000000f", {make_value(3.141592653589793)}, 1000002, 0x3abc2247984e4f47ull, "3.1415926535897931159979", "000000000000000000000000"},
        {"%3000.1f|%-3000e|%03000.2f|%+.500f", {make_value(1.5), make_value(-1.0), make_value(-1.5), make_value(0.1)}, 9506, 0x2a64852d54fb60ebull, "                        ", "000000000000000000000000"},
        {"%9999999.1f", {make_value(1.0)}, 9999999, 0x6e3e40579b397d22ull, "                        ", "                     1.0"},
        {"%-9999999g", {make_value(-0.5)}, 9999999, 0x97dec4fe6d473647ull, "-0.5                    ", "                        "},
        {"%*.*f|%*d|%.*d", {make_value(1000000), make_value(1000000), make_value(2.5), make_value(1000001), make_value(7), make_value(-1), make_value(7)}, 1000029, 0xaba6d7a801e8dd12ull, "2.5000000000000000000000", "(BADWIDTH)7|%!(BADPREC)7"},
        {"%099999999f", {make_value(1.0)}, 29, 0xe1c3402022db8ebbull, "%!(NOVERB)%!(EXTRA float", "VERB)%!(EXTRA float64=1)"},
        {"%.99999999f", {make_value(1.0)}, 29, 0xe1c3402022db8ebbull, "%!(NOVERB)%!(EXTRA float", "VERB)%!(EXTRA float64=1)"},
        {"%09999f|%-3000F|%+.1000f|% 5000e", {make_value(inf), make_value(-inf), make_value(nan), make_value(nan)}, 18006, 0x9641791eac881334ull, "                        ", "                     NaN"},
        {"%.100f|%g|%.50e|%v|%.30g", {make_value(0.1f), make_value(0.1f), make_value(1e+30f), make_value(1.6777216e+07f), make_value(0.33333334f)}, 205, 0xfb28dbf4ae530690ull, "0.1000000014901161193847", "333333432674407958984375"},
        {"%x|%x|%.3x|%.0x|%.20x|%X|%b|%x|%x|%b|%10.3x|%#x|%x|%.0x|%#X|%#.2x", {make_value(1.0), make_value(0.1), make_value(1.0), make_value(1.5), make_value(1e+300), make_value(-3.5), make_value(1.0), make_value(5e-324), make_value(0.1f), make_value(1.0f), make_value(1.5), make_value(1.0), make_value(0.0), make_value(2.5), make_value(1.0), make_value(1.0)}, 209, 0x8eadbacc4e63fe48ull, "0x1p+00|0x1.999999999999", "p+01|0X1.P+00|0x1.00p+00"},
        {"%.9999x|%-2000b|%+02000x", {make_value(0.1), make_value(1e-300), make_value(255.0)}, 14009, 0xb587f14820a0bd45ull, "0x1.999999999999a0000000", "000000000000000x1.fep+07"},
        {"%.9999999d", {make_value(1)}, 9999999, 0xad90e7f22391e044ull, "000000000000000000000000", "000000000000000000000001"},
        {"%9999999d", {make_value(-42)}, 9999999, 0x1be1f257fdb03b12ull, "                        ", "                     -42"},
        {"%.9999999U|%#.9999999x|%-#9999999o", {make_value(128512), make_value(255), make_value(8)}, 30000003, 0x432389ecfc317479ull, "U+0000000000000000000000", "                        "},
        {"%-1000000x|%0100d|%#.1000o|%.1000b|%01000x|% 0500d", {make_value(255), make_value(-42), make_value(8), make_value(5), make_value(255), make_value(3)}, 1003605, 0x41004bcda0b3fcbaull, "ff                      ", "000000000000000000000003"},
        {"%.1000U|%#.600U|%1000c|%1000q|%1000.0d|%-700t", {make_value(128512), make_value(120), make_value(120), make_value("a"), make_value(0), make_value(true)}, 5313, 0x0136b5b5868c39a0ull, "U+0000000000000000000000", "                        "},
        {"%1000000s|%.1000000s|%-2000q|%02000s|%3000x|%.3000X", {make_value("x"), make_value("abc"), make_value("a\tb"), make_value("ab"), make_value("hi"), make_value("hi")}, 1007012, 0x0f91726a4d158c83ull, "                        ", "               6869|6869"},
        {"%[1]*[2]d|%[1]2000d", {make_value(2000), make_value(5)}, 2014, 0x9ec5778fa8a762f4ull, "                        ", "         5|%!d(BADINDEX)"},
    };
    for (const auto& c : cases) {
        const std::string out = Format(c.format, c.args);
        // The minimum keeps out.size() - n from wrapping below zero when an output comes out
        // shorter than 24 bytes; head and tail are then both the whole text.
        const std::size_t n = std::min<std::size_t>(out.size(), 24);
        // The four checks are independent, so a failing row shows whether the size, an end or only
        // the middle differs.
        EXPECT_EQ(out.size(), c.length) << c.format;
        EXPECT_EQ(out.substr(0, n), c.head) << c.format;
        EXPECT_EQ(out.substr(out.size() - n), c.tail) << c.format;
        // The whole text joins the message only below 4096 bytes; a failing row of several
        // megabytes would otherwise flood the log.
        EXPECT_EQ(fnv1a(out), c.hash) << c.format << (out.size() < 4096 ? "\n" + out : std::string());
    }
}

}  // namespace
}  // namespace cr::lib::gofmt
