#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# tallyd's states/s reading a capture (tallyd -r) while the routing table is large and changing:
# tables of 0 .. 10^6 extra IPv4 or IPv6 prefixes, each without changes and with 100 and 1,000
# route changes a second in the background (see bench/README.md). Needs root: every table gets
# a network namespace of its own (bench/netns.sh's layout).
#   bash bench/route_daemon.sh [--quick|--full] [--states N] [route_daemon.py options]
# --quick: tables 0, 10^3, 10^5, changes 0 and 1,000, 2x10^5 states, one run each (1-2 minutes);
# --full (the default): 0 .. 10^6, changes 0, 100, 1,000, 10^6 states, best of 3.
# Prints one line per point; writes the markdown report to build/bench/route-daemon.md (or
# $BENCH_OUT); the capture stays in build/bench/captures (or under $BENCH_WORK). Exit status 3
# when a sink did not receive every record the capture gives.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK:-$top/build/bench}
tree=$work/tree
bin=$work/bin
if [ "$(id -u)" != 0 ]; then
  echo "route_daemon.sh: needs root (a network namespace per table)" >&2
  exit 1
fi
mkdir -p "$work" "$bin"
"$top/scripts/deps.sh"

# Built as bench/run.sh builds them: the project's default type, the same helpers.
cmake -S "$top" -B "$tree" >/dev/null
cmake --build "$tree" -j"$(nproc)" --target tallyd pfsyncgen >/dev/null
for t in sink measure; do
  if [ ! -x "$bin/$t" ] || [ "$top/bench/$t.cpp" -nt "$bin/$t" ]; then
    g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$bin/$t" "$top/bench/$t.cpp" -lpcap
  fi
done

exec /usr/bin/python3 "$top/bench/route_daemon.py" --top "$top" --bin "$bin" \
  --tallyd "$tree/src/tallyd" --pfsyncgen "$tree/tools/pfsyncgen" --work "$work" \
  --out "${BENCH_OUT:-$work/route-daemon.md}" --cmdline="$*" "$@"
