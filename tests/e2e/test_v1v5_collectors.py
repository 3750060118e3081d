# SPDX-License-Identifier: BSD-2-Clause
"""NetFlow v1 and v5 from the real daemon, judged by real collectors.

pfsync captures written with pfsyncgen go through `tallyd -r FILE -n 127.0.0.1:P` (v5, and -v 1);
nfcapd + nfdump and tshark's cflow dissector decode what it sends, and the flows they report are
compared with what the capture says: addresses, ports, protocol, packets, bytes and interface
indexes, with counters above 2^32 adding up exactly over the chunks they are split into. Run as
root, the test moves into a network namespace of its own with only lo up, so the interface
indexes are known (127.0.0.0/8 is lo, index 1; every other address has no route, 0); otherwise
the expected indexes are asked of the host's routing table."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

NETNS_MARK = "TALLYD_V1V5_NETNS"
U32 = 1 << 32
M = U32 - 1


def state(proto, inbound, lan, lan_port, ext, ext_port, pkts, octets, v6=False, creation=30):
    return {"v6": v6, "proto": proto, "inbound": inbound, "lan": lan, "lan_port": lan_port,
            "ext": ext, "ext_port": ext_port, "pkts": pkts, "bytes": octets,
            "creation": creation}


def mixed_messages():
    """Deletion messages: a run of 20 two-way states (more than one datagram), TCP, UDP and ICMP
    in both directions, one-way and silent states, IPv6 (never exported in v1/v5), and records
    whose counters exceed 32 bits between records that fit. Every flow has a key of its own."""
    run = [state(6, i % 2 == 0, f"10.0.1.{i + 1}", 40000 + i,
                 "127.0.0.2" if i % 3 else f"198.51.100.{i + 1}", 443, (i + 1, 2 * i + 1),
                 (1400 * (i + 1), 60 * (2 * i + 1))) for i in range(20)]
    mixed = [
        state(17, True, "10.0.2.1", 53, "127.0.0.53", 5353, (4, 4), (400, 1200)),
        state(1, False, "10.0.2.2", 0, "127.0.0.7", 0, (3, 0), (252, 0)),          # one-way
        state(6, False, "10.0.2.3", 22, "198.51.100.9", 51000, (0, 0), (0, 0)),    # silent
        state(6, True, "2001:db8::1", 80, "::1", 55000, (5, 5), (500, 500), v6=True),
        state(17, False, "10.0.2.4", 123, "127.0.0.123", 123, (0, 6), (0, 456)),   # reverse only
    ]
    big = [
        state(6, False, "10.0.3.1", 1000, "127.0.0.3", 80, (7, 8), (700, 800)),
        # In steps of M the second chunk would carry 705,032,705 bytes and no packets.
        state(6, False, "10.0.3.2", 1001, "127.0.0.3", 80, (3000000, 2000000),
              (5000000000, U32)),
        state(6, True, "10.0.3.3", 1002, "198.51.100.3", 80, (9, 1), (900, 100)),
        state(17, True, "10.0.3.4", 1003, "127.0.0.4", 4789, (U32 + 5, 3), (3 * U32 + 7, 180)),
    ]
    return [
        ("del", run),
        ("ins", [state(6, True, "10.0.9.1", 1, "127.0.0.9", 2, (1, 1), (1, 1))]),
        ("del", mixed),
        ("del", []),                # empty: logged and dropped
        ("del", big),
        ("del", [state(6, True, "10.0.4.1", 7, "127.0.0.5", 8, (2, 2), (120, 120))]),
    ]


def description(messages):
    def ep(addr, port, v6):
        return f"[{addr}]:{port}" if v6 else f"{addr}:{port}"

    lines = []
    for action, sts in messages:
        lines.append(f"message action={action}")
        for s in sts:
            lines.append(
                "state af={} proto={} dir={} lan={} ext={} pkts={},{} bytes={},{} creation={}"
                .format("inet6" if s["v6"] else "inet", s["proto"], "in" if s["inbound"] else "out",
                        ep(s["lan"], s["lan_port"], s["v6"]), ep(s["ext"], s["ext_port"], s["v6"]),
                        *s["pkts"], *s["bytes"], s["creation"]))
    return "\n".join(lines) + "\n"


_index_cache = {}


def expected_index(addr):
    """The interface the kernel routes addr through, as tallyd's lookup should find it."""
    if addr not in _index_cache:
        out = subprocess.run(["ip", "-o", "route", "get", addr], capture_output=True, text=True,
                             timeout=10)
        idx = 0
        words = out.stdout.split()
        if out.returncode == 0 and "dev" in words:
            # (not from /sys, which shows the namespace it was mounted in)
            idx = socket.if_nametoindex(words[words.index("dev") + 1])
        _index_cache[addr] = idx
    return _index_cache[addr]


def expected_flows(messages):
    """Flow key -> [packets, bytes] summed over every record of that flow, from the deletion
    messages: IPv4 only, forward flow from lan for outbound states (ext otherwise), a flow for each
    direction with packets."""
    flows = {}
    for action, sts in messages:
        if action != "del":
            continue
        for s in sts:
            if s["v6"]:
                continue
            a = (s["ext"], s["ext_port"]) if s["inbound"] else (s["lan"], s["lan_port"])
            b = (s["lan"], s["lan_port"]) if s["inbound"] else (s["ext"], s["ext_port"])
            for d, (src, dst) in enumerate([(a, b), (b, a)]):
                if s["pkts"][d] == 0:
                    continue
                key = (src[0], dst[0], src[1], dst[1], s["proto"], expected_index(src[0]),
                       expected_index(dst[0]))
                add(flows, key, s["pkts"][d], s["bytes"][d])
    return flows


def totals(flows):
    return [sum(v[0] for v in flows.values()), sum(v[1] for v in flows.values())]


def add(flows, key, packets, octets):
    f = flows.setdefault(key, [0, 0])
    f[0] += packets
    f[1] += octets


def nfdump_key(r):
    """A flow key from nfdump's JSON, which leaves out zero interface indexes and shows ICMP's
    destination port as type and code."""
    if "icmp_type" in r:
        sport, dport = 0, (r["icmp_type"] << 8) | r.get("icmp_code", 0)
    else:
        sport, dport = r["src_port"], r["dst_port"]
    return (r["src4_addr"], r["dst4_addr"], sport, dport, r["proto"], r.get("input_snmp", 0),
            r.get("output_snmp", 0))


class NfcapdOn(support.Nfcapd):
    """nfcapd on a port chosen beforehand (a collector that starts listening late)."""

    def __init__(self, port, host="127.0.0.1"):
        self.dir = tempfile.mkdtemp(prefix="nfcapd-")
        self.host = host
        self.port = port
        self.log = open(os.path.join(self.dir, "nfcapd.log"), "w+")
        self.proc = subprocess.Popen(["nfcapd", "-w", self.dir, "-b", host, "-p", str(port), "-t",
                                      "3600"], stdout=self.log, stderr=subprocess.STDOUT)
        if not support.wait_for(lambda: support.udp_bound(port, host), 10):
            self.cleanup()
            raise RuntimeError("nfcapd did not start")


@support.in_own_netns(NETNS_MARK, unprivileged_too=True)
@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
class V1V5Collectors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallyd-v1v5-")
        cls.messages = mixed_messages()
        cls.capture = support.pfsyncgen(description(cls.messages),
                                        os.path.join(cls.tmp, "mixed.pcap"))
        cls.want = expected_flows(cls.messages)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_daemon(self, target, version, *extra):
        r = support.tallyd("-d", "-r", self.capture, "-n", target, "-v", str(version), *extra)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertIn("Empty pfsync packet", support.log_lines(r.stderr))
        return r

    def into_nfcapd(self, capture, want, *args):
        """Replays capture into nfcapd: nfdump's flows are want, with no sequence error. The
        daemon's log lines and the collector's target."""
        nf = support.Nfcapd()
        try:
            r = support.tallyd("-d", "-r", capture, "-n", nf.target, *args)
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
            recs = nf.flows()
            log = nf.log_text()
        finally:
            nf.cleanup()
        got = {}
        for rec in recs:
            self.assertGreater(rec["in_packets"], 0, rec)
            # pf keeps no TCP flags, type of service or next hop: nfdump shows none (it leaves
            # out a zero next hop and flags).
            self.assertEqual((rec.get("tcp_flags", "........"), rec["src_tos"],
                              rec.get("ip4_next_hop", "0.0.0.0")), ("........", 0, "0.0.0.0"))
            add(got, nfdump_key(rec), rec["in_packets"], rec["in_bytes"])
        self.assertEqual(got, want)
        self.assertEqual(totals(got), totals(want))
        self.assertRegex(log, r"Sequence Errors: 0, Bad Packets: 0")
        return support.log_lines(r.stderr), nf.target

    def check_nfcapd(self, version):
        lines, _ = self.into_nfcapd(self.capture, self.want, "-v", str(version))
        self.assertIn("Empty pfsync packet", lines)

    @support.need_tool("nfcapd", "nfdump")
    def test_v5_nfcapd(self):
        self.check_nfcapd(5)

    def many_datagrams(self):
        """1,000 two-way states in 125 frames, read in one batch: 67 datagrams, more than the
        send queue holds (44 full ones), queued and sent in segmented runs."""
        messages = [("del", [state(17, i % 2 == 0, f"10.1.{i // 250}.{i % 250 + 1}", 3000 + i,
                                   "127.0.0.8", 2055, (i + 1, 2), (100 * (i + 1), 120))
                             for i in range(k, k + 8)]) for k in range(0, 1000, 8)]
        path = os.path.join(self.tmp, "many.pcap")
        if not os.path.exists(path):
            support.pfsyncgen(description(messages), path)
        return path, expected_flows(messages)

    def check_many(self):
        return self.into_nfcapd(*self.many_datagrams())

    @support.need_tool("nfcapd", "nfdump")
    def test_v5_nfcapd_many_datagrams_in_segmented_runs(self):
        lines, _ = self.check_many()
        self.assertFalse([l for l in lines if "one send per datagram" in l], lines)

    def split_states(self):
        """A one-way state, then 400 two-way states with a state of counters above 2^33 (three
        chunks each way) every 23rd: the records of many states, and the chunks of the large
        ones, fall on both sides of a datagram's end. The capture, its flows and its records."""
        sts = [state(6, False, "10.2.0.1", 999, "127.0.0.2", 80, (3, 0), (300, 0))]
        for i in range(400):
            big = i % 23 == 0
            sts.append(state(17, i % 2 == 0, f"10.2.{1 + i // 250}.{i % 250 + 1}", 4000 + i,
                             "127.0.0.9", 53, (2 * U32 if big else i + 1, 7),
                             (2 * U32 + i if big else 100 + i, 2 * U32 + 1 if big else 700)))
        messages = [("del", sts[k:k + 9]) for k in range(0, len(sts), 9)]
        path = os.path.join(self.tmp, "split.pcap")
        if not os.path.exists(path):
            support.pfsyncgen(description(messages), path)
        return path, expected_flows(messages), 1 + sum(6 if i % 23 == 0 else 2 for i in range(400))

    @support.need_tool("nfcapd", "nfdump")
    def test_states_split_over_datagrams(self):
        """Every datagram but the last is full (v5: 30 records, v1: 24), a state's records and a
        large state's chunks going on in the next one where one ends; nfcapd stores every
        record, in sequence."""
        path, want, records = self.split_states()
        for version, slots, hdr in ((5, 30, 24), (1, 24, 16)):
            with self.subTest(version=version):
                sink = support.UdpSink()
                try:
                    r = support.tallyd("-d", "-r", path, "-n", sink.target, "-v", str(version))
                    self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
                    dgrams = sink.drain()
                finally:
                    sink.close()
                counts = [int.from_bytes(d[2:4], "big") for d in dgrams]
                self.assertEqual(sum(counts), records)
                self.assertEqual(counts[:-1], [slots] * (len(counts) - 1))
                self.assertEqual([len(d) for d in dgrams], [hdr + 48 * n for n in counts])
                if version == 5:
                    self.assertEqual([int.from_bytes(d[16:20], "big") for d in dgrams],
                                     [sum(counts[:i]) for i in range(len(counts))])
                self.into_nfcapd(path, want, "-v", str(version))

    @support.need_root
    @support.need_tool("nfcapd", "nfdump")
    def test_v5_nfcapd_behind_a_smaller_mtu(self):
        """A path whose MTU is below a full datagram and its headers takes no segmented send
        (EMSGSIZE): one line, and every datagram goes on its own (fragmented) from there."""
        self.assertEqual(os.environ.get(NETNS_MARK), "1", "lo of this test's own namespace only")
        subprocess.run(["ip", "link", "set", "lo", "mtu", "1300"], check=True, timeout=20)
        self.addCleanup(subprocess.run, ["ip", "link", "set", "lo", "mtu", "65536"], timeout=20)
        lines, target = self.check_many()
        self.assertEqual([l for l in lines if "one send per datagram" in l],
                         [f"Collector {target} (127.0.0.1): one send per datagram (segmented "
                          "sends refused: Message too long)"])

    @support.need_tool("nfcapd", "nfdump")
    def test_v1_nfcapd(self):
        self.check_nfcapd(1)

    def check_tshark(self, version):
        sink = support.UdpSink()
        try:
            self.run_daemon(sink.target, version)
            dgrams = sink.drain()
        finally:
            sink.close()
        self.assertTrue(dgrams)
        hdr = 16 if version == 1 else 24
        got, sequence = {}, 0
        for raw, layers in zip(dgrams, support.tshark_decode(dgrams, sink.port)):
            cf = layers["cflow"]
            self.assertEqual(int(cf["cflow.version"]), version)
            count = int(cf["cflow.count"])
            self.assertTrue(1 <= count <= (24 if version == 1 else 30))
            self.assertEqual(len(raw), hdr + 48 * count)
            if version == 5:
                self.assertEqual(int(cf["cflow.sequence"]), sequence)
                sequence += count
            pdus = [v for k, v in cf.items() if k.startswith("pdu ")]
            self.assertEqual(len(pdus), count)
            for p in pdus:
                self.assertGreater(int(p["cflow.packets"]), 0)
                add(got, (p["cflow.srcaddr"], p["cflow.dstaddr"], int(p["cflow.srcport"]),
                          int(p["cflow.dstport"]), int(p["cflow.protocol"]),
                          int(p["cflow.inputint"]), int(p["cflow.outputint"])),
                    int(p["cflow.packets"]), int(p["cflow.octets"]))
        self.assertEqual(got, self.want)

    @support.need_tool("tshark")
    def test_v5_tshark(self):
        self.check_tshark(5)

    @support.need_tool("tshark")
    def test_v1_tshark(self):
        self.check_tshark(1)

    @support.need_tool("nfcapd", "nfdump")
    def test_collector_listening_late(self):
        """Datagrams to a port nobody listens on (ICMP port unreachable) do not stop the daemon:
        fed from a pipe in two batches, the collector started between them receives the second
        batch, numbered on from the first."""
        first = [("del", [state(6, False, "10.0.5.1", 1000 + i, "127.0.0.6", 80, (i + 1, 1),
                                (100, 60)) for i in range(3)])] * 4
        second = [("del", [state(17, True, "10.0.6.1", 2000 + i, "127.0.0.6", 53, (2, 2),
                                 (200, 300)) for i in range(5)])]
        a = support.pfsyncgen(description(first), os.path.join(self.tmp, "first.pcap"))
        b = support.pfsyncgen(description(second), os.path.join(self.tmp, "second.pcap"))
        n_first = sum(1 for _, sts in first for s in sts for d in (0, 1) if s["pkts"][d])
        port = support.free_udp_port()
        proc = subprocess.Popen(support.WRAPPER + [support.TALLYD, "-D", "-r", "-", "-n",
                                                   f"127.0.0.1:{port}"],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=dict(os.environ, TZ="UTC"))
        live = []

        def read_live():
            for raw in iter(proc.stderr.readline, b""):
                live.extend(support.log_lines(raw))
        reader = threading.Thread(target=read_live, daemon=True)
        reader.start()
        nf = None
        try:
            refused = support.udp_no_ports()
            with open(a, "rb") as f:
                proc.stdin.write(f.read())
            proc.stdin.flush()
            self.assertTrue(support.wait_for(
                lambda: f"flows_exported = {n_first}" in live, 15), live[-5:])
            # The kernel has turned every datagram of the first batch away (this namespace's
            # own count) before the collector binds the port.
            sent = lambda: sum(l.startswith("Sending flow packet") for l in live)
            self.assertTrue(support.wait_for(
                lambda: support.udp_no_ports() - refused >= sent(), 15), live[-5:])
            self.assertIsNone(proc.poll())
            nf = NfcapdOn(port)
            with open(b, "rb") as f:
                proc.stdin.write(f.read()[24:])  # the frames, without a second file header
            proc.stdin.close()
            proc.wait(30)
            self.assertEqual(proc.returncode, 0, live[-10:])
            recs = nf.flows()
            log = nf.log_text()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            reader.join(10)
            proc.stderr.close()
            if nf is not None:
                nf.cleanup()
        # The pending ICMP error is read (and so cleared) before every send: if a send fails at
        # all, it is logged and the daemon goes on.
        for line in live:
            if line.startswith("send: "):
                self.assertEqual(line, "send: Connection refused")
        got = {}
        for r in recs:
            add(got, nfdump_key(r), r["in_packets"], r["in_bytes"])
        self.assertEqual(got, expected_flows(second))
        self.assertRegex(log, r"Sequence Errors: 0, Bad Packets: 0")
        self.assertIn(f"flows_exported = {n_first + 10}", live)


if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
