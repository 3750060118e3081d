#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Every source file git knows opens with the tree's SPDX licence line (after a #! line). With no
# argument, adds the line where it is missing; with --check, changes nothing, lists the files
# without it and exits 1 if there is one. Data (captures, fuzz seeds, fixtures, descriptions),
# Markdown and Debian's own formats (changelog, copyright, source/format) are not source.
set -euo pipefail
cd "$(dirname "$0")/.."

ID='SPDX-License-Identifier: BSD-2-Clause'
check=0
case $# in
  0) ;;
  1) [ "$1" = --check ] || { echo "usage: scripts/licence.sh [--check]" >&2; exit 2; }; check=1 ;;
  *) echo "usage: scripts/licence.sh [--check]" >&2; exit 2 ;;
esac

# The comment that carries the line, by kind of file; nothing for a file that is not source.
comment_for() {
  case $1 in
    *.cpp | *.h | *.h.in) echo "// $ID" ;;
    CMakeLists.txt | */CMakeLists.txt) echo "# $ID" ;;
    *.[18]) echo ".\\\" $ID" ;;
    *.json | *.md | *.pcap | *.txt | *.desc | fuzz/corpus/* | tests/fixtures/* | examples/ifmap.txt) ;;
    debian/changelog | debian/copyright | debian/source/format | LICENSE | .clang-format | .clang-tidy) ;;
    *.py | *.sh | *.yml | *.yaml | .gitignore | .ci/run | \
      *.service | *.default | *.sysusers | *.install | *.lintian-overrides | debian/rules | \
      debian/control | debian/tallyd.post* | debian/tallyd.pre* | contrib/freebsd/rc.d/*)
      echo "# $ID" ;;
  esac
}

missing=()
while IFS= read -r f; do
  [ -f "$f" ] || continue
  c=$(comment_for "$f")
  [ -n "$c" ] || continue
  head -n 3 -- "$f" | grep -qF "$ID" && continue
  missing+=("$f")
  [ "$check" = 1 ] && continue
  if head -n 1 -- "$f" | grep -q '^#!'; then
    { head -n 1 -- "$f"; printf '%s\n' "$c"; tail -n +2 -- "$f"; } >"$f.spdx"
  else
    { printf '%s\n' "$c"; cat -- "$f"; } >"$f.spdx"
  fi
  chmod --reference="$f" "$f.spdx"
  mv -- "$f.spdx" "$f"
done < <(git ls-files)

if [ "$check" = 1 ] && [ ${#missing[@]} -gt 0 ]; then
  printf '%s\n' "${missing[@]}"
  echo "licence.sh: ${#missing[@]} file(s) without the line '$ID' (scripts/licence.sh adds it)" >&2
  exit 1
fi
exit 0
