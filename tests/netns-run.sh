#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Runs a test in a network namespace of its own with only loopback up, so that routing lookups
# answer the same on every machine: 127.0.0.0/8 through lo, every other address unreachable.
# Without the rights to make one (not root), the test runs where it is and is told so.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
TALLYD_NO_NETNS=1 exec "$@"
