# SPDX-License-Identifier: BSD-2-Clause
"""pfsyncgen, the pfsync capture writer: file format, record bytes, the description's overrides
and errors, the seeded generator and its totals, and the bundled sample."""

import os
import pty
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from support import PFSYNCGEN, SOURCE_DIR, need_root, need_tool  # noqa: E402
from pcapfile import _csum as inet_checksum  # noqa: E402

SAMPLE_DESC = os.path.join(SOURCE_DIR, "examples", "sample.desc")
SAMPLE_PCAP = os.path.join(SOURCE_DIR, "examples", "sample.pcap")
M = 0xFFFFFFFF


def gen(*args, desc=None, check=True):
    r = subprocess.run([PFSYNCGEN, *args], input=desc.encode() if desc is not None else None,
                       capture_output=True, timeout=120)
    if check and r.returncode != 0:
        raise AssertionError(f"pfsyncgen {args} failed: {r.stderr.decode()}")
    return r


def read_pcap(data):
    """A classic little-endian pcap file: (link type, snaplen, [(sec, usec, wirelen, bytes)])."""
    magic, major, minor, _, _, snaplen, linktype = struct.unpack_from("<IHHiIII", data, 0)
    assert (magic, major, minor) == (0xA1B2C3D4, 2, 4), (hex(magic), major, minor)
    frames, off = [], 24
    while off < len(data):
        sec, usec, caplen, wirelen = struct.unpack_from("<IIII", data, off)
        off += 16
        frames.append((sec, usec, wirelen, data[off:off + caplen]))
        off += caplen
    assert off == len(data)
    return linktype, snaplen, frames


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def describe(desc, *args, linktype=246):
    """The frames pfsyncgen writes for a description (read back from standard output)."""
    lt, _, frames = read_pcap(gen("-o", "-", *args, desc=desc).stdout)
    assert lt == linktype, lt
    return frames


def need_tools(*names):
    """need_tool, except that under CI a missing tool fails the test instead of skipping it."""
    if os.environ.get("CI") == "true":
        def wrap(test):
            def run(self):
                missing = [n for n in names if shutil.which(n) is None]
                self.assertFalse(missing, f"CI=true and missing: {missing}")
                test(self)
            return run
        return wrap
    return need_tool(*names)


# --link KIND: (extra arguments, file link type)
LINKS = {
    "ethernet": (["--link", "ethernet"], 1),
    "vlan": (["--link", "vlan"], 1),
    "qinq": (["--vlan", "200,100"], 1),
    "sll": (["--link", "sll"], 113),
    "sll2": (["--link", "sll2"], 276),
    "raw": (["--link", "raw"], 101),
    "ipv4": (["--link", "ipv4"], 228),
    "null": (["--link", "null"], 0),
}


def layer3(linktype, fr):
    """(ethertype, network layer bytes) of a frame, the link header read on its own terms."""
    if linktype == 1:
        off, et = 12, struct.unpack_from("!H", fr, 12)[0]
        while et in (0x8100, 0x88A8):
            off += 4
            et = struct.unpack_from("!H", fr, off)[0]
        return et, fr[off + 2:]
    if linktype == 113:
        return struct.unpack_from("!H", fr, 14)[0], fr[16:]
    if linktype == 276:
        return struct.unpack_from("!H", fr, 0)[0], fr[20:]
    if linktype == 0:
        family = int.from_bytes(fr[:4], sys.byteorder)
        return {2: 0x0800, 28: 0x86DD}[family], fr[4:]
    return (0x0800 if fr[0] >> 4 == 4 else 0x86DD), fr


def unwrap(linktype, frames):
    """The frames tallyd reads the pfsync header of, as link-type PFSYNC frames (payload cut to
    the IP total length), and the counts of noise and of pfsync packets dropped below it."""
    out, noise, dropped = [], 0, 0
    for sec, usec, wirelen, fr in frames:
        et, l3 = layer3(linktype, fr)
        if et != 0x0800 or l3[9] != 240:
            noise += 1
            continue
        ihl = (l3[0] & 15) * 4
        total = struct.unpack_from("!H", l3, 2)[0]
        frag = struct.unpack_from("!H", l3, 6)[0]
        if l3[8] != 255 or frag & 0x3FFF:
            dropped += 1
            continue
        out.append((sec, usec, total - ihl, l3[ihl:total]))
    return out, noise, dropped


def translated_flows(frames):
    """IPFIX flows of translated states: gwy differs from lan in the family's address or port."""
    n = 0
    for _, _, _, fr in frames:
        if len(fr) < 20 or fr[0] != 3 or fr[2] != 3 or fr[3] == 0 or len(fr) < 20 + 240 * fr[3]:
            continue
        for r in records(fr):
            if r[232] not in (2, 28):
                continue
            a = 16 if r[232] == 28 else 4
            if r[24:24 + a] + r[40:42] != r[48:48 + a] + r[64:66]:
                n += sum(1 for p in struct.unpack_from("!QQ", r, 196) if p)
    return n


def records(frame):
    return [frame[20 + 240 * k:260 + 240 * k] for k in range(frame[3])]


def expected_totals(frames):
    """What tallyd takes from a capture, worked out here from the bytes alone: whole deletion
    messages of version 3; v9 exports IPv4 and IPv6 flows with a non-zero packet counter; v1/v5
    only IPv4, each direction's counters spread evenly over the pieces of at most 2^32 - 1 that
    the larger of them needs, a piece without packets making no flow (and so dropping its
    bytes)."""
    t = {"frames": len(frames), "messages": 0, "states": 0, "states_inet": 0,
         "states_inet6": 0, "big_states": 0}
    for k in ("v9_fwd", "v9_rev", "v9_ingress", "v9_egress", "v5_fwd", "v5_rev"):
        for f in ("flows", "packets", "bytes"):
            t[f"{k}_{f}"] = 0
    for _, _, _, fr in frames:
        if len(fr) < 20 or fr[0] != 3 or fr[2] != 3 or fr[3] == 0 or len(fr) < 20 + 240 * fr[3]:
            continue
        t["messages"] += 1
        for r in records(fr):
            t["states"] += 1
            af, direction = r[232], r[234]
            t["states_inet"] += af == 2
            t["states_inet6"] += af == 28
            pk = struct.unpack_from("!QQ", r, 196)
            by = struct.unpack_from("!QQ", r, 212)
            t["big_states"] += max(pk + by) > M
            for d in (0, 1):
                if pk[d] == 0:
                    continue
                side = "fwd" if d == 0 else "rev"
                flag = "ingress" if (d == 0) == (direction == 1) else "egress"
                if af in (2, 28):
                    for k in (f"v9_{side}", f"v9_{flag}"):
                        t[k + "_flows"] += 1
                        t[k + "_packets"] += pk[d]
                        t[k + "_bytes"] += by[d]
                if af == 2:
                    n = max(-(-pk[d] // M), -(-by[d] // M))
                    shares = [(v // n + (i < v % n)) for v in (pk[d], by[d]) for i in range(n)]
                    pk_sh, by_sh = shares[:n], shares[n:]
                    assert max(pk_sh + by_sh) <= M
                    t[f"v5_{side}_flows"] += sum(1 for x in pk_sh if x)
                    t[f"v5_{side}_packets"] += pk[d]
                    t[f"v5_{side}_bytes"] += sum(b for x, b in zip(pk_sh, by_sh) if x)
    return t


def parse_totals(text):
    return {k: int(v) for k, v in (line.split("=") for line in text.splitlines())}


class FileFormat(unittest.TestCase):
    @need_tools("tcpdump")
    def test_tcpdump_reads_link_type_pfsync(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "one.pcap")
            gen("-o", path, desc="message\nstate\n")
            r = subprocess.run(["tcpdump", "-r", path], capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertIn("link-type PFSYNC", r.stderr.decode())

    def test_golden_record(self):
        data = gen("-o", "-", desc=(
            "message\n"
            "state af=inet proto=udp dir=in ifname=em0 lan=10.0.0.1:18762 ext=192.0.2.9:53 "
            "rt=10.0.0.254 pkts=4294967301,7 bytes=8589934592,1234 creation=3600\n")).stdout
        want_file = bytes.fromhex(
            "d4c3b2a1"  # magic, little-endian, microseconds
            "0200" "0400"  # version 2.4
            "00000000" "00000000"  # time zone, accuracy
            "ffff0000"  # snapshot length 65535
            "f6000000"  # link type 246, PFSYNC
            "00f15365" "00000000"  # 1700000000.000000
            "04010000" "04010000")  # captured 260 of 260 bytes
        hdr = bytes.fromhex(
            "03"  # version 3
            "00"  # af (not read)
            "03"  # action: delete
            "01"  # count
            + "00" * 16)  # pf checksum
        lan = bytes.fromhex("0a000001" + "00" * 12 + "494a" + "00" * 6)  # 10.0.0.1, port 18762
        rec = bytes.fromhex(
            "00" * 8  # id
            + "656d30" + "00" * 13  # ifname "em0"
            ) + lan + lan + bytes.fromhex(  # lan, then gwy: lan's copy without translation
            "c0000209" + "00" * 12 + "0035" + "00" * 6  # ext 192.0.2.9, port 53
            + "00" * 32 + "00" * 32  # src, dst peers
            + "0a0000fe" + "00" * 12  # rt_addr 10.0.0.254
            + "00000000" "00000000" "00000000"  # rule, anchor, nat_rule
            + "00000e10"  # creation 3600
            + "00000000"  # expire
            + "00000001" "00000005"  # packets[0] 4294967301: high word, low word
            + "00000000" "00000007"  # packets[1] 7
            + "00000002" "00000000"  # bytes[0] 8589934592
            + "00000000" "000004d2"  # bytes[1] 1234
            + "00000000"  # creatorid
            + "02"  # af inet
            + "11"  # proto udp
            + "01"  # direction in
            + "00" * 5)  # log, allow_opts, timeout, sync_flags, updates
        self.assertEqual(len(rec), 240)
        self.assertEqual(data.hex(), (want_file + hdr + rec).hex())

    def test_description_cases(self):
        # (description, check of the frames)
        one = "state\n"
        cases = [
            ("message count=0\n", lambda f: f[0][3] == b"\x03\x00\x03\x00" + b"\0" * 16),
            ("message count=5\n" + one, lambda f: f[0][3][3] == 5 and len(f[0][3]) == 260),
            ("message caplen=19\n" + one, lambda f: (len(f[0][3]), f[0][2]) == (19, 260)),
            ("message caplen=499\n" + one * 2, lambda f: (len(f[0][3]), f[0][2]) == (499, 500)),
            ("message extra=10\n" + one,
             lambda f: len(f[0][3]) == 270 and f[0][3][260:] == bytes.fromhex("deadbeef" * 3)[:10]),
            ("message version=2\n" + one, lambda f: f[0][3][0] == 2),
            ("message action=ins\nmessage action=upd\nmessage action=7\n",
             lambda f: [x[3][2] for x in f] == [1, 2, 7]),
            ("raw 0300 03 00\n", lambda f: f[0][3] == bytes([3, 0, 3, 0]) and f[0][2] == 4),
            ("message\nraw 00\nmessage time=1700000100.25\nmessage\n",
             lambda f: [(x[0], x[1]) for x in f] ==
             [(1700000000, 0), (1700000000, 1000), (1700000100, 250000), (1700000100, 251000)]),
            ("message\nstate af=inet6 proto=icmp dir=inout lan=[2001:db8::1]:7 ext=2001:db8::2\n",
             lambda f: (records(f[0][3])[0][232:235] == bytes([28, 58, 0]) and
                        records(f[0][3])[0][24:42] == bytes.fromhex("20010db8" + "00" * 11 + "010007")
                        and records(f[0][3])[0][72:90] == bytes.fromhex("20010db8" + "00" * 11 + "020000"))),
            ("message\nstate af=9 proto=132 dir=7 lan=192.0.2.1\n",
             lambda f: records(f[0][3])[0][232:235] == bytes([9, 132, 7])),
            ("message\nstate ifname=abcdefghijklmnop\n",
             lambda f: records(f[0][3])[0][8:24] == b"abcdefghijklmnop"),
            ("# comment\n\n  message   # trailing\n\tstate proto=icmp # ping\n",
             lambda f: len(f) == 1 and records(f[0][3])[0][233] == 1),
        ]
        for desc, check in cases:
            with self.subTest(desc):
                self.assertTrue(check(describe(desc)), describe(desc))

    def test_errors_name_the_line(self):
        cases = [
            ("state\n", 1, "'state' outside a message"),
            ("message\nraw 00\nstate\n", 3, "'state' outside a message"),
            ("message\n\nstate colour=red\n", 3, "unknown key 'colour'"),
            ("message speed=1\n", 1, "unknown key 'speed'"),
            ("message count=256\n", 1, "bad value for count"),
            ("message\nstate pkts=1\n", 2, "bad value for pkts"),
            ("message\nstate bytes=18446744073709551616,0\n", 2, "bad value for bytes"),
            ("message\nstate lan=10.0.0.1:65536\n", 2, "bad value for lan"),
            ("message\nstate lan=10.0.0.300\n", 2, "bad value for lan"),
            ("message\nstate af=inet6 lan=10.0.0.1\n", 2, "lan: an IPv4 address"),
            ("message\nstate ext=2001:db8::1\n", 2, "ext: an IPv6 address"),
            ("message\nstate rt=10.0.0.1:80\n", 2, "bad value for rt"),
            ("message\nstate ifname=abcdefghijklmnopq\n", 2, "ifname longer than 16"),
            ("message\nstate dir=sideways\n", 2, "bad value for dir"),
            ("message\nstate lan=10.0.0.1 lan=10.0.0.2\n", 2, "given twice"),
            ("message\nstate proto\n", 2, "expected key=value"),
            ("raw 0\n", 1, "odd number"),
            ("raw zz\n", 1, "not a hex digit"),
            ("message caplen=300\nstate\n", 1, "caplen=300 is more than the message's 260"),
            ("#\nmessage\n" + "state\n" * 256, 2, "more than 255 states"),
            ("stats\n", 1, "unknown line type 'stats'"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "never.pcap")
            for desc, line, text in cases:
                with self.subTest(desc):
                    r = gen("-o", out, desc=desc, check=False)
                    self.assertEqual(r.returncode, 1)
                    self.assertRegex(r.stderr.decode(), rf"^pfsyncgen: <stdin>:{line}: .*{text}")
                    self.assertFalse(os.path.exists(out), "a failed description left a file")
            path = os.path.join(tmp, "bad.desc")
            with open(path, "w") as f:
                f.write("message\nstate pkts=x,1\n")
            r = gen("-o", out, path, check=False)
            self.assertEqual(r.stderr.decode(), f"pfsyncgen: {path}:2: bad value for pkts: 'x,1'\n")

    def test_command_line(self):
        cases = [
            (["-h"], 0, "usage: pfsyncgen"),
            (["-x"], 1, "usage: pfsyncgen"),
            (["a.desc", "b.desc"], 1, "usage: pfsyncgen"),
            (["--random", "10", "x.desc"], 1, "usage: pfsyncgen"),
            (["--random", "ten"], 1, "bad value for --random: 'ten'"),
            (["--random", "1", "--per-msg", "9-8"], 1, "bad value for --per-msg"),
            (["--random", "1", "--per-msg", "1-256"], 1, "bad value for --per-msg"),
            (["--random", "1", "--mix", "flat"], 1, "bad value for --mix"),
            (["--random", "1", "--v6", "1.5"], 1, "bad value for --v6"),
            (["--packets-out", "p.pcap"], 1, "--packets-out needs --random"),
            (["-o", "/nonexistent/x.pcap", "--random", "1"], 1, "/nonexistent/x.pcap: No such"),
        ]
        for args, status, text in cases:
            with self.subTest(args):
                r = gen(*args, check=False, desc="")
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(text, (r.stdout + r.stderr).decode())

    def test_write_failures(self):
        # A failed write is an error; a partial regular file goes, a device stays (as root,
        # removing the output path would delete /dev/full).
        if stat.S_ISCHR(os.stat("/dev/full").st_mode):
            r = gen("-o", "/dev/full", "--random", "2000", check=False)
            self.assertEqual(r.returncode, 1)
            self.assertIn("pfsyncgen: /dev/full: write failed: No space left on device",
                          r.stderr.decode())
            self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode), "/dev/full was removed")

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "cut.pcap")
            r = subprocess.run([PFSYNCGEN, "--random", "5000", "-o", path], capture_output=True,
                               timeout=60, preexec_fn=small_files)
            self.assertEqual(r.returncode, 1)
            self.assertIn(f"pfsyncgen: {path}: write failed: File too large", r.stderr.decode())
            self.assertFalse(os.path.exists(path), "a partial capture was left behind")

    def test_refuses_a_terminal_without_o(self):
        master, slave = pty.openpty()
        try:
            r = subprocess.run([PFSYNCGEN], input=b"message\n", stdout=slave,
                               stderr=subprocess.PIPE, timeout=30)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"standard output is a terminal; use -o FILE", r.stderr)


class Generator(unittest.TestCase):
    def test_seeded_reproducible_and_totals_agree(self):
        with tempfile.TemporaryDirectory() as tmp:
            a, b, c = (os.path.join(tmp, n) for n in ("a.pcap", "b.pcap", "c.pcap"))
            args = ["--random", "3000", "--seed", "7", "--big", "0.05", "--v6", "0.3"]
            ra = gen(*args, "-o", a, "--totals")
            gen(*args, "-o", b, "-q")
            gen("--random", "3000", "--seed", "8", "-o", c, "-q")
            data = slurp(a)
            self.assertEqual(data, slurp(b))
            self.assertNotEqual(data, slurp(c))
            self.assertRegex(ra.stderr.decode(),
                             r"^pfsyncgen: 3000 states \(\d+ IPv4, \d+ IPv6\) in \d+ messages")
            linktype, _, frames = read_pcap(data)
            self.assertEqual(linktype, 246)
            want = expected_totals(frames)
            got = parse_totals(ra.stdout.decode())
            self.assertEqual({k: got[k] for k in want}, want)
            self.assertEqual(got["v9_flows"], got["v9_fwd_flows"] + got["v9_rev_flows"])
            self.assertEqual(got["v5_bytes"], got["v5_fwd_bytes"] + got["v5_rev_bytes"])
            # The mix the benchmarks rely on.
            self.assertEqual(want["states"], 3000)
            self.assertTrue(all(1 <= f[3][3] <= 8 and len(f[3]) == 20 + 240 * f[3][3]
                                for f in frames))
            self.assertTrue(600 < want["states_inet6"] < 1200, want["states_inet6"])
            self.assertTrue(60 < want["big_states"] < 250, want["big_states"])
            recs = [r for f in frames for r in records(f[3])]
            self.assertEqual({r[233] for r in recs}, {6, 17, 1, 58})
            self.assertEqual({r[234] for r in recs}, {1, 2})
            self.assertTrue(any(struct.unpack_from("!Q", r, 196)[0] > M for r in recs),
                            "no packet counter above 2^32")
            self.assertTrue(want["v5_fwd_flows"] + want["v5_rev_flows"] >
                            sum(p != 0 for r in recs if r[232] == 2
                                for p in struct.unpack_from("!QQ", r, 196)),
                            "no counter needed splitting")

    def test_mixes_and_message_sizes(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "z.pcap")
            gen("--random", "20000", "--mix", "zipf", "--per-msg", "3-3", "--v6", "0",
                "--inside", "50", "-o", path, "-q")
            _, _, frames = read_pcap(slurp(path))
            recs = [r for f in frames for r in records(f[3])]
            self.assertTrue(all(f[3][3] == 3 for f in frames[:-1]) and frames[-1][3][3] == 2)
            lans = {r[24:28] for r in recs}
            exts = {}
            for r in recs:
                exts[r[72:76]] = exts.get(r[72:76], 0) + 1
            self.assertLessEqual(len(lans), 50)
            # Zipf over 10^6 with exponent 1: the top address takes about 1/H(10^6) = 6.9 %.
            top = max(exts.values()) / len(recs)
            self.assertTrue(0.055 < top < 0.085, top)
            self.assertGreater(len(exts), 3000)
            gen("--random", "20000", "--inside", "7", "--outside", "9", "-o", path, "-q")
            _, _, frames = read_pcap(slurp(path))
            recs = [r for f in frames for r in records(f[3]) if r[232] == 2]
            self.assertEqual(len({r[24:28] for r in recs}), 7)
            self.assertEqual(len({r[72:76] for r in recs}), 9)

    def test_packets_out(self):
        with tempfile.TemporaryDirectory() as tmp:
            pf, pk = os.path.join(tmp, "pf.pcap"), os.path.join(tmp, "pk.pcap")
            gen("--random", "200", "--packets-out", pk, "--packets-per-conn", "6", "-o", pf, "-q")
            recs = [r for f in read_pcap(slurp(pf))[2] for r in records(f[3])]
            linktype, _, pkts = read_pcap(slurp(pk))
            self.assertEqual(linktype, 1)
            self.assertEqual(len(pkts), 6 * len(recs))
            for i, r in enumerate(recs):
                v6 = r[232] == 28
                lan, ext = (r[24:40], r[72:88]) if v6 else (r[24:28], r[72:76])
                conn = pkts[6 * i:6 * i + 6]
                for _, _, wirelen, fr in conn:
                    self.assertEqual(struct.unpack_from("!H", fr, 12)[0], 0x86DD if v6 else 0x0800)
                    if v6:
                        src, dst, proto = fr[22:38], fr[38:54], fr[20]
                        self.assertEqual(wirelen, 14 + 40 + struct.unpack_from("!H", fr, 18)[0])
                    else:
                        src, dst, proto = fr[26:30], fr[30:34], fr[23]
                        self.assertEqual(wirelen, 14 + struct.unpack_from("!H", fr, 16)[0])
                    self.assertLessEqual(wirelen, 1514)
                    self.assertEqual(proto, r[233])
                    self.assertEqual({src, dst}, {lan, ext})
                # the first packet runs the state's forward way: from lan for an outbound state
                first_src = conn[0][3][22:38] if v6 else conn[0][3][26:30]
                self.assertEqual(first_src, lan if r[234] == 2 else ext)

    def test_ten_million_states_quickly(self):
        # Benchmarks write 10^7 states; here a tenth of that, counted through /dev/null.
        r = gen("--random", "1000000", "--mix", "zipf", "-o", "/dev/null", "--totals", "-q")
        self.assertEqual(parse_totals(r.stdout.decode())["states"], 1000000)


class Links(unittest.TestCase):
    @need_tools("tcpdump")
    def test_tcpdump_reads_every_link(self):
        desc = "message\nstate\nnoise icmp\nnoise ipv6\nnoise arp\n"
        names = {"ethernet": "EN10MB", "vlan": "EN10MB", "qinq": "EN10MB", "sll": "LINUX_SLL ",
                 "sll2": "LINUX_SLL2", "raw": "RAW", "ipv4": "IPV4", "null": "NULL"}
        with tempfile.TemporaryDirectory() as tmp:
            for kind, (args, _) in LINKS.items():
                with self.subTest(kind):
                    path = os.path.join(tmp, kind + ".pcap")
                    fits = desc if kind not in ("raw", "ipv4", "null") else \
                        desc.replace("noise arp\n", "")
                    if kind == "ipv4":
                        fits = fits.replace("noise ipv6\n", "")
                    gen(*args, "-o", path, desc=fits)
                    r = subprocess.run(["tcpdump", "-enr", path], capture_output=True, timeout=30)
                    self.assertEqual(r.returncode, 0, r.stderr.decode())
                    self.assertIn(f"link-type {names[kind]}", r.stderr.decode())
                    out = r.stdout.decode().splitlines()
                    self.assertIn("192.0.2.1 > 224.0.0.240:  ip-proto-240 260", out[0])
                    self.assertIn("ICMP echo request", out[1])
                    if kind != "ipv4":
                        self.assertIn("ICMP6, neighbor solicitation, who has 2001:db8::1", out[2])
                    if kind not in ("raw", "ipv4", "null"):
                        self.assertRegex(out[3], r"ethertype ARP .*Request who-has 192.0.2.254 "
                                                 r"tell 192.0.2.2")
                    if kind == "vlan":
                        self.assertIn("ethertype 802.1Q (0x8100), length 298: vlan 100", out[0])
                    if kind == "qinq":
                        self.assertIn("802.1Q-QinQ (0x88a8), length 302: vlan 200, p 0, "
                                      "ethertype 802.1Q (0x8100), vlan 100", out[0])

    def test_golden_link_headers(self):
        # A 20-byte message (count=0): short enough that Ethernet pads it.
        msg = bytes.fromhex("03000300" + "00" * 16)
        ip = bytes.fromhex(
            "45"  # version 4, header of 5 words
            "00"  # tos
            "0028"  # total length 40: 20 + the message
            "0001"  # identification: the file's first IP packet
            "0000"  # flags (DF clear) and fragment offset
            "ff"  # TTL 255
            "f0"  # protocol 240, pfsync
            "17f3"  # header checksum
            "c0000201"  # source 192.0.2.1
            "e00000f0")  # destination 224.0.0.240
        eth = ("01005e0000f0"  # the group's MAC address
               "020000000001")  # sender
        golden = {
            "ethernet": (eth + "0800", 6),  # type IPv4; 54 bytes, padded to 60
            "vlan": (eth + "8100"  # 802.1Q tag
                     "0064"  # priority 0, VLAN 100
                     "0800", 2),  # type IPv4; padded to 60
            "qinq": (eth + "88a8"  # 802.1ad outer tag
                     "00c8"  # VLAN 200
                     "8100"  # 802.1Q inner tag
                     "0064"  # VLAN 100
                     "0800", 0),  # type IPv4; 62 bytes need no padding
            "sll": ("0002"  # packet type: multicast
                    "0001"  # hardware type Ethernet
                    "0006"  # address length
                    "0200000000010000"  # sender's address, padded to 8
                    "0800", 6),  # protocol IPv4; the packet padded as on Ethernet
            "sll2": ("0800"  # protocol IPv4
                     "0000"  # reserved
                     "00000002"  # interface index
                     "0001"  # hardware type Ethernet
                     "02"  # packet type: multicast
                     "06"  # address length
                     "0200000000010000", 6),  # sender's address, padded to 8
            "raw": ("", 0),
            "ipv4": ("", 0),
            "null": ((2).to_bytes(4, sys.byteorder).hex(), 0),  # AF_INET, host byte order
        }
        for kind, (hdr, pad) in golden.items():
            with self.subTest(kind):
                args, linktype = LINKS[kind]
                (sec, usec, wirelen, fr), = describe("message count=0\n", *args,
                                                     linktype=linktype)
                self.assertEqual(fr.hex(), hdr + ip.hex() + msg.hex() + "00" * pad)
                self.assertEqual(wirelen, len(fr))
        self.assertEqual(inet_checksum(ip), 0)

    def test_payload_is_the_pfsync_frame(self):
        # Every link carries the sample's messages byte for byte, in a valid IPv4 header.
        plain = describe(slurp(SAMPLE_DESC).decode())
        for kind, (args, linktype) in LINKS.items():
            with self.subTest(kind):
                frames = describe(slurp(SAMPLE_DESC).decode(), *args, linktype=linktype)
                self.assertEqual(len(frames), len(plain))
                for i, ((sec, usec, wirelen, fr), p) in enumerate(zip(frames, plain)):
                    et, l3 = layer3(linktype, fr)
                    self.assertEqual((et, l3[0], l3[8], l3[9]), (0x0800, 0x45, 255, 240))
                    self.assertEqual(struct.unpack_from("!HHH", l3, 2), (20 + len(p[3]), i + 1, 0))
                    self.assertEqual(inet_checksum(l3[:20]), 0)
                    self.assertEqual(l3[12:20], bytes([192, 0, 2, 1, 224, 0, 0, 240]))
                    self.assertEqual(l3[20:20 + len(p[3])], p[3])
                    self.assertEqual((sec, usec, wirelen), (p[0], p[1], len(fr)))

    def test_ip_header_keys(self):
        one = "state pkts=1,1\n"
        cases = [
            ("message src=198.51.100.1 dst=10.9.8.7\n",
             lambda l3, fr: l3[12:20] == bytes([198, 51, 100, 1, 10, 9, 8, 7]) and
             fr[:6] == bytes.fromhex("0200000000fe")),  # unicast: to the capturing host
            ("message ttl=1\n", lambda l3, fr: l3[8] == 1),
            ("message frag=df\n", lambda l3, fr: l3[6:8] == b"\x40\x00"),
            ("message frag=mf\n", lambda l3, fr: l3[6:8] == b"\x20\x00"),
            ("message frag=offset\n", lambda l3, fr: l3[6:8] == b"\x00\xb9"),  # 185 x 8 = 1480
            ("message frag=mf,offset\n", lambda l3, fr: l3[6:8] == b"\x20\xb9"),
            ("message ipopts=8\n",
             lambda l3, fr: l3[0] == 0x47 and l3[20:28] == bytes.fromhex("94040000" * 2) and
             struct.unpack_from("!H", l3, 2)[0] == 28 + 260 and inet_checksum(l3[:28]) == 0),
        ]
        for desc, check in cases:
            with self.subTest(desc):
                (_, _, _, fr), = describe(desc + one, "--link", "ethernet", linktype=1)
                _, l3 = layer3(1, fr)
                self.assertTrue(check(l3, fr), l3[:28].hex())
                self.assertEqual(inet_checksum(l3[:(l3[0] & 15) * 4]), 0)
        # caplen counts message bytes: the headers stay whole before them.
        (_, _, wirelen, fr), = describe("message caplen=30 ipopts=4\n" + one, "--link", "sll",
                                        linktype=113)
        self.assertEqual((len(fr), wirelen), (16 + 24 + 30, 16 + 24 + 260))

    def test_noise_and_damage_are_not_counted(self):
        desc = ("message\nstate pkts=5,3 bytes=500,300\n"
                "noise arp\nnoise ipv6\nnoise icmp\nnoise udp\nnoise proto=17\nnoise proto=0\n"
                "message ttl=254\nstate pkts=7,7\n"
                "message frag=mf\nstate pkts=7,7\n"
                "message frag=offset\nstate pkts=7,7\n"
                "message version=2\nstate pkts=7,7\n"  # a valid packet, a pfsync it skips
                "message frag=df ipopts=40 dst=192.0.2.9\nstate af=inet6 pkts=2,0 bytes=80,0\n"
                "raw 03000301\n")
        for kind in ("sll2", "qinq"):
            with self.subTest(kind):
                args, linktype = LINKS[kind]
                r = gen(*args, "-o", "-", "--totals", desc=desc)
                lt, _, frames = read_pcap(r.stdout)
                got = parse_totals(r.stderr.decode())
                taken, noise, dropped = unwrap(lt, frames)
                want = expected_totals(taken)
                want.update(frames=len(frames), noise_frames=noise, dropped_frames=dropped)
                self.assertEqual({k: got[k] for k in want}, want)
                self.assertEqual((got["frames"], got["noise_frames"], got["dropped_frames"],
                                  got["messages"], got["states"]), (13, 6, 3, 2, 2))
                self.assertEqual((got["ipfix_flows"], got["ipfix_packets"], got["ipfix_bytes"]),
                                 (3, 10, 880))

    def test_errors(self):
        cases = [
            ([], "message ttl=1\n", "1: key 'ttl' needs --link other than pfsync"),
            ([], "message\nnoise arp\n", "2: noise needs --link other than pfsync"),
            (["--link", "raw"], "noise arp\n", "1: noise arp does not fit link type raw"),
            (["--link", "ipv4"], "noise ipv6\n", "1: noise ipv6 does not fit link type ipv4"),
            (["--link", "null"], "noise arp\n", "1: noise arp does not fit link type null"),
            (["--link", "raw"], "noise\n",
             "1: noise: expected one of arp, ipv6, icmp, udp, proto=N"),
            (["--link", "raw"], "noise tcp\n",
             "1: noise: expected one of arp, ipv6, icmp, udp, proto=N"),
            (["--link", "raw"], "noise arp icmp\n",
             "1: noise: expected one of arp, ipv6, icmp, udp, proto=N"),
            (["--link", "raw"], "noise proto=256\n", "1: bad value for proto: '256'"),
            (["--link", "raw"], "noise proto=240\n",
             "1: noise proto=240 is pfsync's own protocol: write a message line"),
            (["--link", "raw"], "noise udp\nstate\n",
             "2: 'state' outside a message (a 'message' line must come first)"),
            (["--link", "raw"], "message ttl=256\n", "1: bad value for ttl: '256'"),
            (["--link", "raw"], "message src=2001:db8::1\n", "1: bad value for src: '2001:db8::1'"),
            (["--link", "raw"], "message dst=224.0.0\n", "1: bad value for dst: '224.0.0'"),
            (["--link", "raw"], "message frag=more\n", "1: bad value for frag: 'more'"),
            (["--link", "raw"], "message frag=mf,\n", "1: bad value for frag: 'mf,'"),
            (["--link", "raw"], "message ipopts=6\n",
             "1: bad value for ipopts: '6' (a multiple of 4, at most 40)"),
            (["--link", "raw"], "message ipopts=44\n",
             "1: bad value for ipopts: '44' (a multiple of 4, at most 40)"),
            ([], "message\nstate gwy=10.0.0.1:x\n",
             "2: bad value for gwy: '10.0.0.1:x' (bad port)"),
            ([], "message\nstate gwy=2001:db8::1\n",
             "2: gwy: an IPv6 address in a state of af=inet"),
        ]
        for args, desc, text in cases:
            with self.subTest(desc):
                r = gen(*args, "-o", "-", desc=desc, check=False)
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertEqual(r.stderr.decode(), f"pfsyncgen: <stdin>:{text}\n")

    def test_messages_fit_the_link(self):
        """By default every message's IPv4 packet fits a 1500-byte link, on every link kind (an
        Ethernet frame of 1,514 bytes at most); --mtu takes a larger link. Messages of 1 to 8
        states are drawn where they fit, and on a PFSYNC link."""
        def sizes(*args):
            r = gen("--random", "3000", "-q", "-o", "-", *args)
            lt, _, frames = read_pcap(r.stdout)
            packets = [layer3(lt, f[3])[1] for f in frames]
            # the last message holds what is left
            counts = {p[20 + 3] if lt != 246 else p[3] for p in packets[:-1]}
            return (lt, max(len(f[3]) for f in frames),
                    max(struct.unpack_from("!H", p, 2)[0] for p in packets) if lt != 246 else 0,
                    min(counts), max(counts))
        for name, (args, linktype) in LINKS.items():
            with self.subTest(name):
                lt, frame, packet, fewest, most = sizes(*args)
                self.assertEqual((lt, fewest, most), (linktype, 1, 6))
                self.assertEqual(packet, 20 + 20 + 6 * 240)
                if name == "ethernet":
                    self.assertEqual(frame, 14 + 1480)
                _, _, packet, fewest, most = sizes(*args, "--mtu", "9000")
                self.assertEqual((fewest, most, packet), (1, 8, 20 + 20 + 8 * 240))
        self.assertEqual(sizes()[3:], (1, 8))
        # The largest that fits is taken, fixed or as a range's end.
        self.assertEqual(sizes("--link", "sll2", "--per-msg", "6")[3:], (6, 6))
        self.assertEqual(sizes("--link", "raw", "--per-msg", "30-37", "--mtu", "9000")[3:],
                         (30, 37))
        self.assertEqual(sizes("--per-msg", "255")[3:], (255, 255))

    def test_command_line(self):
        usage = "usage: pfsyncgen"
        too_big = "pfsyncgen: --per-msg {}: a message of {} states does not fit a {}-byte link; " \
                  "at most {} fit (--mtu for a larger link)\n"
        # (arguments, standard error in full): a message that does not fit the link
        for args, text in [
            (["--link", "ethernet", "--per-msg", "1-8"], too_big.format("1-8", 8, 1500, 6)),
            (["--vlan", "5", "--per-msg", "7"], too_big.format("7", 7, 1500, 6)),
            (["--link", "null", "--per-msg", "38", "--mtu", "9000"],
             too_big.format("38", 38, 9000, 37)),
            (["--link", "raw", "--per-msg", "1-2", "--mtu", "280"],
             too_big.format("1-2", 2, 280, 1)),
        ]:
            with self.subTest(args):
                r = gen("--random", "10", *args, "-o", "-", check=False)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", text))
        if shutil.which("mandoc"):  # the page quotes the first as printed
            page = subprocess.run(["mandoc", "-T", "utf8", os.path.join(SOURCE_DIR, "man",
                                                                       "pfsyncgen.1")],
                                  capture_output=True, text=True, check=True).stdout
            page = " ".join(re.sub(r"-\n\s+", "-", re.sub(".\b", "", page)).split())
            self.assertIn("\u201c" + too_big.format("1-8", 8, 1500, 6).strip() + "\u201d", page)
        cases = [
            (["--random", "1", "--mtu", "9000"],
             "pfsyncgen: --mtu needs --link other than pfsync\n" + usage),
            (["--link", "raw", "--mtu", "9000"], "pfsyncgen: --mtu needs --random\n" + usage),
            (["--random", "1", "--link", "raw", "--mtu", "279"],
             "pfsyncgen: bad value for --mtu: '279'\n" + usage),
            (["--random", "1", "--link", "raw", "--mtu", "65536"],
             "pfsyncgen: bad value for --mtu: '65536'\n" + usage),
            (["--link", "tokenring"], "pfsyncgen: bad value for --link: 'tokenring'\n" + usage),
            (["--vlan", "4096"], "pfsyncgen: bad value for --vlan: '4096'\n" + usage),
            (["--vlan", "1,2,3"], "pfsyncgen: bad value for --vlan: '1,2,3'\n" + usage),
            (["--vlan", "1,"], "pfsyncgen: bad value for --vlan: '1,'\n" + usage),
            (["--link", "sll", "--vlan", "5"], "pfsyncgen: --vlan needs --link vlan\n" + usage),
            (["--noise", "0.1"], "pfsyncgen: --noise needs --random\n" + usage),
            (["--nat", "0.1"], "pfsyncgen: --nat needs --random\n" + usage),
            (["--random", "1", "--noise", "0.1"],
             "pfsyncgen: --noise needs --link other than pfsync\n" + usage),
            (["--random", "1", "--link", "raw", "--noise", "1"],
             "pfsyncgen: bad value for --noise: '1'\n" + usage),
            (["--random", "1", "--nat", "1.1"], "pfsyncgen: bad value for --nat: '1.1'\n" + usage),
        ]
        for args, text in cases:
            with self.subTest(args):
                r = gen(*args, "-o", "-", check=False, desc="")
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertTrue(r.stderr.decode().startswith(text), r.stderr.decode())
        # --vlan alone means --link vlan; --link vlan alone one tag of VLAN 100.
        (_, _, _, a), = describe("message\n", "--vlan", "7", linktype=1)
        (_, _, _, b), = describe("message\n", "--link", "vlan", "--vlan", "7", linktype=1)
        (_, _, _, c), = describe("message\n", "--link", "vlan", linktype=1)
        self.assertEqual((a, a[12:16]), (b, bytes.fromhex("81000007")))
        self.assertEqual(c[12:18], bytes.fromhex("810000640800"))


# Sends every frame of the capture on standard input out of sync0 (AF_PACKET); prints how many
# the kernel refused as longer than the link takes, and how many it sent.
SEND_FRAMES = """
import errno, socket, struct, sys
data = sys.stdin.buffer.read()
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("sync0", 0))
off, refused, sent = 24, 0, 0
while off < len(data):
    caplen = struct.unpack_from("<I", data, off + 8)[0]
    try:
        s.send(data[off + 16:off + 16 + caplen])
        sent += 1
    except OSError as e:
        if e.errno != errno.EMSGSIZE:
            raise
        refused += 1
    off += 16 + caplen
print(refused, sent)
"""


@need_root
class OnALink(unittest.TestCase):
    """The kernel judges: the Ethernet frames of a default capture all go out of a 1500-byte
    veth, tagged or not; messages of 7 and 8 states do not."""

    def test_default_frames_are_sent_on_a_1500_byte_link(self):
        ns = f"pfsyncgen-mtu-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", ns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns])
        subprocess.run(["ip", "netns", "exec", ns, "sh", "-c",
                        "ip link add sync0 mtu 1500 type veth peer name sync1 mtu 1500 && "
                        "ip link set sync0 up && ip link set sync1 up"], check=True)

        def send(*args):
            cap = gen("--random", "3000", "-q", "-o", "-", *args).stdout
            r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", SEND_FRAMES],
                               input=cap, capture_output=True, timeout=120, check=True)
            refused, sent = map(int, r.stdout.split())
            return refused, refused + sent == len(read_pcap(cap)[2])

        for args in (["--link", "ethernet"], ["--link", "vlan"], ["--vlan", "200,100"]):
            with self.subTest(args):
                self.assertEqual(send(*args), (0, True))
        refused, whole = send("--link", "ethernet", "--per-msg", "7-8", "--mtu", "9000")
        self.assertEqual((refused > 0, whole), (True, True))


class Nat(unittest.TestCase):
    def test_gwy_bytes_and_translated_totals(self):
        desc = (
            "message\n"
            # outbound nat: the inside host seen as a public address and port
            "state dir=out lan=10.0.0.10:51000 gwy=203.0.113.1:62001 ext=198.51.100.20:443 "
            "pkts=12,10 bytes=1820,9400\n"
            # inbound rdr: public 203.0.113.1:80 to the inside server's 8080
            "state dir=in lan=10.0.0.25:8080 gwy=203.0.113.1:80 ext=198.51.100.7:40001 "
            "pkts=8,0 bytes=900,0\n"
            # NPTv6: another prefix, the port kept from lan
            "state af=inet6 dir=out lan=[fd00:0:0:1::10]:50500 gwy=2001:db8:ffff:1::10 "
            "ext=[2001:db8:ff::80]:443 pkts=5,4 bytes=600,3000\n"
            # a port-only change, and no translation at all
            "state dir=out lan=10.0.0.11:4000 gwy=10.0.0.11:4001 pkts=1,1 bytes=40,40\n"
            "state dir=out lan=10.0.0.12:4000 pkts=3,3 bytes=120,120\n")
        r = gen("-o", "-", "--totals", desc=desc)
        _, _, frames = read_pcap(r.stdout)
        recs = records(frames[0][3])
        gwy = [rec[48:72].hex() for rec in recs]
        self.assertEqual(gwy, [
            "cb007101" + "00" * 12 + "f231" + "00" * 6,  # 203.0.113.1, port 62001
            "cb007101" + "00" * 12 + "0050" + "00" * 6,  # 203.0.113.1, port 80
            "20010db8ffff0001" + "00" * 7 + "10" + "c544" + "00" * 6,  # lan's port 50500
            "0a00000b" + "00" * 12 + "0fa1" + "00" * 6,  # 10.0.0.11, port 4001
            recs[4][24:48].hex(),  # lan's copy
        ])
        got = parse_totals(r.stderr.decode())
        self.assertEqual(translated_flows(frames), 7)
        self.assertEqual((got["ipfix_translated_flows"], got["ipfix_translated_packets"],
                          got["ipfix_translated_bytes"]),
                         (7, 12 + 10 + 8 + 5 + 4 + 1 + 1, 1820 + 9400 + 900 + 600 + 3000 + 80))
        self.assertEqual(got["ipfix_flows"], got["v9_flows"])


class LinkedGenerator(unittest.TestCase):
    def test_link_noise_nat_reproducible_and_totals_agree(self):
        base = ["--random", "2000", "--seed", "11", "--v6", "0.3"]
        extra = ["--link", "sll2", "--noise", "0.25", "--nat", "0.4"]
        with tempfile.TemporaryDirectory() as tmp:
            a, b, c, plain = (os.path.join(tmp, n) for n in ("a", "b", "c", "plain"))
            ra = gen(*base, *extra, "-o", a, "--totals", "-q")
            gen(*base, *extra, "-o", b, "-q")
            gen(*base[:3], "12", *base[4:], *extra, "-o", c, "-q")
            # The messages of a PFSYNC link drawn as sll2's: 1-6 states, what fits its MTU.
            rp = gen(*base, "--per-msg", "1-6", "-o", plain, "--totals", "-q")
            self.assertEqual(slurp(a), slurp(b))
            self.assertNotEqual(slurp(a), slurp(c))
            lt, _, frames = read_pcap(slurp(a))
            self.assertEqual(lt, 276)
            taken, noise, dropped = unwrap(lt, frames)
            got = parse_totals(ra.stdout.decode())
            want = expected_totals(taken)
            want.update(frames=len(frames), noise_frames=noise, dropped_frames=dropped,
                        ipfix_translated_flows=translated_flows(taken))
            self.assertEqual({k: got[k] for k in want}, want)
            # About a quarter of the frames are noise, a sixth of that dropped messages.
            self.assertTrue(0.2 < (noise + dropped) / len(frames) < 0.3, (noise, dropped))
            self.assertTrue(0.1 < dropped / (noise + dropped) < 0.25, (noise, dropped))
            kinds = {layer3(lt, f[3])[0] for f in frames}
            self.assertEqual(kinds, {0x0800, 0x0806, 0x86DD})
            # The same states as without --nat and --noise, but for gwy.
            _, _, pframes = read_pcap(slurp(plain))
            self.assertEqual(len(taken), len(pframes))
            recs = [r for f in taken for r in records(f[3])]
            precs = [r for f in pframes for r in records(f[3])]
            self.assertEqual([r[:48] + r[72:] for r in recs], [r[:48] + r[72:] for r in precs])
            nat = [r for r in recs if r[24:42] != r[48:66]]
            self.assertTrue(600 < len(nat) < 1000, len(nat))
            self.assertEqual({(r[232], r[234]) for r in nat}, {(2, 1), (2, 2), (28, 1), (28, 2)})
            for r in nat:
                if r[232] == 28:
                    self.assertEqual((r[48:56].hex(), r[56:66]), ("20010db8ffff0001", r[32:42]))
                else:
                    self.assertIn(r[48:52].hex(), [f"cb0071{i:02x}" for i in range(1, 9)])
            got_plain = parse_totals(rp.stdout.decode())
            for k in ("states", "v9_bytes", "v5_flows", "v5_bytes"):
                self.assertEqual(got[k], got_plain[k], k)
            self.assertEqual(got_plain["ipfix_translated_flows"], 0)


class Sample(unittest.TestCase):
    def test_sample_regenerates_byte_for_byte(self):
        r = gen("-o", "-", SAMPLE_DESC)
        self.assertEqual(r.stdout, slurp(SAMPLE_PCAP), "examples/sample.pcap is stale: regenerate it")

    def test_sample_covers_what_it_promises(self):
        _, _, frames = read_pcap(slurp(SAMPLE_PCAP))
        t = expected_totals(frames)
        dels = [f[3] for f in frames if f[3][2] == 3]
        recs = [r for f in dels for r in records(f)]
        self.assertGreaterEqual(len(dels), 10)
        self.assertEqual([f[3][2] for f in frames if f[3][2] != 3], [2])  # one update
        self.assertEqual({r[232] for r in recs}, {2, 28})
        self.assertEqual({(r[232], r[233]) for r in recs},
                         {(2, 6), (2, 17), (2, 1), (28, 6), (28, 17), (28, 58)})
        self.assertEqual({r[234] for r in recs}, {1, 2})
        self.assertGreaterEqual(t["big_states"], 1)


if __name__ == "__main__":
    unittest.main()
