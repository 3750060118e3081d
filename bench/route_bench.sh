#!/bin/sh
# Builds and runs the interface-lookup micro-benchmark (as root: it makes its own namespace).
#   bench/route_bench.sh [STATES]     both address mixes, cache on and off
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=${TMPDIR:-/tmp}/route_bench.$$
trap 'rm -f "$out"' EXIT
g++ -std=c++20 -O2 -g -I"$top/src" -I"$top/netflow_v9" "$top/bench/route_bench.cpp" \
    "$top/netflow_v9/zeq_route.cpp" -lmnl -o "$out"
n=${1:-200000}
for mix in high zipf; do
  "$out" "$mix" "$n" cache
  "$out" "$mix" "$n" nocache
done
