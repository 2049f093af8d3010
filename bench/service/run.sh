#!/usr/bin/env bash
# ListImages of 50,000 images from cr-sandbox against curl.
# Usage: bench/service/run.sh [build-dir] [images] [runs]  (a Release build is best).
set -euo pipefail
build="${1:-build}"
cmake --build "$build" --target cr-sandbox cr_svc_list_bench
ASAN_OPTIONS=detect_leaks=0 "$build/src/cr/service/core/cr_svc_list_bench" "${2:-50000}" "${3:-3}"
