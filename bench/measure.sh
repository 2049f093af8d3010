# Sourced by the benchmark scripts: wall time and peak memory of whole processes.
# They need $work (a scratch folder) and $runs (how many timed runs).
#   t=$(median_s "$exe" namespace-list)            # median wall time over $runs runs
#   kib=$(peak_kib "$exe" namespace-list)           # peak resident memory
#   verdict=$(verdict_of "$t" "$limit" "$kib" "$mem_limit_kib")

median_s() {  # command... ; median wall time in seconds over $runs runs, after one warm-up
  local times=() i start end
  "$@" >/dev/null 2>&1 || true
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; echo "command failed: $*" >&2; exit 1; }
    end=$(date +%s%N)
    times+=($((end - start)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)] / 1e9}'
}

peak_kib() {  # command... ; peak resident set size in KiB
  /usr/bin/time -f '%M' -o "$work/rss" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/rss"
}

verdict_of() {  # seconds seconds-limit kib kib-limit ; "ok", or what is over its limit
  local verdict=ok
  awk -v t="$1" -v l="$2" 'BEGIN {exit !(t <= l)}' || verdict="TOO SLOW"
  [[ $3 -le $4 ]] || verdict="$verdict, TOO MUCH MEMORY"
  echo "$verdict"
}
