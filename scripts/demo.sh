#!/usr/bin/env bash
# A real session of the plug-in against the local emulator (cr-sandbox), on a
# throwaway configuration folder. Usage: scripts/demo.sh [build folder]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)  # absolute: some steps run in other folders
exe="$build/container-registry"
sandbox="$build/cr-sandbox"
home=$(mktemp -d)
sandbox_pid=
engine_pid=
engine_dir=
cleanup() {
  if [ -n "$sandbox_pid" ]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  stop_engine
  rm -rf "$home"
}
# A private docker engine started by this script is stopped by its process id,
# with the containerd it started; its folder goes with it.
stop_engine() {
  if [ -n "$engine_pid" ]; then
    kill "$engine_pid" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$engine_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
    engine_pid=
  fi
  if [ -n "$engine_dir" ]; then
    containerd_pid=$(cat "$engine_dir/exec/containerd/containerd.pid" 2>/dev/null || true)
    if [ -n "$containerd_pid" ]; then kill -9 "$containerd_pid" 2>/dev/null || true; fi
    rm -rf "$engine_dir"
    engine_dir=
  fi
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
# cr-sandbox ready url=https://127.0.0.1:PORT http=http://127.0.0.1:PORT ca=FILE admin=TOKEN
url=${line#*url=}; url=${url%% *}
chartmuseum=${line#*http=}; chartmuseum=${chartmuseum%% *}
ca=${line#* ca=}; ca=${ca% admin=*}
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
# login and kvx-archive-load with a stand-in docker first on PATH (never a real engine).
fake="$home/fake-docker"
mkdir -p "$fake"
cat >"$fake/docker" <<'SCRIPT'
#!/bin/sh
input=$(cat)
case "$1" in
  login) [ -n "$input" ] && echo "Login Succeeded" ;;
  load) echo "Loaded image from $(basename "$3")" ;;
  push) echo "The push refers to repository [${2%:*}]"; echo "${2##*:}: digest: sha256:0123abcd size: 528" ;;
esac
SCRIPT
chmod +x "$fake/docker"
kvx="$home/kvx"
mkdir -p "$kvx/src/images" "$kvx/src/charts" "$kvx/chart/shop" "$kvx/run"
printf 'apiVersion: v2\nname: shop\nversion: 0.1.0\n' >"$kvx/chart/shop/Chart.yaml"
printf 'image:\n  repository: shop/web\n  tag: "1.0"\n' >"$kvx/chart/shop/values.yaml"
tar -czf "$kvx/src/charts/shop-0.1.0.tgz" -C "$kvx/chart" shop
echo "web image" >"$kvx/src/images/web.tar"
cat >"$kvx/src/manifest.json" <<'JSON'
{"manifest-revision": "1",
 "charts": [{"archive": "charts/shop-0.1.0.tgz", "images": ["shop/web:1.0"]}],
 "images": [{"image": "shop/web", "tag": "1.0", "archive": "images/web.tar"}]}
JSON
tar -czf "$kvx/shop.tgz" -C "$kvx/src" manifest.json images charts
(
  export PATH="$fake:$PATH"
  run login
  cd "$kvx/run"
  run kvx-archive-load --archive "$kvx/shop.tgz" --namespace mara-apps --chartmuseum-uri "$chartmuseum"
)

# The same against a real docker engine and the sandbox's own registry: the
# user's engine when it answers, else a private one started here, else a line
# saying what is skipped and why.
engine_steps="login, a docker push, image-list and kvx-archive-load against a real docker engine"
engine_skip=
docker_env=()
if grep -q "no registry protocol" "$home/sandbox.err"; then
  engine_skip="cr-sandbox serves no registry (install the Debian package docker-registry)"
elif command -v docker >/dev/null && docker info >/dev/null 2>&1; then
  echo "# using your docker engine ($(docker info --format '{{.ServerVersion}}' 2>/dev/null))"
else
  dockerd=$(PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin" command -v dockerd || true)
  if [ -z "$dockerd" ]; then
    engine_skip="no docker engine answers and dockerd is not installed (Debian package docker.io)"
  elif [ "$(id -u)" -ne 0 ]; then
    engine_skip="no docker engine answers, and starting a private dockerd needs root"
  else
    # Its own socket, data, configuration and key in a folder of its own: vfs
    # storage, no bridge network, no iptables rules, no registry mirrors.
    engine_dir=$(mktemp -d /tmp/cr-demo-engine-XXXXXX)
    mkdir -p "$engine_dir/bin" "$engine_dir/client"
    client="$(dirname "$(readlink -f "$dockerd")")/docker"
    [ -x "$client" ] || client="$(dirname "$(dirname "$(readlink -f "$dockerd")")")/bin/docker"
    ln -s "$client" "$engine_dir/bin/docker"
    printf '{"registry-mirrors": [], "insecure-registries": [], "deprecated-key-path": "%s"}\n' \
      "$engine_dir/key.json" >"$engine_dir/daemon.json"
    "$dockerd" --storage-driver=vfs --bridge=none --iptables=false --ip-masq=false \
      --host "unix://$engine_dir/docker.sock" --data-root "$engine_dir/data" --exec-root "$engine_dir/exec" \
      --pidfile "$engine_dir/docker.pid" --config-file "$engine_dir/daemon.json" \
      >"$engine_dir/dockerd.log" 2>&1 </dev/null &
    engine_pid=$!
    docker_env=(DOCKER_HOST="unix://$engine_dir/docker.sock" PATH="$engine_dir/bin:$PATH")
    for _ in $(seq 300); do
      env "${docker_env[@]}" docker info >/dev/null 2>&1 && break
      kill -0 "$engine_pid" 2>/dev/null || break
      sleep 0.2
    done
    if env "${docker_env[@]}" docker info >/dev/null 2>&1; then
      echo "# started a private docker engine ($(env "${docker_env[@]}" docker info --format '{{.ServerVersion}}'))"
    else
      engine_skip="a private dockerd did not start: $(tail -n 1 "$engine_dir/dockerd.log")"
      stop_engine
      docker_env=()
    fi
  fi
fi
if [ -n "$engine_skip" ]; then
  echo "# skipped: $engine_steps: $engine_skip"
  echo
else
  (
    # docker's logins go to a client configuration of the demo's own.
    export DOCKER_CONFIG="$home/docker-config"
    for assignment in "${docker_env[@]}"; do export "${assignment?}"; done
    registry=${url#https://}
    echo "# the registry of the sandbox: $registry"
    echo
    run login
    mkdir -p "$home/layer"
    echo "hello from the demo" >"$home/layer/hello.txt"
    tar -cf "$home/layer.tar" -C "$home/layer" hello.txt
    echo "\$ docker import layer.tar $registry/mara-apps/demo-hello:1 && docker push $registry/mara-apps/demo-hello:1"
    docker import "$home/layer.tar" "$registry/mara-apps/demo-hello:1" >/dev/null
    docker push "$registry/mara-apps/demo-hello:1" || echo "(exit status $?)"
    echo
    run image-list --restrict mara-apps
    # A KVX archive of real parts: images written by docker save, a chart.
    real="$home/kvx-real"
    mkdir -p "$real/src/images" "$real/src/charts" "$real/chart/shop" "$real/run"
    docker import "$home/layer.tar" shop/web:1.0 >/dev/null
    docker save -o "$real/src/images/web.tar" shop/web:1.0
    docker rmi shop/web:1.0 >/dev/null
    printf 'apiVersion: v2\nname: shop\nversion: 0.2.0\n' >"$real/chart/shop/Chart.yaml"
    printf 'image:\n  repository: shop/web\n  tag: "1.0"\n' >"$real/chart/shop/values.yaml"
    tar -czf "$real/src/charts/shop-0.2.0.tgz" -C "$real/chart" shop
    cat >"$real/src/manifest.json" <<'JSON'
{"manifest-revision": "1",
 "charts": [{"archive": "charts/shop-0.2.0.tgz", "images": ["shop/web:1.0"]}],
 "images": [{"image": "shop/web", "tag": "1.0", "archive": "images/web.tar"}]}
JSON
    tar -czf "$real/shop.tgz" -C "$real/src" manifest.json images charts
    cd "$real/run"
    run kvx-archive-load --archive "$real/shop.tgz" --namespace mara-apps --chartmuseum-uri "$chartmuseum"
    run image-list --quiet --restrict mara-apps
  )
fi
run image-list --quiet --restrict team-tools
run token-get 3b1f6a52-8c0e-4d7a-9f21-6e4b2a7c9d10
run token-rm 0e8c7b6a-5d4f-4a3b-9c2d-1e0f9a8b7c6d
echo y | run namespace-rm demo-space
# Command families append their commands above this line.

echo "# requests the sandbox received:"
curl -s "$chartmuseum/_sandbox/requests" 2>/dev/null |
  grep -o '"method":"[A-Z]*","path":"[^"]*"' | sed 's/"method":"//; s/","path":"/ /; s/"$//' || true
