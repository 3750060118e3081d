#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# tallyd benchmark: tallyd (v5, v9, IPFIX) against the limit (bench/limit.cpp: the same records
# with the best batching the kernel gives), against its floor (libpcap reading the capture +
# sending the same datagrams) and against softflowd on the per-packet traffic of the same
# connections.
#   bash bench/run.sh [--quick] [bench.py options]
# --quick: 10^4 and 10^5 states (about a minute); default: 10^4 .. 10^7 (see bench/README.md).
# --compare OTHER_TALLYD: a second daemon binary measured beside this tree's in every row.
# Writes the markdown report to build/bench/report.md (or $BENCH_OUT), its figures (PNG) beside
# it; captures stay in build/bench/captures (or $BENCH_WORK). Exit status 3 when a target is
# missed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK:-$top/build/bench}
tree=$work/tree
bin=$work/bin
mkdir -p "$work" "$bin"

# What the build needs, softflowd, the per-packet exporter it is compared with, and
# python3-matplotlib for the report's figures (without it the report says they are left out).
"$top/scripts/deps.sh"
if ! command -v softflowd >/dev/null && [ "$(id -u)" = 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq softflowd >/dev/null
fi
if ! /usr/bin/python3 -c 'import matplotlib' 2>/dev/null && [ "$(id -u)" = 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-matplotlib >/dev/null ||
    echo "bench: python3-matplotlib not installed: the report has no figures" >&2
fi

# The daemon and the capture writer as a user would build them (the project's default type).
cmake -S "$top" -B "$tree" >/dev/null
cmake --build "$tree" -j"$(nproc)" --target tallyd pfsyncgen >/dev/null

for t in sink pcap_read udp_send measure inject; do
  if [ ! -x "$bin/$t" ] || [ "$top/bench/$t.cpp" -nt "$bin/$t" ]; then
    g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$bin/$t" "$top/bench/$t.cpp" -lpcap
  fi
done
# The limit the daemon is measured against: the project's wire layouts and templates, its own
# record building and sending.
if [ ! -x "$bin/limit" ] || [ -n "$(find "$top/bench/limit.cpp" "$top/common" "$top/export" \
  "$top/netflow_v9" "$top/route" -newer "$bin/limit" -name '*.[ch]*' -print -quit)" ]; then
  g++ -std=c++20 -O2 -Wall -Wextra -I"$top/common" -I"$top/export" -I"$top/netflow_v9" \
    -I"$top/route" -o "$bin/limit" "$top/bench/limit.cpp" -lpcap
fi
# The sink's v9 and IPFIX full-datagram packing, on crafted datagrams, before anything is measured.
/usr/bin/python3 "$top/bench/sink_check.py" "$bin/sink"
# The limit's records against the daemon's, decoded by nfdump, before it is measured against.
/usr/bin/python3 "$top/bench/limit_check.py" "$tree/src/tallyd" "$bin/limit" "$tree/tools/pfsyncgen"

# In a namespace of its own laid out like a firewall (bench/netns.sh) when root, so that every
# machine's run meets the same routing table; otherwise in this machine's own.
ns=()
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  ns=("$top/bench/netns.sh")
else
  set -- --host-routes "$@"
fi
exec "${ns[@]}" /usr/bin/python3 "$top/bench/bench.py" --bin "$bin" --tallyd "$tree/src/tallyd" \
  --pfsyncgen "$tree/tools/pfsyncgen" --work "$work" --out "${BENCH_OUT:-$work/report.md}" "$@"
