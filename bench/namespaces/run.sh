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

curl_s=$(median_s fetch)
plugin_s=$(median_s "$exe" namespace-list)
awk -v p="$plugin_s" -v c="$curl_s" 'BEGIN {
  r = p / c
  printf "namespace-list median %.1f ms = %.2fx curl (%.1f ms; target <= 1.2x)  %s\n", p * 1000, r, c * 1000, r <= 1.2 ? "ok" : "TOO SLOW"
  exit !(r <= 1.2)
}'
