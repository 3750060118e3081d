# SPDX-License-Identifier: BSD-2-Clause
"""Faults met by the real daemon: a collector with no route to it (lost under a live capture, or
missing at start), damaged capture files (cut inside a record header or a record, an impossible
record length, a cut file header, a short snapshot length), an Ethernet capture of other traffic,
a link type the daemon does not read, and the longest message a count can announce. Each named
fixture is a small file in tests/fixtures; `python3 test_faults.py --write-fixtures` makes them
again."""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from support import (FIXTURES, TALLYD, StderrReader, UdpSink, WRAPPER, is_root,  # noqa: E402
                     log_lines, summaries, tallyd, wait_for)
from test_route_netns import v5_records, v9_records  # noqa: E402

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
    """An Ethernet/IPv4/UDP frame as any LAN capture holds it."""
    udp = struct.pack("!HHHH", 5353, 5353, 8 + 12, 0) + b"hello, world"
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                     bytes([192, 0, 2, 1]), bytes([192, 0, 2, 2]))
    return bytes([2, 0, 0x5E, 0, 0, 1, 2, 0, 0x5E, 0, 0, 2, 8, 0]) + ip + udp


# Counters of the summary line that a case names; every other one is 0.
SUMMARY_KEYS = ("frames", "runt_link", "not_ipv4", "other_proto", "bad_ip", "fragment", "ttl",
                "other_version", "runt_header", "runt_records", "messages", "states", "flows")

# name: (file contents, what the daemon says, exit status, datagrams expected before the fault,
#        the summary's counters at the end or None when the daemon ends before it writes one)
FIXTURE_CASES = {
    # A file whose writer died in the middle of a record header.
    "truncated-record-header": (
        pcap_file([frame(GOOD), struct.pack("<IIII", 1700000009, 0, len(GOOD), len(GOOD))[:8]]),
        "pcap_dispatch: truncated dump file; tried to read 16 header bytes, only got 8", 1, 1,
        {"frames": 1, "messages": 1, "states": 1, "flows": 2}),
    # ... or in the middle of the captured bytes of a record.
    "truncated-record-data": (
        pcap_file([frame(GOOD), struct.pack("<IIII", 1700000009, 0, 260, 260) + GOOD[:100]]),
        "pcap_dispatch: truncated dump file; tried to read 260 captured bytes, only got 100", 1, 1,
        {"frames": 1, "messages": 1, "states": 1, "flows": 2}),
    # A record header announcing 2 GB of captured bytes: refused by libpcap before any read.
    "huge-caplen": (
        pcap_file([frame(GOOD), (0x7FFFFFFF, 0x7FFFFFFF, GOOD)]),
        "pcap_dispatch: invalid packet capture length 2147483647, bigger than snaplen of 65535",
        1, 1, {"frames": 1, "messages": 1, "states": 1, "flows": 2}),
    # A capture taken with a short snapshot length (tcpdump -s 96): every message is cut inside
    # its first record and is dropped with a warning; the daemon reads on to the end.
    "short-snaplen": (
        pcap_file([(96, len(GOOD), GOOD[:96]), (96, len(GOOD), GOOD[:96])], snaplen=96),
        "Runt pfsync packet", 0, 0, {"frames": 2, "runt_records": 2}),
    # An Ethernet capture of a LAN: read, but neither frame is IPv4 of protocol 240 (a UDP
    # datagram, and bare pfsync bytes whose "ethertype" is 0), so the filter that keeps pfsync
    # in IP passes none of them on: nothing is taken, nothing exported, the file read to its end.
    "ethernet-linktype": (
        pcap_file([frame(ethernet_frame()), frame(GOOD)], linktype=1),
        "Exiting on pcap EOF", 0, 0, {"frames": 0}),
    # A link type the daemon has no decoder for (802.11) is refused before any frame is read.
    "ieee802-11-linktype": (
        pcap_file([frame(GOOD)], linktype=105),
        "Link type IEEE802_11 (105) is not supported; tallyd reads PFSYNC, EN10MB, LINUX_SLL, "
        "LINUX_SLL2, RAW, IPV4, NULL, LOOP", 1, 0, None),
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
        for name, (data, want, status, before, counts) in FIXTURE_CASES.items():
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
                sums = summaries(r.stderr)
                if counts is None:
                    self.assertEqual(sums, [])
                    self.assertEqual(r.stderr.decode(), want + "\n")
                else:
                    self.assertEqual(len(sums), 1, lines)
                    self.assertEqual({k: sums[0][k] for k in SUMMARY_KEYS},
                                     {k: counts.get(k, 0) for k in SUMMARY_KEYS})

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
            # v9: the four templates in the first datagram of each of the four templates
            for version, records in (("5", 2 * 170), ("9", 2 * 255 + 4 * 4)):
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


# The test's helper in the namespace: pfsync goes out of pfsync0p as a firewall sends it (IPv4
# protocol 240 to 224.0.0.240, TTL 255, the kernel building the frame), and the UDP datagrams
# for the collector are read off c1 with a packet socket. Driven over standard input and output.
HELPER = r'''
import socket, struct, sys
tx = socket.socket(socket.AF_INET, socket.SOCK_RAW, 240)
tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
              struct.pack("4s4si", bytes(4), bytes(4), socket.if_nametoindex("pfsync0p")))
tx.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"pfsync0p")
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
        tx.sendto(bytes.fromhex(arg), ("224.0.0.240", 0))
    else:
        drain()
    print(" ".join(d.hex() for d in got) or "-", flush=True)
    got.clear()
'''


def flow_count(version, datagrams):
    """The flow records in the datagrams (v9 templates aside)."""
    return len(v5_records(datagrams) if version == 5 else v9_records(datagrams))


@support.need_root
class UnreachableCollector(unittest.TestCase):
    """The collector's network disappears from the routing table under a live capture: sends fail
    with "Network is unreachable", the daemon logs it and goes on, and exports again once the
    route is back. Runs in a network namespace of its own: pfsync0 is one end of a veth pair out
    of whose other end (pfsync0p, 192.0.2.1) the test sends pfsync in IP; the collector 10.9.0.2
    sits behind a second pair (c0 -> c1) and the datagrams are read off c1 with a packet socket."""

    COLLECTOR = "10.9.0.2"
    # Each message: one outbound state with packets one way, one datagram in every version (v9
    # fills a datagram per direction).
    FLOWS = 1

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
              "ip addr add 192.0.2.1/24 dev pfsync0p;"
              "ip addr add 10.9.0.1/24 dev c0;"
              "ip neigh replace %s lladdr $(cat /sys/class/net/c1/address) dev c0 nud permanent"
              % cls.COLLECTOR)
        run("ip", "netns", "exec", cls.ns, "sh", "-c", sh)

    def nsrun(self, *cmd):
        run("ip", "netns", "exec", self.ns, *cmd)

    def start_helper(self):
        p = subprocess.Popen(["ip", "netns", "exec", self.ns, sys.executable, "-c", HELPER,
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

    def collect(self, helper, version, flows, timeout=10.0):
        """Datagrams off c1 until they hold `flows` flow records (or the time-out)."""
        got = []
        end = time.monotonic() + timeout
        while flow_count(version, got) < flows and time.monotonic() < end:
            got += self.ask(helper, "poll")
            time.sleep(0.05)
        return got

    def exchange(self, version):
        """One message before the outage, two during it, one after; returns the datagrams that
        arrived before and after, and the daemon's final summary."""
        helper = self.start_helper()
        d = subprocess.Popen(["ip", "netns", "exec", self.ns, *WRAPPER, TALLYD, "-d", "-i", "pfsync0",
                              "-v", str(version), "-n", "%s:2055" % self.COLLECTOR],
                             stderr=subprocess.PIPE, env=dict(os.environ, TZ="UTC"))
        self.addCleanup(self.stop, d)
        log = StderrReader(d)
        self.assertTrue(wait_for(lambda: log.has("listening on pfsync0"), 30), log.lines)

        msg = message([state(pkts=(10, 0))]).hex()
        self.ask(helper, "send " + msg)
        first = self.collect(helper, version, self.FLOWS)
        self.assertEqual(flow_count(version, first), self.FLOWS, log.lines)

        self.nsrun("ip", "route", "del", "10.9.0.0/24", "dev", "c0")
        self.ask(helper, "send " + msg)
        self.assertTrue(wait_for(lambda: log.has("send: Network is unreachable"), 10), log.lines)
        self.ask(helper, "send " + msg)
        self.assertTrue(wait_for(lambda: log.count("send: Network is unreachable") == 2, 10),
                        log.lines)
        self.assertEqual(self.collect(helper, version, 1, timeout=0.5), [])
        self.assertIsNone(d.poll(), "the daemon stopped")

        self.nsrun("ip", "route", "add", "10.9.0.0/24", "dev", "c0")
        self.ask(helper, "send " + msg)
        last = self.collect(helper, version, self.FLOWS)
        self.assertEqual(flow_count(version, last), self.FLOWS, log.lines)
        self.assertIsNone(d.poll())
        d.terminate()
        self.assertEqual(d.wait(10), 0)
        log.thread.join(10)
        # The failures were told at LOG_DEBUG with -d: on standard error, once each.
        self.assertEqual(log.count("send: Network is unreachable"), 2, log.lines)
        sums = log.summaries()
        self.assertEqual(len(sums), 1, log.lines)
        return first, last, sums[0]

    def check_summary(self, summary, datagrams_sent):
        # Four messages of a flow each: two exported, two lost in the failed sends.
        self.assertEqual({k: summary[k] for k in ("frames", "messages", "states", "flows",
                                                  "datagrams", "send_failed", "flows_lost")},
                         {"frames": 4, "messages": 4, "states": 4, "flows": 2 * self.FLOWS,
                          "datagrams": datagrams_sent, "send_failed": 2,
                          "flows_lost": 2 * self.FLOWS})

    def test_v5(self):
        first, last, summary = self.exchange(5)
        self.assertEqual([struct.unpack("!HH", d[:4]) for d in first + last],
                         [(5, self.FLOWS), (5, self.FLOWS)])
        # The records of a failed send spend their sequence numbers, so that the collector sees
        # the gap: after the outage the sequence has jumped by exactly the records lost.
        self.assertEqual(struct.unpack("!I", first[0][16:20])[0], 0)
        self.assertEqual(struct.unpack("!I", last[0][16:20])[0],
                         self.FLOWS + summary["flows_lost"])
        self.check_summary(summary, 2)

    def test_v9(self):
        first, last, summary = self.exchange(9)
        self.assertEqual([struct.unpack("!H", d[:2])[0] for d in first + last], [9, 9])
        # Each failed datagram uses up its sequence number: 0 before, 1 and 2 lost, 3 after.
        self.assertEqual(struct.unpack("!I", first[0][12:16])[0], 0)
        self.assertEqual(struct.unpack("!I", last[0][12:16])[0], 3)
        self.check_summary(summary, 2)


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
