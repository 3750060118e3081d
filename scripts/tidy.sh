#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# clang-tidy 14 over the tree, with the .clang-tidy files of the tree: every C++ file of a build's
# compile_commands.json (default build/release, or the build tree given) outside build trees, in
# parallel (TALLYD_JOBS, default the number of processors). Any finding fails (status 1); 2 for
# a usage error, a missing clang-tidy or a missing compile_commands.json.
# CLANG_TIDY names another binary (version 14: other versions know other checks).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

[ $# -le 1 ] || { echo "usage: scripts/tidy.sh [BUILD_DIR]" >&2; exit 2; }
build=${1:-build/release}
jobs=${TALLYD_JOBS:-$(nproc)}
ct=${CLANG_TIDY:-clang-tidy-14}
if ! command -v "$ct" >/dev/null; then
  echo "tidy.sh: $ct not found (scripts/deps.sh installs clang-tidy-14)" >&2
  exit 2
fi
if ! "$ct" --version | grep -q "version 14\."; then
  echo "tidy.sh: $ct is not clang-tidy 14: $("$ct" --version)" >&2
  exit 2
fi
db=$build/compile_commands.json
if [ ! -f "$db" ]; then
  echo "tidy.sh: no $db (configure that build first)" >&2
  exit 2
fi

# The sources the build compiles, those under build trees (generated ones) left out.
mapfile -t files < <(python3 - "$db" "$top" <<'EOF'
import json, os, sys
top = sys.argv[2]
seen = set()
for e in json.load(open(sys.argv[1])):
    f = os.path.normpath(os.path.join(e["directory"], e["file"]))
    rel = os.path.relpath(f, top)
    if rel.startswith("..") or rel.split(os.sep)[0] == "build" or rel in seen:
        continue
    seen.add(rel)
    print(rel)
EOF
)
[ ${#files[@]} -gt 0 ] || { echo "tidy.sh: no sources in $db" >&2; exit 2; }

# One clang-tidy per file, $jobs at a time; its findings (to standard output) are kept per file
# so that they do not interleave, and shown once all are done.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export ct build out
# shellcheck disable=SC2016 # the child shell expands its own arguments
printf '%s\0' "${files[@]}" | xargs -0 -n1 -P"$jobs" sh -c '
  log=$out/$(printf %s "$1" | tr / _).log
  "$ct" -p "$build" --quiet "$1" >"$log" 2>&1 || echo "$1" >>"$out/failed"' sh
if [ -s "$out/failed" ]; then
  while IFS= read -r f; do
    cat "$out/$(printf %s "$f" | tr / _).log"
  done < <(sort "$out/failed")
  echo "tidy.sh: clang-tidy-14 found something in $(wc -l <"$out/failed") file(s)" >&2
  exit 1
fi
echo "tidy.sh: ${#files[@]} files, no findings"
