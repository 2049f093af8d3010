#!/usr/bin/env bash
# Runs every benchmark: bench/<area>/run.sh [build-folder] in name order.
#   bench/run.sh [build-folder]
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
exit $status
