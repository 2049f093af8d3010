#!/bin/sh
# Template execution benchmark (100,000 image-list rows). Builds an optimised
# copy of the benchmark in its own folder and runs it.
# Usage: bench/template/run.sh [build-dir]   (needs libbenchmark-dev)
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-"${TMPDIR:-/tmp}/cr-template-bench"}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCR_SANITIZE=OFF >/dev/null
cmake --build "$build" --target cr_template_bench -j2
"$(find "$build" -name cr_template_bench -type f | head -n 1)" --benchmark_counters_tabular=true
