#!/usr/bin/env bash
# Runs lintian on the Debian packages made by build_packages.sh: no error and no
# warning may remain (overrides, each with its reason, live in packaging/lintian/).
# Usage: lintian.sh PACKAGES_DIR
set -euo pipefail
packages=$1
command -v lintian >/dev/null || { echo "lintian: not installed (scripts/bootstrap.sh installs it)" >&2; exit 1; }
# Every package file: the two programs and their -dbgsym packages.
files=("$packages"/*.deb "$packages"/*.ddeb)
# --display-info shows what is not a fault too, for whoever reads the log.
lintian --fail-on error,warning --display-info --tag-display-limit 0 "${files[@]}"
echo "lintian: no error or warning"
