#!/usr/bin/env bash
# Checks that each program given is linked with full RELRO: a GNU_RELRO segment
# and immediate binding (BIND_NOW, or NOW among the FLAGS_1).
# Usage: check_relro.sh PROGRAM...
set -euo pipefail
status=0
for exe in "$@"; do
  if ! readelf -lW "$exe" | grep -q 'GNU_RELRO'; then
    echo "check_relro: $exe has no GNU_RELRO segment" >&2
    status=1
  fi
  dynamic=$(readelf -dW "$exe")
  if ! grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic"; then
    echo "check_relro: $exe binds lazily (partial RELRO only)" >&2
    status=1
  fi
done
[ $status -ne 0 ] || echo "check_relro: full RELRO: $*"
exit $status
