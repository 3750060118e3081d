#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the fuzz targets with clang-14, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# into build/fuzz-clang (build/fuzz is where a tree configured in build/ puts the replay runners)
# and runs every target for SECONDS seconds (first argument, default 30), all at once, each from
# its seed corpus (fuzz/corpus/<target>) and the inputs of past crashes (fuzz/regress/<target>).
# Exits non-zero when any target reports a crash, a leak, a sanitizer finding or a time-out; the
# offending input is left in build/fuzz-clang/artifacts/.
#
# Grown corpora are kept in build/fuzz-clang/corpus/<target> and reused by the next run.
# FUZZ_TARGETS limits the run to some targets (space-separated names). Every target runs in a
# network namespace of its own when we are root (tests/netns-run.sh), so that the interface
# lookups of the exporters answer the same everywhere.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
seconds=${1:-30}
out=$top/build/fuzz-clang

cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTALLYD_FUZZ=ON -DTALLYD_TESTS=OFF -DTALLYD_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -gline-tables-only" >/dev/null
targets=${FUZZ_TARGETS:-$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')}
# shellcheck disable=SC2086
cmake --build "$out" -j"$(nproc)" --target $targets >/dev/null

mkdir -p "$out/artifacts" "$out/logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
names=()
for t in $targets; do
  mkdir -p "$out/corpus/$t"
  seeds=("fuzz/corpus/$t")
  [ -d "fuzz/regress/$t" ] && seeds+=("fuzz/regress/$t")
  # The longest input each target can use. A frame: the settings and link bytes, the longest
  # link header (Ethernet with two tags, 22), IPv4 with 40 bytes of options (60) and a pfsync
  # message of 255 states (20 + 255 x 240): 61,304 (fuzz_packet.cpp asserts it). A trace: its
  # two bytes, 36 states (two full v9 datagrams of the smallest records, 17 states each), the
  # cut length and 256 damages of 3 bytes: 9,412. The texts stay short.
  case $t in
  fuzz_packet) max_len=61440 ;;
  fuzz_*_trace) max_len=10240 ;;
  *) max_len=4096 ;;
  esac
  tests/netns-run.sh "$out/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=$max_len -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-" \
    "$out/corpus/$t" "${seeds[@]}" >"$out/logs/$t.log" 2>&1 &
  pids+=($!)
  names+=("$t")
done

status=0
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then
    stats=$(grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|cov: ' \
      "$out/logs/$t.log" | tail -4 | tr '\n' ' ')
    echo "fuzz $t: ok ($seconds s) $stats"
  else
    echo "fuzz $t: FAILED; log follows" >&2
    tail -60 "$out/logs/$t.log" >&2
    status=1
  fi
done
exit $status
