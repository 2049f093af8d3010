#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Does nothing when everything is present; runs `apt-get update` once when needed.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache
  libcurl4-openssl-dev libre2-dev nlohmann-json3-dev libarchive-dev libutf8proc-dev
  libcpp-httplib-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  curl ca-certificates python3
  docker-registry
  lintian file man-db
  golang-go
)
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

# The engine tests and the demo need a docker engine (dockerd) with its client.
# Debian's docker.io is installed only where no docker engine is present:
#  - a dockerd anywhere on the machine (PATH or the system folders) is an
#    engine of its own, whatever installed it, and is used as it is;
#  - a docker client that the package system manages (/usr/bin/docker of a
#    docker-ce-cli or docker.io package) belongs to another docker
#    installation, which docker.io would replace or clash with.
# A client alone outside the package system (such as /usr/local/bin/docker)
# is no engine: docker.io installs its engine and its own client in /usr/bin
# beside it, and the tests use the client of the engine's installation.
docker_installed_by_us=false
engine=$(PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin" command -v dockerd || true)
managed_client=$(dpkg-query -S /usr/bin/docker 2>/dev/null || true)
if [ -z "$engine" ] && [ -z "$managed_client" ] && ! installed docker.io; then
  missing+=(docker.io)
  docker_installed_by_us=true
fi

[ ${#missing[@]} -eq 0 ] && exit 0
echo "bootstrap: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# No service of the new packages is started: the tests and the sandbox start
# their own engine and registry on loopback. A policy of our own tells the
# packages' scripts not to start anything while they install.
policy=/usr/sbin/policy-rc.d
own_policy=false
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  own_policy=true
fi
remove_policy() { if $own_policy; then $SUDO rm -f "$policy"; fi; }
trap remove_policy EXIT
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Where an init system started the services of the packages just installed
# anyway, they are stopped and kept from starting at boot (services of what
# was there before are left alone).
services=()
$docker_installed_by_us && services+=(docker.socket docker containerd)
[[ " ${missing[*]} " == *" docker-registry "* ]] && services+=(docker-registry)
for service in "${services[@]}"; do
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now "$service" >/dev/null 2>&1 || true
  elif [ -x "/etc/init.d/$service" ]; then
    $SUDO "/etc/init.d/$service" stop >/dev/null 2>&1 || true
  fi
done
if $docker_installed_by_us; then
  echo "bootstrap: installed Debian's docker.io (no docker engine was present); no docker service runs"
fi
