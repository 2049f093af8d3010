#!/bin/sh
# Builds every fuzz target with clang's libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a set time (by hand; `make fuzz`).
# The seeds in fuzz/corpus/<target>/ are read; new inputs go to the work folder.
# A finding stops that target and leaves crash-*/timeout-* files in the work folder:
# fix it and add the input to fuzz/corpus/<target>/ so the tests replay it.
# Usage: fuzz/run.sh [seconds per target] [target ...]
# With 0 seconds each target only replays its corpus once.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_OUT:-"${TMPDIR:-/tmp}/cr-fuzz"}
seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=${*:-"template json json_direct imageref ignore archive hostconfig cli"}
src="$root/src"
lib="$src/cr/lib"
gen="$out/gen"

# The generated source holding the files matched by a pattern (the translation
# catalogues), as the CMake build embeds them.
embed() {
    mkdir -p "$gen"
    # shellcheck disable=SC2086
    files=$(ls $2 | tr '\n' ';' | sed 's/;$//')
    cmake -DOUT="$gen/$1.cpp" -DSYMBOL="$1" -DROOT="$root" "-DFILES=$files" -P "$root/cmake/EmbedGen.cmake" >&2
    echo "$gen/$1.cpp"
}

fw_i18n() {
    echo "$src/cr/framework/i18n/catalogue.cpp $src/cr/framework/i18n/fw_translate.cpp" \
         "$(embed cr_fw_i18n_embedded "$root/locales/framework/*.all.json")"
}

# The formatter's sources, used by several targets.
gofmt_sources() {
    echo "$lib/gofmt/value.cpp $lib/gofmt/quote.cpp $lib/gofmt/float_digits.cpp $lib/gofmt/printer.cpp" \
         "$lib/gofmt/gofmt.cpp $lib/gofmt/print_table.cpp"
}

# The text utilities every layer uses.
text="$lib/text/strings.cpp"

sources() {
    case "$1" in
    template) echo "$lib/gotemplate/lex.cpp $lib/gotemplate/unquote.cpp $lib/gotemplate/parse.cpp" \
                   "$lib/gotemplate/node_text.cpp $lib/gotemplate/builtins.cpp $lib/gotemplate/exec.cpp" \
                   "$lib/gotemplate/template.cpp $lib/gotemplate/escape.cpp $lib/gotemplate/html_escape.cpp" \
                   "$(gofmt_sources) $lib/jsonenc/record.cpp $lib/jsonenc/direct.cpp $text" ;;
    json) echo "$(gofmt_sources) $lib/jsonenc/record.cpp $lib/jsonenc/direct.cpp" \
               "$lib/buildctx/messages.cpp $lib/buildctx/source.cpp $text" ;;
    json_direct) echo "$(gofmt_sources) $lib/jsonenc/record.cpp $lib/jsonenc/direct.cpp $text" ;;
    imageref) echo "$lib/imageref/regextools.cpp $lib/imageref/repositoryreference.cpp" \
                   "$root/src/cr/commands/common/image_name.cpp -lre2" ;;
    ignore) echo "$lib/buildctx/ignore.cpp $text" ;;
    archive) echo "$lib/archive/archive.cpp $text -ldl" ;;
    hostconfig) echo "$src/cr/framework/host/atomic_file.cpp $src/cr/framework/host/config_file.cpp" \
                     "$src/cr/framework/host/json_text.cpp $src/cr/framework/host/host_config.cpp" \
                     "$src/cr/framework/host/plugin_config.cpp $lib/files/regular_file.cpp $text $(fw_i18n)" ;;
    cli) echo "$lib/cli/context.cpp $lib/cli/aligner.cpp $lib/cli/app.cpp $src/cr/shell/catalogue.cpp" \
              "$src/cr/i18n/locale.cpp $src/cr/i18n/translate.cpp $(embed cr_i18n_embedded "$root/locales/*.all.json")" \
              "$src/cr/framework/host/paths.cpp $src/cr/framework/host/atomic_file.cpp $lib/files/regular_file.cpp" \
              "$(fw_i18n) $(sources template)" ;;
    *) echo "unknown fuzz target: $1" >&2; exit 2 ;;
    esac
}

options() {
    case "$1" in
    template) echo "-max_len=512 -dict=$root/fuzz/template.dict" ;;
    archive) echo "-max_len=8192" ;;
    *) echo "-max_len=2048" ;;
    esac
}

limit="-max_total_time=$seconds"
[ "$seconds" = 0 ] && limit="-runs=0"
found=0
for t in $targets; do
    mkdir -p "$out/$t/corpus"
    # shellcheck disable=SC2046
    clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src" \
        "$root/fuzz/${t}_fuzz.cpp" $(sources "$t") -o "$out/$t/${t}_fuzz"
    echo "== $t: ${seconds}s"
    # shellcheck disable=SC2046
    "$out/$t/${t}_fuzz" -artifact_prefix="$out/$t/" "$limit" -print_final_stats=1 \
        $(options "$t") "$out/$t/corpus" "$root/fuzz/corpus/$t" >"$out/$t/log" 2>&1 || true
    tail -n 12 "$out/$t/log"
    if ls "$out/$t"/crash-* "$out/$t"/timeout-* "$out/$t"/leak-* "$out/$t"/oom-* >/dev/null 2>&1; then
        echo "== $t: FINDINGS in $out/$t" >&2
        found=1
    fi
done
exit "$found"
