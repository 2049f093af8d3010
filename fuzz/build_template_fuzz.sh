#!/bin/sh
# Builds and runs the template fuzz target with clang's libFuzzer (by hand; not
# part of the normal build). Usage: fuzz/build_template_fuzz.sh [seconds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_OUT:-"${TMPDIR:-/tmp}/cr-fuzz"}
mkdir -p "$out/corpus"
src="$root/src/cr/lib"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/src" \
    "$root/fuzz/template_fuzz.cpp" \
    "$src/gotemplate/lex.cpp" "$src/gotemplate/unquote.cpp" "$src/gotemplate/parse.cpp" \
    "$src/gotemplate/node_text.cpp" "$src/gotemplate/builtins.cpp" \
    "$src/gotemplate/exec.cpp" "$src/gotemplate/template.cpp" \
    "$src/gotemplate/escape.cpp" "$src/gotemplate/html_context.cpp" \
    "$src/gofmt/value.cpp" "$src/gofmt/quote.cpp" "$src/gofmt/float_digits.cpp" \
    "$src/gofmt/printer.cpp" "$src/gofmt/gofmt.cpp" "$src/jsonenc/record.cpp" \
    -o "$out/template_fuzz"
# Seed the corpus with the fixture templates.
python3 - "$root" "$out/corpus" <<'PY'
import json, sys, os
root, corpus = sys.argv[1], sys.argv[2]
cases = json.load(open(os.path.join(root, "src/cr/lib/gotemplate/testdata/template_cases.json")))
for i, c in enumerate(cases):
    with open(os.path.join(corpus, "seed%03d" % i), "wb") as f:
        f.write(bytes([1 if c.get("html") else 0]) + c["tmpl"].encode())
PY
"$out/template_fuzz" -artifact_prefix="$out/" -max_total_time="${1:-600}" -max_len=512 -dict="$root/fuzz/template.dict" "$out/corpus"
