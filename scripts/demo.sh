#!/bin/bash
# A first look at tallyd (as root on Debian 12): installs what it needs, builds the daemon,
# feeds it the bundled pfsync capture three times (NetFlow v5, v1 and v9) towards a real
# collector, nfcapd on 127.0.0.1, and shows the flows that nfcapd stored.
# TALLYD_BUILD_DIR=DIR uses a tree that is already built (no install, no build).
set -euo pipefail
cd "$(dirname "$0")/.."

sample=examples/sample.pcap
work=$(mktemp -d /tmp/tallyd-demo.XXXXXX)
nfcapd_pid=
cleanup() {
  if [ -n "$nfcapd_pid" ] && kill -0 "$nfcapd_pid" 2>/dev/null; then
    kill -TERM "$nfcapd_pid" 2>/dev/null || true
    wait "$nfcapd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

build=${TALLYD_BUILD_DIR:-}
if [ -z "$build" ]; then
  echo "== packages (scripts/deps.sh)"
  scripts/deps.sh
  build=build/demo
  echo "== build (Release, $build)"
  if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALLYD_TESTS=OFF &&
         cmake --build "$build" -j"$(nproc)" --target tallyd; } >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    exit 1
  fi
fi
tallyd=$build/src/tallyd

# A free UDP port on loopback, and nfcapd listening on it until we stop it.
port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir "$work/flows"
nfcapd -w "$work/flows" -b 127.0.0.1 -p "$port" -t 3600 >"$work/nfcapd.log" 2>&1 &
nfcapd_pid=$!
for _ in $(seq 100); do
  ss -Hlun "sport = :$port" | grep -q . && break
  kill -0 "$nfcapd_pid" 2>/dev/null || { cat "$work/nfcapd.log" >&2; exit 1; }
  sleep 0.1
done
echo "== collector: nfcapd on 127.0.0.1:$port"

echo "== $tallyd -r $sample -n 127.0.0.1:$port            (NetFlow v5, the default)"
"$tallyd" -r "$sample" -n "127.0.0.1:$port"
echo "== $tallyd -r $sample -n 127.0.0.1:$port -v 1"
"$tallyd" -r "$sample" -n "127.0.0.1:$port" -v 1
# v9 from a pipe, as from `tcpdump -w -`. The pause after the capture file's header lets a
# second of uptime pass: a file read at once gives records whose start and finish uptime are
# both 0, which nfdump takes for "no time" and shows as 1970.
echo "== { capture header; sleep 1; frames; } | $tallyd -r - -n 127.0.0.1:$port -v 9"
{ head -c 24 "$sample"; sleep 1; tail -c +25 "$sample"; } | "$tallyd" -r - -n "127.0.0.1:$port" -v 9

# nfcapd writes its file when it stops, and drops what it has not read yet: let it catch up.
for _ in $(seq 50); do
  [ "$(ss -Hlun "sport = :$port" | awk '{ s += $2 } END { print s + 0 }')" = 0 ] && break
  sleep 0.1
done
sleep 0.1
kill -TERM "$nfcapd_pid"
wait "$nfcapd_pid" || true
nfcapd_pid=

echo "== v5 and v9 flows stored by nfcapd (v9 egress records count as out packets/bytes;"
echo "   the v1 flows are the v5 ones again)"
files=("$work"/flows/nfcapd.2*)
TZ=UTC nfdump -r "${files[0]}" -o 'fmt:%nfv %ts %pr %sap -> %dap %ipkt %ibyt %opkt %obyt %in %out %dir' |
  sed -n '/^Summary/q;/^Nv1 /d;p'
echo "== records per NetFlow version, and nfcapd's own count"
TZ=UTC nfdump -q -r "${files[0]}" -o 'fmt:%nfv' | sort | uniq -c |
  awk '{ sub(/^Nv/, "", $2); printf "v%s: %d flows\n", $2, $1 }'
grep -h "Sequence Errors" "$work/nfcapd.log" | sed 's/^Ident: [^ ]* /nfcapd: /'
