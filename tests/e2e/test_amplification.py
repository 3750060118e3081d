# SPDX-License-Identifier: BSD-2-Clause
"""What a sender on the sync network can make a v5 daemon send, live in a network namespace of
the test's own (pfsync0 captured; pfsync0p sends pfsync in IP as a firewall does), counted at the
collector's socket: the first forged frame (one state with every counter 2^64 - 1) after a quiet
spell costs the burst of the chunk budget (24,576 chunks, two records each) and no more, under
2,000 datagrams; forged frames ten a second for ten seconds cost at most the burst and the
refill (8,192 chunks a second, under 1,000 datagrams), and every one of them is capped; a real
frame of 255 large states and one very large state (2^46 bytes each way) go out whole, every
byte and packet accounted for, as nfdump decodes them. A state with more bytes than its packets'
records can carry (the fixture fat-state.pcap: 1 packet, 10^10 bytes) is capped and counted,
and twenty of them are five warnings and one line of the end that counts the other fifteen."""

import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import support  # noqa: E402
from test_route_netns import host  # noqa: E402
from test_startup import LineReader  # noqa: E402

PF_OUT = 2
BURST = 3 << 13
PER_SECOND = 1 << 13
V5_SLOTS = 30
SO_RCVBUFFORCE = 33  # not in the socket module


def state(i, packets, nbytes):
    """A TCP state of 10.1.0.I:1000 -> 10.2.0.1:80 with these counters (each a pair, one per
    way)."""
    s = bytearray(240)
    s[24:48] = host("10.1.%d.%d" % (i // 250, i % 250 + 1), 1000)
    s[72:96] = host("10.2.0.1", 80)
    s[196:212] = struct.pack("!QQ", *packets)
    s[212:228] = struct.pack("!QQ", *nbytes)
    s[232], s[233], s[234] = 2, 6, PF_OUT
    return bytes(s)


def deletion(states):
    return bytes([3, 0, 3, len(states)]) + b"\0" * 16 + b"".join(states)


# Sends HEX frames out of IFNAME, one every INTERVAL seconds, as pf does (IPv4 protocol 240 to
# 224.0.0.240, TTL 255).
PACED = support.SEND_PFSYNC.replace(
    "for h in sys.argv[3:]:\n    s.sendto(bytes.fromhex(h), (\"224.0.0.240\", 0))\n",
    "import time\ninterval, frames = float(sys.argv[3]), sys.argv[4:]\n"
    "start = time.monotonic()\n"
    "for n, h in enumerate(frames):\n"
    "    time.sleep(max(0, start + n * interval - time.monotonic()))\n"
    "    s.sendto(bytes.fromhex(h), (\"224.0.0.240\", 0))\n")


class BigSink:
    """A collector socket with room for a burst of datagrams, read all along by a thread; it
    keeps every datagram and (src, packets, bytes) of every v5 record."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 256 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.target = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.records = []
        self.datagrams = []
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            while True:
                d = self.sock.recv(65536)
                version, count = struct.unpack_from("!HH", d)
                assert version == 5, version
                self.datagrams.append(d)
                for i in range(count):
                    r = d[24 + 48 * i: 72 + 48 * i]
                    self.records.append((socket.inet_ntoa(r[0:4]),
                                         *struct.unpack_from("!II", r, 16)))
        except OSError:
            return

    def close(self):
        self.sock.close()


@support.need_root
class Amplification(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # This process already runs in a namespace of its own (see the end of the file).
        subprocess.run(["sh", "-c", "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && "
                        "sysctl -qw net.ipv6.conf.default.disable_ipv6=1 && "
                        "ip link add pfsync0 type veth peer name pfsync0p && "
                        "ip link set pfsync0 mtu 65535 && ip link set pfsync0p mtu 65535 && "
                        "ip link set pfsync0 up && ip link set pfsync0p up && "
                        "ip addr add 192.0.2.1/24 dev pfsync0p"], check=True, timeout=20)

    def setUp(self):
        self.sink = BigSink()
        self.addCleanup(self.sink.close)
        self.procs = []
        self.addCleanup(support.reap, self.procs)

    def start(self):
        p = subprocess.Popen([support.TALLYD, "-d", "-i", "pfsync0", "-n", self.sink.target],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        err = LineReader(p.stderr)
        self.assertTrue(err.wait_for("listening on pfsync0"), err.lines)
        return p, err

    def stop(self, p, err, flows):
        """The daemon's summary once the collector has its flows (or a bound has passed)."""
        support.wait_for(lambda: len(self.sink.records) >= flows, 60)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(30), 0)
        self.assertTrue(err.wait_for("summary frames="), err.lines)
        return support.summaries("".join(err.lines).encode())[-1]

    def test_first_forged_frame_costs_the_burst(self):
        # The budget is full once the daemon has started: a spell as quiet as any.
        forged = deletion([state(0, (2**64 - 1, 2**64 - 1), (2**64 - 1, 2**64 - 1))])
        p, err = self.start()
        subprocess.run(support.send_pfsync_cmd("pfsync0p", forged), check=True, timeout=60)
        # The state's own chunk and the burst, a record each way in each: 49,154 records.
        want = 2 * (1 + BURST)
        summary = self.stop(p, err, want)
        self.assertEqual((summary["messages"], summary["capped"], summary["flows"]), (1, 1, want))
        self.assertEqual(len(self.sink.records), want)
        # Full datagrams but the last: 1,639, where a burst of 2^19 chunks gave 34,953.
        self.assertEqual(len(self.sink.datagrams), -(-want // V5_SLOTS))
        self.assertLess(len(self.sink.datagrams), 2000)

    def test_forged_frames_cost_at_most_the_budget(self):
        forged = deletion([state(0, (2**64 - 1, 2**64 - 1), (2**64 - 1, 2**64 - 1))])
        self.assertEqual(len(forged), 260)  # 294 bytes on the wire with the IP and link headers
        started = time.monotonic()
        p, err = self.start()
        cmd = [sys.executable, "-c", PACED, "pfsync0p", "255", "0.1", *[forged.hex()] * 100]
        subprocess.run(cmd, check=True, timeout=60)
        summary = self.stop(p, err, 0)
        # Every chunk the daemon may have had: the burst and the refill from its start to its
        # end (a loaded machine may still be working through the frames after the last is sent).
        seconds = time.monotonic() - started
        bound = 2 * (100 + BURST + int(PER_SECOND * (seconds + 1)))
        # Every forged state that arrived is capped. A machine loaded to the full can lose a
        # frame of the hundred on its way (the sender's raw socket, the veth); the bound is what
        # is tested here.
        self.assertEqual(summary["states"], summary["messages"])
        self.assertEqual(summary["capped"], summary["messages"])
        self.assertGreaterEqual(summary["messages"], 90)
        self.assertLessEqual(summary["flows"], bound)
        self.assertLessEqual(len(self.sink.records), summary["flows"])
        # The burst went out: the budget is spent, not a smaller one.
        self.assertGreaterEqual(summary["flows"], 2 * BURST)
        # Beyond the burst, the refill: 8,192 chunks a second are 547 full datagrams of two
        # records a chunk, under the 1,000 a second aimed at (2^14 chunks made 1,093).
        self.assertLess(2 * PER_SECOND / V5_SLOTS, 1000)

    def test_real_states_go_out_whole(self):
        large, huge = 1 << 36, 1 << 46
        frame = deletion([state(i, (large // 1000, large // 900), (large, large - i))
                          for i in range(255)])
        very_large = deletion([state(255, (huge // 1400, huge // 1400), (huge, huge))])
        nfcapd = support.Nfcapd()
        self.addCleanup(nfcapd.cleanup)
        p, err = self.start()
        subprocess.run(support.send_pfsync_cmd("pfsync0p", frame, very_large), check=True,
                       timeout=60)
        # A record each way per chunk: 2^36 / (2^32 - 1) rounds up to 17 chunks (2^36 - 16 and
        # less to 16), 2^46 to 16,385.
        def chunks(n):
            return -(-n // (2**32 - 1))
        want = sum(chunks(large) + chunks(large - i) for i in range(255)) + 2 * chunks(huge)
        self.assertEqual(want, 255 * 17 + 16 * 17 + 239 * 16 + 2 * 16385)
        summary = self.stop(p, err, want)
        self.assertEqual((summary["messages"], summary["states"], summary["capped"],
                          summary["flows"]), (2, 256, 0, want))
        self.assertEqual(len(self.sink.records), want)
        # What nfdump makes of every datagram the socket got, handed to nfcapd a few at a time
        # (a burst of 1,400 datagrams would overflow its socket).
        relay(self.sink.datagrams, nfcapd)
        got = {}
        for r in nfcapd.flows():
            pk, by = got.get(r["src4_addr"], (0, 0))
            got[r["src4_addr"]] = (pk + r["in_packets"], by + r["in_bytes"])
        self.assertEqual(sum(pk for pk, _ in got.values()),
                         255 * (large // 1000 + large // 900) + 2 * (huge // 1400))
        self.assertEqual(got["10.1.0.1"], (large // 1000, large))
        self.assertEqual(got["10.1.1.6"], (huge // 1400, huge))
        self.assertEqual(got["10.2.0.1"], (255 * (large // 900) + huge // 1400,
                                           sum(large - i for i in range(255)) + huge))


def relay(datagrams, nfcapd, batch=64):
    """Sends datagrams to nfcapd in order, a batch at a time, each once it has taken the last."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for i in range(0, len(datagrams), batch):
            for d in datagrams[i:i + batch]:
                s.sendto(d, (nfcapd.host, nfcapd.port))
            if not support.wait_for(lambda: support.udp_rx_queue(nfcapd.port) == 0, 60):
                raise AssertionError("nfcapd did not take in its datagrams")


# The fixture: one state of 1 packet and 10^10 bytes out, nothing back (no packet carries more
# than 65,535 bytes, and no v5 record more than 2^32 - 1). `python3 test_amplification.py
# --write-fixtures` writes it.
FAT_STATE = os.path.join(support.FIXTURES, "fat-state.pcap")


def write_fat_state(path):
    return support.write_pfsync_pcap(path, [deletion([state(0, (1, 0), (10**10, 0))])])


class FatState(unittest.TestCase):
    """A state whose bytes its packets cannot carry goes out capped to what they carry, counted
    and warned, not with two thirds of its bytes dropped in silence."""

    def test_capped_and_counted(self):
        path = FAT_STATE
        with tempfile.TemporaryDirectory() as tmp:
            with open(path, "rb") as f, open(write_fat_state(os.path.join(tmp, "f")), "rb") as g:
                self.assertEqual(f.read(), g.read(), "fixture out of date: --write-fixtures")
        nfcapd = support.Nfcapd()
        self.addCleanup(nfcapd.cleanup)
        r = support.tallyd("-r", path, "-n", nfcapd.target)
        self.assertEqual(r.returncode, 0)
        lines = support.log_lines(r.stderr)
        self.assertIn("pfsync state counters above 4294967295, capped", lines)
        summary = support.summaries(r.stderr)[-1]
        self.assertEqual((summary["states"], summary["capped"], summary["flows"]), (1, 1, 1))
        self.assertEqual([(f["in_packets"], f["in_bytes"]) for f in nfcapd.flows()],
                         [(1, 2**32 - 1)])

    def test_twenty_warned_or_counted(self):
        # Five lines in the moment, the other fifteen counted in the line of the end.
        with tempfile.TemporaryDirectory() as tmp:
            path = support.write_pfsync_pcap(os.path.join(tmp, "fat20.pcap"), [
                deletion([state(i, (1, 0), (10**10, 0)) for i in range(20)])])
            sink = support.UdpSink()
            self.addCleanup(sink.close)
            r = support.tallyd("-r", path, "-n", sink.target)
        self.assertEqual(r.returncode, 0)
        lines = support.log_lines(r.stderr)
        self.assertEqual(lines.count("pfsync state counters above 4294967295, capped"), 5, lines)
        held = [ln for ln in lines if ln.startswith("pfsync state counters capped: ")]
        self.assertEqual(len(held), 1, lines)
        self.assertRegex(held[0], r"^pfsync state counters capped: 15 more in the last \d+ s$")
        self.assertEqual(support.summaries(r.stderr)[-1]["capped"], 20)


if __name__ == "__main__":
    if sys.argv[1:] == ["--write-fixtures"]:
        write_fat_state(FAT_STATE)
        sys.exit(0)
    support.main_in_own_netns(__file__, "TALLYD_AMPLIFICATION_NETNS")
