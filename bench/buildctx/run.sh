#!/usr/bin/env bash
# Ignore-file matching while the build context is walked, before anything is sent:
#   - a 100,000-line .dockerignore over a context of 50,000 files (listed paths,
#     folder wildcards, `**/name`, `*.ext` and `**/name/*` lines, `!` lines);
#   - four patterns of ten `**` each over a chain of 200 nested folders.
# Each against the same walk without an ignore file, measured in the same run.
#   bench/buildctx/run.sh [release-build-folder]
# Targets: each case within 10x of its plain walk and under 64 MiB.
# Environment: CR_BENCH_RUNS (default 3) timed runs per case, median shown.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${CR_BENCH_RUNS:-3}
driver="$build/src/cr/lib/buildctx/cr_ignore_bench"
if [[ ! -x $driver ]]; then
  cmake --build "$build" --target cr_ignore_bench >/dev/null
fi
work=$(mktemp -d /tmp/cr-bench-ignore.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../measure.sh"

python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
rng = random.Random(20261216)

# 50,000 files in 100 folders, and 100,000 ignore lines.
ctx = f"{work}/list"
for d in range(100):
    os.makedirs(f"{ctx}/src/d{d:02}")
    for f in range(500):
        open(f"{ctx}/src/d{d:02}/f{d * 500 + f:05}.dat", "w").close()
open(f"{ctx}/Dockerfile", "w").write("FROM scratch\n")
lines = []
for i in range(100_000):
    d, f = rng.randrange(100), rng.randrange(60_000)
    kind = i % 10
    if kind < 5:
        lines.append(f"src/d{d:02}/f{f:05}.dat")         # a listed file (some do not exist)
    elif kind < 7:
        lines.append(f"src/d{d:02}/f{f // 10:04}?.tmp")  # a folder wildcard
    elif kind == 7:
        lines.append(f"**/cache-{f:05}")                 # a name at any depth
    elif kind == 8 and i % 20 < 10:
        lines.append(f"*.x{f:05}")                       # an extension
    elif kind == 8:
        lines.append(f"**/tmp{f:05}/*")                  # no literal text at either end
    else:
        lines.append(f"!src/d{d:02}/f{f:05}.dat")        # an exception
open(f"{ctx}/.dockerignore", "w").write("\n".join(lines) + "\n")

# 200 nested folders, four patterns of ten `**` that match none of them.
deep = f"{work}/deep"
path = deep
for i in range(200):
    path += "/d"
os.makedirs(path)
open(f"{deep}/Dockerfile", "w").write("FROM scratch\n")
ten = "**/d/" * 10
open(f"{deep}/.dockerignore", "w").write("".join(ten + end + "\n" for end in ("x", "y*", "?z", "[w]")))
PY

report() {  # name context ; prints one line with both medians, the ratio and the memory
  local name=$1 ctx=$2 limit=$3 mem_limit_kib=$4
  local plain with kib entries ratio
  plain=$(median_s "$driver" "$ctx")
  with=$(median_s "$driver" "$ctx" "$ctx/.dockerignore")
  kib=$(peak_kib "$driver" "$ctx" "$ctx/.dockerignore")
  entries=$("$driver" "$ctx" "$ctx/.dockerignore" | cut -d' ' -f1)
  ratio=$(awk -v a="$with" -v b="$plain" 'BEGIN {printf "%.1f", a / (b > 0.001 ? b : 0.001)}')
  printf '%-28s %8s s %8s s %7sx %8d KiB %7d sent  %s\n' "$name" "$plain" "$with" "$ratio" "$kib" "$entries" \
    "$(verdict_of "$ratio" "$limit" "$kib" "$mem_limit_kib")"
}

echo "# $runs runs per case; machine: $(nproc) cores, load:$(uptime | sed 's/.*load average://')"
printf '%-28s %10s %10s %8s %12s %12s\n' "" "no ignore" "ignore" "ratio" "peak RSS" "entries"
report "100,000 lines, 50,000 files" "$work/list" 10 65536
report "ten ** x4, 200 folders" "$work/deep" 10 65536
