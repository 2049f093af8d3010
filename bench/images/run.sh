#!/usr/bin/env bash
# image-list of an account with 50,000 images as whole processes (table form and
# --format form) against the time curl needs to fetch the same answer from
# cr-sandbox, and the peak memory against the answer's size, each as a ratio
# measured in the same run. Targets: <= 2x curl; peak RSS <= 1.5x the answer.
# With 500,000 images or more (a list of any size: the answer is not held
# whole) the table, -q and --format forms are measured against
# <= 1.5x curl and a peak RSS <= 0.3x the answer.
#   bench/images/run.sh [build-folder] [images] [runs]   (a Release build)
#   BENCH_MILLION=1 make bench   adds a run with 1,000,000 images (a 600 MB
#                                answer: several minutes, some 2 GB of memory)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
images=${2:-50000}
runs=${3:-5}

work=$(mktemp -d)
source "$here/../sandbox_session.sh"

start_sandbox "$build" "$work" --generate-images "$images"

use_sandbox_session "$work/home"
fetch() { curl -sS --cacert "$ca" -H "Authorization: $token" -H "Account: $account" -H "X-Region: us-south" \
  -o "$work/images.json" "$url/api/v1/images?vulnerabilities=true"; }
fetch
size=$(stat -c %s "$work/images.json")
[[ $size -gt 1000000 ]] || { echo "the sandbox did not return the images:" >&2; head -c 400 "$work/images.json" >&2; exit 1; }


rows=$("$exe" image-list -q | wc -l)
curl_s=$(median_s fetch)
if [[ $images -ge 500000 ]]; then
  modes=(table quiet format); time_factor=1.5; mem_factor=0.3
else
  modes=(table format); time_factor=2; mem_factor=1.5
fi
mem_limit_kib=$(awk -v s="$size" -v f="$mem_factor" 'BEGIN {printf "%d", f * s / 1024}')
printf 'load: %s\n' "$(uptime | sed 's/.*load average: //')"
printf 'answer: %d bytes, %d rows; curl fetch median %ss; memory limit %d KiB\n' \
  "$size" "$rows" "$curl_s" "$mem_limit_kib"
status=0
for mode in "${modes[@]}"; do
  case $mode in
    table) args=(image-list) ;;
    quiet) args=(image-list -q) ;;
    format) args=(image-list --format '{{.Repository}}:{{.Tag}}') ;;
  esac
  factor=$time_factor
  limit=$(awk -v c="$curl_s" -v f="$factor" 'BEGIN {printf "%.3f", f * c}')
  t=$(median_s "$exe" "${args[@]}")
  kib=$(peak_kib "$exe" "${args[@]}")
  verdict=$(verdict_of "$t" "$limit" "$kib" "$mem_limit_kib")
  [[ $verdict == ok ]] || status=1
  ratio=$(awk -v t="$t" -v c="$curl_s" 'BEGIN {printf "%.2f", t / c}')
  printf '%-7s median %ss = %sx curl (target <= %sx)  peak RSS %d KiB = %.2fx answer (target <= %sx)  %s\n' \
    "$mode" "$t" "$ratio" "$factor" "$kib" "$(awk -v k="$kib" -v s="$size" 'BEGIN {print k * 1024 / s}')" \
    "$mem_factor" "$verdict"
done
exit $status
