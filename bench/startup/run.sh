#!/usr/bin/env bash
# Start-up time and peak memory of the plug-in as whole processes:
#   container-registry SendMetadata   and   container-registry help
# against the floor of a trivial C++ program built with the same compiler flags.
# Prints the medians, the ratio of medians (target: at most 1.25x) and the peak RSS
# (target: at most 10 MiB).
#   bench/startup/run.sh [build-folder] [runs]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
exe="$build/container-registry"
[[ -x "$exe" ]] || { echo "no executable at $exe (run make build first)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$here/../measure.sh"
export VELMORA_HOME="$work/home"
unset VELMORA_TRACE VELMORA_COLOR CR_HIDDEN || true

# Same compiler and flags as the build's C++ code.
cache="$build/CMakeCache.txt"
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
type_upper=$(echo "${type:-Release}" | tr '[:lower:]' '[:upper:]')
flags="$(sed -n 's/^CMAKE_CXX_FLAGS:[A-Z]*=//p' "$cache") $(sed -n "s/^CMAKE_CXX_FLAGS_${type_upper}:[A-Z]*=//p" "$cache")"
# shellcheck disable=SC2086
"${cxx:-c++}" -std=c++20 $flags "$here/floor.cpp" -o "$work/floor"

# One warm-up so that the configuration files exist, as they do on a user's machine.
"$exe" help >/dev/null 2>&1 || true

median_ms() {  # command... ; prints the median wall time in milliseconds
  local times=() i start end
  for ((i = 0; i < 3; i++)); do "$@" >/dev/null 2>&1 || true; done
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(( end - start )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.2f", m / 1e6}'
}

median_hyperfine() {  # name command...
  local json="$work/$1.json"; shift
  hyperfine --style none --warmup 3 --runs "$runs" -N --export-json "$json" "$*" >/dev/null 2>&1
  python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"]*1000))' "$json"
}

measure() {  # name command...
  if command -v hyperfine >/dev/null 2>&1; then median_hyperfine "$@"; else shift; median_ms "$@"; fi
}

tool=$(command -v hyperfine >/dev/null 2>&1 && echo hyperfine || echo "date loop")
echo "start-up benchmark ($runs runs each, $tool, build type ${type:-?})"
floor=$(measure floor "$work/floor")
meta=$(measure meta "$exe" SendMetadata)
help=$(measure help "$exe" help)
floor_rss=$(peak_kib "$work/floor")
meta_rss=$(peak_kib "$exe" SendMetadata)
help_rss=$(peak_kib "$exe" help)

awk -v f="$floor" -v m="$meta" -v h="$help" -v fr="$floor_rss" -v mr="$meta_rss" -v hr="$help_rss" 'BEGIN {
  printf "%-32s %9s %8s %12s\n", "program", "median", "ratio", "peak RSS"
  printf "%-32s %7.2f ms %7.2fx %8.1f MiB\n", "floor (trivial C++)", f, 1, fr / 1024
  printf "%-32s %7.2f ms %7.2fx %8.1f MiB\n", "container-registry SendMetadata", m, m / f, mr / 1024
  printf "%-32s %7.2f ms %7.2fx %8.1f MiB\n", "container-registry help", h, h / f, hr / 1024
  ok = (m / f <= 1.25 && h / f <= 1.25 && mr <= 10240 && hr <= 10240)
  printf "target (<= 1.25x the floor, <= 10 MiB): %s\n", ok ? "met" : "NOT met"
}'
