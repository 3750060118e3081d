#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""Checks that bench/limit sends the daemon's records, so that the bench never measures the
daemon against a yardstick that does less: tallyd and the limit read one small capture (both
families, NAT, counters above 2^32) in turn into nfcapd, and nfdump must read the same records
from both, field by field, but for the interface indexes (the limit's are constants) and what
the collector adds. v9 flow times are compared as durations: a v9 record's times are reckoned
from its datagram's header, whose whole seconds differ with the frame that finished it.
    python3 bench/limit_check.py TALLYD LIMIT PFSYNCGEN
Exit status 1 when a version's records differ."""

import collections
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

IGNORED = {"received", "input_snmp", "output_snmp", "export_sysid", "ip4_router", "ip6_router",
           "label"}


def stamp_ms(text):
    day, _, clock = text.partition("T")
    h, m, s = clock.split(":")
    return (int(h) * 3600 + int(m) * 60) * 1000 + round(float(s) * 1000), day


def queued(port):
    """Bytes waiting in the receive queue of the UDP socket bound to port, or None."""
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            v = line.split()
            if int(v[1].split(":")[1], 16) == port:
                return int(v[4].split(":")[1], 16)
    return None


def wait_for(cond, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def records(cmd, version, capture):
    with tempfile.TemporaryDirectory(prefix="limit-check-%d-" % os.getpid()) as tmp:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        # The limit sends what it holds at the end in a burst of segmented sends: a receive
        # buffer of 4 MiB (the usual net.core.rmem_max) holds them.
        nf = subprocess.Popen(["nfcapd", "-w", tmp, "-b", "127.0.0.1", "-p", str(port), "-t",
                               "3600", "-B", str(4 << 20)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        try:
            if not wait_for(lambda: queued(port) is not None, 10):
                raise RuntimeError("nfcapd did not start")
            subprocess.run(cmd + ["-v", str(version), "-r", capture, "-n", "127.0.0.1:%d" % port],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # Everything taken in (queue empty for a moment) before it is told to stop.
            if not wait_for(lambda: queued(port) == 0, 30):
                raise RuntimeError("nfcapd did not take in its datagrams")
            time.sleep(0.3)
        finally:
            nf.send_signal(signal.SIGTERM)
            nf.wait(30)
        out = []
        for name in sorted(os.listdir(tmp)):
            if not name.startswith("nfcapd.2"):
                continue
            text = subprocess.run(["nfdump", "-r", os.path.join(tmp, name), "-o", "json"],
                                  capture_output=True, text=True, check=True,
                                  env=dict(os.environ, TZ="UTC")).stdout.strip()
            if text and "No matching flows" not in text:
                out += json.loads(text)
    rows = collections.Counter()
    for r in out:
        r = {k: v for k, v in r.items() if k not in IGNORED}
        if version == 9:
            first, last = stamp_ms(r.pop("first")), stamp_ms(r.pop("last"))
            r["duration_ms"] = last[0] - first[0] + (0 if first[1] == last[1] else 86400000)
        rows[json.dumps(r, sort_keys=True)] += 1
    return rows


def main():
    tallyd, limit, pfsyncgen = sys.argv[1:4]
    failed = 0
    with tempfile.TemporaryDirectory(prefix="limit-check-%d-" % os.getpid()) as tmp:
        capture = os.path.join(tmp, "states.pcap")
        # Enough states for several datagrams of every lane and a state above 2^32 or two.
        subprocess.run([pfsyncgen, "--random", "3000", "--seed", "7", "--mix", "high",
                        "--per-msg", "1-8", "--nat", "0.3", "-q", "-o", capture], check=True)
        for v in (5, 9, 10):
            want = records([tallyd, "-d"], v, capture)
            got = records([limit], v, capture)
            if got != want or not want:
                failed += 1
                print("limit_check: v%d: %d records of tallyd, %d of the limit, %d differ"
                      % (v, sum(want.values()), sum(got.values()),
                         sum(((want - got) + (got - want)).values())))
                for row in list((want - got).elements())[:2]:
                    print("  tallyd only: " + row)
                for row in list((got - want).elements())[:2]:
                    print("  limit only:  " + row)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
