#!/bin/bash
# Runs a command in a network namespace of its own laid out like a small pf firewall, so that
# the daemon's interface lookups meet the same routing table on every machine:
#   lan0  10.0.0.1/16, fd00:0:0:1::1/64      (the inside hosts pfsyncgen writes)
#   wan0  198.51.100.2/24, fd00:ffff::2/64   default routes via .1 / ::1 (everything outside)
# with forwarding on for both families, as on a firewall. Needs root; the sink and the
# daemon talk over this namespace's own loopback.
#   bench/netns.sh CMD [ARG...]
set -euo pipefail
if [ "${TALLYD_BENCH_NETNS:-}" != 1 ]; then
  export TALLYD_BENCH_NETNS=1
  exec unshare -n "$0" "$@"
fi
ip link set lo up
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
    # (sysfs is the host's here: the state comes from the namespace's own netlink.)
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
exec "$@"
