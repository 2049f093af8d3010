#!/usr/bin/env bash
# cr-sandbox's registry protocol:
# - a 256 MiB layer pushed through the sandbox against the same push straight to its
#   backing registry, in the same run (target: at least 0.8 of the direct speed), with
#   the sandbox's peak resident memory (target: at most 64 MiB);
# - the image list of an account holding 10,000 pushed images (made through the registry
#   API, no docker engine) against the same list from 10,000 fixture images (target:
#   within twice its time).
#   bench/registry/run.sh [build-folder] [images]
set -euo pipefail
build="${1:-build}"
images="${2:-10000}"
if [ ! -x /usr/bin/docker-registry ]; then
  echo "skipped: docker-registry is not installed (scripts/bootstrap.sh installs it)"
  exit 0
fi
exec python3 "$(dirname "$0")/registry_bench.py" "$build/cr-sandbox" "$images"
