// The reference side of the template differential test: reads cases (one JSON
// object a line: {"k": "image" | "token", "t": template}) and writes one JSON
// result a line, running each template over the same rows as the plug-in's
// driver (driver.cpp), image rows through text/template, token rows through
// html/template, as the two commands do.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	htemplate "html/template"
	"io"
	"os"
	"text/template"

	"templatediff/commands"
)

type tcase struct {
	K string `json:"k"`
	T string `json:"t"`
}

type result struct {
	Class string   `json:"class"` // ok, parse, exec
	Rows  [][]byte `json:"rows"`  // output of each executed row (the failing one's partial output last)
	Err   []byte   `json:"err,omitempty"`
}

type executor interface {
	Execute(w io.Writer, data interface{}) error
}

func run(c tcase) (res result) {
	defer func() {
		if r := recover(); r != nil {
			res = result{Class: "panic", Err: []byte(fmt.Sprint(r))}
		}
	}()
	var t executor
	var rows []interface{}
	var err error
	if c.K == "token" {
		var h *htemplate.Template
		h, err = htemplate.New("TokenListTemplate").Parse(c.T)
		t = h
		for _, r := range commands.TokenRows() {
			rows = append(rows, r)
		}
	} else {
		var p *template.Template
		p, err = template.New("ImageListTemplate").Parse(c.T)
		t = p
		for _, r := range commands.ImageRows() {
			rows = append(rows, r)
		}
	}
	if err != nil {
		return result{Class: "parse", Rows: [][]byte{}, Err: []byte(err.Error())}
	}
	res = result{Class: "ok", Rows: [][]byte{}}
	for _, row := range rows {
		var buf bytes.Buffer
		err := t.Execute(&buf, row)
		res.Rows = append(res.Rows, buf.Bytes())
		if err != nil {
			res.Class = "exec"
			res.Err = []byte(err.Error())
			break
		}
	}
	return res
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	out := bufio.NewWriter(os.Stdout)
	enc := json.NewEncoder(out)
	for in.Scan() {
		var c tcase
		if err := json.Unmarshal(in.Bytes(), &c); err != nil {
			fmt.Fprintln(os.Stderr, "bad case:", err)
			os.Exit(2)
		}
		if err := enc.Encode(run(c)); err != nil {
			panic(err)
		}
	}
	out.Flush()
}
