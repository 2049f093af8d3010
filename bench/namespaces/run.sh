#!/usr/bin/env bash
# namespace-list against cr-sandbox as a whole process, against curl sending the
# same request, as a ratio of medians measured in the same run (target: at most 1.2x).
#   bench/namespaces/run.sh [build-folder] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
runs=${2:-30}

work=$(mktemp -d)
source "$here/../sandbox_session.sh"
start_sandbox "$build" "$work"
use_sandbox_session "$work/home"
fetch() { curl -sS --cacert "$ca" -H "Authorization: $token" -H "Account: $account" -H "X-Region: us-south" \
  -o /dev/null "$url/api/v1/namespaces"; }

median_ms() {  # command... ; median wall time in milliseconds
  local times=() i start end
  for ((i = 0; i < 3; i++)); do "$@" >/dev/null 2>&1 || true; done
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; echo "command failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    times+=($((end - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)] / 1e6}'
}

curl_ms=$(median_ms fetch)
plugin_ms=$(median_ms "$exe" namespace-list)
awk -v p="$plugin_ms" -v c="$curl_ms" 'BEGIN {
  r = p / c
  printf "namespace-list median %s ms = %.2fx curl (%s ms; target <= 1.2x)  %s\n", p, r, c, r <= 1.2 ? "ok" : "TOO SLOW"
  exit !(r <= 1.2)
}'
