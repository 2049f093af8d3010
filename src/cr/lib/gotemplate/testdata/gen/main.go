// Generates ../template_cases.json: templates, data set names and the output or
// error the reference engine gives. Run by hand with `go run .` in this folder;
// the C++ test builds the same data sets and compares.
package main

import (
	"bytes"
	"encoding/json"
	htemplate "html/template"
	"os"
	"text/template"

	"gen/commands"
)

type tcase struct {
	Data string `json:"data"`
	Tmpl string `json:"tmpl"`
	HTML bool   `json:"html,omitempty"`
	Out  string `json:"out"`
	Err  string `json:"err,omitempty"`
}

func datasets() map[string]interface{} {
	var anyMap map[string]interface{}
	if err := json.Unmarshal([]byte(anyJSON), &anyMap); err != nil {
		panic(err)
	}
	row := commands.ImageListItem{"host/ns/app", "1.0", "abc123def456", 1700000000, 1500, "ns", commands.SecurityStatus{"2 Issues", 2, 1}}
	row2 := commands.ImageListItem{"host/ns/zed", "latest", "fff", 5, 999, "ns", commands.SecurityStatus{"No Issues", 0, 0}}
	return map[string]interface{}{
		"row":  row,
		"rows": []commands.ImageListItem{row, row2},
		"inspect": commands.ImageInspection{ID: "sha256:aa", Os: "linux", Size: 12345678,
			Config: &commands.Config{Env: []string{"PATH=/usr/bin", "A=<b>&c"}, Labels: map[string]string{"b": "2", "a": "1"},
				ExposedPorts: map[string]struct{}{"80/tcp": {}}},
			Layers: []string{}},
		"token": commands.TokenListType{"tok-1", 1700000000, true, "a<b> & \"c\" 'd' +e\x00"},
		"any":   anyMap,
		"list":  []string{"a", "b", "c"},
		"ints":  []int{3, 1, 2},
		"nil":   nil,
		"str":   "hello",
		"int":   42,
	}
}

const anyJSON = `{"s":"str","n":3,"f":1.5,"b":true,"z":null,"l":[1,"x",null],"m":{"k":"v","j":2},"e":"","big":1000000,"neg":-2}`

func main() {
	data := datasets()
	var out []tcase
	for _, c := range cases {
		tc := tcase{Data: c[0], Tmpl: c[1], HTML: len(c) > 2}
		var buf bytes.Buffer
		var err error
		if tc.HTML {
			t, perr := htemplate.New("T").Parse(tc.Tmpl)
			if perr != nil {
				err = perr
			} else {
				err = t.Execute(&buf, data[tc.Data])
			}
		} else {
			t, perr := template.New("T").Parse(tc.Tmpl)
			if perr != nil {
				err = perr
			} else {
				err = t.Execute(&buf, data[tc.Data])
			}
		}
		tc.Out = buf.String()
		if err != nil {
			tc.Err = err.Error()
		}
		out = append(out, tc)
	}
	f, err := os.Create("../template_cases.json")
	if err != nil {
		panic(err)
	}
	enc := json.NewEncoder(f)
	enc.SetIndent("", " ")
	if err := enc.Encode(out); err != nil {
		panic(err)
	}
	f.Close()
}
