# SPDX-License-Identifier: BSD-2-Clause
"""IPFIX from the real daemon, judged by real collectors.

A pfsync capture of IPv4 and IPv6 states in both directions, untranslated, nat (outbound,
translated) and rdr (inbound, translated), with counters above 2^32, goes through
`tallyd -v 10 -r FILE -n 127.0.0.1:P`; tshark's IPFIX dissector, nfcapd + nfdump and pmacct's
nfacctd decode what it sends, and every record they report is compared field by field with what
the capture says, NAT fields included. The test runs in a network namespace of its own with only
lo up, so the interface indexes are known: 127.0.0.0/8 and ::1 are lo (1), all else none (0)."""

import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

NETNS_MARK = "TALLYD_IPFIX_NETNS"
PACKETS_INTERVAL = 3  # -p: templates due at messages 0, 3, 6, ...
DOMAIN = 77
U32 = 1 << 32
MAX_MESSAGE = 1452
RECORD_RESERVE = 120  # the most room one record needs
T0 = 1700000000  # time of the first message; each next one 10 s later


def states():
    """The deleted states: kind 0 untranslated, 1 address and port translated, 2 address only;
    inbound translated states are rdr, outbound ones nat. Every flow has ports of its own, so
    no collector merges two of them."""
    out = []
    for i in range(72):
        v6 = i % 3 == 2
        inbound = i % 2 == 0
        kind = (i // 3) % 3
        fwd_pkts = i * 7 + 1 + U32 * (i % 3)
        rev_pkts = 0 if i % 5 == 4 else (i + 3) * (U32 if i % 4 == 1 else 1)
        lan_port = 1000 + i
        out.append({
            "v6": v6,
            "proto": 6 if i % 4 < 2 else 17,
            "inbound": inbound,
            "lan": "::1" if v6 else f"127.0.0.{10 + i}",
            "lan_port": lan_port,
            "gwy": None if kind == 0 else (f"2001:db8:ffff::{i + 1:x}" if v6 else f"203.0.113.{i + 1}"),
            "gwy_port": 40000 + i if kind == 1 else lan_port,
            "ext": f"2001:db8::{i + 1:x}" if v6 else f"198.51.100.{i + 1}",
            "ext_port": 20000 + i,
            "pkts": (fwd_pkts, rev_pkts),
            "bytes": (fwd_pkts * 1400 + (1 << 40) * (i % 2), rev_pkts * 60 + 5),
            "creation": 5 + i,
        })
    return out


# Messages of these many states in turn; 20 states need more than one IPFIX message.
MESSAGE_SIZES = [1, 3, 20, 5, 2, 11, 6]


def ep(addr, port, v6):
    return f"[{addr}]:{port}" if v6 else f"{addr}:{port}"


def description(sts):
    """The capture, and each state's message time."""
    lines = ["# not a deletion: never exported", f"message action=ins time={T0}",
             "state af=inet proto=tcp dir=in lan=127.0.0.2:1 ext=192.0.2.1:2 pkts=5,5 bytes=9,9"]
    k = m = 0
    sizes = iter(MESSAGE_SIZES * 10)
    while k < len(sts):
        n = next(sizes)
        lines.append(f"message action=del time={T0 + 10 * m}")
        for s in sts[k:k + n]:
            s["time"] = T0 + 10 * m
            gwy = "" if s["gwy"] is None else " gwy=" + ep(s["gwy"], s["gwy_port"], s["v6"])
            lines.append(
                "state af={} proto={} dir={} lan={} ext={}{} pkts={},{} bytes={},{} creation={}".format(
                    "inet6" if s["v6"] else "inet", "tcp" if s["proto"] == 6 else "udp",
                    "in" if s["inbound"] else "out", ep(s["lan"], s["lan_port"], s["v6"]),
                    ep(s["ext"], s["ext_port"], s["v6"]), gwy, *s["pkts"], *s["bytes"],
                    s["creation"]))
        if k == 0:
            # packets neither way (bytes only): passed over
            lines.append("state af=inet proto=udp dir=out lan=127.0.0.3:7 gwy=203.0.113.99:7 "
                         "ext=192.0.2.3:7 pkts=0,0 bytes=100,100")
        k += n
        m += 1
    return "\n".join(lines) + "\n"


def index_of(addr):
    return 1 if addr == "::1" or addr.startswith("127.") else 0


# Fields of an expected record, in this order.
F = ("src", "dst", "sport", "dport", "proto", "in_if", "out_if", "direction", "packets", "bytes",
     "xsrc", "xdst", "xsport", "xdport", "start", "end")


def expected_records(sts):
    """Every record as a tuple of F. A flow heading out (from lan) is lan -> ext, after NAT
    gwy -> ext; a flow heading in is ext -> gwy, after NAT ext -> lan. The interface indexes are
    those of lan and ext; untranslated records have no NAT fields (None)."""
    recs = []
    for s in sts:
        lan = (s["lan"], s["lan_port"])
        ext = (s["ext"], s["ext_port"])
        gwy = (s["gwy"], s["gwy_port"]) if s["gwy"] is not None else None
        end = s["time"] * 1000
        uptime = (s["time"] - T0) * 1000 + 1  # the exporter starts 1 ms before the first frame
        start = end - min(s["creation"] * 1000, uptime)
        for d in (0, 1):
            if s["pkts"][d] == 0:
                continue
            out = (d == 0) != s["inbound"]  # the forward flow of an outbound state heads out
            if out:
                pre, post = (lan, ext), ((gwy, ext) if gwy else None)
            else:
                pre, post = ((ext, gwy if gwy else lan)), ((ext, lan) if gwy else None)
            (a, b) = pre
            x = (post[0][0], post[1][0], post[0][1], post[1][1]) if post else (None,) * 4
            recs.append((a[0], b[0], a[1], b[1], s["proto"], index_of((lan if out else ext)[0]),
                         index_of((ext if out else lan)[0]), 1 if out else 0, s["pkts"][d],
                         s["bytes"][d], *x, start, end))
    return recs


def ms_of(text):
    """Unix ms of tshark's "Nov 14, 2023 22:13:20.000000000 UTC"."""
    head, frac = text.replace(" UTC", "").split(".")
    t = datetime.datetime.strptime(head, "%b %d, %Y %H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return int(t.timestamp()) * 1000 + int(frac[:3])


def iso_ms(text):
    """Unix ms of nfdump's "2023-11-14T22:13:20.000" (UTC)."""
    t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
    return int(round(t.timestamp() * 1000))


# nfacctd keyed by every field the test compares, its NAT primitives included.
NFACCTD_AGGREGATE = ("src_host, dst_host, src_port, dst_port, proto, in_iface, out_iface, "
                     "post_nat_src_host, post_nat_dst_host, post_nat_src_port, post_nat_dst_port, "
                     "direction")


@support.in_own_netns(NETNS_MARK)
class IpfixCollectors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(support.PFSYNCGEN):
            raise AssertionError("pfsyncgen not built: " + support.PFSYNCGEN)
        cls.tmp = tempfile.mkdtemp(prefix="ipfixe2e-")
        cls.states = states()
        desc = description(cls.states)
        cls.want = expected_records(cls.states)
        cls.capture = support.pfsyncgen(desc, os.path.join(cls.tmp, "ipfix.pcap"))
        out = subprocess.run([support.PFSYNCGEN, "--totals", "-o", os.path.join(cls.tmp, "t.pcap")],
                             input=desc.encode(), capture_output=True, check=True, timeout=60)
        cls.totals = dict(l.split("=", 1) for l in out.stdout.decode().split())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_daemon(self, target, *extra):
        r = support.tallyd("-v", "10", "-p", str(PACKETS_INTERVAL), "-e", str(DOMAIN), *extra,
                           "-r", self.capture, "-n", target)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r

    def test_sanity_of_the_expectation(self):
        # What pfsyncgen says a collector should get agrees with the table built here.
        self.assertEqual(int(self.totals["ipfix_flows"]), len(self.want))
        self.assertEqual(int(self.totals["ipfix_packets"]), sum(r[8] for r in self.want))
        self.assertEqual(int(self.totals["ipfix_bytes"]), sum(r[9] for r in self.want))
        self.assertEqual(int(self.totals["ipfix_translated_flows"]),
                         sum(r[10] is not None for r in self.want))
        self.assertTrue(any(r[8] > U32 for r in self.want) and any(r[9] > U32 for r in self.want))
        kinds = Counter((":" in r[0], r[7], r[10] is not None) for r in self.want)
        self.assertEqual(len(kinds), 8, kinds)  # both families, both ways, with and without NAT
        self.assertTrue(any(r[14] != r[15] for r in self.want))

    def sent(self, *extra):
        sink = support.UdpSink()
        try:
            r = self.run_daemon(sink.target, *extra)
            return r, sink.drain(), sink.port
        finally:
            sink.close()

    @support.need_tool("tshark")
    def test_tshark_decodes_every_field_sequence_and_template_schedule(self):
        r, msgs, port = self.sent("-D")
        # Full messages, one per template: each but the last of a template went out for want
        # of room for one more record.
        self.assertGreater(len(msgs), 2 * PACKETS_INTERVAL)
        template = lambda m: support.first_data_set(m, 16, 2)
        self.assertTrue(support.full_but_the_last_of_each(msgs, template,
                                                          MAX_MESSAGE - RECORD_RESERVE, MAX_MESSAGE),
                        [(len(m), template(m)) for m in msgs])

        # The daemon's own trace agrees with what went out.
        log = support.log_lines(r.stderr)
        self.assertEqual([l for l in log if l.startswith("Sending flow packet len = ")],
                         [f"Sending flow packet len = {len(m)}" for m in msgs])
        self.assertEqual(sum(l == "<RECORD>" for l in log), len(self.want))
        self.assertEqual(sum(l.startswith("POSTNAT ") for l in log),
                         sum(r[10] is not None for r in self.want))
        self.assertFalse([l for l in log if l.startswith("ERROR")])
        self.assertIn(f"flows_exported = {len(self.want)}", log)

        got = []
        records_before = 0
        templated = []
        for i, layers in enumerate(support.tshark_decode(msgs, port)):
            cf = layers["cflow"]
            self.assertEqual(cf["cflow.version"], "10")
            self.assertEqual(int(cf["cflow.len"]), len(msgs[i]))
            self.assertEqual(int(cf["cflow.od_id"]), DOMAIN)
            self.assertEqual(int(cf["cflow.sequence"]), records_before, i)
            sets = [v for k, v in cf.items() if k.startswith("Set ")]
            templated.append(sets[0]["cflow.flowset_id"] == "2")
            for st in sets:
                sid = int(st["cflow.flowset_id"])
                if sid == 2:
                    self.assertEqual(int(st["cflow.flowset_length"]), 244)
                    continue
                self.assertIn(sid, (256, 257, 258, 259))
                self.assertIn("cflow.template_frame", st, st)  # decoded through a known template
                for name, rec in st.items():
                    if not name.startswith("Flow "):
                        continue
                    records_before += 1
                    v6 = "cflow.srcaddrv6" in rec
                    nat = sid in (257, 259)
                    self.assertEqual((sid - 256) // 2, int(v6))
                    px = "cflow.post_nat_{}_ipv6_address" if v6 else "cflow.post_nat{}_ipv4_address"
                    got.append((
                        rec["cflow.srcaddrv6" if v6 else "cflow.srcaddr"],
                        rec["cflow.dstaddrv6" if v6 else "cflow.dstaddr"],
                        int(rec["cflow.srcport"]), int(rec["cflow.dstport"]),
                        int(rec["cflow.protocol"]), int(rec["cflow.inputint"]),
                        int(rec["cflow.outputint"]), int(rec["cflow.direction"]),
                        int(rec["cflow.packets"]), int(rec["cflow.octets"]),
                        rec[px.format("source")] if nat else None,
                        rec[px.format("destination")] if nat else None,
                        int(rec["cflow.post_naptsource_transport_port"]) if nat else None,
                        int(rec["cflow.post_naptdestination_transport_port"]) if nat else None,
                        ms_of(rec["cflow.timedelta_tree"]["cflow.abstimestart"]),
                        ms_of(rec["cflow.timedelta_tree"]["cflow.abstimeend"])))
        self.assertTrue(support.templates_as_scheduled(templated, PACKETS_INTERVAL, 4), templated)
        self.assertEqual(Counter(got), Counter(self.want))

    @support.need_tool("nfcapd", "nfdump")
    def test_nfcapd_stores_every_record_without_sequence_errors(self):
        nf = support.Nfcapd()
        try:
            self.run_daemon(nf.target)
            recs = nf.flows()
            log = nf.log_text()
        finally:
            nf.cleanup()
        got = []
        for r in recs:
            v6 = "src6_addr" in r
            # nfdump 1.7.1 keeps the postNAT IPv4 addresses and both postNAPT ports; of IPv6
            # translations it keeps the ports only.
            nat = "src_xlt_port" in r
            got.append((r["src6_addr" if v6 else "src4_addr"], r["dst6_addr" if v6 else "dst4_addr"],
                        r["src_port"], r["dst_port"], r["proto"], r["input_snmp"], r["output_snmp"],
                        r["in_packets"], r["in_bytes"],  # whatever the direction
                        None if v6 or not nat else r["src4_xlt_ip"],
                        None if v6 or not nat else r["dst4_xlt_ip"],
                        int(r["src_xlt_port"]) if nat else None,
                        int(r["dst_xlt_port"]) if nat else None,
                        iso_ms(r["first"]), iso_ms(r["last"])))
        want = [(*w[:7], *w[8:10], None if ":" in w[0] else w[10], None if ":" in w[0] else w[11],
                 *w[12:16]) for w in self.want]
        self.assertEqual(Counter(got), Counter(want))
        self.assertIn("Sequence Errors: 0, Bad Packets: 0", log)

    @support.need_tool("nfacctd")
    def test_nfacctd_accounts_every_record_with_its_translation(self):
        na = support.Nfacctd(NFACCTD_AGGREGATE)
        try:
            self.run_daemon(na.target)
            rows = na.rows(len(self.want))
        finally:
            na.cleanup()
        self.assertTrue(rows)
        got = Counter()
        for r in rows:
            proto = {"tcp": 6, "udp": 17}.get(r["PROTOCOL"], r["PROTOCOL"])
            # Untranslated records have no postNAT fields: nfacctd shows port 0. Of an IPv6
            # translation nfacctd 1.7.7 keeps the ports only.
            nat = r["POST_NAT_SRC_PORT"] != "0"
            v4nat = nat and ":" not in r["SRC_IP"]
            got[(r["SRC_IP"], r["DST_IP"], int(r["SRC_PORT"]), int(r["DST_PORT"]), int(proto),
                 int(r["IN_IFACE"]), int(r["OUT_IFACE"]), int(r["direction"]), int(r["PACKETS"]),
                 int(r["BYTES"]), r["POST_NAT_SRC_IP"] if v4nat else None,
                 r["POST_NAT_DST_IP"] if v4nat else None,
                 int(r["POST_NAT_SRC_PORT"]) if nat else None,
                 int(r["POST_NAT_DST_PORT"]) if nat else None)] += 1
        want = Counter((*w[:10], None if ":" in w[0] else w[10], None if ":" in w[0] else w[11],
                        w[12], w[13]) for w in self.want)
        self.assertEqual(got - want, Counter(), "unexpected")
        self.assertEqual(want - got, Counter(), "missing")


if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
