#!/usr/bin/env bash
# Installs the two Debian packages into a clean Debian 12 root made with debootstrap,
# exactly as a new user would (apt-get install ./….deb, with the recommended packages),
# and tries them there: every kind of command against cr-sandbox, the manual pages, the
# bash completion, a connection failure that names its cause, and finally purge, which
# must leave none of their files behind. It reports the packages pulled in and the
# installed size. Run by hand, as root (it takes minutes and downloads packages):
#
#   make package && sudo bash scripts/clean_root_install.sh build
#
# Usage: clean_root_install.sh PACKAGES_DIR
#   PACKAGES_DIR          the folder holding container-registry_*.deb and
#                         container-registry-sandbox_*.deb (make package writes them to build/)
#   CR_BASE_ROOT=DIR      copy this debootstrapped bookworm root instead of making one
#   CR_MIRROR=URL         the Debian mirror (default http://deb.debian.org/debian)
#   CR_KEEP_ROOT=1        keep the root afterwards (its path is printed)
set -euo pipefail
packages=${1:?usage: clean_root_install.sh PACKAGES_DIR}
mirror=${CR_MIRROR:-http://deb.debian.org/debian}
[ "$(id -u)" -eq 0 ] || { echo "clean_root_install: run as root (debootstrap and chroot need it)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "clean_root_install: apt-get install debootstrap" >&2; exit 1; }
shopt -s nullglob
plugin_debs=("$packages"/container-registry_*.deb)
sandbox_debs=("$packages"/container-registry-sandbox_*.deb)
[ ${#plugin_debs[@]} -eq 1 ] && [ ${#sandbox_debs[@]} -eq 1 ] ||
  { echo "clean_root_install: expected one package of each in $packages" >&2; exit 1; }

root=$(mktemp -d /var/tmp/cr-clean-root.XXXXXX)
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  if [ "${CR_KEEP_ROOT:-}" = 1 ]; then echo "root kept: $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT
step() { printf '\n== %s\n' "$*"; }
fail() { echo "clean_root_install: FAILED: $*" >&2; exit 1; }
# (ASAN_OPTIONS: packages of a sanitizer build may be tried too.)
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 ASAN_OPTIONS=detect_leaks=0 "$@"; }

step "A clean Debian 12 root in $root"
if [ -n "${CR_BASE_ROOT:-}" ]; then
  cp -a "$CR_BASE_ROOT/." "$root/"
else
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { cat "$root.debootstrap.log" >&2; fail "debootstrap"; }
  rm -f "$root.debootstrap.log"
fi
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --bind /dev "$root/dev" && mounted+=("$root/dev")
mount --bind /dev/pts "$root/dev/pts" && mounted+=("$root/dev/pts")
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No service starts inside the chroot (docker-registry's would).
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mkdir -p "$root/tmp/debs"
cp "${plugin_debs[0]}" "${sandbox_debs[0]}" "$root/tmp/debs/"
plugin_deb=/tmp/debs/$(basename "${plugin_debs[0]}")
sandbox_deb=/tmp/debs/$(basename "${sandbox_debs[0]}")
in_root apt-get update -q >/dev/null

# Installs with apt-get as the README says, and reports what came along and its size.
install_and_report() {
  local label=$1; shift
  in_root dpkg-query -W -f='${Package}\n' | sort >"$root/tmp/before"
  local kib_before
  kib_before=$(in_root dpkg-query -W -f='${Installed-Size}\n' | awk '{ s += $1 } END { print s }')
  step "apt-get install $*"
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" >"$root/tmp/apt.log" 2>&1 ||
    { cat "$root/tmp/apt.log" >&2; fail "apt-get install $*"; }
  in_root dpkg-query -W -f='${Package}\n' | sort >"$root/tmp/after"
  local kib_after added
  kib_after=$(in_root dpkg-query -W -f='${Installed-Size}\n' | awk '{ s += $1 } END { print s }')
  added=$(comm -13 "$root/tmp/before" "$root/tmp/after")
  echo "$label: $(echo "$added" | wc -l) packages, $(((kib_after - kib_before) / 1024)) MiB installed:"
  echo "$added" | tr '\n' ' ' | fold -s -w 100
  echo
  echo "$label, its own packages:"
  in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}: Installed-Size ${Installed-Size} KiB\n' \
    container-registry container-registry-sandbox 2>/dev/null | sed -n 's/^ii  */  /p' || true
}
install_and_report "the plug-in" "$plugin_deb"
install_and_report "the sandbox" "$sandbox_deb"

step "The programs run and tell their version"
in_root container-registry --version
in_root cr-sandbox --version
[ -x "$root/usr/lib/ostrelcloud/plugins/container-registry/container-registry" ] || fail "the plug-in is not in place"

step "Every kind of command against cr-sandbox"
cat >"$root/tmp/session.sh" <<'SESSION'
set -eu
home=$(mktemp -d)
cr-sandbox --write-home "$home" >"$home/ready" 2>"$home/sandbox.log" &
trap 'kill $!' EXIT
for _ in $(seq 100); do [ -s "$home/ready" ] && break; sleep 0.1; done
read -r _ _ url admin ca token <"$home/ready" || { cat "$home/sandbox.log"; exit 1; }
export VELMORA_HOME="$home" NO_PROXY=127.0.0.1 SSL_CERT_FILE=${ca#ca=}
run() { echo "\$ container-registry $*"; container-registry "$@"; }
run info
run namespace-list
run namespace-add try-namespace
run image-list
run image-inspect 127.0.0.1/mara-apps/storefront:1.4.2 >/dev/null && echo "(inspected)"
run va 127.0.0.1/mara-apps/storefront:1.4.2 || true   # a vulnerable image fails on purpose
run token-list
run quota
run plan
run region
run exemption-types
run exemption-list
echo y | run namespace-rm try-namespace
echo "\$ container-registry namespace-list   (without the sandbox's CA)"
if SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt container-registry namespace-list >"$home/out" 2>&1; then
  cat "$home/out"; echo "a certificate of no trusted authority was accepted"; exit 1
fi
cat "$home/out"
grep -q "is not trusted" "$home/out"
SESSION
in_root bash /tmp/session.sh || fail "a command failed against the sandbox"

step "man container-registry, man cr-sandbox"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends man-db bash-completion >/dev/null
in_root man -P cat container-registry 2>/dev/null | sed -n '/^COMMANDS/,/^ *namespace-add/p'
in_root man -P cat cr-sandbox 2>/dev/null | grep -q "ADMIN INTERFACE" || fail "man cr-sandbox"

step "Bash completion"
completed=$(in_root bash -ic 'source /usr/share/bash-completion/bash_completion; _completion_loader container-registry
  COMP_WORDS=(container-registry image-li); COMP_CWORD=1; _container_registry; echo "${COMPREPLY[*]}"' 2>/dev/null)
echo "container-registry image-li<TAB> -> $completed"
[ "$completed" = image-list ] || fail "completion"

step "Purge leaves none of their files"
in_root dpkg -L container-registry container-registry-sandbox | sort -u >"$root/tmp/files"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q container-registry container-registry-sandbox >/dev/null
left=$(while read -r f; do [ -f "$root$f" ] || [ -L "$root$f" ] && echo "$f"; done <"$root/tmp/files" || true)
[ -z "$left" ] || fail "left after purge: $left"
echo "nothing left"
step "All checks passed"
