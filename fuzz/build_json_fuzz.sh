#!/bin/sh
# Builds and runs the JSON record fuzz target with clang's libFuzzer (by hand).
# Usage: fuzz/build_json_fuzz.sh [seconds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_OUT:-"${TMPDIR:-/tmp}/cr-fuzz"}
mkdir -p "$out/json_corpus"
src="$root/src/cr/lib"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/src" \
    "$root/fuzz/json_fuzz.cpp" "$src/gofmt/value.cpp" "$src/gofmt/gofmt.cpp" "$src/jsonenc/record.cpp" \
    -o "$out/json_fuzz"
printf '%s' '{"id":"a<b>","size":5,"Flag":true,"Ratio":1.5e-7,"Check":{"Test":["x"],"Timeout":3},"Items":[{}],"Tags":{"d":["t"]},"Ports":{"80/tcp":{}},"Any":{"k":[1,null,"s"]}}' > "$out/json_corpus/seed1"
"$out/json_fuzz" -artifact_prefix="$out/" -max_total_time="${1:-600}" -max_len=2048 "$out/json_corpus"
