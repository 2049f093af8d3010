// Prints, as differential-test cases, the templates of the reference's own
// test tables: every string literal holding an action in the test files of
// text/template and html/template, each run as an image-list template and as
// a token-list template. Run by hand when the reference changes:
//
//	go run ./tables > ../reference_tables.jsonl
package main

import (
	"encoding/json"
	"go/ast"
	"go/parser"
	"go/token"
	"os"
	"path/filepath"
	"runtime"
	"sort"
	"strconv"
	"strings"
)

func main() {
	root := filepath.Join(runtime.GOROOT(), "src")
	var files []string
	for _, dir := range []string{"text/template", "text/template/parse", "html/template"} {
		matches, _ := filepath.Glob(filepath.Join(root, dir, "*_test.go"))
		files = append(files, matches...)
	}
	sort.Strings(files)
	seen := map[string]bool{}
	var found []string
	fset := token.NewFileSet()
	for _, file := range files {
		f, err := parser.ParseFile(fset, file, nil, 0)
		if err != nil {
			panic(err)
		}
		ast.Inspect(f, func(n ast.Node) bool {
			lit, ok := n.(*ast.BasicLit)
			if !ok || lit.Kind != token.STRING {
				return true
			}
			s, err := strconv.Unquote(lit.Value)
			if err != nil || !strings.Contains(s, "{{") || seen[s] || len(s) > 2000 {
				return true
			}
			seen[s] = true
			found = append(found, s)
			return true
		})
	}
	enc := json.NewEncoder(os.Stdout)
	enc.SetEscapeHTML(false)
	for _, s := range found {
		for _, k := range []string{"image", "token"} {
			if err := enc.Encode(map[string]string{"k": k, "t": s}); err != nil {
				panic(err)
			}
		}
	}
}
