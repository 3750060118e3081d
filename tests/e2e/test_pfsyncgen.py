"""pfsyncgen, the pfsync capture writer: file format, record bytes, the description's overrides
and errors, the seeded generator and its totals, and the bundled sample."""

import os
import pty
import resource
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from support import PFSYNCGEN, SOURCE_DIR, need_tool  # noqa: E402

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


def describe(desc):
    """The frames pfsyncgen writes for a description (read back from standard output)."""
    linktype, _, frames = read_pcap(gen("-o", "-", desc=desc).stdout)
    assert linktype == 246
    return frames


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
    @need_tool("tcpdump")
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
