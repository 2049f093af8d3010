#!/usr/bin/env bash
# Checks the Debian packages of a build tree (made by build_packages.sh): each file in
# its package where the installation puts it, the programs runnable from the unpacked
# trees and telling the package's version, control data a maintainer would accept
# (each library a program needs at run time, linked or opened with dlopen, named once
# in its package's Depends; a true Installed-Size), manual pages that hold every
# option, a working bash completion, debug symbols in -dbgsym packages, and file
# dates of the release rather than of the build.
# Usage: check_package.sh BUILD_DIR SOURCE_DIR PACKAGES_DIR
set -euo pipefail
build=$1
source=$2
packages=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

head=$(head -n 1 "$source/packaging/changelog")
version=$(echo "$head" | sed -n 's/^container-registry (\([^)]*\)).*/\1/p')
upstream=${version%-*}
arch=$(dpkg --print-architecture)
plugin_deb=$packages/container-registry_${version}_$arch.deb
sandbox_deb=$packages/container-registry-sandbox_${version}_$arch.deb
for f in "$plugin_deb" "$sandbox_deb" "$packages/container-registry-dbgsym_${version}_$arch.ddeb" \
    "$packages/container-registry-sandbox-dbgsym_${version}_$arch.ddeb"; do
  [ -f "$f" ] || fail "missing: $f (made: $(cd "$packages" && echo *.deb *.ddeb))"
done

plugin_path=usr/lib/ostrelcloud/plugins/container-registry/container-registry
declare -A expected=(
  [container-registry]="$plugin_path usr/bin/container-registry usr/share/man/man1/container-registry.1.gz
    usr/share/bash-completion/completions/container-registry usr/share/doc/container-registry/README.md.gz
    usr/share/doc/container-registry/copyright usr/share/doc/container-registry/changelog.Debian.gz"
  [container-registry-sandbox]="usr/bin/cr-sandbox usr/share/man/man1/cr-sandbox.1.gz
    usr/share/doc/container-registry-sandbox/README.md.gz usr/share/doc/container-registry-sandbox/copyright
    usr/share/doc/container-registry-sandbox/changelog.Debian.gz"
)
declare -A deb_of=([container-registry]=$plugin_deb [container-registry-sandbox]=$sandbox_deb)
epoch=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$source/packaging/changelog" -S Timestamp)}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
for package in container-registry container-registry-sandbox; do
  deb=${deb_of[$package]}
  root=$work/$package
  dpkg-deb -x "$deb" "$root"
  for f in ${expected[$package]}; do
    [ -e "$root/$f" ] || fail "$package lacks $f"
  done

  # Control data.
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$package: version is not $version"
  synopsis=$(dpkg-deb -f "$deb" Description | head -n 1)
  [ ${#synopsis} -le 80 ] || fail "$package: a synopsis of ${#synopsis} characters"
  depends=$(dpkg-deb -f "$deb" Depends)
  names=$(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*)//; s/^ *//; s/ *$//' | sed '/^$/d')
  twice=$(echo "$names" | sort | uniq -d)
  [ -z "$twice" ] || fail "$package: Depends names $twice more than once: $depends"
  # Installed-Size: the KiB of each file rounded up, one per folder or link, as dpkg counts.
  claimed=$(dpkg-deb -f "$deb" Installed-Size)
  actual=$(find "$root" -mindepth 1 -printf '%y %s\n' |
           awk '{ kib += ($1 == "f") ? int(($2 + 1023) / 1024) : 1 } END { print kib }')
  [ $((claimed - actual)) -le 16 ] && [ $((actual - claimed)) -le 16 ] ||
    fail "$package: Installed-Size $claimed KiB, its files take $actual KiB"
  # Every file dated at the changelog's entry, not at the build or the checkout.
  other=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time --utc |
          awk -v release="$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')" '($4 " " $5) != release')
  [ -z "$other" ] || fail "$package: files not dated at the changelog's entry: $other"

  # Every library a program links, and for the plug-in every one it opens, in its Depends.
  sonames=""
  for exe in $(cd "$root" && find usr -type f -perm -u+x); do
    sonames+=$'\n'$(readelf -d "$root/$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  done
  if [ "$package" = container-registry ]; then
    sonames+=$'\n'$(grep -o '"lib[^"]*\.so\.[0-9]*"' "$source/src/cr/lib/dynlib/sonames.hpp" | tr -d '"')
  fi
  declared=" $(echo "$names" | tr '\n' ' ') "
  missing=()
  for soname in $(echo "$sonames" | sort -u); do
    # The library of the programs' architecture, not a compatibility one (lib32, i386).
    owners=$(dpkg-query -S "*/$multiarch/$soname" 2>/dev/null) || fail "no installed package ships $soname"
    owner=${owners%%[:,]*}
    case "$declared" in
      *" $owner "*) ;;
      *) missing+=("$soname ($owner)") ;;
    esac
  done
  [ ${#missing[@]} -eq 0 ] || fail "$package: Depends lacks: ${missing[*]}"
done
# The plug-in needs neither the HTTP server library nor OpenSSL: only the sandbox does.
case " $(dpkg-deb -f "$plugin_deb" Depends) " in
  *libssl*|*libcpp-httplib*) fail "the plug-in depends on the sandbox's libraries: $(dpkg-deb -f "$plugin_deb" Depends)" ;;
esac
[ "$(dpkg-deb -f "$sandbox_deb" Recommends)" = docker-registry ] || fail "the sandbox does not recommend docker-registry"

# Libraries opened with dlopen are named in one table only.
stray=$(grep -rn --include='*.cpp' --include='*.hpp' 'dlopen *( *"' "$source/src" || true)
[ -z "$stray" ] || fail "dlopen of a library not listed in src/cr/lib/dynlib/sonames.hpp: $stray"

# The unpacked programs run, and tell the package's version.
plugin_root=$work/container-registry
sandbox_root=$work/container-registry-sandbox
[ "$(readlink -f "$plugin_root/usr/bin/container-registry")" = "$(readlink -f "$plugin_root/$plugin_path")" ] ||
  fail "usr/bin/container-registry does not lead to the plug-in"
mkdir "$work/home"
run() { env -i PATH=/usr/bin:/bin HOME="$work/home" VELMORA_HOME="$work/home" LC_ALL=C ASAN_OPTIONS="${ASAN_OPTIONS:-}" "$@"; }
[ "$(run "$plugin_root/usr/bin/container-registry" --version)" = "container-registry version $upstream" ] ||
  fail "container-registry --version does not print $upstream"
[ "$(run "$sandbox_root/usr/bin/cr-sandbox" --version)" = "cr-sandbox version $upstream" ] ||
  fail "cr-sandbox --version does not print $upstream"

# The manual pages: every command with its flags, every option of the sandbox's help.
run "$plugin_root/usr/bin/container-registry" SendMetadata >"$work/metadata.json"
plugin_man=$(zcat "$plugin_root/usr/share/man/man1/container-registry.1.gz")
sandbox_man=$(zcat "$sandbox_root/usr/share/man/man1/cr-sandbox.1.gz")
for word in $(grep -o '"Name":"[^"]*"' "$work/metadata.json" | cut -d'"' -f4 | tr -d ' ' | tr ',' '\n'); do
  grep -q -- "$(echo "$word" | sed 's/-/\\\\-/g')" <<<"$plugin_man" || fail "container-registry(1) lacks $word"
done
for option in $(run "$sandbox_root/usr/bin/cr-sandbox" --help | grep -o -- '^  --[a-z-]*'); do
  grep -q -- "$(echo "$option" | sed 's/-/\\\\-/g')" <<<"$sandbox_man" || fail "cr-sandbox(1) lacks $option"
done
for heading in "ADMIN INTERFACE" "FAULT ACTIONS" OPTIONS; do
  grep -q "^\.SH $heading" <<<"$sandbox_man" || fail "cr-sandbox(1) has no section $heading"
done
for page in "$plugin_root/usr/share/man/man1/container-registry.1.gz" "$sandbox_root/usr/share/man/man1/cr-sandbox.1.gz"; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done

# Bash completion: the commands, then the flags of the command typed.
complete_words() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _container_registry; echo "${COMPREPLY[*]}"' \
    _ "$plugin_root/usr/share/bash-completion/completions/container-registry" "$@"
}
[ "$(complete_words container-registry image-l)" = "image-list" ] || fail "completion of image-l: $(complete_words container-registry image-l)"
[ "$(complete_words container-registry images --inc)" = "--include-ostrel" ] || fail "completion of images --inc"
[ "$(complete_words container-registry build -q --no)" = "--no-cache" ] || fail "completion of build -q --no"

# Debug symbols: the programs are stripped, their -dbgsym packages hold what was taken.
for package in container-registry container-registry-sandbox; do
  ddeb=$packages/$package-dbgsym_${version}_$arch.ddeb
  [ "$(dpkg-deb -f "$ddeb" Depends)" = "$package (= $version)" ] || fail "$ddeb does not depend on $package"
  contents=$(dpkg-deb -c "$ddeb")
  grep -q '/usr/lib/debug/.build-id/.*\.debug$' <<<"$contents" || fail "$ddeb holds no debug file"
done
kinds=$(file -L "$plugin_root/$plugin_path" "$sandbox_root/usr/bin/cr-sandbox")
if grep -q 'not stripped' <<<"$kinds"; then fail "a packaged program is not stripped: $kinds"; fi
echo "check_package: both packages are sound"
