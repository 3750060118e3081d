#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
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

# What each run's summary line must count for the sample: 12 deletion messages and one
# update (13 frames), 17 states; v5 and v1 pass over the 5 IPv6 states, v9 sends them all.
# Every other count must be 0, but lookups_*, which depend on this host's routes.
want_v5="frames=13 not_deletion=1 messages=12 states=17 skipped_af=5 flows=23 datagrams=1"
want_v9="frames=13 not_deletion=1 messages=12 states=17 skipped_af=0 flows=32 datagrams=4 template_datagrams=4"
echo "   Each summary should read $want_v5 for v5 and v1,"
echo "   $want_v9 for v9; every other count 0 (lookups_* vary)."

# Shows the run's summary line (LOG_INFO, the last line) and checks it against $1.
summary() {
  local line key value
  line=$(sed -n 's/^.*: summary /summary /p' "$work/tallyd.log")
  echo "$line"
  for key in ${line#summary }; do
    value=${key#*=}
    case " $1 " in
      *" $key "*) ;;
      *" ${key%%=*}="*) echo "demo: expected ${key%%=*} as in: $1" >&2; exit 1 ;;
      *) case $key in lookups_*) ;; *) [ "$value" = 0 ] ||
           { echo "demo: expected ${key%%=*}=0" >&2; exit 1; } ;; esac ;;
    esac
  done
}
run() {
  local want=$1
  shift
  echo "== $tallyd $*"
  "$tallyd" "$@" 2>"$work/tallyd.log" || { cat "$work/tallyd.log" >&2; exit 1; }
  summary "$want"
}
run "$want_v5" -r "$sample" -n "127.0.0.1:$port"
run "$want_v5" -r "$sample" -n "127.0.0.1:$port" -v 1
# v9 from a pipe, as from `tcpdump -w -`: the frames' own time stamps give the flow times.
echo "== cat $sample | $tallyd -r - -n 127.0.0.1:$port -v 9"
cat "$sample" | "$tallyd" -r - -n "127.0.0.1:$port" -v 9 2>"$work/tallyd.log" ||
  { cat "$work/tallyd.log" >&2; exit 1; }
summary "$want_v9"

# nfcapd writes its file when it stops, and drops what it has not read yet, and a datagram it
# holds but has not stored: stop it once its socket is empty and it waits in recvfrom again
# (the system call numbers of recvfrom, recvmsg and recvmmsg, by machine).
case $(uname -m) in
  x86_64) receive=" 45 47 299 " ;;
  aarch64) receive=" 207 212 243 " ;;
  *) receive= ;;
esac
nfcapd_idle() {
  local task nr
  [ "$(ss -Hlun "sport = :$port" | awk '{ s += $2 } END { print s + 0 }')" = 0 ] || return 1
  [ -n "$receive" ] || return 0 # no way to tell: an empty socket must do
  for task in /proc/"$nfcapd_pid"/task/*; do
    read -r nr _ <"$task/syscall" 2>/dev/null || continue
    case $receive in *" $nr "*) return 0 ;; esac
  done
  return 1
}
for _ in $(seq 600); do
  nfcapd_idle && break
  sleep 0.1
done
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
