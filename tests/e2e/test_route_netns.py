# SPDX-License-Identifier: BSD-2-Clause
"""Interface indexes in exported records come from the routing table of the namespace the daemon
runs in: a private network namespace with two veth links, routes of both families through them,
the daemon reading a capture and a UDP sink on the same namespace's loopback."""

import ctypes
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import support  # noqa: E402
from support import TALLYD, UdpSink, is_root, tallyd  # noqa: E402

CLONE_NEWNET = 0x40000000


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=30)


def enter_private_netns():
    """Moves this process (and every child it starts from now on) into a new network namespace,
    so that the links and routes below never touch the machine's own."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")
    ip("link", "set", "lo", "up")
    for a, b in (("a0", "b0"), ("a1", "b1")):
        ip("link", "add", a, "type", "veth", "peer", "name", b)
        ip("link", "set", a, "up")
        ip("link", "set", b, "up")
    ip("route", "add", "198.51.100.0/24", "dev", "a0")
    ip("route", "add", "203.0.113.0/24", "dev", "a1")
    ip("-6", "route", "add", "2001:db8:a0::/48", "dev", "a0")
    ip("-6", "route", "add", "2001:db8:a1::/48", "dev", "a1")
    return socket.if_nametoindex("a0"), socket.if_nametoindex("a1")


def host(addr, port):
    fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
    raw = socket.inet_pton(fam, addr)
    return raw.ljust(16, b"\0") + struct.pack("!H", port) + b"\0" * 6


def state(lan, ext, af, direction, proto=6):
    """One 240-byte pfsync state record: lan at 24, ext at 72, counters at 196, af at 232."""
    s = bytearray(240)
    s[24:48] = host(*lan)
    s[72:96] = host(*ext)
    s[196:212] = struct.pack("!QQ", 3, 4)  # packets, each direction
    s[212:228] = struct.pack("!QQ", 300, 400)  # bytes
    s[232], s[233], s[234] = af, proto, direction
    return bytes(s)


def write_capture(path, states):
    """A pcap file (link type 246) with one pfsync deletion message holding the states."""
    frame = bytes([3, 0, 3, len(states)]) + b"\0" * 16 + b"".join(states)
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 246))
        f.write(struct.pack("<IIII", 1700000000, 0, len(frame), len(frame)) + frame)


def v5_records(datagrams):
    """(src, dst, input index, output index) of every version 5 record."""
    out = []
    for d in datagrams:
        version, count = struct.unpack_from("!HH", d)
        assert version == 5, version
        for i in range(count):
            r = d[24 + 48 * i: 72 + 48 * i]
            out.append((socket.inet_ntoa(r[0:4]), socket.inet_ntoa(r[4:8]),
                        *struct.unpack_from("!HH", r, 12)))
    return out


def v9_records(datagrams):
    """(src, dst, src_index, dst_index) of every version 9 data record."""
    layout = {512: (42, 4, 24, 28, 36), 513: (42, 4, 24, 28, 36),
              7168: (66, 16, 24, 40, 60), 7169: (66, 16, 24, 40, 60)}
    out = []
    for d in datagrams:
        assert struct.unpack_from("!H", d)[0] == 9
        off = 20
        while off + 4 <= len(d):
            fsid, length = struct.unpack_from("!HH", d, off)
            if length < 4:
                break
            if fsid in layout:
                size, alen, src, dst, idx = layout[fsid]
                fam = socket.AF_INET if alen == 4 else socket.AF_INET6
                for r in range(off + 4, off + length - size + 1, size):
                    rec = d[r:r + size]
                    out.append((socket.inet_ntop(fam, rec[src:src + alen]),
                                socket.inet_ntop(fam, rec[dst:dst + alen]),
                                *struct.unpack_from("!HH", rec, idx)))
            off += length
    return out


@support.need_root
class RouteIndexes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a0, cls.a1 = enter_private_netns()
        cls.tmp = tempfile.mkdtemp(prefix="tallyd-route-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)

    def export(self, version, states):
        cap = os.path.join(self.tmp, f"v{version}.pcap")
        write_capture(cap, states)
        sink = UdpSink()
        try:
            r = tallyd("-r", cap, "-n", sink.target, "-v", str(version), timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            return sink.drain()
        finally:
            sink.close()

    def test_v5_records_carry_the_routed_interfaces(self):
        PF_OUT, PF_IN = 2, 1
        got = v5_records(self.export(5, [
            state(("198.51.100.7", 1000), ("203.0.113.9", 80), 2, PF_OUT),
            state(("127.0.0.5", 1001), ("192.0.2.1", 81), 2, PF_IN),  # no route to 192.0.2.1
        ]))
        a0, a1 = self.a0, self.a1
        self.assertEqual(sorted(got), sorted([
            ("198.51.100.7", "203.0.113.9", a0, a1), ("203.0.113.9", "198.51.100.7", a1, a0),
            ("192.0.2.1", "127.0.0.5", 0, 1), ("127.0.0.5", "192.0.2.1", 1, 0),
        ]))

    def test_v9_records_carry_the_routed_interfaces_of_both_families(self):
        PF_OUT = 2
        got = v9_records(self.export(9, [
            state(("2001:db8:a0::7", 1000), ("2001:db8:a1::9", 80), 28, PF_OUT),
            state(("198.51.100.7", 1000), ("2001:db8:ff::1", 81), 2, PF_OUT),
        ]))
        a0, a1 = self.a0, self.a1
        # The second state is IPv4: only the first 4 bytes of each address count, and the
        # bytes 2001:0db8 read as IPv4 are 32.1.13.184, which has no route.
        self.assertEqual(sorted(got), sorted([
            ("2001:db8:a0::7", "2001:db8:a1::9", a0, a1),
            ("2001:db8:a1::9", "2001:db8:a0::7", a1, a0),
            ("198.51.100.7", "32.1.13.184", a0, 0), ("32.1.13.184", "198.51.100.7", 0, a0),
        ]))

    def test_uidrange_rules_never_change_an_answer(self):
        # Forwarded traffic is routed as uid 0: a rule for the daemon's own user (it runs as
        # tallyd after start-up) must not move its answers, one that takes in uid 0 must, and
        # answers are kept under the first as they are with no rule at all. root's
        # `ip route get` (uid 0) is the judge.
        PF_OUT = 2
        uid = pwd.getpwnam("tallyd").pw_uid
        addrs = [f"198.51.100.{i}" for i in range(10, 16)]
        states = [state((a, 1000), ("203.0.113.9", 80), 2, PF_OUT) for a in addrs]
        ip("route", "add", "198.51.100.0/24", "dev", "a1", "table", "100")
        self.addCleanup(ip, "route", "del", "198.51.100.0/24", "table", "100")
        cases = [
            # rule, interface of 198.51.100.0/24 for uid 0, answers kept as without a rule
            (None, self.a0, True),
            (f"uidrange {uid}-{uid}", self.a0, True),
            (f"not uidrange {uid}-{uid}", self.a1, False),
            (f"uidrange 0-{uid}", self.a1, False),
        ]
        for rule, want, kept in cases:
            with self.subTest(rule=rule):
                if rule is not None:
                    ip("rule", "add", *rule.split(), "lookup", "100", "pref", "100")
                try:
                    out = subprocess.run(["ip", "-o", "route", "get", addrs[0]],
                                         capture_output=True, text=True, check=True,
                                         timeout=30).stdout
                    self.assertIn(f" dev {'a0' if want == self.a0 else 'a1'} ", out)
                    cap = os.path.join(self.tmp, "uid.pcap")
                    write_capture(cap, states)
                    sink = UdpSink()
                    self.addCleanup(sink.close)
                    r = tallyd("-r", cap, "-n", sink.target, "-v", "5", timeout=60)
                    self.assertEqual(r.returncode, 0, r.stderr.decode())
                    if not support.WRAPPER:  # valgrind runs it as root, without a sandbox
                        self.assertIn("user tallyd", r.stderr.decode())
                    got = sorted(rec[2] for rec in v5_records(sink.drain()) if rec[0] in addrs)
                    self.assertEqual(got, [want] * len(addrs))
                    [summary] = support.summaries(r.stderr)
                    # (Under valgrind a table read can outlast its time bound and is given up:
                    # the answers are then asked, still exact, and none is kept.)
                    if kept and not support.WRAPPER:
                        self.assertGreater(summary["lookups_kept"], 0, summary)
                finally:
                    if rule is not None:
                        ip("rule", "del", "pref", "100")

    def test_no_record_with_the_old_index_after_a_change_behind_an_idle_pipe(self):
        # The daemon reads `-r -` from the test; between two frames, while the pipe is idle, the
        # route of the state's LAN address moves from a0 to a1, alone or as the last of 258 or
        # 3,074 queued changes (one read of the announcements takes 256). The first frame after
        # it must carry the new index, as must every later one.
        PF_OUT = 2
        st = state(("10.71.0.9", 1000), ("203.0.113.9", 80), 2, PF_OUT)
        frame = bytes([3, 0, 3, 1]) + b"\0" * 16 + st
        record = struct.pack("<IIII", 1700000000, 0, len(frame), len(frame)) + frame
        batch = os.path.join(self.tmp, "changes")
        for n in (1, 258, 3074):
            with self.subTest(queued=n):
                ip("route", "replace", "10.71.0.0/16", "dev", "a0")
                sink = UdpSink()
                self.addCleanup(sink.close)
                sink.sock.settimeout(10)
                d = subprocess.Popen([TALLYD, "-r", "-", "-v", "5", "-n", sink.target],
                                     stdin=subprocess.PIPE, stderr=subprocess.PIPE)
                self.addCleanup(support.reap, [d])
                d.stdin.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 246))

                def exported():
                    d.stdin.write(record)
                    d.stdin.flush()
                    return [r for r in v5_records([sink.sock.recv(65536)]) if r[0] == "10.71.0.9"]

                self.assertEqual(exported(), [("10.71.0.9", "203.0.113.9", self.a0, self.a1)])
                self.assertEqual(exported(), [("10.71.0.9", "203.0.113.9", self.a0, self.a1)])
                with open(batch, "w") as f:
                    for i in range(n - 1):
                        f.write(f"route add 10.72.{i // 250}.{i % 250 + 1}/32 dev a0\n")
                    f.write("route replace 10.71.0.0/16 dev a1\n")
                ip("-batch", batch)
                for i in range(3):
                    self.assertEqual(exported(), [("10.71.0.9", "203.0.113.9", self.a1, self.a1)],
                                     f"frame {i + 1} after the change")
                d.stdin.close()
                self.assertEqual(d.wait(30), 0)
                err = d.stderr.read().decode()
                self.assertIn("lookups_kept=", err)
                subprocess.run(["ip", "route", "flush", "root", "10.72.0.0/16"],
                               capture_output=True, timeout=30)


if __name__ == "__main__":
    unittest.main()
