#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Soak run: STATES (first argument, default ten million) random deleted states through the daemon
# into nfcapd on loopback, once as NetFlow v5 and once as v9, checking that
#  - the flow, packet and byte totals nfcapd records equal what the capture holds, exactly, as
#    pfsyncgen --totals counts them: for v5 the IPv4 states only, 1 in 20 of them with a counter
#    above 2^32 that the daemon splits into 32-bit chunks; for v9 every state, 64-bit counters;
#    with no sequence errors and no bad datagrams in nfcapd's accounting;
#  - no datagram was lost on the way: the UDP counters of the run's own network namespace show no
#    receive-buffer overflow and as many datagrams received as sent;
#  - the daemon's resident memory does not grow once it has run for a second: VmRSS and VmHWM
#    from /proc/PID/status, sampled every 0.2 s, stay at or below their value at 1 s plus the
#    slack RSS_SLACK_KB (default 64).
# The capture is generated on the fly (pfsyncgen --random, fixed seed) and streamed to the daemon
# through a pipe (-r -), so no capture file is written; a second generator run prints the totals.
# nfcapd's socket buffer is as large as net.core.rmem_max lets it be; a pacer between generator
# and daemon holds the stream back while nfcapd's receive queue is over a quarter of it, so that
# the collector can never be overrun, however fast the daemon is.
#
# Figures of one run on the development machine (15 cores, 10,000,000 states each, seed 7; the
# sandbox on; the pacer hands the daemon one message at a time, so each goes out as its own
# datagram, as on a quiet sync network):
#   v5: 41 s; 10,539,152 datagrams sent and received, none dropped; 23,534,673 flows,
#       338,326,048,115,462 packets, 34,232,036,774,847,750 bytes at nfcapd, equal to the
#       capture's; no sequence errors; VmRSS and VmHWM 4780 kB at 1 s and throughout.
#   v9: 13 s; 2,223,152 datagrams; 19,701,624 flows, 83,181,402,764,239 packets,
#       8,472,707,780,814,824 bytes, equal to the capture's; VmRSS and VmHWM 4744 kB throughout.
#
# Needs root (a network namespace of its own), nfcapd and a built tree: TALLYD and PFSYNCGEN, or
# BUILD (default build/release, else build). SOAK_VERSIONS picks the runs (default "5 9").
set -euo pipefail
cd "$(dirname "$0")/.."
STATES=${1:-10000000}
SLACK=${RSS_SLACK_KB:-64}
BUILD=${BUILD:-$( [ -x build/release/src/tallyd ] && echo build/release || echo build )}
TALLYD=$(realpath "${TALLYD:-$BUILD/src/tallyd}")
PFSYNCGEN=$(realpath "${PFSYNCGEN:-$BUILD/tools/pfsyncgen}")
export TALLYD PFSYNCGEN

if [ "${SOAK_IN_NETNS:-0}" != 1 ]; then
  [ "$(id -u)" = 0 ] || { echo "soak.sh: needs root (network namespace)" >&2; exit 1; }
  exec env SOAK_IN_NETNS=1 unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$0" "$@"
fi

work=$(mktemp -d /tmp/tallyd-soak.XXXXXX)
nfpid=""
dpid=""
cleanup() {
  [ -n "$dpid" ] && kill "$dpid" 2>/dev/null || true
  [ -n "$nfpid" ] && kill "$nfpid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

udp_counter() { # field of the Udp line of /proc/net/snmp (this namespace only)
  awk -v f="$1" '/^Udp:/ { if (!n) { for (i = 2; i <= NF; i++) col[$i] = i; n = 1 } else print $col[f] }' /proc/net/snmp
}

# pacer PORT RCVBUF: copies standard input to output, waiting while the receive queue of the UDP
# socket bound to 127.0.0.1:PORT holds more than RCVBUF/4 bytes.
pacer() {
  python3 -c '
import sys, time
port, limit = int(sys.argv[1]), int(sys.argv[2]) // 4
key = ":%04X" % port
def queued():
    with open("/proc/net/udp") as f:
        for line in f:
            p = line.split()
            if p[1].endswith(key) and p[1].startswith("0100007F"):
                return int(p[4].split(":")[1], 16)
    return 0
src, dst = sys.stdin.buffer, sys.stdout.buffer
while True:
    chunk = src.read(64 << 10)
    if not chunk:
        break
    while queued() > limit:
        time.sleep(0.001)
    dst.write(chunk)
    dst.flush()
' "$1" "$2"
}

run_version() {
  local v=$1; shift
  local gen=("$PFSYNCGEN" --random "$STATES" --seed 7 "$@")
  local dir=$work/nfcapd-v$v port=2055
  mkdir -p "$dir"
  "${gen[@]}" --totals -q -o /dev/null >"$work/totals-v$v"
  local want_flows want_packets want_bytes
  want_flows=$(sed -n "s/^v${v}_flows=//p" "$work/totals-v$v")
  want_packets=$(sed -n "s/^v${v}_packets=//p" "$work/totals-v$v")
  want_bytes=$(sed -n "s/^v${v}_bytes=//p" "$work/totals-v$v")

  local rmem=$(($(cat /proc/sys/net/core/rmem_max)))
  nfcapd -w "$dir" -b 127.0.0.1 -p $port -t 3600 -B "$rmem" >"$work/nfcapd-v$v.log" 2>&1 &
  nfpid=$!
  for _ in $(seq 100); do
    ss -Hlun "sport = :$port" | grep -q . && break
    sleep 0.1
  done
  local rcvbuf
  rcvbuf=$(ss -Hlunm "sport = :$port" | sed -n 's/.*rb\([0-9]*\).*/\1/p' | head -1)
  local sent0 recv0 drop0
  sent0=$(udp_counter OutDatagrams); recv0=$(udp_counter InDatagrams); drop0=$(udp_counter RcvbufErrors)

  local t0=$SECONDS
  "${gen[@]}" -q -o - | pacer $port "$rcvbuf" | "$TALLYD" -r - -v "$v" -n 127.0.0.1:$port \
    2>"$work/tallyd-v$v.log" &
  dpid=$!
  local start base_rss="" base_hwm="" max_rss=0 max_hwm=0 rss hwm now
  start=$(date +%s%N)
  while kill -0 "$dpid" 2>/dev/null; do
    rss=$(awk '/^VmRSS:/ { print $2 }' /proc/$dpid/status 2>/dev/null || true)
    hwm=$(awk '/^VmHWM:/ { print $2 }' /proc/$dpid/status 2>/dev/null || true)
    [ -n "$rss" ] && [ -n "$hwm" ] || break
    now=$(date +%s%N)
    if [ $(( (now - start) / 1000000 )) -ge 1000 ]; then
      [ -z "$base_rss" ] && base_rss=$rss base_hwm=$hwm
      [ "$rss" -gt "$max_rss" ] && max_rss=$rss
      [ "$hwm" -gt "$max_hwm" ] && max_hwm=$hwm
    fi
    sleep 0.2
  done
  local status=0
  wait "$dpid" || status=$?
  dpid=""
  local secs=$((SECONDS - t0))
  # let nfcapd take in what is still queued, then close its file
  for _ in $(seq 100); do
    [ "$(ss -Hlunm "sport = :$port" | awk '{ print $2 }' | head -1)" = 0 ] && break
    sleep 0.1
  done
  kill -TERM "$nfpid"; wait "$nfpid" || true; nfpid=""
  local sent recv drop
  sent=$(( $(udp_counter OutDatagrams) - sent0 ))
  recv=$(( $(udp_counter InDatagrams) - recv0 ))
  drop=$(( $(udp_counter RcvbufErrors) - drop0 ))

  # nfcapd logs one Ident line per file it closes; a run across a full hour makes two.
  # Summed in the shell's 64-bit arithmetic: the byte totals are beyond a double's exact range.
  local got_flows=0 got_packets=0 got_bytes=0 seqerr=0 bad=0 f p b s x
  while read -r f p b s x; do
    got_flows=$((got_flows + f)) got_packets=$((got_packets + p)) got_bytes=$((got_bytes + b))
    seqerr=$((seqerr + s)) bad=$((bad + x))
  done < <(sed -n 's/.*Ident:.*Flows: \([0-9]*\), Packets: \([0-9]*\), Bytes: \([0-9]*\), Sequence Errors: \([0-9]*\), Bad Packets: \([0-9]*\).*/\1 \2 \3 \4 \5/p' \
    "$work/nfcapd-v$v.log")

  echo "v$v: $STATES states in ${secs}s, exit status $status; datagrams sent $sent, received $recv," \
    "dropped $drop; nfcapd: flows $got_flows, packets $got_packets, bytes $got_bytes," \
    "sequence errors $seqerr, bad packets $bad; capture: flows $want_flows, packets $want_packets," \
    "bytes $want_bytes; RSS at 1 s ${base_rss:-?} kB, max after ${max_rss} kB; HWM at 1 s" \
    "${base_hwm:-?} kB, peak ${max_hwm} kB"
  local fail=0
  [ "$status" = 0 ] || { echo "v$v: daemon exit status $status" >&2; fail=1; }
  grep -q "Exiting on pcap EOF" "$work/tallyd-v$v.log" || { echo "v$v: no EOF notice" >&2; fail=1; }
  [ "$drop" = 0 ] && [ "$sent" = "$recv" ] || { echo "v$v: datagrams lost" >&2; fail=1; }
  [ "$got_packets" = "$want_packets" ] || { echo "v$v: packet totals differ" >&2; fail=1; }
  [ "$got_bytes" = "$want_bytes" ] || { echo "v$v: byte totals differ" >&2; fail=1; }
  [ "$got_flows" = "$want_flows" ] || { echo "v$v: flow counts differ" >&2; fail=1; }
  [ "$seqerr" = 0 ] && [ "$bad" = 0 ] || { echo "v$v: nfcapd saw sequence errors or bad packets" >&2; fail=1; }
  if [ -z "$base_rss" ]; then
    echo "v$v: the run ended within a second; no memory figures" >&2; fail=1
  elif [ "$max_rss" -gt $((base_rss + SLACK)) ] || [ "$max_hwm" -gt $((base_hwm + SLACK)) ]; then
    echo "v$v: resident memory grew after the first second" >&2; fail=1
  fi
  rm -rf "$dir"
  return $fail
}

rc=0
for v in ${SOAK_VERSIONS:-5 9}; do
  case $v in
  5) run_version 5 --big 0.05 || rc=1 ;;
  9) run_version 9 || rc=1 ;;
  esac
done
[ $rc = 0 ] && echo "soak passed" || echo "soak FAILED" >&2
exit $rc
