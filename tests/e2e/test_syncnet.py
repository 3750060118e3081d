# SPDX-License-Identifier: BSD-2-Clause
"""The daemon on a sync network, where it runs: two network namespaces joined by a veth pair. In
the "firewall" one, a sender does what pf does, pfsync messages as the payload of IPv4 packets of
protocol 240 to 224.0.0.240 with TTL 255 out of a raw socket (the kernel builds the frames),
between ARP, ICMP, IPv6 (the kernel's own neighbour discovery and MLD, an echo to ff02::1) and
UDP traffic. In the test's own namespace, the collector host, `tallyd -d -i sync1` (and `-i any`)
exports to nfcapd on 127.0.0.1. The messages come from a pfsyncgen description, so the flows
nfdump must show follow from it and the daemon's summary from pfsyncgen's --totals. Also: a
message with TTL 64 and one of pfsync version 6 are passed over, frames with one and two VLAN
tags written with a packet socket are read, SIGUSR1 writes the summary and the daemon runs on."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from pcapfile import read_pcap  # noqa: E402
from test_v1v5_collectors import add, description, expected_flows, expected_index, nfdump_key  # noqa: E402
from test_v1v5_collectors import state  # noqa: E402

NETNS_MARK = "TALLYD_SYNCNET_NETNS"
U32 = 1 << 32
FIREWALL_ADDR, HOST_ADDR = "192.0.2.1", "192.0.2.2"


def need_root_or_fail_in_ci(cls):
    """Without root (or without nfcapd) the test cannot run: a skip here, a failure in CI."""
    return support.need_root(support.need_tool("ip", "nfcapd", "nfdump")(
        support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")(cls)))


def messages():
    """Deletion messages small enough for one unfragmented IPv4 packet (at most 6 records in
    1500 bytes): IPv4 and IPv6, in and out, TCP and UDP, one-way states, counters above 2^32
    (split into v5 records, whole in v9), endpoints routed through lo, sync1 and nowhere."""
    out = []
    for m in range(8):
        sts = []
        for j in range(m % 3 + 2):
            i = 10 * m + j
            v6 = i % 4 == 3
            inbound = i % 2 == 1
            pkts = (i + 10 + (U32 if i % 7 == 2 else 0), 0 if i % 5 == 4 else 2 * i + 1)
            octets = (2 * pkts[0] + 1400 * (i + 1) + (5 * U32 if i % 6 == 1 else 0), 60 * pkts[1])
            if v6:
                lan, ext = f"2001:db8:1::{i + 1:x}", ("::1" if i % 8 == 3 else f"2001:db8:2::{i:x}")
            else:
                lan = f"10.0.{m}.{j + 1}"
                ext = ("127.0.0.%d" % (i + 2) if i % 3 == 0 else
                       "192.0.2.%d" % (100 + i) if i % 3 == 1 else "198.51.100.%d" % (i + 1))
            sts.append(state(6 if i % 3 else 17, inbound, lan, 1000 + i, ext, 20000 + i, pkts,
                             octets, v6=v6))
        out.append(("del", sts))
    return out


def expected_v9(msgs):
    """Every v9 record as (src, dst, sport, dport, proto, in_if, out_if, direction, packets,
    bytes): forward from ext for inbound states (ingress, 0), from lan otherwise (egress, 1)."""
    flows = Counter()
    for _action, sts in msgs:
        for s in sts:
            lan, ext = (s["lan"], s["lan_port"]), (s["ext"], s["ext_port"])
            src, dst = (ext, lan) if s["inbound"] else (lan, ext)
            fwd = 0 if s["inbound"] else 1
            for d, (a, b), flag in ((0, (src, dst), fwd), (1, (dst, src), 1 - fwd)):
                if s["pkts"][d]:
                    flows[(a[0], b[0], a[1], b[1], s["proto"], expected_index(a[0]),
                           expected_index(b[0]), flag, s["pkts"][d], s["bytes"][d])] += 1
    return flows


def v9_nfdump(recs):
    """nfdump's v9 records in the form of expected_v9: OUT_* counters (egress) are stored as
    out_*, with in_* 0."""
    got = Counter()
    for r in recs:
        egress = r["direction"] == 1
        if egress:
            assert (r["in_packets"], r["in_bytes"]) == (0, 0), r
        pkts, byts = ((r.get("out_packets", 0), r.get("out_bytes", 0)) if egress else
                      (r["in_packets"], r["in_bytes"]))
        v6 = "src6_addr" in r
        got[(r["src6_addr" if v6 else "src4_addr"], r["dst6_addr" if v6 else "dst4_addr"],
             r["src_port"], r["dst_port"], r["proto"], r.get("input_snmp", 0),
             r.get("output_snmp", 0), r["direction"], pkts, byts)] += 1
    return got


# The firewall's sender, driven over standard input, one reply line per command:
#   pfsync TTL HEX  the message as pfsync in IP (raw socket, the kernel builds the frame)
#   frame HEX       a whole Ethernet frame, written with a packet socket
#   noise           ARP, ICMP echo, IPv6 (a new address: the kernel's DAD and MLD; an echo to
#                   ff02::1), UDP to a port nobody serves
SENDER = r'''
import socket, struct, sys
IF = sys.argv[1]
IDX = socket.if_nametoindex(IF)
def csum(b):
    b += b"\0" * (len(b) % 2)
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
pf = socket.socket(socket.AF_INET, socket.SOCK_RAW, 240)
pf.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, struct.pack("4s4si", bytes(4), bytes(4), IDX))
pf.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, IF.encode())
link = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
link.bind((IF, 0))
def noise():
    import subprocess
    subprocess.run(["ip", "neigh", "flush", "dev", IF], check=True)  # so that ARP asks again
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.sendto(b"who is there", ("192.0.2.9", 9))          # ARP requests for a missing neighbour
    u.sendto(b"<13>syslog line", (sys.argv[2], 514))    # UDP; answered by ICMP port unreachable
    icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    echo = struct.pack("!BBHHH", 8, 0, 0, 77, 1) + b"ping"
    icmp.sendto(echo[:2] + struct.pack("!H", csum(echo)) + echo[4:], (sys.argv[2], 0))
    subprocess.run(["ip", "-6", "addr", "add", "2001:db8:5::1/64", "dev", IF], check=True)
    icmp6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    icmp6.sendto(struct.pack("!BBHHH", 128, 0, 0, 78, 1) + b"ping", ("ff02::1", 0, 0, IDX))
for line in sys.stdin:
    cmd, *args = line.split()
    if cmd == "pfsync":
        pf.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, int(args[0]))
        pf.sendto(bytes.fromhex(args[1]), ("224.0.0.240", 0))
    elif cmd == "frame":
        link.send(bytes.fromhex(args[0]))
    elif cmd == "noise":
        noise()
    print("ok", flush=True)
'''


class Sniffer:
    """What reaches sync1, by kind, read with a packet socket of the test's own: proof that the
    noise was on the wire while the daemon passed over it."""

    def __init__(self, ifname):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
        self.sock.bind((ifname, 0))
        self.sock.settimeout(0.2)
        self.kinds = Counter()
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stopping:
            try:
                f = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            etype = int.from_bytes(f[12:14], "big")
            with self.lock:
                if etype == 0x0806:
                    self.kinds["arp"] += 1
                elif etype == 0x86DD:
                    self.kinds["ipv6"] += 1
                    nxt, at = f[20], 54
                    if nxt == 0 and len(f) > 56:  # MLD goes behind a hop-by-hop header
                        nxt, at = f[54], 54 + 8 * (f[55] + 1)
                    if nxt == 58 and len(f) > at:
                        kind = {128: "echo6", 135: "nd", 136: "nd", 143: "mld"}.get(f[at], "icmp6")
                        self.kinds[kind] += 1
                elif etype == 0x0800:
                    self.kinds[{1: "icmp", 17: "udp", 240: "pfsync"}.get(f[23], "ip")] += 1

    def saw(self, *kinds):
        with self.lock:
            return all(self.kinds[k] > 0 for k in kinds)

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()
        return self.kinds


@need_root_or_fail_in_ci
class SyncNetwork(unittest.TestCase):
    """Each run: the daemon on sync1 or on any, v5 or v9; noise, the description's messages
    (two of them VLAN-tagged, one tag and two, unless told otherwise), a TTL-64 message, a version-6 message, SIGUSR1 in between; then
    nfdump's flows field for field and the final summary."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallyd-syncnet-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.fw = f"tallyd-fw-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", cls.fw], check=True, timeout=10)
        cls.addClassCleanup(subprocess.run, ["ip", "netns", "del", cls.fw], timeout=10)
        # IPv6 stays on at both ends, so that its own frames come along.
        setup = (f"set -e; ip link set lo up; sysctl -qw net.ipv6.conf.all.disable_ipv6=0;"
                 f"ip link add sync1 type veth peer name sync0 netns {cls.fw};"
                 f"ip addr add {HOST_ADDR}/24 dev sync1; ip link set sync1 up;"
                 f"ip netns exec {cls.fw} sh -c 'ip link set lo up; ip link set sync0 up;"
                 f" ip addr add {FIREWALL_ADDR}/24 dev sync0'")
        subprocess.run(["sh", "-c", setup], check=True, timeout=20)
        # The firewall's link-local address must be past DAD before it can send to ff02::1.
        def ready():
            out = subprocess.run(["ip", "netns", "exec", cls.fw, "ip", "-6", "addr", "show",
                                  "dev", "sync0"], capture_output=True, text=True, timeout=10)
            return "fe80::" in out.stdout and "tentative" not in out.stdout
        if not support.wait_for(ready, 10):
            raise RuntimeError("sync0 has no usable link-local address")

        cls.msgs = messages()
        desc = description(cls.msgs)
        plain = support.pfsyncgen(desc, os.path.join(cls.tmp, "plain.pcap"), "-q")
        linktype, cls.frames = read_pcap(plain)
        assert linktype == 246 and len(cls.frames) == len(cls.msgs)
        out = subprocess.run([support.PFSYNCGEN, "-q", "--totals", "-o", os.devnull],
                             input=desc.encode(), capture_output=True, check=True, timeout=60)
        cls.totals = {k: int(v) for k, v in (w.split("=", 1) for w in out.stdout.decode().split())}
        cls.tagged = {}
        for name, ids in (("one", "100"), ("two", "200,300")):
            path = support.pfsyncgen(desc, os.path.join(cls.tmp, f"vlan-{name}.pcap"), "-q",
                                     "--link", "vlan", "--vlan", ids)
            cls.tagged[name] = read_pcap(path)[1]
        # Passed over: a message whose TTL says it was routed here, one of pfsync version 6.
        extra = ("message\nstate lan=10.9.9.1:1 ext=198.51.100.99:2 pkts=9,9 bytes=99,99\n"
                 "message version=6\nstate lan=10.9.9.2:1 ext=198.51.100.99:2 pkts=9,9 bytes=99,99\n")
        cls.routed, cls.version6 = read_pcap(
            support.pfsyncgen(extra, os.path.join(cls.tmp, "extra.pcap"), "-q"))[1]

    def setUp(self):
        self.procs = []

    def tearDown(self):
        support.reap(self.procs)
        subprocess.run(["ip", "netns", "exec", self.fw, "ip", "-6", "addr", "del",
                        "2001:db8:5::1/64", "dev", "sync0"], capture_output=True, timeout=10)

    def sender(self):
        p = subprocess.Popen(["ip", "netns", "exec", self.fw, sys.executable, "-c", SENDER,
                              "sync0", HOST_ADDR], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        self.procs.append(p)

        def ask(*words):
            p.stdin.write(" ".join(words) + "\n")
            p.stdin.flush()
            self.assertEqual(p.stdout.readline().strip(), "ok")
        return ask

    def summary_of(self, d, log, messages):
        """The summary the daemon gives once it has taken `messages` messages."""
        got = support.summary_when(d, log, lambda s: s["messages"] >= messages)
        self.assertEqual(got["messages"], messages, got)
        return got

    def run_daemon(self, ifname, version, tagged=True):
        nf = support.Nfcapd()
        self.addCleanup(nf.cleanup)
        send = self.sender()
        sniff = Sniffer("sync1")
        d = subprocess.Popen([*support.WRAPPER, support.TALLYD, "-d", "-i", ifname, "-v",
                              str(version), "-n", nf.target], stderr=subprocess.PIPE,
                             env=dict(os.environ, TZ="UTC"))
        self.procs.append(d)
        log = support.StderrReader(d)
        self.assertTrue(support.wait_for(lambda: log.has(f"tallyd listening on {ifname}"), 30),
                        log.lines)
        n = len(self.frames)
        subprocess.run(["ip", "neigh", "flush", "dev", "sync1"], check=True, timeout=10)
        send("noise")
        # The kernel sends its DAD and MLD frames for the new address after a random delay.
        noise = ("arp", "icmp", "udp", "ipv6", "echo6", "nd", "mld")
        self.assertTrue(support.wait_for(lambda: sniff.saw(*noise), 5), sniff.kinds)
        for f in self.frames[:n - 4]:
            send("pfsync", "255", f.hex())
        send("pfsync", "64", self.routed.hex())
        send("pfsync", "255", self.version6.hex())
        self.assertTrue(support.wait_for(
            lambda: log.has(f"Skipping pfsync version 6 from {FIREWALL_ADDR} (only version 3 is "
                           "read, see CAVEATS in tallyd(8))"), 10), log.lines)
        send("pfsync", "255", self.frames[n - 4].hex())  # what follows it is exported
        if tagged:
            send("frame", self.tagged["one"][n - 3].hex())
            send("frame", self.tagged["two"][n - 2].hex())
        else:
            send("pfsync", "255", self.frames[n - 3].hex())
            send("pfsync", "255", self.frames[n - 2].hex())
        # SIGUSR1: the summary so far, and the daemon runs on and exports the last message.
        # Asked again until it counts every message sent (the frames may still be on their way).
        middle = self.summary_of(d, log, n - 1)
        self.assertEqual((middle["ttl"], middle["other_version"]), (1, 1))
        send("pfsync", "255", self.frames[n - 1].hex())
        self.summary_of(d, log, n)
        asked = len(log.summaries())
        self.assertIsNone(d.poll())
        d.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait(10), 0)
        log.thread.join(10)
        sniff.stop()
        recs = nf.flows()
        self.assertIn("Sequence Errors: 0, Bad Packets: 0", nf.log_text())
        final = log.summaries()
        self.assertEqual(len(final), asked + 1, log.lines)
        self.assertIn("tallyd exiting on signal 15", log.lines)
        self.assertEqual(log.count("Skipping pfsync version"), 1, log.lines)
        return final[-1], recs

    def check_summary(self, summary, flows):
        n = len(self.frames)
        t = self.totals
        want = {"frames": n + 2, "ttl": 1, "other_version": 1, "messages": t["messages"],
                "states": t["states"], "flows": flows, "datagrams": summary["datagrams"],
                "send_failed": 0, "flows_lost": 0, "runt_link": 0, "not_ipv4": 0,
                "other_proto": 0, "bad_ip": 0, "fragment": 0, "runt_header": 0,
                "runt_records": 0, "drops": 0}
        self.assertEqual({k: summary[k] for k in want}, want)
        self.assertGreater(summary["datagrams"], 0)

    def check_v5(self, ifname, tagged=True):
        summary, recs = self.run_daemon(ifname, 5, tagged)
        got = {}
        for r in recs:
            self.assertGreater(r["in_packets"], 0, r)
            add(got, nfdump_key(r), r["in_packets"], r["in_bytes"])
        self.assertEqual(got, expected_flows(self.msgs))
        self.assertEqual(len(recs), self.totals["v5_flows"])
        self.assertEqual((sum(v[0] for v in got.values()), sum(v[1] for v in got.values())),
                         (self.totals["v5_packets"], self.totals["v5_bytes"]))
        self.check_summary(summary, self.totals["v5_flows"])

    def check_v9(self, ifname, tagged=True):
        summary, recs = self.run_daemon(ifname, 9, tagged)
        got = v9_nfdump(recs)
        self.assertEqual(got, expected_v9(self.msgs))
        self.assertEqual(sum(got.values()), self.totals["v9_flows"])
        self.assertEqual((sum(k[8] * c for k, c in got.items()),
                          sum(k[9] * c for k, c in got.items())),
                         (self.totals["v9_packets"], self.totals["v9_bytes"]))
        self.check_summary(summary, self.totals["v9_flows"])

    def test_description_covers_the_cases(self):
        self.assertTrue(all(len(sts) <= 6 for _a, sts in self.msgs))
        self.assertGreater(self.totals["big_states"], 0)
        self.assertGreater(self.totals["states_inet6"], 0)
        self.assertGreater(self.totals["states_in"] * self.totals["states_out"], 0)
        self.assertGreater(self.totals["v5_flows"], self.totals["states_inet"])  # split records
        indexes = {k[5] for k in expected_v9(self.msgs)}
        self.assertEqual(indexes, {0, 1, socket.if_nametoindex("sync1")})

    def test_v5_on_the_sync_interface(self):
        self.check_v5("sync1")

    def test_v9_on_the_sync_interface(self):
        self.check_v9("sync1")

    def test_v5_on_any(self):
        self.check_v5("any", tagged=False)

    def test_v9_on_any(self):
        self.check_v9("any", tagged=False)

    def test_tagged_copies_on_any_are_left_to_the_vlan_interface(self):
        # With -i any a tagged message shows twice where a VLAN interface exists: tagged on the
        # parent and untagged on the VLAN interface, and the untagged copy is the one read, so
        # that nothing counts twice. This kernel has no VLAN interfaces, so only the parent's
        # tagged copies arrive: the kernel moves the outer tag out of band and cooked v2 frames
        # do not carry it, so a copy of one tag is kept away by the filter, and a copy of two
        # shows its inner tag and is counted as not IPv4. Untagged messages are read as ever.
        send = self.sender()
        d = subprocess.Popen([*support.WRAPPER, support.TALLYD, "-d", "-i", "any", "-v", "9",
                              "-n", "127.0.0.1:9"], stderr=subprocess.PIPE)
        self.procs.append(d)
        log = support.StderrReader(d)
        self.assertTrue(support.wait_for(lambda: log.has("tallyd listening on any"), 30),
                        log.lines)
        send("frame", self.tagged["one"][0].hex())
        send("frame", self.tagged["two"][1].hex())
        send("pfsync", "255", self.frames[2].hex())
        # Both copies in and counted (or the time-out), then the end.
        support.summary_when(d, log, lambda s: s["messages"] + s["not_ipv4"] >= 2)
        d.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait(10), 0)
        log.thread.join(10)
        s = log.summaries()[-1]
        self.assertEqual((s["messages"], s["not_ipv4"]), (1, 1), s)

if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
