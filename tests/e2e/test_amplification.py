"""What a sender on the sync network can make a v5 daemon send, live in a network namespace of
the test's own (pfsync0 captured; pfsync0p sends pfsync in IP as a firewall does): forged frames
of one state with every counter 2^64 - 1, ten a second for ten seconds, cost at most the chunk
budget (a burst of 2^19 chunks, 16,384 a second after it, two records a chunk) beyond their
states' own records, and every one of them is capped; a real frame of 255 large states and one
very large state (2^50 bytes) go out whole, every byte and packet accounted for."""

import os
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import support  # noqa: E402
from test_route_netns import host  # noqa: E402
from test_startup import LineReader  # noqa: E402

PF_OUT = 2
BURST = 1 << 19
PER_SECOND = 1 << 14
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
    keeps (src, packets, bytes) of every v5 record."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 256 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.target = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.records = []
        self.datagrams = 0
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            while True:
                d = self.sock.recv(65536)
                version, count = struct.unpack_from("!HH", d)
                assert version == 5, version
                self.datagrams += 1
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

    def test_real_states_go_out_whole(self):
        large, huge = 1 << 40, 1 << 50
        frame = deletion([state(i, (large // 1000, large // 900), (large, large - i))
                          for i in range(255)])
        very_large = deletion([state(255, (huge // 1400, huge // 1400), (huge, huge // 20))])
        p, err = self.start()
        subprocess.run(support.send_pfsync_cmd("pfsync0p", frame, very_large), check=True,
                       timeout=60)
        # 2^40 / (2^32 - 1) rounds up to 257 chunks each way; 2^50 to 262,145 and 2^50 / 20 to
        # 13,108.
        want = 255 * 2 * 257 + 262145 + 13108
        summary = self.stop(p, err, want)
        self.assertEqual((summary["messages"], summary["states"], summary["capped"],
                          summary["flows"]), (2, 256, 0, want))
        self.assertEqual(len(self.sink.records), want)
        got = {}
        for src, packets, nbytes in self.sink.records:
            pk, by = got.get(src, (0, 0))
            got[src] = (pk + packets, by + nbytes)
        self.assertEqual(got["10.1.0.1"], (large // 1000, large))
        self.assertEqual(got["10.2.0.1"], (255 * (large // 900) + huge // 1400,
                                           sum(large - i for i in range(255)) + huge // 20))
        self.assertEqual(got["10.1.1.6"], (huge // 1400, huge))


if __name__ == "__main__":
    support.main_in_own_netns(__file__, "TALLYD_AMPLIFICATION_NETNS")
