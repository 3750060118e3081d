#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""A collector whose next hop does not answer: the collector's address, or the gateway of the
route to it, is on a veth link whose other end, in a namespace of the test's own, has no address
and answers no ARP or neighbour solicitation. Every send succeeds and nothing arrives; the daemon
must say so once (the neighbour entry failed), count the datagrams sent meanwhile and their
flows as lost, and say once when the next hop answers again (its address given to the other
end), after which nothing more is counted lost. IPv4 and IPv6, on the link and through a
gateway."""

import contextlib
import os
import signal
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

NETNS_MARK = "TALLYD_NEXT_HOP_NETNS"
# The collector, its next hop, and the address of this end of the link: the collector on the
# link, or behind a gateway on it.
CASES = [
    ("ipv4 on the link", "10.77.0.2", "10.77.0.2", "10.77.0.1/24"),
    ("ipv4 through a gateway", "10.88.0.5", "10.77.0.254", "10.77.0.1/24"),
    ("ipv6 on the link", "2001:db8:77::2", "2001:db8:77::2", "2001:db8:77::1/64"),
]


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


def frame(n):
    """A pfsync deletion message of one IPv4 state with packets one way only: one flow."""
    s = bytearray(240)
    s[24:28] = bytes([10, 1, n >> 8 & 0xff, n & 0xff])
    s[40:42] = struct.pack("!H", 1000 + n % 60000)
    s[72:76] = bytes([198, 51, 100, 7])
    s[88:90] = struct.pack("!H", 80)
    s[196:204] = struct.pack("!Q", 3)
    s[212:220] = struct.pack("!Q", 300)
    s[232], s[233], s[234] = 2, 6, 2
    msg = bytes([3, 0, 3, 1]) + b"\0" * 16 + bytes(s)
    return struct.pack("<IIII", 1700000000 + n, 0, len(msg), len(msg)) + msg


@support.need_root
@support.in_own_netns(NETNS_MARK)
@support.need_tool("ip")
class SilentNextHop(unittest.TestCase):
    def setUp(self):
        self.peer = f"tallyd-nh-{os.getpid()}"
        ip("netns", "add", self.peer)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.peer], timeout=10)
        ip("link", "add", "nh0", "type", "veth", "peer", "name", "nh1", "netns", self.peer)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "nh0"], capture_output=True,
                        timeout=10)
        ip("link", "set", "nh0", "up")
        ip("-n", self.peer, "link", "set", "nh1", "up")

    def test_a_silent_next_hop_is_warned_about_and_its_datagrams_counted_lost(self):
        for name, collector, hop, ours in CASES:
            with self.subTest(name), contextlib.ExitStack() as undo:
                self.silent_next_hop(undo, collector, hop, ours)

    def silent_next_hop(self, undo, collector, hop, ours):
        v6 = ":" in collector
        fam = ["-6"] if v6 else []
        ip(*fam, "addr", "add", ours, "dev", "nh0", *(["nodad"] if v6 else []))
        undo.callback(ip, *fam, "addr", "del", ours, "dev", "nh0")
        if hop != collector:
            ip("route", "add", f"{collector}/32", "via", hop, "dev", "nh0")
            undo.callback(ip, "route", "del", f"{collector}/32")
        name = f"[{collector}]:2055" if v6 else f"{collector}:2055"
        d = subprocess.Popen([*support.WRAPPER, support.TALLYD, "-r", "-", "-v", "5", "-n", name],
                             stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        undo.callback(support.reap, [d])
        log = support.StderrReader(d)
        d.stdin.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 246))
        sent = 0

        def send(n):
            nonlocal sent
            for _ in range(n):
                d.stdin.write(frame(sent))
                sent += 1
            d.stdin.flush()

        def summary():
            asked = len(log.summaries()) + 1
            os.kill(d.pid, signal.SIGUSR1)
            self.assertTrue(support.wait_for(lambda: len(log.summaries()) >= asked, 30))
            return log.summaries()[-1]

        def counts(s):
            return {k: s[k] for k in ("flows", "datagrams", "send_failed", "flows_lost",
                                      "no_next_hop")}

        warning = (f"Collector {name} ({collector}): no answer from its next hop {hop} (its "
                   "neighbour entry failed): datagrams to it are lost")
        # The first datagram waits for the neighbour's answer, which never comes.
        send(1)
        self.assertTrue(support.wait_for(lambda: log.has(warning), 30), log.lines)
        self.assertTrue(support.wait_for(lambda: summary()["datagrams"] == 1, 30))
        # Ten more, one datagram each, while it stays silent: all counted lost, with the first,
        # which waited for an answer that never came.
        for _ in range(10):
            send(1)
            self.assertTrue(support.wait_for(lambda: summary()["datagrams"] == sent, 30),
                            (log.lines, log.summaries()[-1]))
        self.assertEqual(counts(summary()), {"flows": 11, "datagrams": 11, "send_failed": 0,
                                             "flows_lost": 11, "no_next_hop": 11})
        # The address comes to the other end: the next datagram's probe is answered.
        plen = ours.split("/")[1]
        ip("-n", self.peer, *fam, "addr", "add", f"{hop}/{plen}", "dev", "nh1",
           *(["nodad"] if v6 else []))
        undo.callback(ip, "-n", self.peer, *fam, "addr", "del", f"{hop}/{plen}", "dev", "nh1")
        again = f"Collector {name} ({collector}): its next hop answers again"
        self.assertTrue(support.wait_for(lambda: (send(1), log.has(again))[1], 30, step=0.2),
                        log.lines)
        at_return = summary()
        # Five more (frames that wait together in the pipe share a datagram).
        send(5)
        self.assertTrue(support.wait_for(lambda: summary()["flows"] == sent, 30),
                        (sent, log.lines, log.summaries()[-1]))
        d.stdin.close()
        self.assertEqual(d.wait(30), 0)
        log.thread.join(10)
        final = log.summaries()[-1]
        # Nothing after the return is counted lost; the warning was written once.
        self.assertEqual(final["no_next_hop"], at_return["no_next_hop"])
        # (A late "unreachable" for a datagram that waited on the last probe may still count
        # one or two sent as it returned; never the five sent after.)
        self.assertLessEqual(final["flows_lost"] - at_return["flows_lost"], 2, final)
        self.assertEqual(final["flows"], sent)
        self.assertEqual(log.count("no answer from its next hop"), 1, log.lines)
        self.assertEqual(log.count("its next hop answers again"), 1, log.lines)

    def test_a_next_hop_that_answered_is_counted_lost_only_from_its_failure(self):
        # The collector's host answers, then leaves the link: what went out while its entry was
        # still valid may have arrived, and is not counted lost; from the failure on it is.
        for key, value in (("base_reachable_time_ms", "1000"), ("delay_first_probe_time", "1")):
            with open(f"/proc/sys/net/ipv4/neigh/nh0/{key}", "w") as f:
                f.write(value)
        ip("addr", "add", "10.77.0.1/24", "dev", "nh0")
        ip("-n", self.peer, "addr", "add", "10.77.0.2/24", "dev", "nh1")
        d = subprocess.Popen([*support.WRAPPER, support.TALLYD, "-r", "-", "-v", "5", "-n",
                              "10.77.0.2:2055"], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(support.reap, [d])
        log = support.StderrReader(d)
        d.stdin.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 246))
        sent = 0

        def send():
            nonlocal sent
            d.stdin.write(frame(sent))
            d.stdin.flush()
            sent += 1

        def neighbour():
            return subprocess.run(["ip", "neigh", "show", "10.77.0.2", "dev", "nh0"],
                                  capture_output=True, text=True, timeout=10).stdout
        send()
        self.assertTrue(support.wait_for(lambda: "REACHABLE" in neighbour(), 30), neighbour())
        ip("-n", self.peer, "addr", "del", "10.77.0.2/24", "dev", "nh1")
        self.assertTrue(support.wait_for(lambda: (send(), log.has("no answer from its next hop"))[1],
                                         60, step=0.3), log.lines)
        d.stdin.close()
        self.assertEqual(d.wait(30), 0)
        log.thread.join(10)
        final = log.summaries()[-1]
        # Only a frame or two can have gone out after the failure was announced.
        self.assertGreaterEqual(final["flows"], 5)
        self.assertLessEqual(final["no_next_hop"], 2, final)
        # What the failure turned away ("no route to host", the datagrams that waited for its
        # probes) is lost too; the first frame, answered, is not.
        self.assertGreaterEqual(final["flows_lost"], final["no_next_hop"])
        self.assertLess(final["flows_lost"], final["flows"], final)


if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
