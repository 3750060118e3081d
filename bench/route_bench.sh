#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Builds and runs the interface-lookup micro-benchmark (as root: each run makes its own namespace).
#   bench/route_bench.sh [quick|map]
# 1. The announcement designs side by side on the plain table: the signal-driven one of commit
#    eb69d35 (rebuilt from git) against the poll-driven one, both mixes, cache on and off.
# 2. Tables of 10^3 .. 10^6 prefixes, without changes and with 100 and 1,000 route changes a
#    second; lookups/s as a fraction of the plain-table run, and resident memory growth.
# 3. An interface map (-M) of 10, 1,000 and 100,000 lines against the kept answers of the plain
#    table and of a 10^5-prefix table, one after the other (bench/route_bench.sh map: this
#    part alone).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
work=${TMPDIR:-/tmp}/route_bench.$$
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
secs=2
sizes="1000 10000 100000 1000000"
[ "${1:-}" = quick ] && { secs=1; sizes="1000 100000"; }
[ "${1:-}" = map ] && sizes=""
flags="-std=c++20 -O2 -g -Wall -Wextra"
g++ $flags -I"$top/common" -I"$top/route" "$top/bench/route_bench.cpp" "$top"/route/*.cpp \
    -lmnl -o "$work/poll"
map_section() {
  echo "== interface map against kept answers"
  "$work/poll" 0 high,zipf 0 "$secs" cache
  for n in 10 1000 100000; do
    "$work/poll" 0 high,zipf 0 "$secs" "map:$n"
  done
  "$work/poll" 100000 high,zipf 0 "$secs" cache
}
if [ "${1:-}" = map ]; then
  map_section
  exit 0
fi
if git -C "$top" cat-file -e eb69d35:netflow_v9/zeq_route.cpp 2>/dev/null; then
  mkdir -p "$work/old"
  git -C "$top" show eb69d35:netflow_v9/zeq_route.cpp >"$work/old/zeq_route.cpp"
  git -C "$top" show eb69d35:netflow_v9/zeq.h >"$work/old/zeq.h"
  for h in wire.h pfsync.h log.h; do git -C "$top" show "eb69d35:src/$h" >"$work/old/$h"; done
  g++ $flags -DROUTE_BENCH_LEGACY -I"$work/old" "$top/bench/route_bench.cpp" \
      "$work/old/zeq_route.cpp" -lmnl -o "$work/sigio"
  echo "== announcement designs, plain table"
  for c in cache nocache; do
    "$work/sigio" 0 high,zipf 0 "$secs" "$c"
    "$work/poll" 0 high,zipf 0 "$secs" "$c"
  done
fi
echo "== table size and churn"
"$work/poll" 0 high,zipf 0,100,1000 "$secs" cache | tee "$work/plain"
for n in $sizes; do
  "$work/poll" "$n" high,zipf 0,100,1000 "$secs" cache
done | tee "$work/scale"
# Fractions of the plain-table rate of the same mix (without changes).
awk '
  FNR == NR { if ($0 ~ /changes\/s=0 /) { split($3, m, "="); split($6, r, "="); base[m[2]] = r[2] } next }
  { split($2, p, "="); split($3, m, "="); split($4, c, "="); split($6, r, "=");
    split($12, g, "=");
    printf "prefixes=%s mix=%s changes/s=%s lookups/s=%s fraction=%.2f rss_growth_kb=%s\n",
      p[2], m[2], c[2], r[2], r[2] / base[m[2]], g[2] }
' "$work/plain" "$work/scale"
map_section
