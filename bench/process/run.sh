#!/usr/bin/env bash
# Relaying a child's output as kvx-archive-load relays docker's: a child that
# writes 50 MiB and then 200 MiB without a single line break, relayed in
# pieces and made safe for a terminal, against the same child writing to
# /dev/null alone. Times are CPU seconds (user + system, the child's
# included, median of the runs): on a shared machine they vary far less than
# wall times.
#   bench/process/run.sh [release-build-folder] [runs]
# Targets: linear in the output (200 MiB costs at most 8x what 50 MiB costs,
# where linear is 4x and quadratic 16x),
# at least 100 MiB per CPU second, peak memory under 32 MiB at any size.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-5}
driver="$build/src/cr/framework/process/cr_process_relay_bench"
if [[ ! -x $driver ]]; then
  cmake --build "$build" --target cr_process_relay_bench >/dev/null
fi
work=$(mktemp -d /tmp/cr-bench-relay.XXXXXX)
trap 'rm -rf "$work"' EXIT

# command... ; "median-cpu-seconds peak-kib" over $runs runs
cpu_and_peak() {
  local i
  : >"$work/runs"
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%U %S %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
      { cat "$work/err" >&2; echo "command failed: $*" >&2; exit 1; }
    awk '{printf "%.2f %d\n", $1 + $2, $3}' "$work/time" >>"$work/runs"
  done
  sort -n "$work/runs" | awk '{c[NR]=$1; if ($2>m) m=$2} END {print c[int((NR+1)/2)], m}'
}

printf '%-24s %10s %12s\n' "" "cpu s" "peak RSS"
declare -A relay
status=0
for mib in 50 200; do
  read -r alone _ < <(cpu_and_peak sh -c "head -c ${mib}M /dev/zero | tr '\\0' x >/dev/null")
  read -r cpu kib < <(cpu_and_peak "$driver" "$mib")
  relay[$mib]=$cpu
  printf '%-24s %10s %12s\n' "child alone, $mib MiB" "$alone" "-"
  printf '%-24s %10s %8d MiB\n' "relayed, $mib MiB" "$cpu" $((kib / 1024))
  verdict=ok
  awk -v c="$cpu" -v m="$mib" 'BEGIN {exit !(c <= m / 100)}' || verdict="TOO SLOW"
  ((kib <= 32 * 1024)) || verdict="$verdict, TOO MUCH MEMORY"
  [[ $verdict == ok ]] || status=1
  echo "  $mib MiB: $verdict"
done
growth=$(awk -v a="${relay[50]}" -v b="${relay[200]}" 'BEGIN {printf "%.2f", b / (a > 0.01 ? a : 0.01)}')
linear=ok
awk -v g="$growth" 'BEGIN {exit !(g <= 8)}' || { linear="NOT LINEAR"; status=1; }
echo "200 MiB / 50 MiB cost: ${growth}x (target <= 8x; linear is 4x, quadratic 16x): $linear"
exit $status
