#!/usr/bin/env bash
# Upload rate of `build` against cr-sandbox compared with `tar -cf - DIR | curl -T - URL`
# to the same endpoint, and the plug-in's peak memory, on a 1 GiB context of mixed files.
#   bench/build/run.sh [build-folder] [context-size-MiB]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
size_mib=${2:-1024}
exe="$build/container-registry"
sandbox="$build/cr-sandbox"
work=$(mktemp -d)
ctx="${CR_BENCH_CONTEXT:-/tmp/cr-bench-context-$size_mib}"
cleanup() {
  [[ -n "${sb_pid:-}" ]] && kill "$sb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The context: three quarters in 32 MiB files, the rest in 64 KiB files across folders.
if [[ ! -f "$ctx/.complete" ]]; then
  rm -rf "$ctx"
  python3 - "$ctx" "$size_mib" <<'PY'
import os, sys
root, mib = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
block = os.urandom(1 << 20)
big = (mib * 3 // 4) // 32
for i in range(big):
    with open(f"{root}/blob-{i:03}.bin", "wb") as f:
        for _ in range(32):
            f.write(block)
small = ((mib - big * 32) << 20) // (64 << 10)
for i in range(small):
    d = f"{root}/src/d{i % 64:02}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i:05}.dat", "wb") as f:
        off = (i * 4099) % ((1 << 20) - (64 << 10))
        f.write(block[off:off + (64 << 10)])
with open(f"{root}/Dockerfile", "w") as f:
    f.write("FROM alpine:3\nLABEL bench=1\n")
open(f"{root}/.complete", "w").close()
PY
fi
bytes=$(du -sb --exclude=.complete "$ctx" | cut -f1)

# The sandbox and a logged-in home.
coproc SB { "$sandbox" --port 0 --http-port 0 --exit-on-stdin-eof; }
sb_pid=$SB_PID
read -r line <&"${SB[0]}"
url=$(sed -E 's/.* url=([^ ]+).*/\1/' <<<"$line")
http=$(sed -E 's/.* http=([^ ]+).*/\1/' <<<"$line")
ca=$(sed -E 's/.* ca=(.*)$/\1/' <<<"$line")
port=${url##*:}
account=7f3c1d9e2b4a4c8e9d0f1a2b3c4d5e6f
tokens=$(curl -sS -X POST -d "{\"account\":\"$account\",\"expires_in\":36000}" "$http/_sandbox/tokens")
regions=$(curl -sS "$http/_sandbox/regions")
python3 - "$work" "$url" "$account" "$tokens" "$regions" <<'PY'
import json, os, sys, datetime
home, url, account, tokens, regions = sys.argv[1:]
t = json.loads(tokens)
d = os.path.join(home, ".velmora")
os.makedirs(os.path.join(d, ".cf"))
os.makedirs(os.path.join(d, "plugins", "container-registry"))
json.dump({"APIEndpoint": url, "Region": "us-south", "IAMEndpoint": url,
           "IAMToken": t["token_type"] + " " + t["access_token"], "IAMRefreshToken": t["refresh_token"],
           "Account": {"GUID": account, "Name": "bench", "Owner": "bench"}, "Locale": "en_US",
           "SDKVersion": "1.2.0", "CheckCLIVersionDisabled": True}, open(os.path.join(d, "config.json"), "w"))
json.dump({"ConfigVersion": 3, "Target": ""}, open(os.path.join(d, ".cf", "config.json"), "w"))
now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
json.dump({"registry-config-vx-api": url, "registry-config-qrx-regions-list": regions,
           "latest-regions-checked": now}, open(os.path.join(d, "plugins", "container-registry", "config.json"), "w"))
open(os.path.join(home, "token"), "w").write(t["token_type"] + " " + t["access_token"])
PY
export VELMORA_HOME="$work" SSL_CERT_FILE="$ca" NO_PROXY=127.0.0.1 no_proxy=127.0.0.1

# Warm the page cache so both runs read the same way.
cat $(find "$ctx" -type f) >/dev/null

start=$(date +%s.%N)
/usr/bin/time -f "%M" -o "$work/rss" "$exe" build -t mara-apps/bench:1 "$ctx" >"$work/plugin.out"
end=$(date +%s.%N)
plugin_s=$(echo "$end - $start" | bc -l)
rss_kib=$(tail -1 "$work/rss")
tail -3 "$work/plugin.out"

token=$(cat "$work/token")
query="t=127.0.0.1%3A$port%2Fmara-apps%2Fbench%3A2&dockerfile=Dockerfile&nocache=false&pull=false&buildargs=null"
start=$(date +%s.%N)
tar -cf - -C "$ctx" --exclude=./.complete . |
  curl -sS --cacert "$ca" -X POST -T - -H "Authorization: $token" -H "Account: $account" \
    -H "Content-Type: application/json" "$url/api/v1/builds?$query" -o "$work/curl.out"
end=$(date +%s.%N)
curl_s=$(echo "$end - $start" | bc -l)
tail -c 200 "$work/curl.out"; echo

python3 - "$bytes" "$plugin_s" "$curl_s" "$rss_kib" <<'PY'
import sys
b, p, c, rss = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
mib = 1 << 20
print(f"context: {b / mib:.0f} MiB")
print(f"plug-in build: {p:.2f} s, {b / mib / p:.1f} MiB/s, peak RSS {rss / 1024:.1f} MiB")
print(f"tar | curl:    {c:.2f} s, {b / mib / c:.1f} MiB/s")
print(f"ratio (plug-in / tar|curl): {c / p:.2f} (target >= 0.8); memory target < 64 MiB")
PY
