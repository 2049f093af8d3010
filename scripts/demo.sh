#!/usr/bin/env bash
# A real session of the plug-in on a throwaway configuration folder.
set -euo pipefail
build=${1:-build}
exe="$build/container-registry"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export VELMORA_HOME="$home"
run() { echo "\$ ostrelcloud cr $*"; "$exe" "$@" || echo "(exit status $?)"; echo; }
run SendMetadata
echo
run help
