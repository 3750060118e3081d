# SPDX-License-Identifier: BSD-2-Clause
"""The interface map (-M): every record's two indexes are the ones the map gives, as real
collectors decode them (nfcapd + nfdump and tshark; v5, v9 and IPFIX; IPv4 and IPv6), the kernel
is never asked, the summary counts what the map answered and what it did not cover, and every
fault in a map file stops the start with its file name, line and reason."""

import ipaddress
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from pcapfile import read_pcap  # noqa: E402
from test_faults import StderrReader  # noqa: E402

NETNS_MARK = "TALLYD_IFMAP_NETNS"

# A firewall with em0 (index 1) outside and the default routes, em1 (2) inside, a VLAN (5) of
# the inside with a nested network (6), a DMZ (3) with one host routed elsewhere (4).
FIREWALL_MAP = """\
# the firewall's networks and its default routes
0.0.0.0/0          1
10.0.0.0/24        2
10.0.1.0/24        5   # vlan10
10.0.1.128/25      6
192.0.2.0/28       3
192.0.2.14         4   # a host route

::/0               1
2001:db8:1::/64    2
2001:db8:2::/64    3
"""
# The same without the default routes: the outside addresses are covered by no line.
NO_DEFAULT_MAP = "\n".join(l for l in FIREWALL_MAP.splitlines() if "/0 " not in l) + "\n"

# (af, dir, lan, ext): states across the mapped networks and the default route.
STATES = [
    ("inet", "out", "10.0.0.10", "198.51.100.20"),   # inside -> Internet
    ("inet", "in", "10.0.1.25", "203.0.113.5"),      # Internet -> VLAN
    ("inet", "out", "10.0.0.11", "192.0.2.5"),       # inside -> DMZ
    ("inet", "in", "10.0.1.200", "192.0.2.9"),       # DMZ -> the nested network
    ("inet", "out", "10.0.1.130", "192.0.2.14"),     # to the host route
    ("inet6", "out", "2001:db8:1::10", "2001:db8:ff::80"),
    ("inet6", "in", "2001:db8:2::25", "2001:db8:ee::7"),
    ("inet6", "out", "2001:db8:1::11", "2001:db8:2::1"),
]


def parse_map(text):
    nets = []
    for line in text.splitlines():
        f = line.split("#")[0].split()
        if f:
            nets.append((ipaddress.ip_network(f[0]), int(f[1])))
    return nets


def index_in(nets, addr):
    """The longest prefix's index, 0 where no line covers addr (None: no line, for counting)."""
    a = ipaddress.ip_address(addr)
    best = None
    for net, idx in nets:
        if a.version == net.version and a in net and (best is None or net.prefixlen > best[0]):
            best = (net.prefixlen, idx)
    return None if best is None else best[1]


def description():
    lines = []
    for i, (af, d, lan, ext) in enumerate(STATES):
        ep = (lambda a, p: f"[{a}]:{p}") if af == "inet6" else (lambda a, p: f"{a}:{p}")
        if i % 3 == 0:
            lines.append("message")
        lines.append(f"state af={af} proto=tcp dir={d} lan={ep(lan, 1000 + i)} "
                     f"ext={ep(ext, 2000 + i)} pkts={i + 1},{i + 2} bytes={100 * i + 60},{99}")
    return "\n".join(lines) + "\n"


def expected(nets, version):
    """Counter of (src, dst, sport, dport, in_index, out_index), and the summary's map counts."""
    want = Counter()
    covered = uncovered = 0
    for i, (af, d, lan, ext) in enumerate(STATES):
        if version == 5 and af == "inet6":
            continue
        lan_ep, ext_ep = (lan, 1000 + i), (ext, 2000 + i)
        src, dst = (lan_ep, ext_ep) if d == "out" else (ext_ep, lan_ep)
        idx = {}
        for a in (src[0], dst[0]):
            found = index_in(nets, a)
            covered += found is not None
            uncovered += found is None
            idx[a] = found or 0
        for a, b in ((src, dst), (dst, src)):
            want[(a[0], b[0], a[1], b[1], idx[a[0]], idx[b[0]])] += 1
    return want, covered, uncovered


def tshark_records(layers):
    """The flow records of one datagram as tshark shows them: v5 pdus, v9 and IPFIX set flows."""
    cf = layers["cflow"]

    def items(d, prefix):
        for k, v in d.items():
            if k.startswith(prefix):
                yield from (v if isinstance(v, list) else [v])

    yield from items(cf, "pdu ")
    for fs in list(items(cf, "FlowSet ")) + list(items(cf, "Set ")):
        yield from items(fs, "Flow ")


@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
class MappedIndexes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix=f"tallyd-ifmap-{os.getpid()}-")
        cls.capture = support.pfsyncgen(description(), os.path.join(cls.tmp, "states.pcap"))
        cls.maps = {}
        for name, text in (("firewall", FIREWALL_MAP), ("no_default", NO_DEFAULT_MAP)):
            path = os.path.join(cls.tmp, name + ".txt")
            with open(path, "w") as f:
                f.write(text)
            cls.maps[name] = (path, parse_map(text))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_daemon(self, version, map_name, target):
        r = support.tallyd("-v", str(version), "-M", self.maps[map_name][0], "-r", self.capture,
                           "-n", target)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        want, covered, uncovered = expected(self.maps[map_name][1], version)
        (s,) = support.summaries(r.stderr)
        self.assertEqual((s["lookups_map"], s["lookups_unmapped"]), (covered, uncovered))
        self.assertEqual((s["lookups_kernel"], s["lookups_kept"], s["lookups_failed"]), (0, 0, 0))
        return want

    def test_sanity_of_the_expectation(self):
        fw = self.maps["firewall"][1]
        self.assertEqual({index_in(fw, ext) for _, _, _, ext in STATES}, {1, 3, 4})
        self.assertEqual({index_in(fw, lan) for _, _, lan, _ in STATES}, {2, 3, 5, 6})
        _, _, uncovered = expected(self.maps["no_default"][1], 5)
        self.assertEqual(uncovered, 2)  # the two Internet hosts
        self.assertEqual(expected(fw, 9)[2], 0)

    @support.need_tool("tshark")
    def test_tshark_shows_the_mapped_indexes(self):
        for version in (5, 9, 10):
            for name in self.maps:
                with self.subTest(version=version, map=name):
                    sink = support.UdpSink()
                    try:
                        want = self.run_daemon(version, name, sink.target)
                        dgrams = sink.drain()
                    finally:
                        sink.close()
                    got = Counter()
                    for layers in support.tshark_decode(dgrams, sink.port):
                        for rec in tshark_records(layers):
                            v6 = "cflow.srcaddrv6" in rec
                            got[(rec["cflow.srcaddrv6" if v6 else "cflow.srcaddr"],
                                 rec["cflow.dstaddrv6" if v6 else "cflow.dstaddr"],
                                 int(rec["cflow.srcport"]), int(rec["cflow.dstport"]),
                                 int(rec["cflow.inputint"]), int(rec["cflow.outputint"]))] += 1
                    self.assertEqual(got, want)

    @support.need_tool("nfcapd", "nfdump")
    def test_nfcapd_stores_the_mapped_indexes(self):
        for version in (5, 9, 10):
            with self.subTest(version=version):
                nf = support.Nfcapd()
                try:
                    want = Counter()
                    for name in self.maps:
                        want += self.run_daemon(version, name, nf.target)
                    recs = nf.flows()
                finally:
                    nf.cleanup()
                got = Counter()
                for r in recs:
                    v6 = "src6_addr" in r
                    got[(r["src6_addr" if v6 else "src4_addr"], r["dst6_addr" if v6 else "dst4_addr"],
                         r["src_port"], r["dst_port"], r["input_snmp"], r["output_snmp"])] += 1
                self.assertEqual(got, want)

    @support.need_tool("strace")
    def test_the_kernel_is_not_asked(self):
        """No routing socket at all with a map; without one the lookups open it (so the trace
        would show it)."""
        for with_map, want in ((True, False), (False, True)):
            with self.subTest(with_map=with_map):
                trace = os.path.join(self.tmp, "socket.trace")
                args = ["-M", self.maps["firewall"][0]] if with_map else []
                env = dict(os.environ, TZ="UTC",
                           ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                               "detect_leaks=0"])))
                r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=socket", "-o", trace,
                                    *support.WRAPPER, support.TALLYD, "-v", "9", *args, "-r",
                                    self.capture, "-n", "127.0.0.1:9"],
                                   capture_output=True, timeout=120, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(trace) as f:
                    netlink = [ln for ln in f if "NETLINK_ROUTE" in ln]
                self.assertEqual(bool(netlink), want, netlink)


# (name, file text, line, message): each fault with the line it is told on.
ERRORS = [
    ("prefix_length_33", "10.0.0.0/33 1\n", 1, "invalid prefix length '33'"),
    ("prefix_length_129", "2001:db8::/129 1\n", 1, "invalid prefix length '129'"),
    ("prefix_length_empty", "10.0.0.0/ 1\n", 1, "invalid prefix length ''"),
    ("prefix_length_text", "10.0.0.0/2x 1\n", 1, "invalid prefix length '2x'"),
    ("prefix_length_signed", "10.0.0.0/+8 1\n", 1, "invalid prefix length '+8'"),
    ("octet_too_large", "10.0.0.300/24 1\n", 1, "invalid address '10.0.0.300'"),
    ("octet_leading_zero", "010.0.0.0/8 1\n", 1, "invalid address '010.0.0.0'"),
    ("five_octets", "10.0.0.0.0/8 1\n", 1, "invalid address '10.0.0.0.0'"),
    ("short_form_needs_a_length", "10.1 2\n", 1, "invalid address '10.1'"),
    ("empty_octet", "10..0.0/16 2\n", 1, "invalid address '10..0.0'"),
    ("ipv6_bad", "2001:db8::g/64 1\n", 1, "invalid address '2001:db8::g'"),
    ("ipv6_zone", "fe80::1%em0 1\n", 1, "invalid address 'fe80::1%em0'"),
    ("a_name", "firewall.example 1\n", 1, "invalid address 'firewall.example'"),
    ("netstat_default", "default 1\n", 1, "invalid address 'default'"),
    ("no_index", "10.0.0.0/8\n", 1, "missing interface index after '10.0.0.0/8'"),
    ("no_index_before_comment", "10.0.0.0/8 # em1\n", 1,
     "missing interface index after '10.0.0.0/8'"),
    ("index_too_large", "10.0.0.0/8 65536\n", 1, "invalid interface index '65536' (0 to 65535)"),
    ("index_negative", "10.0.0.0/8 -1\n", 1, "invalid interface index '-1' (0 to 65535)"),
    ("index_a_name", "10.0.0.0/8 em1\n", 1, "invalid interface index 'em1' (0 to 65535)"),
    ("index_hex", "10.0.0.0/8 0x2\n", 1, "invalid interface index '0x2' (0 to 65535)"),
    ("third_field", "10.0.0.0/8 2 em1\n", 1, "unexpected 'em1' after the interface index"),
    ("host_bits", "10.0.0.1/24 2\n", 1, "host bits set in '10.0.0.1/24' (the network is 10.0.0.0/24)"),
    ("host_bits_short_form", "10.1/8 2\n", 1, "host bits set in '10.1/8' (the network is 10.0.0.0/8)"),
    ("host_bits_ipv6", "2001:db8::1/64 2\n", 1,
     "host bits set in '2001:db8::1/64' (the network is 2001:db8::/64)"),
    ("duplicate", "10.0.0.0/8 2\n10/8 3\n", 2, "duplicate prefix '10.0.0.0/8' (first on line 1)"),
    ("duplicate_host", "192.0.2.1 1\n# again\n192.0.2.1/32 1\n", 3,
     "duplicate prefix '192.0.2.1/32' (first on line 1)"),
    ("duplicate_ipv6_spelling", "2001:db8:0::/32 1\n2001:DB8::/32 1\n", 2,
     "duplicate prefix '2001:db8::/32' (first on line 1)"),
    ("duplicate_default", "0.0.0.0/0 1\n::/0 1\n0/0 2\n", 3,
     "duplicate prefix '0.0.0.0/0' (first on line 1)"),
    # the earliest wrong line is told, whichever the fault
    ("duplicate_before_bad_line", "10.0.0.0/8 2\n10.0.0.0/8 2\n10.0.0.0/99 2\n", 2,
     "duplicate prefix '10.0.0.0/8' (first on line 1)"),
    ("bad_line_before_duplicate", "10.0.0.0/8 2\n10.0.0.0/99 2\n10.0.0.0/8 2\n", 2,
     "invalid prefix length '99'"),
    ("third_of_three", "10.0.0.0/8 2\n10.0.0.0/8 3\n10.0.0.0/8 4\n", 2,
     "duplicate prefix '10.0.0.0/8' (first on line 1)"),
    # lines count from 1, comments and blank lines among them
    ("counted_lines", "# map\n\n   \n\t# more\n10.0.0.0/8 2\n10.0.0.0/33 2\n", 6,
     "invalid prefix length '33'"),
    ("after_crlf_lines", "10.0.0.0/8 2\r\n\r\n10.0.0.0/8 x\r\n", 3,
     "invalid interface index 'x' (0 to 65535)"),
    # what the file holds is shown safely: control bytes as '?', long text cut
    ("control_bytes", "10.0.0.0/8 2\x01\x1b[2J\n", 1,
     "invalid interface index '2??[2J' (0 to 65535)"),
    ("long_text", "10.0.0.0/8 " + "9" * 60 + "\n", 1,
     "invalid interface index '" + "9" * 48 + "...' (0 to 65535)"),
    ("nul_byte", "10.0.0.0\x00/8 2\n", 1, "invalid address '10.0.0.0?'"),
    ("nul_byte_ipv6", "2001:db8::\x00x/32 2\n", 1, "invalid address '2001:db8::?x'"),
]


def v5_records(dgrams):
    """(src, dst, sport, dport, in_index, out_index) of every v5 record, read by hand."""
    out = Counter()
    for d in dgrams:
        version, count = struct.unpack_from("!HH", d)
        assert version == 5 and len(d) == 24 + 48 * count, (version, count, len(d))
        for k in range(count):
            r = d[24 + 48 * k:72 + 48 * k]
            src, dst = socket.inet_ntoa(r[0:4]), socket.inet_ntoa(r[4:8])
            in_if, out_if = struct.unpack_from("!HH", r, 12)
            sport, dport = struct.unpack_from("!HH", r, 32)
            out[(src, dst, sport, dport, in_if, out_if)] += 1
    return out


@support.in_own_netns(NETNS_MARK)
@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
class LiveWithMap(unittest.TestCase):
    """A live capture with a map: the loop waits on the capture alone (no announcement socket)
    and every record carries the map's indexes. pfsync frames go onto one end of a veth pair in
    this test's own namespace; the daemon captures on the other."""

    def test_live_capture_takes_the_maps_indexes(self):
        tmp = tempfile.mkdtemp(prefix=f"tallyd-ifmap-live-{os.getpid()}-")
        self.addCleanup(shutil.rmtree, tmp, True)
        subprocess.run(["ip", "link", "add", "ifm0", "type", "veth", "peer", "name", "ifm1"],
                       check=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "ifm0"])
        for dev in ("ifm0", "ifm1"):
            subprocess.run(["ip", "link", "set", dev, "up"], check=True)
        cap = support.pfsyncgen(description(), os.path.join(tmp, "eth.pcap"), "--link", "ethernet")
        _, frames = read_pcap(cap)
        path = os.path.join(tmp, "map.txt")
        with open(path, "w") as f:
            f.write(FIREWALL_MAP)
        want, covered, uncovered = expected(parse_map(FIREWALL_MAP), 5)
        sink = support.UdpSink()
        self.addCleanup(sink.close)
        d = subprocess.Popen([*support.WRAPPER, support.TALLYD, "-d", "-i", "ifm0", "-M", path,
                              "-n", sink.target], stderr=subprocess.PIPE)
        self.addCleanup(support.reap, [d])
        err = StderrReader(d)
        self.assertTrue(support.wait_for(lambda: err.has("listening on ifm0"), 30), err.lines)
        with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as s:
            s.bind(("ifm1", 0))
            for fr in frames:
                s.send(fr)
        got, dgrams = Counter(), []
        deadline = time.monotonic() + 30
        while sum(got.values()) < sum(want.values()) and time.monotonic() < deadline:
            dgrams += sink.drain(0.2)
            got = v5_records(dgrams)
        d.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0)
        err.thread.join(10)
        self.assertEqual(got, want)
        (s,) = err.summaries()
        self.assertEqual((s["lookups_map"], s["lookups_unmapped"], s["lookups_kernel"],
                          s["lookups_kept"]), (covered, uncovered, 0, 0))


class ExampleMap(unittest.TestCase):
    """examples/ifmap.txt is what examples/ifmap-from-netstat.sh makes of the firewall's netstat
    output, and it maps the bundled sample's inside and outside hosts to em1 and em0."""

    def test_the_recipe_writes_the_example(self):
        script = os.path.join(support.SOURCE_DIR, "examples", "ifmap-from-netstat.sh")
        out = subprocess.run(["sh", script, os.path.join(support.FIXTURES, "freebsd-netstat-in.txt"),
                              os.path.join(support.FIXTURES, "freebsd-netstat-rn.txt")],
                             capture_output=True, text=True, timeout=60, check=True).stdout
        with open(os.path.join(support.SOURCE_DIR, "examples", "ifmap.txt")) as f:
            example = [l for l in f.read().splitlines() if l and not l.startswith("#")]
        self.assertEqual(out.splitlines(), example)

    def test_the_sample_through_the_example(self):
        r = support.tallyd("-v", "9", "-D", "-M",
                           os.path.join(support.SOURCE_DIR, "examples", "ifmap.txt"), "-r",
                           os.path.join(support.SOURCE_DIR, "examples", "sample.pcap"))
        self.assertEqual(r.returncode, 0, r.stderr)
        pairs = Counter(tuple(l.split()[-3::2]) for l in support.log_lines(r.stderr)
                        if l.startswith("DIRECTION "))
        # inbound records come in on em0 (1) and go out on em1 (2), outbound ones the other way
        self.assertEqual(set(pairs), {("1", "2"), ("2", "1")})
        self.assertEqual(sum(pairs.values()), 32)
        (s,) = support.summaries(r.stderr)
        self.assertEqual((s["lookups_map"], s["lookups_unmapped"], s["lookups_kernel"]), (34, 0, 0))


class MapFileErrors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix=f"tallyd-ifmap-errors-{os.getpid()}-")
        cls.capture = support.write_pfsync_pcap(os.path.join(cls.tmp, "empty.pcap"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start(self, path):
        return support.tallyd("-M", path, "-r", self.capture, "-n", "127.0.0.1:9")

    def test_each_fault_stops_the_start_with_its_line(self):
        for name, text, line, message in ERRORS:
            with self.subTest(name):
                path = os.path.join(self.tmp, "map.txt")
                with open(path, "wb") as f:
                    f.write(text.encode("latin-1"))
                r = self.start(path)
                self.assertEqual(r.stderr.decode(), f"{path}:{line}: {message}\n")
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.returncode, 1)

    def test_a_file_too_large(self):
        path = os.path.join(self.tmp, "huge.txt")
        with open(path, "wb") as f:
            f.truncate((64 << 20) + 1)  # sparse: nothing written
        r = self.start(path)
        self.assertEqual((r.stderr.decode(), r.returncode), (f"{path}: larger than 64 MiB\n", 1))

    def test_what_is_accepted(self):
        """The forms an operator writes start the daemon: short IPv4 networks as netstat prints
        them, bare addresses, tabs, comments, CRLF, index 0 and 65535, an empty map."""
        for text in ("", "# nothing yet\n", "10/8\t2\r\n192.168.1/24 65535 # dmz\n198.51.100.7 0",
                     "::/0 1\n::1 0\n0.0.0.0/0 1\n255.255.255.255 9\n"):
            with self.subTest(text):
                path = os.path.join(self.tmp, "ok.txt")
                with open(path, "w") as f:
                    f.write(text)
                r = self.start(path)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(support.log_lines(r.stderr), ["Exiting on pcap EOF"])


if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
