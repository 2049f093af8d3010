#!/usr/bin/env bash
# cr-sandbox: time to the first output line (target: well under 100 ms in a release
# build), and the image list of an account with many generated images.
#   bench/sandbox/run.sh [build-folder]
set -euo pipefail
build="${1:-build}"
sandbox="$build/cr-sandbox"
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$sandbox" <<'PY'
import subprocess, sys, time
times = []
for _ in range(10):
    t = time.perf_counter()
    p = subprocess.Popen([sys.argv[1], "--exit-on-stdin-eof"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE)
    p.stdout.readline()
    times.append((time.perf_counter() - t) * 1000)
    p.stdin.close()
    p.wait()
times.sort()
print("start-up to first line: median %.1f ms, max %.1f ms (10 runs)" % (times[5], times[-1]))
PY

images=5000
"$sandbox" --generate-images "$images" --write-home "$work/home" >"$work/out" 2>/dev/null &
pid=$!
for _ in $(seq 1200); do [ -s "$work/out" ] && break; sleep 0.05; done
line=$(head -n 1 "$work/out")
url=${line#*url=}; url=${url%% *}
ca=${line#* ca=}; ca=${ca% admin=*}
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["IAMToken"])' \
  "$work/home/.velmora/config.json")
account=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["Account"]["GUID"])' \
  "$work/home/.velmora/config.json")
for _ in 1 2 3; do
  curl -s -o "$work/list.json" --cacert "$ca" --noproxy '*' \
    -H "Authorization: $token" -H "Account: $account" -H "X-Region: us-south" \
    -w "GET /api/v1/images with $images generated images: %{time_total} s, %{size_download} bytes\n" \
    "$url/api/v1/images?vulnerabilities=true"
done
