#!/bin/bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs a command in a network namespace of its own laid out like a small pf firewall, so that
# the daemon's interface lookups meet the same routing table on every machine:
#   lan0  10.0.0.1/16, fd00:0:0:1::1/64      (the inside hosts pfsyncgen writes)
#   wan0  198.51.100.2/24, fd00:ffff::2/64   default routes via .1 / ::1 (everything outside)
# with forwarding on for both families, as on a firewall. Needs root; the sink and the
# daemon talk over this namespace's own loopback.
#
# A collector on its own host takes its datagrams in with its own CPU. On loopback the kernel
# delivers each one to the sink (and cuts a segmented send into its datagrams) in a softirq
# that runs in the sender, on its CPU and in its CPU time: a fifth of the daemon's time at 10^5
# states/s. With four CPUs or more, the loopback's receive is therefore steered to the last CPU
# the command may use (RPS, in this namespace's own sysfs) and the command runs on the others;
# the sink may run anywhere. TALLYD_BENCH_SINK_CPU says which CPU it is (unset: not steered);
# TALLYD_BENCH_STEER=0 leaves the receive in the sender, as before, to compare.
#   bench/netns.sh CMD [ARG...]
set -euo pipefail
if [ "${TALLYD_BENCH_NETNS:-}" != 1 ]; then
  export TALLYD_BENCH_NETNS=1
  exec unshare -n -m --propagation private "$0" "$@"
fi
ip link set lo up
# The CPU of the receive and the mask of it, from the CPUs this process may use (a namespace
# made inside a steered one keeps its CPU).
steer=$(python3 - <<'PY'
import os
cpus = sorted(os.sched_getaffinity(0))
prev = os.environ.get("TALLYD_BENCH_SINK_CPU")
if prev is not None or (len(cpus) >= 4 and os.environ.get("TALLYD_BENCH_STEER") != "0"):
    rx = int(prev) if prev is not None else cpus[-1]
    rest = ",".join(str(c) for c in cpus if c != rx)
    words = ["%08x" % ((1 << rx) >> (32 * i) & 0xffffffff) for i in range(rx // 32, -1, -1)]
    print(rx, ",".join(words), rest)
PY
)
if [ -n "$steer" ] && mount -t sysfs sysfs /sys 2>/dev/null &&
  echo "${steer#* }" | cut -d' ' -f1 > /sys/class/net/lo/queues/rx-0/rps_cpus 2>/dev/null; then
  export TALLYD_BENCH_SINK_CPU=${steer%% *}
  run=(taskset -c "${steer##* }")
else
  unset TALLYD_BENCH_SINK_CPU
  run=()
fi
for side in lan wan; do
  ip link add ${side}0 type veth peer name ${side}0p
  ip link set ${side}0 up
  ip link set ${side}0p up
done
sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
ip addr add 10.0.0.1/16 dev lan0
ip addr add 198.51.100.2/24 dev wan0
ip -6 addr add fd00:0:0:1::1/64 dev lan0 nodad
ip -6 addr add fd00:ffff::2/64 dev wan0 nodad
ip route add default via 198.51.100.1 dev wan0
ip -6 route add default via fd00:ffff::1 dev wan0
# Settled before anything is measured: each device's link-local address ends its duplicate
# detection up to 2 s after the link came up, and the kernel announces it with its routes. A
# daemon running at that moment drops its kept answers and reads the tables again (more
# questions to the kernel, and a re-read copy takes more memory): two of 27 runs at 10^4 states
# peaked 3.6 MiB higher that way. Bounded at 10 s; past it the run goes on and says so.
settled() {
  local dev
  for dev in lan0 lan0p wan0 wan0p; do
    # (from the namespace's own netlink: sysfs may be the host's)
    ip -o link show dev $dev | grep -q ' state UP ' || return 1
    [ -n "$(ip -6 -o addr show dev $dev scope link -tentative)" ] || return 1
  done
  [ -z "$(ip -6 -o addr show tentative)" ]
}
for _ in $(seq 100); do
  settled && break
  sleep 0.1
done
settled || echo "netns.sh: the namespace did not settle in 10 s (a link not up, or a link-local address missing or tentative)" >&2
exec "${run[@]}" "$@"
