#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Writes an interface map for tallyd -M from a FreeBSD firewall's own interface list and
# routing table, on standard output. Run it on the firewall:
#   sh ifmap-from-netstat.sh > ifmap.txt
# or elsewhere on what the firewall printed:
#   sh ifmap-from-netstat.sh NETSTAT-IN.txt NETSTAT-RN.txt      (netstat -in, netstat -rn)
# Every route becomes "DESTINATION INDEX # NETIF": the index of the interface in its Netif
# column, read from that interface's <Link#N> row of netstat -in. "default" becomes 0.0.0.0/0
# or ::/0; routes of a link-local scope (fe80::%em0/64, ff02::%em0/32) are left out.
set -eu
if [ $# -eq 2 ]; then
  links=$1
  routes=$2
elif [ $# -eq 0 ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  netstat -in >"$tmp/links"
  netstat -rn >"$tmp/routes"
  links=$tmp/links
  routes=$tmp/routes
else
  echo "usage: $0 [NETSTAT-IN NETSTAT-RN]" >&2
  exit 2
fi
awk '
  FNR == NR {
    # netstat -in: the link-level row of each interface (a down one has a "*" after its name)
    if ($3 ~ /^<Link#[0-9]+>$/) {
      name = $1; sub(/\*$/, "", name)
      n = $3; gsub(/[^0-9]/, "", n)
      index_of[name] = n
    }
    next
  }
  /^[A-Za-z][A-Za-z0-9 ]*:$/ {
    # a family: Internet:, Internet6: (any other is left out)
    dflt = $0 == "Internet:" ? "0.0.0.0/0" : $0 == "Internet6:" ? "::/0" : ""
    col = 0
    next
  }
  $1 == "Destination" { for (i = 1; i <= NF; i++) if ($i == "Netif") col = i; next }
  dflt == "" || col == 0 || NF < col || !($col in index_of) || $1 ~ /%/ { next }
  {
    dst = $1 == "default" ? dflt : $1
    if (!(dst in seen)) { seen[dst] = 1; print dst, index_of[$col], "#", $col }
  }
' "$links" "$routes"
