# SPDX-License-Identifier: BSD-2-Clause
"""Capture files of every link type pfsyncgen writes, read with `tallyd -r`: the same description
in Ethernet (plain, one and two VLAN tags), Linux cooked v1 and v2, raw IP, IPv4 and BSD null
frames gives the same v5 records as its bare messages in link type PFSYNC; and a filter
expression of the operator's keeps one sender's messages of a capture with two."""

import os
import shutil
import struct
import sys
import tempfile
import unittest
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from test_v1v5_collectors import description, mixed_messages, state  # noqa: E402

NETNS_MARK = "TALLYD_LINKTYPES_NETNS"

# --link and its extra options; the link type the file must then have.
LINKS = [
    ("ethernet", (), 1),
    ("vlan", ("--vlan", "100"), 1),
    ("vlan", ("--vlan", "200,300"), 1),
    ("sll", (), 113),
    ("sll2", (), 276),
    ("raw", (), 101),
    ("ipv4", (), 228),
    ("null", (), 0),
]


def v5_records(datagrams):
    """Every v5 record with its time fields (first, last) cleared, as a multiset; and the
    header's count checked against the datagram's length."""
    recs = Counter()
    for d in datagrams:
        version, count = struct.unpack_from("!HH", d)
        assert version == 5 and len(d) == 24 + 48 * count, (version, count, len(d))
        for i in range(count):
            r = bytearray(d[24 + 48 * i:72 + 48 * i])
            r[24:32] = bytes(8)
            recs[bytes(r)] += 1
    return recs


def linktype_of(path):
    with open(path, "rb") as f:
        return struct.unpack("<I", f.read(24)[20:24])[0]


@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
class SameFlowsOnEveryLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallyd-links-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.desc = description(mixed_messages())

    def export(self, path, *filter_words):
        sink = support.UdpSink()
        try:
            r = support.tallyd("-d", "-r", path, "-n", sink.target, *filter_words)
            got = sink.drain()
        finally:
            sink.close()
        self.assertEqual(r.returncode, 0, support.log_lines(r.stderr))
        sums = support.summaries(r.stderr)
        self.assertEqual(len(sums), 1)
        return v5_records(got), sums[0]

    def test_every_link_gives_the_records_of_the_bare_messages(self):
        bare = support.pfsyncgen(self.desc, os.path.join(self.tmp, "pfsync.pcap"))
        want, want_sum = self.export(bare)
        self.assertGreater(sum(want.values()), 30)
        for kind, extra, linktype in LINKS:
            with self.subTest(kind, extra=extra):
                path = support.pfsyncgen(self.desc, os.path.join(self.tmp, f"{kind}{len(extra)}-"
                                                                 f"{'-'.join(extra[1:])}.pcap"),
                                         "--link", kind, *extra)
                self.assertEqual(linktype_of(path), linktype)
                got, got_sum = self.export(path)
                self.assertEqual(got, want)
                keys = ("frames", "empty", "not_deletion", "messages", "states", "flows")
                self.assertEqual({k: got_sum[k] for k in keys}, {k: want_sum[k] for k in keys})

    def test_a_filter_keeps_one_senders_messages(self):
        ours = [state(6, False, "10.0.7.1", 1000 + i, "198.51.100.7", 80, (i + 1, 2), (100, 200))
                for i in range(3)]
        theirs = [state(17, True, "10.0.8.1", 2000 + i, "198.51.100.8", 53, (4, 4), (400, 400))
                  for i in range(3)]

        def two_senders(ours_src, theirs_src):
            # Interleaved: ours, theirs, ours, theirs...
            lines = []
            for a, b in zip(ours, theirs):
                for s, src in ((a, ours_src), (b, theirs_src)):
                    lines += description([("del", [s])]).replace(
                        "message action=del", f"message action=del src={src}").splitlines()
            return "\n".join(lines) + "\n"

        only_ours = support.pfsyncgen(description([("del", ours)]),
                                      os.path.join(self.tmp, "ours.pcap"))
        want, _ = self.export(only_ours)
        mixed = two_senders("192.0.2.1", "192.0.2.7")
        for kind, extra in (("ethernet", ()), ("vlan", ("--vlan", "200,300")), ("sll2", ())):
            with self.subTest(kind, extra=extra):
                path = support.pfsyncgen(mixed, os.path.join(self.tmp, f"two-{kind}.pcap"),
                                         "--link", kind, *extra)
                got, summary = self.export(path, "src", "host", "192.0.2.1")
                self.assertEqual(got, want)
                # The other sender's frames never reach the daemon: the filter is libpcap's.
                self.assertEqual((summary["frames"], summary["messages"]), (3, 3))
                everything, summary = self.export(path)
                self.assertEqual(summary["messages"], 6)
                self.assertGreater(sum(everything.values()), sum(want.values()))


if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
