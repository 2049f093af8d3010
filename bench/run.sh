#!/usr/bin/env bash
# Runs every benchmark: bench/<area>/run.sh [build-folder] in name order.
#   bench/run.sh [build-folder]
#   BENCH_MILLION=1 bench/run.sh ...   also lists 1,000,000 images (minutes)
set -uo pipefail
build="${1:-build}"
here=$(cd "$(dirname "$0")" && pwd)
status=0
for script in "$here"/*/run.sh; do
  area=$(basename "$(dirname "$script")")
  echo "== $area"
  if ! bash "$script" "$build"; then
    echo "== $area: failed" >&2
    status=1
  fi
  echo
done
# The list of 1,000,000 images (a 600 MB answer) takes minutes: only on request.
if [[ ${BENCH_MILLION:-0} == 1 ]]; then
  echo "== images, 1,000,000"
  if ! bash "$here/images/run.sh" "$build" 1000000 1; then
    echo "== images, 1,000,000: failed" >&2
    status=1
  fi
fi
exit $status
