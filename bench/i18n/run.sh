#!/usr/bin/env bash
# Translation start-up benchmark. Usage: bench/i18n/run.sh [build-dir] (a Release build is best).
set -euo pipefail
build="${1:-build}"
cmake --build "$build" --target cr_i18n_bench
"$build/src/cr/i18n/cr_i18n_bench" --benchmark_min_time=0.2
