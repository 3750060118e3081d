#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# The whole test suite: installs what it needs (as root), builds, runs clang-tidy over the
# release build's sources, and runs every test twice,
# once in a plain build and once under AddressSanitizer + UndefinedBehaviorSanitizer; runs the
# README's build and install commands as written, in a copy of the tree; builds the daemon and
# the tests with clang and runs the unit tests; builds the Debian package and checks it (lintian,
# installed into a throwaway root); then replays the fuzz corpora and runs each fuzz
# target for a short while. Warnings are errors in every build here (TALLYD_WERROR).
# TALLYD_JOBS sets the build and test parallelism (default: the number of processors);
# TALLYD_SKIP_FORMAT=1 leaves out the layout check, TALLYD_SKIP_FUZZ=1 the fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=${TALLYD_JOBS:-$(nproc)}
start=$SECONDS

scripts/deps.sh

# First, since it takes seconds: every C++ file as clang-format-14 lays it out.
if [ "${TALLYD_SKIP_FORMAT:-0}" != 1 ]; then
  echo "== layout (clang-format-14) and licence lines"
  scripts/format.sh --check
  scripts/licence.sh --check
fi

echo "== build (release)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLYD_WERROR=ON >/dev/null
cmake --build build/release -j"$jobs" >/dev/null
echo "== clang-tidy-14 (release build's sources)"
scripts/tidy.sh build/release
echo "== tests (release)"
ctest --test-dir build/release --output-on-failure -j"$jobs" --timeout 300

echo "== build (ASan + UBSan)"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTALLYD_SANITIZE=ON -DTALLYD_WERROR=ON >/dev/null
cmake --build build/asan -j"$jobs" >/dev/null
echo "== tests (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 600

# The commands of README.md's "From source, with CMake", the first indented block after that
# heading, run line by line as they stand, in a copy of the tree (the files git knows, as they
# are now), so that a documented command cannot rot. Release, default options, a DESTDIR install.
echo "== the README's build and install commands, as written"
copy=$top/build/readme
rm -rf "$copy"
mkdir -p "$copy"
if git rev-parse --git-dir >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$copy"
else
  tar --exclude=./build -cf - . | tar -xf - -C "$copy"
fi
mapfile -t commands < <(awk '/^### From source, with CMake/ { on = 1; next }
  on && /^    / { print substr($0, 5); got = 1; next } on && got { exit }' README.md)
[ ${#commands[@]} -gt 0 ] || { echo "no build commands found in README.md" >&2; exit 1; }
for c in "${commands[@]}"; do
  echo "   \$ $c"
  (cd "$copy" && bash -euo pipefail -c "$c") >"$top/build/readme.log" 2>&1 ||
    { cat "$top/build/readme.log" >&2; echo "README command failed: $c" >&2; exit 1; }
done
staged=$(find "$copy/staging" -path '*/sbin/tallyd' -type f)
"$staged" -V | head -1
# install_manifest.txt must name every file installed, and nothing else.
if ! diff <({ cat "$copy/build/install_manifest.txt"; echo; } | sed '/^$/d' | sort) \
  <(cd "$copy/staging" && find . -type f | sed 's/^\.//' | sort); then
  echo "install_manifest.txt and the installed files differ" >&2
  exit 1
fi
rm -rf "$copy"

echo "== build (clang-14) and unit tests"
cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTALLYD_WERROR=ON >/dev/null
cmake --build build/clang -j"$jobs" >/dev/null
ctest --test-dir build/clang --output-on-failure -j"$jobs" --timeout 300 -L unit

echo "== Debian package (build, lintian, installed into a throwaway Debian root)"
bash scripts/deb.sh >/dev/null
# As root lintian warns that it runs as root (it unpacks what it checks): these are the
# packages just built here, so the warning is acknowledged rather than printed mid-output.
lintian_root=()
[ "$(id -u)" = 0 ] && lintian_root=(--allow-root)
lintian "${lintian_root[@]}" --fail-on error,warning,info --info --pedantic build/deb/*.changes
python3 tests/package/test_deb.py

if [ -f fuzz/CMakeLists.txt ] && [ "${TALLYD_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz (short runs)"
  scripts/fuzz.sh "${TALLYD_FUZZ_SECONDS:-30}"
fi
echo "all test stages passed in $((SECONDS - start)) s"
