#!/usr/bin/env bash
# Unpacking speed and peak memory of the extraction kvx-archive-load uses, against
# `tar -xzf` on the same gzip-compressed KVX archive (about 1 GiB) of mixed files:
# incompressible image layers, many small compressible text files in nested folders,
# and a manifest. The archive is generated once (reproducibly) and kept for reruns.
#   bench/archive/run.sh [release-build-folder] [archive-size-MiB]
# Targets: at least 0.8x tar's speed, peak memory under 64 MiB.
# Environment: CR_BENCH_RUNS (default 3) timed runs per tool, best and median shown;
# CR_BENCH_KVX the archive's path; CR_BENCH_KEEP=1 keeps the archive afterwards.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
size_mib=${2:-1024}
runs=${CR_BENCH_RUNS:-3}
driver="$build/src/cr/lib/archive/cr_archive_unpack_bench"
if [[ ! -x $driver ]]; then
  cmake --build "$build" --target cr_archive_unpack_bench >/dev/null
fi
archive="${CR_BENCH_KVX:-/tmp/cr-bench-kvx-$size_mib.tgz}"
work=$(mktemp -d /tmp/cr-bench-kvx-work.XXXXXX)
sb_pid=
cleanup() {
  if [[ -n $sb_pid ]]; then
    kill "$sb_pid" 2>/dev/null || true
    wait "$sb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  if [[ ${CR_BENCH_KEEP:-0} != 1 ]]; then
    rm -f "$archive"
  fi
}
trap cleanup EXIT

# The archive: 15/16 of the size in 64 MiB random image layers listed by the
# manifest, the rest as text files of 4-128 KiB (about 4x that much before
# compression) in nested folders.
if [[ ! -f $archive ]]; then
  echo "# generating $archive ..."
  python3 - "$work/src" "$size_mib" <<'PY'
import json, os, random, sys
root, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(20261215)
os.makedirs(f"{root}/images")
layers = max(1, (mib * 15 // 16) // 64)
images = []
for i in range(layers):
    name = f"images/layer-{i:02}.tar"
    with open(f"{root}/{name}", "wb") as f:
        for _ in range(8):
            f.write(rng.randbytes(8 << 20))
    images.append({"image": f"bench/app{i:02}", "tag": "1.0", "archive": name})
words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))))
         for _ in range(2000)]
base = " ".join(rng.choice(words) for _ in range(800_000)).encode()
text_total = (mib - layers * 64) * 4 << 20
written, n = 0, 0
while written < text_total:
    size = rng.randint(4 << 10, 128 << 10)
    d = f"{root}/docs/d{n % 32:02}/s{(n // 32) % 8}"
    os.makedirs(d, exist_ok=True)
    off = rng.randrange(len(base) - size)
    with open(f"{d}/file-{n:05}.txt", "wb") as f:
        f.write(base[off:off + size])
    written += size
    n += 1
with open(f"{root}/manifest.json", "w") as f:
    json.dump({"manifest-revision": "1", "charts": [], "images": images}, f)
PY
  tar -czf "$archive.part" -C "$work/src" .
  mv "$archive.part" "$archive"
  rm -rf "$work/src"
fi
archive_bytes=$(stat -c %s "$archive")

# One timed run of `"$@"`: a line "wall-seconds peak-RSS-KiB cpu-seconds" appended to the file given.
measure() {
  local out=$1
  shift
  sync
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -v -o "$work/time.txt" "$@"
  end=$(date +%s.%N)
  local rss cpu
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  cpu=$(sed -n 's/.*\(User\|System\) time (seconds): //p' "$work/time.txt" | paste -sd+ | bc -l)
  echo "$(echo "$end - $start" | bc -l) $rss $cpu" >>"$out"
}

summary() {  # file -> "best median max_rss_kib cpu_s_of_best"
  sort -n "$1" | awk '{t[NR]=$1; c[NR]=$3; if ($2>m) m=$2} END {print t[1], t[int((NR+1)/2)], m, c[1]}'
}

echo "# archive: $archive ($((archive_bytes >> 20)) MiB compressed), $runs runs per tool"
echo "# machine: $(nproc) cores, load:$(uptime | sed 's/.*load average://')"
for ((i = 1; i <= runs; i++)); do
  rm -rf "$work/tar" "$work/cr"
  mkdir "$work/tar" "$work/cr"
  measure "$work/tar.txt" tar -xzf "$archive" -C "$work/tar"
  measure "$work/cr.txt" "$driver" "$archive" "$work/cr"
  if ((i == 1)); then
    # Both trees must be the same: file count and bytes.
    a="$(find "$work/tar" | wc -l) $(du -sb "$work/tar" | cut -f1)"
    b="$(find "$work/cr" | wc -l) $(du -sb "$work/cr" | cut -f1)"
    if [[ ${a%% *} != "${b%% *}" ]] || ! cmp -s "$work/tar/manifest.json" "$work/cr/manifest.json"; then
      echo "extracted trees differ: tar $a, plug-in $b" >&2
      exit 1
    fi
  fi
done
rm -rf "$work/tar" "$work/cr"
read -r tar_best tar_median tar_rss tar_cpu < <(summary "$work/tar.txt")
read -r cr_best cr_median cr_rss cr_cpu < <(summary "$work/cr.txt")
mib_s() { echo "scale=1; $archive_bytes / 1048576 / $1" | bc -l; }
# Wall times on a shared machine depend on the load; the CPU time (user + system,
# of the best run) shows the work each side does.
printf '%-34s %8s %8s %10s %8s %12s\n' "" "best s" "median s" "MiB/s" "cpu s" "peak RSS"
printf '%-34s %8.2f %8.2f %10s %8.2f %8d MiB\n' "tar -xzf" "$tar_best" "$tar_median" "$(mib_s "$tar_best")" \
  "$tar_cpu" $((tar_rss / 1024))
printf '%-34s %8.2f %8.2f %10s %8.2f %8d MiB\n' "plug-in extraction (UnpackTar)" "$cr_best" "$cr_median" \
  "$(mib_s "$cr_best")" "$cr_cpu" $((cr_rss / 1024))
ratio=$(echo "scale=2; $tar_best / $cr_best" | bc -l)
ratio_median=$(echo "scale=2; $tar_median / $cr_median" | bc -l)
echo "speed vs tar: ${ratio}x best, ${ratio_median}x median (target >= 0.8x); peak memory target < 64 MiB"

# The whole command, when the plug-in and the sandbox are built: a fake docker
# on PATH, the archive's images loaded, tagged and pushed by it, and the unpack
# folder removed at the end (included in the time).
exe="$build/container-registry"
sandbox="$build/cr-sandbox"
if [[ -x $exe && -x $sandbox ]]; then
  home="$work/home"
  mkdir -p "$home" "$work/bin" "$work/cwd"
  printf '#!/bin/sh\ncat >/dev/null\necho "$1 done"\n' >"$work/bin/docker"
  chmod +x "$work/bin/docker"
  "$sandbox" --write-home "$home" >"$work/sandbox.out" 2>"$work/sandbox.err" &
  sb_pid=$!
  for _ in $(seq 200); do
    [[ -s $work/sandbox.out ]] && break
    sleep 0.05
  done
  line=$(head -n 1 "$work/sandbox.out")
  ca=${line#* ca=}; ca=${ca% admin=*}
  (
    cd "$work/cwd"
    export VELMORA_HOME="$home" SSL_CERT_FILE="$ca" PATH="$work/bin:$PATH"
    export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
    unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy
    measure "$work/cmd.txt" "$exe" kvx-archive-load --archive "$archive" --namespace mara-apps >"$work/cmd.out"
  ) || { cat "$work/cmd.out" >&2; exit 1; }
  read -r cmd_s cmd_rss cmd_cpu <"$work/cmd.txt"
  printf '%-34s %8.2f %8s %10s %8.2f %8d MiB\n' "kvx-archive-load (whole command)" "$cmd_s" "-" "$(mib_s "$cmd_s")" \
    "$cmd_cpu" $((cmd_rss / 1024))
  if [[ -n $(ls -A "$work/cwd/kvx-import" | grep -v '^charts$' || true) ]]; then
    echo "the unpack folder was left behind" >&2
    exit 1
  fi
fi
