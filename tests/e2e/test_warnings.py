# SPDX-License-Identifier: BSD-2-Clause
"""Warnings the operator reads, end to end: pfsync of another version and pfsync with a TTL
other than 255 are warned about per sender, naming it (and the TTL), each at most once a minute;
a collector outage under `-d` writes a handful of `send:` lines, the rest counted, not one line
per lost datagram."""

import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from pcapfile import read_pcap  # noqa: E402
from test_faults import StderrReader  # noqa: E402

NETNS_MARK = "TALLYD_WARNINGS_NETNS"
STATE = "state lan=10.1.1.1:1000 ext=198.51.100.7:80 pkts=3,4 bytes=300,400\n"


@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
class SenderWarnings(unittest.TestCase):
    def test_each_sender_and_ttl_is_named_once(self):
        # Two firewalls of other versions, a router in front of a third and a fourth: every
        # sender is told once (the repeats of each are only counted, and the counts told as the
        # daemon ends), one good message goes out.
        desc = "".join([
            "message version=6 src=192.0.2.1\n" + STATE,
            "message version=6 src=192.0.2.1\n" + STATE,
            "message version=7 src=192.0.2.7\n" + STATE,
            "message version=7 src=192.0.2.7\n" + STATE,
            "message ttl=64 src=192.0.2.1\n" + STATE,
            "message ttl=64 src=192.0.2.1\n" + STATE,
            "message ttl=1 src=198.51.100.5\n" + STATE,
            "message src=192.0.2.9\n" + STATE,
        ])
        with tempfile.TemporaryDirectory(prefix="tallyd-warn-") as tmp:
            cap = support.pfsyncgen(desc, os.path.join(tmp, "senders.pcap"), "-q",
                                    "--link", "ethernet")
            sink = support.UdpSink()
            try:
                r = support.tallyd("-r", cap, "-n", sink.target)
                got = sink.drain()
            finally:
                sink.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        warnings = [re.sub(r"in the last \d+ s$", "in the last S s", line)
                    for line in support.log_lines(r.stderr) if "Skipping" in line]
        self.assertEqual(warnings, [
            "Skipping pfsync version 6 from 192.0.2.1 (only version 3 is read, see CAVEATS in tallyd(8))",
            "Skipping pfsync version 7 from 192.0.2.7 (only version 3 is read, see CAVEATS in tallyd(8))",
            "Skipping pfsync from 192.0.2.1 with TTL 64",
            "Skipping pfsync from 198.51.100.5 with TTL 1",
            "Skipping pfsync of another version: 2 more in the last S s",
            "Skipping pfsync with a TTL other than 255: 1 more in the last S s",
        ])
        summary = support.summaries(r.stderr)[-1]
        self.assertEqual((summary["other_version"], summary["ttl"], summary["messages"]),
                         (4, 3, 1))
        self.assertEqual(len(got), 1)

    def test_message_cut_by_the_snapshot_length_is_a_runt(self):
        # In a file on each IPv4 link type, a message the capture cut in its records: the
        # "Runt pfsync packet" warning and counter, not a bad IPv4 header; the whole one after
        # it is exported.
        desc = "message caplen=200\n" + STATE + STATE + "message\n" + STATE
        for link in ("ethernet", "sll", "sll2", "raw", "ipv4", "null"):
            with self.subTest(link=link), tempfile.TemporaryDirectory(prefix="tallyd-cut-") as tmp:
                cap = support.pfsyncgen(desc, os.path.join(tmp, "cut.pcap"), "-q", "--link", link)
                r = support.tallyd("-r", cap, "-n", "127.0.0.1:9")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Runt pfsync packet", support.log_lines(r.stderr))
                s = support.summaries(r.stderr)[-1]
                self.assertEqual((s["runt_records"], s["bad_ip"], s["messages"]), (1, 0, 1), s)


def catches(pid, sig):
    """Whether process pid has a handler for sig (before that, the signal would end it)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return int(line.split()[1], 16) >> (sig - 1) & 1 == 1
    return False


@support.need_root
@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
class CollectorOutage(unittest.TestCase):
    def test_three_seconds_of_failed_sends_write_a_handful_of_lines(self):
        # The collector's network leaves the routing table for 3 s while a pipe keeps feeding
        # the daemon: each message is a datagram of its own, each fails.
        def ip(*args):
            subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)
        ip("link", "add", "w0", "type", "veth", "peer", "name", "w1")
        self.addCleanup(subprocess.run, ["ip", "link", "del", "w0"], capture_output=True,
                        timeout=10)
        ip("link", "set", "w0", "up")
        ip("link", "set", "w1", "up")
        ip("route", "add", "10.9.0.0/24", "dev", "w0")
        with tempfile.TemporaryDirectory(prefix="tallyd-outage-") as tmp:
            _, (frame,) = read_pcap(support.pfsyncgen("message\n" + STATE,
                                                      os.path.join(tmp, "one.pcap"), "-q"))
        record = struct.pack("<IIII", 1700000000, 0, len(frame), len(frame)) + frame
        d = subprocess.Popen([*support.WRAPPER, support.TALLYD, "-d", "-r", "-", "-n",
                              "10.9.0.2:2055"], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(support.reap, [d])
        log = StderrReader(d)
        # One message while the route is there; a summary line says that the daemon is
        # connected and in its loop (it may come before the message is taken).
        d.stdin.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 246) + record)
        d.stdin.flush()
        self.assertTrue(support.wait_for(lambda: catches(d.pid, signal.SIGUSR1), 20))
        d.send_signal(signal.SIGUSR1)
        self.assertTrue(support.wait_for(
            lambda: len(log.summaries()) >= 1, 20), log.lines)
        ip("route", "del", "10.9.0.0/24", "dev", "w0")
        start = time.monotonic()
        sent = 1
        while time.monotonic() - start < 3:
            if d.poll() is not None:
                log.thread.join(10)
                self.fail(log.lines)
            d.stdin.write(record)
            d.stdin.flush()
            sent += 1
            time.sleep(0.001)
        elapsed = time.monotonic() - start
        ip("route", "add", "10.9.0.0/24", "dev", "w0")
        d.stdin.close()
        self.assertEqual(d.wait(30), 0)
        log.thread.join(10)
        summary = log.summaries()[-1]
        self.assertEqual(summary["messages"], sent)
        failed = summary["send_failed"]
        self.assertGreater(failed, 100, "the outage failed too few sends to show anything")
        lines = [line for line in log.lines if line == "send: Network is unreachable"]
        held = [line for line in log.lines if line.startswith("send: ") and " more in the last " in line]
        # Five a second at most, and every failure is either written or counted.
        self.assertLessEqual(len(lines), 5 * (int(elapsed) + 2), log.lines[:40])
        self.assertGreaterEqual(len(lines), 1)
        self.assertEqual(len(lines) + sum(int(h.split()[1]) for h in held), failed, held)


if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
