// Prints the expected results of the formatter test table (run by hand with
// `go run gen_fmt_cases.go`; the output is pasted into gofmt_test.cpp).
package main

import (
	"fmt"
	"math"
)

type SecurityStatus struct {
	Status         string
	IssueCount     int
	ExemptionCount int
}

type Row struct {
	Repository     string
	Size           int64
	SecurityStatus SecurityStatus
	Tags           []string
	Labels         map[string]string
	Config         *SecurityStatus
}

func main() {
	row := Row{"host/ns/app", 1500, SecurityStatus{"No Issues", 0, 0}, []string{"a", "b"}, map[string]string{"z": "1", "a": "2"}, nil}
	cases := []struct {
		f    string
		args []interface{}
	}{
		{"%v|%+v", []interface{}{row, row}},
		{"%v", []interface{}{&SecurityStatus{"x", 1, 2}}},
		{"%d|%5d|%-5d|%05d|%+d|%x|%X|%#x|%o|%b|%.3d", []interface{}{42, 42, 42, -42, 42, 255, 255, 255, 8, 5, 7}},
		{"%s|%10s|%-10s|%.2s|%q|%+q|%#q|%x|%05s", []interface{}{"héllo", "ab", "ab", "héllo", "a\"b\n\x01é", "é", "a`b", "hi", "ab"}},
		{"%v|%v|%v|%v|%v|%v|%v", []interface{}{1.0, 1.5, 1e6, 123456789.0, 0.0001, 0.00001, 1e21}},
		{"%.1f|%.0f|%.0f|%.0f|%.1f|%.2f|%f|%8.3f|%-8.2f|%+.1f|%e|%.2e|%g|%.3g|%G", []interface{}{0.25, 0.5, 1.5, 2.5, 1.05, 2.675, 3.14159, 3.14159, 2.5, 2.0, 1234.5678, 1234.5678, 1234.5678, 1234.5678, 1e-7}},
		{"%t|%v|%5t", []interface{}{true, false, true}},
		{"%T|%T|%T|%T|%T|%T|%T", []interface{}{1, int64(1), "s", 1.5, []string{}, map[string]string{}, row}},
		{"%d|%s|%t", []interface{}{"x", 5, 1}},
		{"%d %d", []interface{}{1}},
		{"%d", []interface{}{1, "a", 2}},
		{"%!|%z|100%%|%", []interface{}{1}},
		{"%v|%d|%s", []interface{}{nil, nil, []string{"a", "b"}}},
		{"%*d|%-*d|%.*f", []interface{}{5, 1, 5, 1, 2, 3.14159}},
		{"%c|%q|%U|%#U", []interface{}{65, 'x', 0x1F600, 'é'}},
		{"%6.2f|%06.2f|%-6.1f|% d|% .1f", []interface{}{-1.5, -1.5, 1.25, 5, 1.0}},
		{"%v|%d", []interface{}{[]int{1, 2}, []int{1, 2}}},
		{"%v|%+v", []interface{}{map[string]int{"b": 2, "a": 1}, struct{}{}}},
		{"%x|%X|% x", []interface{}{"\xff\x00a", "hi", "abc"}},
		{"%v|%f|%g|%09e|%x|%5.f|%+v|% v|%v|%+.1f", []interface{}{math.Inf(1), math.Inf(1), math.Inf(-1), math.NaN(), math.Inf(1), 1.0, math.NaN(), math.NaN(), float32(math.Inf(1)), math.NaN()}},
		{"%5.|%[1|%[]d|%[1]", []interface{}{1, 2}},
		{"%[2]*[1]d|%[x]d|%[3]d %d|%-[1]d|%[1]2d|%[1].2d|%.[2]d", []interface{}{1, 2}},
	}
	for _, c := range cases {
		fmt.Printf("%q\n", fmt.Sprintf(c.f, c.args...))
	}
	fmt.Printf("%q\n", fmt.Sprint("a", 1, 2, "b", "c", 3.5, true))
	fmt.Printf("%q\n", fmt.Sprintln("a", 1, 2, "b"))
}

// Argument indexes (also in the test table):
//   fmt.Sprintf("%[2]d %[1]s|%[3]*.[2]*[1]f|%[5]d|%[0]d|%d %d", "a", 2, 8, 9)
//     == "2 a|%!f(string=       a)|%!d(BADINDEX)|%!d(BADINDEX)|2 8"
//   fmt.Sprintf("%[2]v %v", 1, 2, 3) == "2 3"
