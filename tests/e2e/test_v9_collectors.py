# SPDX-License-Identifier: BSD-2-Clause
"""NetFlow v9 from the real daemon, judged by real collectors.

A pfsync capture of IPv4 and IPv6 states in both directions, with counters above 2^32, goes
through `tallyd -v 9 -r FILE -n 127.0.0.1:P`; tshark's cflow dissector, nfcapd + nfdump and
pmacct's nfacctd decode what it sends, and every flow they report is compared field by field with
what the capture says. The test runs in a network namespace of its own with only lo up, so the
interface indexes are known: 127.0.0.0/8 and ::1 are lo (1), every other address has none (0)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

NETNS_MARK = "TALLYD_V9_NETNS"
PACKETS_INTERVAL = 2  # -p: templates due at datagrams 0, 2, 4, ...
SOURCE_ID = 77
U32 = 1 << 32
STATES = 126


def states():
    """The deleted states of the capture: IPv4 and IPv6, in and out, TCP and UDP, one-way and
    two-way, counters below and above 2^32. Every flow has ports of its own, so no collector
    merges two of them. Enough of them that each of the four templates fills datagrams."""
    out = []
    for i in range(STATES):
        v6 = i % 3 == 2
        inbound = i % 2 == 0
        fwd_pkts = i * 7 + 1 + U32 * (i % 3)
        rev_pkts = 0 if i % 5 == 4 else (i + 3) * (U32 if i % 4 == 1 else 1)
        out.append({
            "v6": v6,
            "proto": 6 if i % 4 < 2 else 17,
            "inbound": inbound,
            "lan": "::1" if v6 else f"127.0.0.{10 + i}",
            "lan_port": 1000 + i,
            "ext": f"2001:db8::{i + 1:x}" if v6 else f"198.51.100.{i + 1}",
            "ext_port": 20000 + i,
            "pkts": (fwd_pkts, rev_pkts),
            "bytes": (fwd_pkts * 1400 + (1 << 40) * (i % 2), rev_pkts * 60 + 5),
            "creation": 30 + i,
        })
    return out


# Messages of these many states in turn; datagrams are filled across them.
MESSAGE_SIZES = [1, 3, 20, 5, 2, 11]


def description(sts):
    def ep(addr, port, v6):
        return f"[{addr}]:{port}" if v6 else f"{addr}:{port}"

    lines = ["# not a deletion: never exported", "message action=ins",
             "state af=inet proto=tcp dir=in lan=127.0.0.2:1 ext=192.0.2.1:2 pkts=5,5 bytes=9,9"]
    k = 0
    sizes = iter(MESSAGE_SIZES * 10)
    while k < len(sts):
        n = next(sizes)
        lines.append("message action=del")
        for s in sts[k:k + n]:
            lines.append(
                "state af={} proto={} dir={} lan={} ext={} pkts={},{} bytes={},{} creation={}".format(
                    "inet6" if s["v6"] else "inet", "tcp" if s["proto"] == 6 else "udp",
                    "in" if s["inbound"] else "out", ep(s["lan"], s["lan_port"], s["v6"]),
                    ep(s["ext"], s["ext_port"], s["v6"]), *s["pkts"], *s["bytes"], s["creation"]))
        if k == 0:
            # packets neither way (bytes only): accepted by nobody
            lines.append("state af=inet proto=udp dir=out lan=127.0.0.3:7 ext=192.0.2.3:7 "
                         "pkts=0,0 bytes=100,100")
        k += n
    return "\n".join(lines) + "\n"


def index_of(addr):
    return 1 if addr == "::1" or addr.startswith("127.") else 0


def expected_flows(sts):
    """(src, dst, sport, dport, proto, in_if, out_if, direction, packets, bytes) of every record:
    an inbound state runs ext -> lan forward (ingress), an outbound one lan -> ext (egress); the
    reverse record swaps endpoints and indexes and carries the counters of index 1."""
    flows = []
    for s in sts:
        lan = (s["lan"], s["lan_port"])
        ext = (s["ext"], s["ext_port"])
        src, dst = (ext, lan) if s["inbound"] else (lan, ext)
        fwd_flag = 0 if s["inbound"] else 1
        for d, (a, b), flag in ((0, (src, dst), fwd_flag), (1, (dst, src), 1 - fwd_flag)):
            if s["pkts"][d] == 0:
                continue
            flows.append((a[0], b[0], a[1], b[1], s["proto"], index_of(a[0]), index_of(b[0]), flag,
                          s["pkts"][d], s["bytes"][d]))
    return Counter(flows)


# nfacctd keyed by every field the test compares, the export sequence number included.
NFACCTD_AGGREGATE = ("src_host, dst_host, src_port, dst_port, proto, in_iface, out_iface, "
                     "direction, export_proto_seqno")


@support.in_own_netns(NETNS_MARK)
@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
class V9Collectors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="v9e2e-")
        cls.states = states()
        cls.want = expected_flows(cls.states)
        cls.capture = support.pfsyncgen(description(cls.states), os.path.join(cls.tmp, "v9.pcap"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_daemon(self, target, *extra):
        r = support.tallyd("-v", "9", "-p", str(PACKETS_INTERVAL), "-e", str(SOURCE_ID), *extra,
                           "-r", self.capture, "-n", target)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r

    def test_sanity_of_the_expectation(self):
        # one in five has no reverse packets
        self.assertEqual(sum(self.want.values()), STATES * 2 - STATES // 5)
        self.assertTrue(any(f[8] > U32 for f in self.want))
        self.assertTrue(any(f[9] > U32 for f in self.want))
        self.assertEqual({f[7] for f in self.want}, {0, 1})
        self.assertTrue(any(":" in f[0] for f in self.want))

    @support.need_tool("tshark")
    def test_tshark_decodes_every_flow_and_sequence(self):
        sink = support.UdpSink()
        try:
            r = self.run_daemon(sink.target, "-D")
            dgrams = sink.drain()
        finally:
            sink.close()
        # Full datagrams across messages, one per template: each but the last of a template
        # went out for want of room for one more record (at most 66 bytes and 3 of pad) within
        # the 1472 bytes a 1500-byte link carries over IPv4.
        self.assertGreater(len(dgrams), 4)
        template = lambda d: support.first_data_set(d, 20, 0)
        self.assertTrue(support.full_but_the_last_of_each(dgrams, template, 1472 - 70, 1472),
                        [(len(d), template(d)) for d in dgrams])

        # The daemon's own trace agrees with what went out.
        log = support.log_lines(r.stderr)
        self.assertEqual([l for l in log if l.startswith("Sending flow packet len = ")],
                         [f"Sending flow packet len = {len(d)}" for d in dgrams])
        self.assertEqual(sum(l == "<RECORD>" for l in log), sum(self.want.values()))
        self.assertFalse([l for l in log if l.startswith("ERROR")])

        got = Counter()
        templated = []
        for i, layers in enumerate(support.tshark_decode(dgrams, sink.port)):
            cf = layers["cflow"]
            self.assertEqual(cf["cflow.version"], "9")
            self.assertEqual(int(cf["cflow.sequence"]), i)  # no gaps, from 0
            self.assertEqual(int(cf["cflow.source_id"]), SOURCE_ID)
            flowsets = [v for k, v in cf.items() if k.startswith("FlowSet ")]
            records = 0
            for fs in flowsets:
                fid = int(fs["cflow.flowset_id"])
                if fid == 0:
                    self.assertEqual(int(fs["cflow.flowset_length"]), 212)
                    records += 4
                    continue
                # Decoded through a template it knows: nothing left undecoded.
                self.assertIn("cflow.template_frame", fs, fs)
                for name, rec in fs.items():
                    if not name.startswith("Flow "):
                        continue
                    records += 1
                    egress = "cflow.post_packets" in rec
                    self.assertEqual(fid & 0xff, int(egress))
                    v6 = "cflow.srcaddrv6" in rec
                    self.assertEqual(fid >> 8, 28 if v6 else 2)
                    got[(rec["cflow.srcaddrv6" if v6 else "cflow.srcaddr"],
                         rec["cflow.dstaddrv6" if v6 else "cflow.dstaddr"],
                         int(rec["cflow.srcport"]), int(rec["cflow.dstport"]),
                         int(rec["cflow.protocol"]), int(rec["cflow.inputint"]),
                         int(rec["cflow.outputint"]), int(rec["cflow.direction"]),
                         int(rec["cflow.post_packets" if egress else "cflow.packets"]),
                         int(rec["cflow.post_octets" if egress else "cflow.octets"]))] += 1
            self.assertEqual(records, int(cf["cflow.count"]))
            templated.append(flowsets[0]["cflow.flowset_id"] == "0")
        self.assertTrue(support.templates_as_scheduled(templated, PACKETS_INTERVAL, 2), templated)
        self.assertEqual(got, self.want)

    @support.need_tool("nfcapd", "nfdump")
    def test_nfcapd_stores_every_flow_without_sequence_errors(self):
        nf = support.Nfcapd()
        try:
            self.run_daemon(nf.target)
            recs = nf.flows()
            log = nf.log_text()
        finally:
            nf.cleanup()
        got = Counter()
        for r in recs:
            egress = r["direction"] == 1
            # OUT_* counters are stored as out_*, the in_* ones stay 0
            pkts, byts = (r.get("out_packets", 0), r.get("out_bytes", 0)) if egress else \
                (r["in_packets"], r["in_bytes"])
            if egress:
                self.assertEqual((r["in_packets"], r["in_bytes"]), (0, 0))
            v6 = "src6_addr" in r
            got[(r["src6_addr" if v6 else "src4_addr"], r["dst6_addr" if v6 else "dst4_addr"],
                 r["src_port"], r["dst_port"], r["proto"], r["input_snmp"], r["output_snmp"],
                 r["direction"], pkts, byts)] += 1
        self.assertEqual(got, self.want)
        self.assertIn("Sequence Errors: 0, Bad Packets: 0", log)

    @support.need_tool("nfcapd", "nfdump", "tshark")
    def test_egress_counters_in_the_ingress_fields_with_I(self):
        """-I: egress records count in IN_BYTES/IN_PKTS, under templates 515 and 7171: nfdump
        files them as in-packets and in-bytes (out 0), tshark decodes them as packets and
        octets, and every flow still carries its direction."""
        nf = support.Nfcapd()
        try:
            self.run_daemon(nf.target, "-I")
            recs = nf.flows()
            log = nf.log_text()
        finally:
            nf.cleanup()
        got = Counter()
        for r in recs:
            self.assertEqual((r.get("out_packets", 0), r.get("out_bytes", 0)), (0, 0), r)
            v6 = "src6_addr" in r
            got[(r["src6_addr" if v6 else "src4_addr"], r["dst6_addr" if v6 else "dst4_addr"],
                 r["src_port"], r["dst_port"], r["proto"], r["input_snmp"], r["output_snmp"],
                 r["direction"], r["in_packets"], r["in_bytes"])] += 1
        self.assertEqual(got, self.want)
        self.assertIn("Sequence Errors: 0, Bad Packets: 0", log)

        sink = support.UdpSink()
        try:
            r = self.run_daemon(sink.target, "-I", "-D")
            dgrams = sink.drain()
        finally:
            sink.close()
        # The trace walks the new templates' records too.
        log = support.log_lines(r.stderr)
        self.assertEqual(sum(l == "<RECORD>" for l in log), sum(self.want.values()))
        self.assertFalse([l for l in log if l.startswith("ERROR")])
        got, ids = Counter(), set()
        for layers in support.tshark_decode(dgrams, sink.port):
            for k, fs in layers["cflow"].items():
                if not k.startswith("FlowSet ") or fs["cflow.flowset_id"] == "0":
                    continue
                ids.add(int(fs["cflow.flowset_id"]))
                self.assertIn("cflow.template_frame", fs, fs)
                for name, rec in fs.items():
                    if not name.startswith("Flow "):
                        continue
                    self.assertNotIn("cflow.post_packets", rec)
                    v6 = "cflow.srcaddrv6" in rec
                    got[(rec["cflow.srcaddrv6" if v6 else "cflow.srcaddr"],
                         rec["cflow.dstaddrv6" if v6 else "cflow.dstaddr"],
                         int(rec["cflow.srcport"]), int(rec["cflow.dstport"]),
                         int(rec["cflow.protocol"]), int(rec["cflow.inputint"]),
                         int(rec["cflow.outputint"]), int(rec["cflow.direction"]),
                         int(rec["cflow.packets"]), int(rec["cflow.octets"]))] += 1
        self.assertEqual(ids, {512, 515, 7168, 7171})
        self.assertEqual(got, self.want)

    @support.need_tool("nfacctd")
    def test_nfacctd_accounts_every_flow(self):
        na = support.Nfacctd(NFACCTD_AGGREGATE)
        try:
            sink_count = self.datagram_count()
            self.run_daemon(na.target)
            rows = na.rows(sum(self.want.values()))
        finally:
            na.cleanup()
        got = Counter()
        seqnos = set()
        for r in rows:
            proto = {"tcp": 6, "udp": 17}.get(r["PROTOCOL"], r["PROTOCOL"])
            got[(r["SRC_IP"], r["DST_IP"], int(r["SRC_PORT"]), int(r["DST_PORT"]), int(proto),
                 int(r["IN_IFACE"]), int(r["OUT_IFACE"]), int(r["direction"]), int(r["PACKETS"]),
                 int(r["BYTES"]))] += 1
            seqnos.add(int(r["EXPORT_PROTO_SEQNO"]))
        self.assertEqual(got, self.want)
        # Every datagram carries data: each sequence number shows up, none is skipped.
        self.assertEqual(seqnos, set(range(sink_count)))

    def datagram_count(self):
        sink = support.UdpSink()
        try:
            self.run_daemon(sink.target)
            return len(sink.drain())
        finally:
            sink.close()


if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
