#!/bin/bash
# The whole test suite: installs what it needs (as root), builds, and runs every test twice,
# once in a plain build and once under AddressSanitizer + UndefinedBehaviorSanitizer, builds
# the Debian package and checks it (lintian, installed into a throwaway root), then replays
# the fuzz corpora and runs each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)

scripts/deps.sh

echo "== build (release)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$jobs" >/dev/null
echo "== tests (release)"
ctest --test-dir build/release --output-on-failure -j"$jobs" --timeout 300

echo "== build (ASan + UBSan)"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTALLYD_SANITIZE=ON >/dev/null
cmake --build build/asan -j"$jobs" >/dev/null
echo "== tests (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 600

echo "== Debian package (build, lintian, installed into a throwaway Debian root)"
bash scripts/deb.sh >/dev/null
lintian --fail-on error,warning,info --info --pedantic build/deb/*.changes
python3 tests/package/test_deb.py

if [ -f fuzz/CMakeLists.txt ] && [ "${TALLYD_SKIP_FUZZ:-0}" != 1 ]; then
  echo "== fuzz (short runs)"
  scripts/fuzz.sh "${TALLYD_FUZZ_SECONDS:-30}"
fi
echo "all test stages passed"
