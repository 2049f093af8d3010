#!/usr/bin/env bash
# Builds the Debian packages of a build tree into OUT_DIR (gzip: quicker than xz on the
# large programs of a test build), for the package tests to read.
# Usage: build_packages.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
if ! "${CPACK:-cpack}" --config "$build/CPackConfig.cmake" -G DEB -B "$out" \
    -D CR_PACKAGE_COMPRESSION=gzip >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  echo "build_packages: cpack failed" >&2
  exit 1
fi
ls "$out"/*.deb "$out"/*.ddeb
