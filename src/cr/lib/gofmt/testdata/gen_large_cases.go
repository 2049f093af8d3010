// Prints the rows of the large-width and large-precision table of
// gofmt_test.cpp (run by hand with `go run gen_large_cases.go`; the output is
// pasted into the test). Results can be megabytes long, so a row holds the
// length, the 64-bit FNV-1a hash and the first and last 24 bytes.
package main

import (
	"fmt"
	"hash/fnv"
	"math"
	"strconv"
	"strings"
)

// cpp writes a C++ expression building the same argument.
func cpp(a interface{}) string {
	switch v := a.(type) {
	case float64:
		switch {
		case math.IsInf(v, 1):
			return "make_value(inf)"
		case math.IsInf(v, -1):
			return "make_value(-inf)"
		case math.IsNaN(v):
			return "make_value(nan)"
		}
		s := strconv.FormatFloat(v, 'g', -1, 64)
		if !strings.ContainsAny(s, ".e") {
			s += ".0"
		}
		return "make_value(" + s + ")"
	case float32:
		s := strconv.FormatFloat(float64(v), 'g', -1, 32)
		if !strings.ContainsAny(s, ".e") {
			s += ".0"
		}
		return "make_value(" + s + "f)"
	case bool:
		return fmt.Sprintf("make_value(%v)", v)
	case int:
		return fmt.Sprintf("make_value(%d)", v)
	case string:
		return fmt.Sprintf("make_value(%q)", v)
	}
	panic(fmt.Sprintf("no C++ form for %T", a))
}

func main() {
	cases := []struct {
		f    string
		args []interface{}
	}{
		// floats: precisions past what the converter is asked for
		{"%.2000f", []interface{}{1.0}},
		{"%.1000f", []interface{}{1e300}},
		{"%.1100f|%.1074f|%.1073f|%.1060f", []interface{}{5e-324, 5e-324, 5e-324, 5e-324}},
		{"%.2000e|%.800e|%.767e|%.750e", []interface{}{1e300, 5e-324, 5e-324, 5e-324}},
		{"%.760e|%.500E", []interface{}{2.2250738585072014e-308, 1.7976931348623157e308}},
		{"%.1000g|%.1000g|%.17g|%.2000G|%.40g", []interface{}{1e300, 0.1, 0.1, 1e-300, 123456.789}},
		{"%#.30g|%#g|%#g|%#.0f|%#.0e|%#v|%#.3g|%#g", []interface{}{1.0, 1.0, 1e6, 1.0, 1.0, 1.0, 0.0, 123456789.0}},
		{"%.9999999f", []interface{}{1.0}},
		{"%.9999999e", []interface{}{-2.5}},
		{"%.9999999g|%.9999999g", []interface{}{1.0, 0.1}},
		{"%#.9999999g", []interface{}{0.1}},
		{"%.1000000f", []interface{}{math.Pi}},
		// widths
		{"%3000.1f|%-3000e|%03000.2f|%+.500f", []interface{}{1.5, -1.0, -1.5, 0.1}},
		{"%9999999.1f", []interface{}{1.0}},
		{"%-9999999g", []interface{}{-0.5}},
		{"%*.*f|%*d|%.*d", []interface{}{1000000, 1000000, 2.5, 1000001, 7, -1, 7}},
		{"%099999999f", []interface{}{1.0}},
		{"%.99999999f", []interface{}{1.0}},
		{"%09999f|%-3000F|%+.1000f|% 5000e", []interface{}{math.Inf(1), math.Inf(-1), math.NaN(), math.NaN()}},
		// float32
		{"%.100f|%g|%.50e|%v|%.30g", []interface{}{float32(0.1), float32(0.1), float32(1e30), float32(16777216), float32(1) / 3}},
		// hexadecimal and binary floats
		{"%x|%x|%.3x|%.0x|%.20x|%X|%b|%x|%x|%b|%10.3x|%#x|%x|%.0x|%#X|%#.2x", []interface{}{
			1.0, 0.1, 1.0, 1.5, 1e300, -3.5, 1.0, 5e-324, float32(0.1), float32(1), 1.5, 1.0, 0.0, 2.5, 1.0, 1.0}},
		{"%.9999x|%-2000b|%+02000x", []interface{}{0.1, 1e-300, 255.0}},
		// integers
		{"%.9999999d", []interface{}{1}},
		{"%9999999d", []interface{}{-42}},
		{"%.9999999U|%#.9999999x|%-#9999999o", []interface{}{0x1F600, 255, 8}},
		{"%-1000000x|%0100d|%#.1000o|%.1000b|%01000x|% 0500d", []interface{}{255, -42, 8, 5, 255, 3}},
		{"%.1000U|%#.600U|%1000c|%1000q|%1000.0d|%-700t", []interface{}{0x1F600, int('x'), int('x'), "a", 0, true}},
		// texts
		{"%1000000s|%.1000000s|%-2000q|%02000s|%3000x|%.3000X", []interface{}{"x", "abc", "a\tb", "ab", "hi", "hi"}},
		{"%[1]*[2]d|%[1]2000d", []interface{}{2000, 5}},
	}
	for _, c := range cases {
		out := fmt.Sprintf(c.f, c.args...)
		h := fnv.New64a()
		h.Write([]byte(out))
		head, tail := out, out
		if len(out) > 24 {
			head, tail = out[:24], out[len(out)-24:]
		}
		args := make([]string, len(c.args))
		for i, a := range c.args {
			args[i] = cpp(a)
		}
		fmt.Printf("{%q, {%s}, %d, 0x%016xull, %q, %q},\n", c.f, strings.Join(args, ", "), len(out), h.Sum64(), head, tail)
	}
}
