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
# Started as root, the daemon becomes the user tallyd once its capture is open.
if [ "$(id -u)" = 0 ] && ! getent passwd tallyd >/dev/null; then
  echo "== user tallyd"
  useradd --system --no-create-home --shell /usr/sbin/nologin tallyd
fi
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

# Each run ends with tallyd's summary line (LOG_INFO); the demo shows that line alone.
run() {
  echo "== $tallyd $*"
  "$tallyd" "$@" 2>"$work/tallyd.log" || { cat "$work/tallyd.log" >&2; exit 1; }
  sed -n 's/^.*: summary /summary /p' "$work/tallyd.log"
}
echo "   Each summary should read frames=13 (12 deletion messages and one update:"
echo "   not_deletion=1), messages=12 states=17; v5 and v1 pass over the 6 IPv6 states"
echo "   (skipped_af=6) and send flows=23 in datagrams=1; v9 sends all 17 states as"
echo "   flows=32 in datagrams=2. Every other count should be 0 (lookups_* vary)."
run -r "$sample" -n "127.0.0.1:$port"
run -r "$sample" -n "127.0.0.1:$port" -v 1
# v9 from a pipe, as from `tcpdump -w -`: the frames' own time stamps give the flow times.
echo "== cat $sample | $tallyd -r - -n 127.0.0.1:$port -v 9"
cat "$sample" | "$tallyd" -r - -n "127.0.0.1:$port" -v 9 2>"$work/tallyd.log" ||
  { cat "$work/tallyd.log" >&2; exit 1; }
sed -n 's/^.*: summary /summary /p' "$work/tallyd.log"

# nfcapd writes its file when it stops, and drops what it has not read yet: let it catch up.
for _ in $(seq 50); do
  [ "$(ss -Hlun "sport = :$port" | awk '{ s += $2 } END { print s + 0 }')" = 0 ] && break
  sleep 0.1
done
sleep 0.1
kill -TERM "$nfcapd_pid"
wait "$nfcapd_pid" || true
nfcapd_pid=

echo "== v5 and v9 flows stored by nfcapd, at the capture's own time (v9 egress records count"
echo "   as out packets/bytes; the v1 flows are the v5 ones again)"
files=("$work"/flows/nfcapd.2*)
TZ=UTC nfdump -r "${files[0]}" -o 'fmt:%nfv %ts %pr %sap -> %dap %ipkt %ibyt %opkt %obyt %in %out %dir' |
  sed -n '/^Summary/q;/^Nv1 /d;p'
echo "== records per NetFlow version, and nfcapd's own count"
TZ=UTC nfdump -q -r "${files[0]}" -o 'fmt:%nfv' | sort | uniq -c |
  awk '{ sub(/^Nv/, "", $2); printf "v%s: %d flows\n", $2, $1 }'
grep -h "Sequence Errors" "$work/nfcapd.log" | sed 's/^Ident: [^ ]* /nfcapd: /'
