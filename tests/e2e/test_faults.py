"""Faults met by the real daemon: a collector with no route to it (lost under a live capture, or
missing at start), damaged capture files (cut inside a record header or a record, an impossible
record length, a cut file header, a short snapshot length), a capture of another link type, and
the longest message a count can announce. Each named fixture is a small file in tests/fixtures;
`python3 test_faults.py --write-fixtures` makes them again."""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from support import FIXTURES, TALLYD, UdpSink, WRAPPER, is_root, log_lines, tallyd, wait_for  # noqa: E402

AF4, AF6 = 2, 28
PF_IN, PF_OUT = 1, 2


def host(af, addr, port):
    fam = socket.AF_INET if af == AF4 else socket.AF_INET6
    return socket.inet_pton(fam, addr).ljust(16, b"\0") + struct.pack("!H", port) + b"\0" * 6


def state(lan=("10.0.0.1", 0x494A), ext=("198.51.100.7", 80), pkts=(10, 20),
          byts=(1000, 2000), af=AF4, direction=PF_OUT, proto=6):
    """One 240-byte pfsync state record (deleted state, recognisable values)."""
    b = struct.pack("!Q", 0x0102030405060708) + b"em0".ljust(16, b"\0")
    b += host(af, *lan) + host(af, *lan) + host(af, *ext) + b"\0" * 80
    b += struct.pack("!IIIII", 0, 0, 0, 60, 30)
    for v in (*pkts, *byts):
        b += struct.pack("!II", v >> 32, v & 0xFFFFFFFF)
    b += struct.pack("!I", 0xCAFE) + bytes([af, proto, direction, 0, 0, 0, 0, 0])
    assert len(b) == 240
    return b


def message(states, action=3):
    return bytes([3, 0, action, len(states)]) + b"\0" * 16 + b"".join(states)


def pcap_file(records, linktype=246, snaplen=65535):
    """A classic pcap file; records are (caplen, wirelen, data) or raw bytes appended as they are."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, snaplen, linktype)
    for i, r in enumerate(records):
        if isinstance(r, bytes):
            out += r
        else:
            caplen, wirelen, data = r
            out += struct.pack("<IIII", 1700000000 + i, 0, caplen, wirelen) + data
    return out


def frame(data):
    return (len(data), len(data), data)


GOOD = message([state()])  # one outbound state, packets both ways: two v5 flows


def ethernet_frame():
    """An Ethernet/IPv4/UDP frame as any LAN capture holds it; its first byte (the destination
    MAC's) is 2, so it reads as a pfsync header of version 2."""
    udp = struct.pack("!HHHH", 5353, 5353, 8 + 12, 0) + b"hello, world"
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                     bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2]))
    return bytes([2, 0, 0x5E, 0, 0, 1, 2, 0, 0x5E, 0, 0, 2, 8, 0]) + ip + udp


# name: (file contents, what the daemon says, exit status, datagrams expected before the fault)
FIXTURE_CASES = {
    # A file whose writer died in the middle of a record header.
    "truncated-record-header": (
        pcap_file([frame(GOOD), struct.pack("<IIII", 1700000009, 0, len(GOOD), len(GOOD))[:8]]),
        "pcap_dispatch: truncated dump file; tried to read 16 header bytes, only got 8", 1, 1),
    # ... or in the middle of the captured bytes of a record.
    "truncated-record-data": (
        pcap_file([frame(GOOD), struct.pack("<IIII", 1700000009, 0, 260, 260) + GOOD[:100]]),
        "pcap_dispatch: truncated dump file; tried to read 260 captured bytes, only got 100", 1, 1),
    # A record header announcing 2 GB of captured bytes: refused by libpcap before any read.
    "huge-caplen": (
        pcap_file([frame(GOOD), (0x7FFFFFFF, 0x7FFFFFFF, GOOD)]),
        "pcap_dispatch: invalid packet capture length 2147483647, bigger than snaplen of 65535",
        1, 1),
    # A capture taken with a short snapshot length (tcpdump -s 96): every message is cut inside
    # its first record and is dropped with a warning; the daemon reads on to the end.
    "short-snaplen": (
        pcap_file([(96, len(GOOD), GOOD[:96]), (96, len(GOOD), GOOD[:96])], snaplen=96),
        "Runt pfsync packet", 0, 0),
    # A capture of another link type: frames are handed over as they are, so the first one
    # reads as pfsync version 2 and ends the daemon.
    "ethernet-linktype": (
        pcap_file([frame(ethernet_frame()), frame(GOOD)], linktype=1),
        "Unsupported pfsync version 2, exiting", 1, 0),
}


def write_fixtures():
    for name, (data, *_rest) in FIXTURE_CASES.items():
        with open(os.path.join(FIXTURES, name + ".pcap"), "wb") as f:
            f.write(data)
    with open(os.path.join(FIXTURES, "truncated-file-header.pcap"), "wb") as f:
        f.write(pcap_file([])[:10])


class DamagedCaptureFiles(unittest.TestCase):
    """Each fixture: the frames before the damage are exported, then the daemon ends as told."""

    def test_fixtures(self):
        for name, (data, want, status, before) in FIXTURE_CASES.items():
            with self.subTest(name):
                path = os.path.join(FIXTURES, name + ".pcap")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data, "fixture out of date: --write-fixtures")
                sink = UdpSink()
                try:
                    r = tallyd("-r", path, "-n", sink.target)
                    got = sink.drain()
                finally:
                    sink.close()
                lines = log_lines(r.stderr)
                self.assertEqual(r.returncode, status, lines)
                self.assertIn(want, lines)
                if status != 0:
                    self.assertNotIn("Exiting on pcap EOF", lines)
                self.assertEqual(len(got), before, lines)
                for d in got:  # the good frame's two flows, in one v5 datagram
                    self.assertEqual(struct.unpack("!HH", d[:4]), (5, 2))

    def test_truncated_file_header(self):
        path = os.path.join(FIXTURES, "truncated-file-header.pcap")
        r = tallyd("-r", path, "-n", "127.0.0.1:9")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode(), "pcap_open_offline(%s): truncated dump file; tried to "
                         "read 24 file header bytes, only got 6\n" % path)


class LongestMessage(unittest.TestCase):
    """A message of 255 records, the most its one-byte count can announce (61,220 bytes, more
    than a live capture's snapshot but possible in a file): every flow arrives, in datagrams that
    keep to their limits, v5 with consecutive flow sequence numbers."""

    def test_255_records(self):
        sts = []
        for i in range(255):
            if i % 3:
                sts.append(state(lan=("10.0.%d.%d" % (i // 250, i % 250 + 1), 1000 + i)))
            else:
                sts.append(state(lan=("2001:db8::%x" % (i + 1), 1000 + i),
                                 ext=("2001:db8:1::1", 80), af=AF6))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "longest.pcap")
            with open(path, "wb") as f:
                f.write(pcap_file([frame(message(sts))]))
            for version, records in (("5", 2 * 170), ("9", 2 * 255 + 4)):
                with self.subTest(version=version):
                    sink = UdpSink()
                    try:
                        r = tallyd("-r", path, "-v", version, "-n", sink.target)
                        got = sink.drain()
                    finally:
                        sink.close()
                    self.assertEqual(r.returncode, 0, log_lines(r.stderr))
                    counts = [struct.unpack("!H", d[2:4])[0] for d in got]
                    self.assertEqual(sum(counts), records)
                    if version == "5":
                        self.assertTrue(all(len(d) == 24 + 48 * c and c <= 30
                                            for d, c in zip(got, counts)))
                        seqs = [struct.unpack("!I", d[16:20])[0] for d in got]
                        self.assertEqual(seqs, [sum(counts[:k]) for k in range(len(counts))])
                    else:
                        self.assertTrue(all(len(d) <= 1487 for d in got))
                        seqs = [struct.unpack("!I", d[12:16])[0] for d in got]
                        self.assertEqual(seqs, list(range(len(got))))


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, timeout=30)


class StderrReader:
    """Collects a running daemon's log lines from its standard error."""

    def __init__(self, proc):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self.thread.start()

    def _read(self, proc):
        for raw in proc.stderr:
            with self.lock:
                self.lines.extend(log_lines(raw))

    def has(self, text):
        with self.lock:
            return any(text in line for line in self.lines)

    def count(self, text):
        with self.lock:
            return sum(text in line for line in self.lines)


@support.need_root
class UnreachableCollector(unittest.TestCase):
    """The collector's network disappears from the routing table under a live capture: sends fail
    with "Network is unreachable", the daemon logs it and goes on, and exports again once the
    route is back. Runs in a network namespace of its own: pfsync0 is one end of a veth pair whose
    other end (pfsync0p) the test writes frames to; the collector 10.9.0.2 sits behind a second
    pair (c0 -> c1) and the datagrams are read off c1 with a packet socket."""

    COLLECTOR = "10.9.0.2"

    @classmethod
    def setUpClass(cls):
        # One namespace for the class; the test process moves into it through a child, so the
        # daemon is started with 'ip netns exec'.
        cls.ns = "tallyd-faults-%d" % os.getpid()
        run("ip", "netns", "add", cls.ns)
        cls.addClassCleanup(run, "ip", "netns", "del", cls.ns)
        sh = ("set -e; sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1;"
              "ip link set lo up;"
              "ip link add pfsync0 type veth peer name pfsync0p;"
              "ip link add c0 type veth peer name c1;"
              "for l in pfsync0 pfsync0p c0 c1; do ip link set $l up; done;"
              "ip addr add 10.9.0.1/24 dev c0;"
              "ip neigh replace %s lladdr $(cat /sys/class/net/c1/address) dev c0 nud permanent"
              % cls.COLLECTOR)
        run("ip", "netns", "exec", cls.ns, "sh", "-c", sh)

    def nsrun(self, *cmd):
        run("ip", "netns", "exec", self.ns, *cmd)

    def start_helper(self):
        """A child in the namespace that writes frames to pfsync0p and reads UDP datagrams off c1,
        driven over its standard input and output."""
        code = r'''
import socket, struct, sys, select
tx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
tx.bind(("pfsync0p", 0))
rx = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
rx.bind(("c1", 0))
rx.setblocking(False)
got = []
def drain():
    while True:
        try:
            f = rx.recv(65536)
        except BlockingIOError:
            return
        ip = f[14:]
        if len(ip) > 28 and ip[9] == 17 and ip[16:20] == socket.inet_aton(sys.argv[1]):
            ihl = (ip[0] & 15) * 4
            got.append(ip[ihl + 8:])
for line in sys.stdin:
    cmd, _, arg = line.strip().partition(" ")
    if cmd == "send":
        tx.send(bytes.fromhex(arg))
    else:
        drain()
    print(" ".join(d.hex() for d in got) or "-", flush=True)
    got.clear()
'''
        p = subprocess.Popen(["ip", "netns", "exec", self.ns, sys.executable, "-c", code,
                              self.COLLECTOR], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        self.addCleanup(self.stop, p)
        return p

    @staticmethod
    def stop(p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for f in (p.stdin, p.stdout, p.stderr):
            if f is not None:
                f.close()

    @staticmethod
    def ask(helper, line):
        helper.stdin.write(line + "\n")
        helper.stdin.flush()
        out = helper.stdout.readline().strip()
        return [] if out in ("", "-") else [bytes.fromhex(h) for h in out.split()]

    def collect(self, helper, want, timeout=10.0):
        got = []
        end = time.monotonic() + timeout
        while len(got) < want and time.monotonic() < end:
            got += self.ask(helper, "poll")
            time.sleep(0.05)
        return got

    def exchange(self, version):
        helper = self.start_helper()
        d = subprocess.Popen(["ip", "netns", "exec", self.ns, *WRAPPER, TALLYD, "-d", "-i", "pfsync0",
                              "-v", str(version), "-n", "%s:2055" % self.COLLECTOR],
                             stderr=subprocess.PIPE, env=dict(os.environ, TZ="UTC"))
        self.addCleanup(self.stop, d)
        log = StderrReader(d)
        self.assertTrue(wait_for(lambda: log.has("listening on pfsync0"), 30), log.lines)

        frame = message([state()]).hex()
        self.ask(helper, "send " + frame)
        first = self.collect(helper, 1)
        self.assertEqual(len(first), 1, log.lines)

        self.nsrun("ip", "route", "del", "10.9.0.0/24", "dev", "c0")
        self.ask(helper, "send " + frame)
        self.assertTrue(wait_for(lambda: log.has("send: Network is unreachable"), 10), log.lines)
        self.ask(helper, "send " + frame)
        self.assertTrue(wait_for(lambda: log.count("send: Network is unreachable") == 2, 10),
                        log.lines)
        self.assertEqual(self.collect(helper, 1, timeout=0.5), [])
        self.assertIsNone(d.poll(), "the daemon stopped")

        self.nsrun("ip", "route", "add", "10.9.0.0/24", "dev", "c0")
        self.ask(helper, "send " + frame)
        last = self.collect(helper, 1)
        self.assertEqual(len(last), 1, log.lines)
        self.assertIsNone(d.poll())
        d.terminate()
        d.wait(10)
        return first[0], last[0], log

    def test_v5(self):
        first, last, _log = self.exchange(5)
        self.assertEqual(struct.unpack("!HH", first[:4]), (5, 2))
        # A failed send counts no flows, so the sequence after the outage follows the first
        # datagram's two flows.
        self.assertEqual(struct.unpack("!I", first[16:20])[0], 0)
        self.assertEqual(struct.unpack("!I", last[16:20])[0], 2)

    def test_v9(self):
        first, last, _log = self.exchange(9)
        self.assertEqual(struct.unpack("!H", first[:2])[0], 9)
        # Each failed datagram uses up its sequence number: 0 before, 1 and 2 lost, 3 after.
        self.assertEqual(struct.unpack("!I", first[12:16])[0], 0)
        self.assertEqual(struct.unpack("!I", last[12:16])[0], 3)


@support.need_root
class NoRouteAtStart(unittest.TestCase):
    """With no route to the collector at all, the connect() of start-up fails: the daemon says so
    on standard error and ends with status 1 before it reads a frame."""

    def test_connect_unreachable(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "one.pcap")
            with open(path, "wb") as f:
                f.write(pcap_file([frame(GOOD)]))
            for target in ("192.0.2.1:2055", "[2001:db8::1]:2055"):
                with self.subTest(target):
                    # loopback up, nothing else: no route leads to the collector
                    r = subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"',
                                        "sh", *WRAPPER, TALLYD, "-r", path, "-n", target],
                                       capture_output=True, timeout=60)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stderr.decode(), "connect() error: Network is unreachable\n")


if __name__ == "__main__":
    if sys.argv[1:] == ["--write-fixtures"]:
        write_fixtures()
        sys.exit(0)
    unittest.main()
