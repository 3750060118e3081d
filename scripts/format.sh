#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# The tree's C++ layout, by clang-format-14 and the .clang-format at the top. With no argument,
# reformats every C++ file in place; with --check, changes nothing, lists the files clang-format
# would change and exits 1 if there is one (2 for a usage error or a missing clang-format).
# The files are those git knows, so build trees and the generated version.h are left out.
# CLANG_FORMAT names another binary (version 14: other versions lay the same code out otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/format.sh [--check]" >&2
  exit 2
}
check=0
case $# in
  0) ;;
  1) [ "$1" = --check ] || usage; check=1 ;;
  *) usage ;;
esac

cf=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$cf" >/dev/null; then
  echo "format.sh: $cf not found (scripts/deps.sh installs clang-format-14)" >&2
  exit 2
fi
if ! "$cf" --version | grep -q "version 14\."; then
  echo "format.sh: $cf is not clang-format 14: $("$cf" --version)" >&2
  exit 2
fi

# The files git knows (those removed from the work tree but not yet from git skipped); out of a
# release tarball, which has no git, every C++ file outside build/.
list_files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- '*.cpp' '*.h'
  else
    find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print |
      sed 's|^\./||' | LC_ALL=C sort
  fi
}
files=()
while IFS= read -r f; do
  [ -f "$f" ] && files+=("$f")
done < <(list_files)
[ ${#files[@]} -gt 0 ] || exit 0
if [ "$check" = 0 ]; then
  "$cf" -i --style=file -- "${files[@]}"
  exit 0
fi
differ=()
for f in "${files[@]}"; do
  if ! "$cf" --style=file -- "$f" | cmp -s -- "$f" -; then
    differ+=("$f")
  fi
done
if [ ${#differ[@]} -gt 0 ]; then
  printf '%s\n' "${differ[@]}"
  echo "format.sh: ${#differ[@]} file(s) not as clang-format-14 lays them out (scripts/format.sh" \
    "with no argument reformats them)" >&2
  exit 1
fi
