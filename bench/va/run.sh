#!/usr/bin/env bash
# Rendering of a large vulnerability report (2,000 vulnerabilities, 20,000
# packages) as whole processes, text, --extended and JSON, against the time curl
# needs to fetch the same report from cr-sandbox, and the peak memory against the
# report's size, each as a ratio measured in the same run. Targets: time <= 1.2x
# curl; peak RSS <= 2x the report's size.
#   bench/va/run.sh [build-folder] [runs]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
source "$here/../sandbox_session.sh"

python3 "$here/make_fixture.py" "$build/cr-sandbox" "$work/fixture.json" 2000 20000
start_sandbox "$build" "$work" --fixture "$work/fixture.json"

use_sandbox_session "$work/home"
report_url="$url/api/v3/report/image/bench/big:1"
fetch() { curl -sS --cacert "$ca" -H "Authorization: $token" -H "Account: $account" -H "X-Region: us-south" \
  -o "$work/report.json" "$report_url"; }
fetch
size=$(stat -c %s "$work/report.json")
[[ $size -gt 1000000 ]] || { echo "the sandbox did not return the report:" >&2; head -c 400 "$work/report.json" >&2; exit 1; }


curl_s=$(median_s fetch)
limit=$(awk -v c="$curl_s" 'BEGIN {printf "%.3f", 1.2 * c}')
mem_limit_kib=$((2 * size / 1024))
printf 'report: %d bytes; curl fetch median %ss; time limit %ss; memory limit %d KiB\n' "$size" "$curl_s" "$limit" "$mem_limit_kib"
status=0
for mode in text extended json; do
  case $mode in
    text) args=(va bench/big:1) ;;
    extended) args=(va --extended bench/big:1) ;;
    json) args=(va --output json bench/big:1) ;;
  esac
  t=$(median_s "$exe" "${args[@]}")
  kib=$(peak_kib "$exe" "${args[@]}")
  verdict=$(verdict_of "$t" "$limit" "$kib" "$mem_limit_kib")
  [[ $verdict == ok ]] || status=1
  printf '%-9s median %ss = %sx curl (target <= 1.2x)  peak RSS %d KiB = %.2fx report (target <= 2x)  %s\n' \
    "$mode" "$t" "$(awk -v t="$t" -v c="$curl_s" 'BEGIN {printf "%.2f", t / c}')" "$kib" \
    "$(awk -v k="$kib" -v s="$size" 'BEGIN {print k * 1024 / s}')" "$verdict"
done
exit $status
