# SPDX-License-Identifier: BSD-2-Clause
"""A collector that goes away and comes back, as the operator sees it through the daemon's log
and counters and through what nfcapd stored.

An outage of 6 s of an nfcapd on another host (a network namespace over a veth, whose closed port
answers about once a second, as a real host's does), the daemon fed one frame every 100 ms: one
warning, one "takes datagrams again" line once it is back, none before; the flows counted lost are
those that nfcapd did not store (the other host's count of datagrams to its closed port says the
same). A second collector beside it, on loopback, loses nothing and stores every flow.

A quiet restart (v9 and IPFIX): nfcapd stopped and started again while the daemon sends nothing,
then more states: the first datagram after the quiet spell carries the templates, and nfcapd
stores every flow after the restart.

Two collectors that need the templates at different times (v9 and IPFIX): the summary's totals
are the sums of the per-collector lines, and each line says what its collector took."""

import os
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from test_faults import message, state  # noqa: E402

NETNS_MARK = "TALLYD_OUTAGE_NETNS"
# A frame: ten states with packets one way, ten flows, one datagram (v9 would fill one per
# direction of states with packets both ways).
STATES = 10
FLOWS = STATES
FAR, NEAR = "10.77.0.2", "127.0.0.1"


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, timeout=30)


def pcap_header():
    return struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 246)


def frame(k, at):
    """Frame k: its own ten states (ports tell every flow apart), stamped at `at` seconds."""
    data = message([state(lan=("10.0.%d.%d" % (k // 200, k % 200 + 1), 1000 + i), pkts=(10, 0))
                    for i in range(STATES)])
    sec = int(at)
    return struct.pack("<IIII", sec, int((at - sec) * 1e6), len(data), len(data)) + data


def snmp(ns, group, key):
    """A counter of /proc/net/snmp in network namespace ns."""
    out = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"], check=True,
                         capture_output=True, text=True, timeout=30).stdout
    rows = [line.split() for line in out.splitlines() if line.startswith(group + ":")]
    return int(rows[1][rows[0].index(key)])


class Daemon:
    """The daemon reading a capture from a pipe, fed one frame at a time."""

    def __init__(self, test, version, *targets, options=()):
        self.p = subprocess.Popen([*support.WRAPPER, support.TALLYD, "-d", "-r", "-", "-v",
                                   str(version), *options,
                                   *[a for t in targets for a in ("-n", t)]],
                                  stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(support.reap, [self.p])
        self.log = support.StderrReader(self.p)
        self.test = test
        self.k = 0
        self.p.stdin.write(pcap_header())
        self.p.stdin.flush()
        self.test.assertTrue(support.wait_for(lambda: self.log.has("reading standard input"), 30),
                             self.log.lines)

    def feed(self, at):
        """One frame, handled (its datagram sent) before this returns."""
        self.p.stdin.write(frame(self.k, at))
        self.p.stdin.flush()
        self.k += 1
        self.test.assertTrue(support.wait_for(lambda: support.fed(self.p), 30), self.log.lines)

    def end(self):
        self.p.stdin.close()
        self.test.assertEqual(self.p.wait(30), 0, self.log.lines)
        self.log.thread.join(10)
        (summary,) = self.log.summaries()
        return summary


def collector_lines(raw):
    """The per-collector lines after the summary: {"HOST:PORT": {key: n}}."""
    out = {}
    for line in support.log_lines(raw, summary=True):
        if line.startswith("collector "):
            _, name, _addr, *kv = line.split()
            out[name] = {k: int(v) for k, v in (f.split("=") for f in kv)}
    return out


@support.need_root
@support.need_tool("nfcapd", "nfdump")
@support.in_own_netns(NETNS_MARK)
class FarCollectorOutage(unittest.TestCase):
    """The far collector sits in namespace B behind a veth (o0 10.77.0.1 here, o1 10.77.0.2
    there), so its closed port answers at the rate a real host's does."""

    OUTAGE = 6.0

    @classmethod
    def setUpClass(cls):
        cls.ns = "tallyd-outage-%d" % os.getpid()
        run("ip", "netns", "add", cls.ns)
        cls.addClassCleanup(run, "ip", "netns", "del", cls.ns)
        run("ip", "link", "add", "o0", "type", "veth", "peer", "name", "o1", "netns", cls.ns)
        run("ip", "addr", "add", "10.77.0.1/24", "dev", "o0")
        run("ip", "link", "set", "o0", "up")
        for cmd in (["ip", "addr", "add", FAR + "/24", "dev", "o1"], ["ip", "link", "set", "o1", "up"],
                    ["ip", "link", "set", "lo", "up"]):
            run("ip", "netns", "exec", cls.ns, *cmd)

    def outage(self, version):
        port = support.free_udp_port()
        far = support.Nfcapd(FAR, port, netns=self.ns)
        self.addCleanup(far.cleanup)
        near = support.Nfcapd(NEAR)
        self.addCleanup(near.cleanup)
        d = Daemon(self, version, far.target, near.target)
        target = f"{FAR}:{port} ({FAR})"
        refused, again = f"Collector {target}: Connection refused", f"Collector {target} " \
            "takes datagrams again"
        t = 1700000000.0
        for _ in range(5):
            d.feed(t)
            t += 0.1
        far.stop()  # the port closed: what it took is stored
        closed = snmp(self.ns, "Udp", "NoPorts")
        end = time.monotonic() + self.OUTAGE
        while time.monotonic() < end:
            d.feed(t)
            t += 0.1
            time.sleep(0.1)
        # The last datagram before the return draws an answer (the host's second has passed),
        # read once the collector is back: from the first refusal to the last, all counted.
        answers = snmp(self.ns, "Icmp", "OutDestUnreachs")
        time.sleep(1.1)
        d.feed(t)
        t += 0.1
        self.assertTrue(support.wait_for(
            lambda: snmp(self.ns, "Icmp", "OutDestUnreachs") > answers, 10))
        turned_away = snmp(self.ns, "Udp", "NoPorts") - closed
        back = support.Nfcapd(FAR, port, netns=self.ns)
        self.addCleanup(back.cleanup)
        returned_at = len(support.log_lines(d.log.raw))
        # Back once a datagram sent 3 s after the last refusal has drawn none for 3 s more.
        end = time.monotonic() + 30
        while not d.log.has(again) and time.monotonic() < end:
            d.feed(t)
            t += 0.1
            time.sleep(0.1)
        for _ in range(3):
            d.feed(t)
            t += 0.1
        s = d.end()
        stored = len(far.flows()) + len(back.flows())
        lines = support.log_lines(d.log.raw)
        held = [ln for ln in lines if ln.startswith("before that, the same warning: ")]
        per = collector_lines(d.log.raw)
        figures = {
            "refused lines": lines.count(refused),
            "again lines": lines.count(again),
            "again before the return": lines[:returned_at].count(again),
            "held back": int(held[0].split()[5]) if held else 0,
            "pending_errors": s["pending_errors"],
            "flows": s["flows"], "flows_lost": s["flows_lost"], "send_failed": s["send_failed"],
            "far flows": per[f"{FAR}:{port}"]["flows"],
            "far stored": stored,
            "far lost by nfcapd": per[f"{FAR}:{port}"]["flows"] - stored,
            "far flows_lost": per[f"{FAR}:{port}"]["flows_lost"],
            "datagrams turned away": turned_away,
            "near flows": per[f"{NEAR}:{near.port}"]["flows"],
            "near stored": len(near.flows()),
            "near flows_lost": per[f"{NEAR}:{near.port}"]["flows_lost"],
        }
        return figures, d.k

    def check(self, version):
        f, frames = self.outage(version)
        lost = f["datagrams turned away"] * FLOWS
        self.assertGreater(lost, 0, f)
        self.assertEqual({k: f[k] for k in ("refused lines", "again lines",
                                            "again before the return", "held back",
                                            "far lost by nfcapd", "far flows_lost", "flows_lost",
                                            "send_failed", "near stored", "near flows_lost",
                                            "near flows", "far flows")},
                         {"refused lines": 1, "again lines": 1, "again before the return": 0,
                          "held back": f["pending_errors"] - 1, "far lost by nfcapd": lost,
                          "far flows_lost": lost, "flows_lost": lost, "send_failed": 0,
                          "near stored": frames * FLOWS, "near flows_lost": 0,
                          "near flows": frames * FLOWS, "far flows": frames * FLOWS}, f)
        print(f"\nv{version} outage of {self.OUTAGE:.0f} s: {f}", file=sys.stderr)

    def test_v5(self):
        self.check(5)

    def test_v9(self):
        self.check(9)


@support.need_tool("nfcapd", "nfdump")
class QuietRestart(unittest.TestCase):
    """nfcapd restarted while the daemon sends nothing: no datagram draws a refusal, yet the
    first datagram after the quiet spell (2 s and more) carries the templates, so nfcapd stores
    every flow after the restart, long before the -p/-m refresh."""

    def restart(self, version):
        port = support.free_udp_port()
        first = support.Nfcapd(port=port)
        self.addCleanup(first.cleanup)
        d = Daemon(self, version, first.target)
        t = 1700000000.0
        for _ in range(3):
            d.feed(t)
            t += 0.5
        before = first.flows()  # stopped once it has stored what it took
        second = support.Nfcapd(port=port)
        self.addCleanup(second.cleanup)
        t += 2.0  # the capture's clock: nothing was sent for 2 s
        for _ in range(4):
            d.feed(t)
            t += 0.5
        s = d.end()
        after = second.flows()
        figures = {"stored before": len(before), "stored after": len(after),
                   "sent after": 4 * FLOWS, "template_datagrams": s["template_datagrams"],
                   "pending_errors": s["pending_errors"], "flows_lost": s["flows_lost"]}
        self.assertEqual(figures, {"stored before": 3 * FLOWS, "stored after": 4 * FLOWS,
                                   "sent after": 4 * FLOWS, "template_datagrams": 2,
                                   "pending_errors": 0, "flows_lost": 0}, figures)
        self.assertRegex(second.log_text(), r"Sequence Errors: 0, Bad Packets: 0")

    def test_v9(self):
        self.restart(9)

    def test_ipfix(self):
        self.restart(10)


class TotalsOfTwoCollectors(unittest.TestCase):
    """Two collectors on loopback that need the templates at different times: the first takes
    every datagram and gets them as -p 4 says, the second refuses the first three (nothing
    bound) and gets them after each refusal. The summary's totals are the sums of the
    collectors' lines, and each line says what its collector took."""

    REFUSED, TAKEN = 3, 8

    def totals(self, version):
        steady = support.UdpSink()
        self.addCleanup(steady.close)
        port = support.free_udp_port()
        target = f"127.0.0.1:{port}"
        d = Daemon(self, version, steady.target, target, options=("-p", "4"))
        t = 1700000000.0
        for _ in range(self.REFUSED):
            d.feed(t)
            t += 0.1
        self.assertTrue(support.wait_for(
            lambda: d.log.has(f"Collector {target} (127.0.0.1): Connection refused"), 30),
            d.log.lines)
        back = support.UdpSink(port=port)
        self.addCleanup(back.close)
        for _ in range(self.TAKEN):
            d.feed(t)
            t += 0.1
        s = d.end()
        per = collector_lines(d.log.raw)
        self.assertEqual(sorted(per), sorted([steady.target, target]), d.log.lines)
        a, b = per[steady.target], per[target]
        self.assertEqual(set(a), set(b))
        self.assertEqual({k: s[k] for k in a}, {k: a[k] + b[k] for k in a})
        # Set id of the templates, first after the header.
        head, template_set = (20, 0) if version == 9 else (16, 2)

        def with_templates(dgrams):
            return sum(1 for g in dgrams if struct.unpack_from("!H", g, head)[0] == template_set)
        got_a, got_b = steady.drain(), back.drain()
        sent = self.REFUSED + self.TAKEN
        self.assertEqual((a["datagrams"], b["datagrams"]), (sent, sent))
        self.assertEqual((len(got_a), len(got_b)), (sent, self.TAKEN))
        self.assertEqual(a["template_datagrams"], with_templates(got_a))
        # Each refused datagram carried the templates: the first, and those after a refusal.
        self.assertEqual(b["template_datagrams"], with_templates(got_b) + self.REFUSED)
        self.assertGreater(b["template_datagrams"], a["template_datagrams"])
        self.assertEqual((a["flows"], b["flows"]), (sent * FLOWS, sent * FLOWS))
        self.assertEqual((a["flows_lost"], b["flows_lost"]), (0, self.REFUSED * FLOWS))
        self.assertEqual((a["pending_errors"], b["pending_errors"]), (0, self.REFUSED))
        self.assertEqual(s["send_failed"], 0)

    def test_v9(self):
        self.totals(9)

    def test_ipfix(self):
        self.totals(10)


if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
