#!/usr/bin/env bash
# Runs test executables under valgrind's memcheck, on a Debug build without
# sanitizers: memcheck sees reads of uninitialised memory, which
# AddressSanitizer does not.
#   bash scripts/memcheck.sh [BUILD_DIR [TEST_TARGET ...]]
# Defaults: build-memcheck, the formatting and template tests. Slow (minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-memcheck}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    targets=(cr_lib_gofmt_test cr_lib_gotemplate_test)
fi
if ! command -v valgrind >/dev/null; then
    echo "memcheck: valgrind is not installed (apt-get install valgrind)" >&2
    exit 2
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCR_SANITIZE=OFF -DCR_TESTS=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-2}" --target "${targets[@]}"
status=0
for target in "${targets[@]}"; do
    exe=$(find "$dir" -type f -name "$target" -perm -u+x | head -n 1)
    if [ -z "$exe" ]; then
        echo "memcheck: no executable for $target" >&2
        exit 2
    fi
    echo "memcheck: $exe"
    valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes --quiet "$exe" || status=1
done
exit $status
