#!/usr/bin/env bash
# Builds the Debian package of a build tree (uncompressed and unstripped, which is
# quick) and checks it: the files where the installation puts them, the programs
# runnable from the unpacked tree, and a Depends field naming the package of every
# library the programs need at run time, linked or opened with dlopen.
# Usage: check_package.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

if ! "${CPACK:-cpack}" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" \
    -D CPACK_DEBIAN_COMPRESSION_TYPE=none -D CPACK_STRIP_FILES=OFF >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
fi
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package, found: ${debs[*]}"
deb=${debs[0]}
dpkg-deb -f "$deb" Package Version Architecture Depends
depends=$(dpkg-deb -f "$deb" Depends)
dpkg-deb -x "$deb" "$work/root"
root=$work/root

# The layout the README documents.
plugin=usr/lib/ostrelcloud/plugins/container-registry/container-registry
for f in usr/bin/cr-sandbox "$plugin" usr/share/doc/container-registry/README.md; do
  [ -f "$root/$f" ] || fail "$f is missing from the package"
done
[ -x "$root/usr/bin/cr-sandbox" ] && [ -x "$root/$plugin" ] || fail "a program is not executable"
[ "$(readlink -f "$root/usr/bin/container-registry")" = "$(readlink -f "$root/$plugin")" ] ||
  fail "usr/bin/container-registry does not lead to the plug-in"
# Run in a home of their own: the plug-in creates its folders there.
mkdir "$work/home"
run() { env -i PATH=/usr/bin:/bin HOME="$work/home" VELMORA_HOME="$work/home" ASAN_OPTIONS="${ASAN_OPTIONS:-}" "$@"; }
run "$root/usr/bin/cr-sandbox" --help >/dev/null || fail "the packaged cr-sandbox does not run"
run "$root/usr/bin/container-registry" SendMetadata >/dev/null || fail "the packaged plug-in does not run"

# Libraries opened with dlopen are named in one table only.
stray=$(grep -rn --include='*.cpp' --include='*.hpp' 'dlopen *( *"' "$source/src" || true)
[ -z "$stray" ] || fail "dlopen of a library not listed in src/cr/lib/dynlib/sonames.hpp: $stray"
sonames=$(grep -o '"lib[^"]*\.so\.[0-9]*"' "$source/src/cr/lib/dynlib/sonames.hpp" | tr -d '"')
[ -n "$sonames" ] || fail "no sonames in src/cr/lib/dynlib/sonames.hpp"
# ... and every library the packaged programs link.
for exe in "$root/usr/bin/cr-sandbox" "$root/$plugin"; do
  sonames+=$'\n'$(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

# The package names of Depends, without versions and alternatives' separators.
declared=" $(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*)//; s/^ *//; s/ *$//' | tr '\n' ' ') "
missing=()
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for soname in $(echo "$sonames" | sort -u); do
  # The library of the programs' architecture, not a compatibility one (lib32, i386).
  owners=$(dpkg-query -S "*/$multiarch/$soname" 2>/dev/null) || fail "no installed package ships $soname"
  owner=${owners%%[:,]*}
  case "$declared" in
    *" $owner "*) ;;
    *) missing+=("$soname ($owner)") ;;
  esac
done
[ ${#missing[@]} -eq 0 ] || fail "Depends lacks: ${missing[*]}"
echo "check_package: every library is declared"
