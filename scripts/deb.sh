#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the Debian packages (tallyd, tallyd-tools) from a clean copy of this tree: installs
# the build dependencies with apt (as root), runs dpkg-buildpackage -b -us -uc and leaves the
# .deb files, with the .changes and .buildinfo, in build/deb/ (the build log too).
# DEB_BUILD_OPTIONS is passed through (e.g. nocheck to leave out the unit tests).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=$top/build/deb
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

as_root_install() {
  if [ "$(id -u)" != 0 ]; then
    echo "deb.sh: missing build dependencies (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  "$@"
}

# nocheck leaves out the tests and, as a build profile, their build dependencies.
profiles=()
case " ${DEB_BUILD_OPTIONS:-} " in
  *" nocheck "*)
    profiles=(-P nocheck)
    export DEB_BUILD_PROFILES="nocheck ${DEB_BUILD_PROFILES:-}"
    ;;
esac
if ! command -v dpkg-checkbuilddeps >/dev/null; then
  as_root_install apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null
fi
if ! dpkg-checkbuilddeps "${profiles[@]}" debian/control 2>/dev/null; then
  as_root_install apt-get build-dep -y -qq --no-install-recommends "${profiles[@]}" ./ >/dev/null
fi

# The copy holds what git tracks or would track (edits included, build/ and other ignored
# debris left out); outside a git checkout, everything but build/.
mkdir -p "$out"
work=$(mktemp -d "$out/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
version=$(dpkg-parsechangelog -S Version)
src=$work/tallyd-$version
mkdir "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf - | tar -C "$src" -xf -
else
  tar --exclude=./build -cf - . | tar -C "$src" -xf -
fi

rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
log=$out/build.log
echo "deb.sh: building tallyd $version (log: ${log#"$top"/})"
if ! (cd "$src" && dpkg-buildpackage -b -us -uc -j"$jobs") >"$log" 2>&1; then
  tail -n 60 "$log" >&2
  echo "deb.sh: dpkg-buildpackage failed (whole log: $log)" >&2
  exit 1
fi
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
ls -1 "$out"/*.deb
