#!/usr/bin/env bash
# A real session of the plug-in against the local emulator (cr-sandbox), on a
# throwaway configuration folder. Usage: scripts/demo.sh [build folder]
set -euo pipefail
build=${1:-build}
exe="$build/container-registry"
sandbox="$build/cr-sandbox"
home=$(mktemp -d)
sandbox_pid=
cleanup() {
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

# Start the sandbox on free ports; it writes $home/.velmora pointed at itself, logged in.
"$sandbox" --write-home "$home" >"$home/sandbox.out" 2>"$home/sandbox.err" &
sandbox_pid=$!
for _ in $(seq 200); do
  [ -s "$home/sandbox.out" ] && break
  if ! kill -0 "$sandbox_pid" 2>/dev/null; then
    cat "$home/sandbox.err" >&2
    exit 1
  fi
  sleep 0.05
done
line=$(head -n 1 "$home/sandbox.out")
# cr-sandbox ready url=https://127.0.0.1:PORT http=http://127.0.0.1:PORT ca=FILE
url=${line#*url=}; url=${url%% *}
chartmuseum=${line#*http=}; chartmuseum=${chartmuseum%% *}
ca=${line#* ca=}
echo "# cr-sandbox at $url (ChartMuseum and admin at $chartmuseum)"
echo

export VELMORA_HOME="$home"
export SSL_CERT_FILE="$ca"
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost
unset HTTPS_PROXY https_proxy HTTP_PROXY http_proxy ALL_PROXY all_proxy

run() { echo "\$ ostrelcloud cr $*"; "$exe" "$@" || echo "(exit status $?)"; echo; }
run SendMetadata
echo
run help
run info
run namespace-list
run namespace-add demo-space
run image-list
run image-inspect 127.0.0.1/mara-apps/storefront:1.4.2
run vulnerability-assessment 127.0.0.1/mara-apps/storefront:1.4.2
run exemption-list
run token-list
run quota
run plan
run region
run api
run image-list --restrict mara-apps --format '{{.Repository}}:{{.Tag}} {{.SecurityStatus.Status}}'
run token-list --format '{{.ID}} {{.ReadOnly}} {{.Description}}'
run token-add --description "demo token"
run image-rm 127.0.0.1/mara-apps/storefront:1.3.9
run vulnerability-assessment --extended mara-apps/checkout-api:2.0.0
run va --output json mara-apps/checkout-api:2.0.0
run exemption-types
run exemption-add --scope mara-apps/checkout-api --issue-type cve --issue-id CVE-2025-48011
run exemption-list --scope mara-apps/checkout-api:2.0.0
run va mara-apps/checkout-api:2.0.0
run exemption-rm --scope mara-apps/checkout-api --issue-type cve --issue-id CVE-2025-48011
ctx="$home/build-context"
mkdir -p "$ctx/src"
printf 'FROM alpine:3\nLABEL demo=yes\nCOPY src /src\n' >"$ctx/Dockerfile"
printf '*.log\n' >"$ctx/.dockerignore"
echo hello >"$ctx/src/hello.txt"
echo noise >"$ctx/debug.log"
run build -t mara-apps/demo-build:1 "$ctx"
run build --quiet --no-cache -t mara-apps/demo-build:2 "$ctx"
# Command families append their commands above this line.

echo "# requests the sandbox received:"
curl -s "$chartmuseum/_sandbox/requests" 2>/dev/null |
  grep -o '"method":"[A-Z]*","path":"[^"]*"' | sed 's/"method":"//; s/","path":"/ /; s/"$//' || true
