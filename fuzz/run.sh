#!/bin/sh
# Builds every fuzz target with clang's libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a set time (by hand; `make fuzz`).
# The seeds in fuzz/corpus/<target>/ are read; new inputs go to the work folder.
# A finding stops that target and leaves crash-*/timeout-* files in the work folder:
# fix it and add the input to fuzz/corpus/<target>/ so the tests replay it.
# Usage: fuzz/run.sh [seconds per target] [target ...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_OUT:-"${TMPDIR:-/tmp}/cr-fuzz"}
seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=${*:-"template json imageref ignore"}
lib="$root/src/cr/lib"

sources() {
    case "$1" in
    template) echo "$lib/gotemplate/lex.cpp $lib/gotemplate/parse.cpp $lib/gotemplate/exec.cpp" \
                   "$lib/gotemplate/escape.cpp $lib/gotemplate/html_context.cpp" \
                   "$lib/gofmt/value.cpp $lib/gofmt/gofmt.cpp $lib/jsonenc/record.cpp" ;;
    json) echo "$lib/gofmt/value.cpp $lib/gofmt/gofmt.cpp $lib/jsonenc/record.cpp" ;;
    imageref) echo "$lib/imageref/regextools.cpp $lib/imageref/repositoryreference.cpp -lre2" ;;
    ignore) echo "$lib/buildctx/ignore.cpp" ;;
    *) echo "unknown fuzz target: $1" >&2; exit 2 ;;
    esac
}

options() {
    case "$1" in
    template) echo "-max_len=512 -dict=$root/fuzz/template.dict" ;;
    *) echo "-max_len=2048" ;;
    esac
}

found=0
for t in $targets; do
    mkdir -p "$out/$t/corpus"
    # shellcheck disable=SC2046
    clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root/src" \
        "$root/fuzz/${t}_fuzz.cpp" $(sources "$t") -o "$out/$t/${t}_fuzz"
    echo "== $t: ${seconds}s"
    # shellcheck disable=SC2046
    "$out/$t/${t}_fuzz" -artifact_prefix="$out/$t/" -max_total_time="$seconds" -print_final_stats=1 \
        $(options "$t") "$out/$t/corpus" "$root/fuzz/corpus/$t" >"$out/$t/log" 2>&1 || true
    tail -n 12 "$out/$t/log"
    if ls "$out/$t"/crash-* "$out/$t"/timeout-* "$out/$t"/leak-* "$out/$t"/oom-* >/dev/null 2>&1; then
        echo "== $t: FINDINGS in $out/$t" >&2
        found=1
    fi
done
exit "$found"
