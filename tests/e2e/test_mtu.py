# SPDX-License-Identifier: BSD-2-Clause
"""How datagrams meet the packet size: with -U every datagram is a packet of its own, so that a
capture on the sending host decodes whole; a path whose MTU is smaller one router away loses
nothing that is not counted, and v9 and IPFIX send their templates again after it; over IPv6 a
1500-byte link carries every datagram unfragmented. The capture is read by tshark, the datagrams
that reach the collector decoded by tshark's NetFlow dissector."""

import os
import shutil
import subprocess
import sys
import tempfile
import struct
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import support  # noqa: E402

MARK = "TALLYD_MTU_NETNS"
VERSIONS = (5, 9, 10)
V4_STATES, V6_STATES = 240, 120
# Copies of the states' messages in the router's capture: enough frames for several batches.
ROUNDS = 20


def description(rounds=1):
    """Two-way states (two flows each), each with a port of its own, IPv4 and IPv6, 20 to a
    message; rounds times over."""
    states = []
    for k in range(rounds):
        states += [f"state af=inet proto=udp dir=out lan=10.1.{i // 200}.{i % 200 + 1}:"
                   f"{1000 + 400 * k + i} ext=198.51.100.7:53 pkts=3,2 bytes=300,200"
                   for i in range(V4_STATES)]
        states += [f"state af=inet6 proto=tcp dir=in lan=[2001:db8::{i + 1:x}]:"
                   f"{1000 + 400 * k + i} ext=[2001:db8:1::7]:443 pkts=5,4 bytes=500,400"
                   for i in range(V6_STATES)]
    lines = []
    for k in range(0, len(states), 20):
        lines.append("message action=del")
        lines.extend(states[k:k + 20])
    return "\n".join(lines) + "\n"


def flows_exported(version, rounds=1):
    """v5 carries IPv4 only."""
    return 2 * rounds * (V4_STATES if version == 5 else V4_STATES + V6_STATES)


def tshark_flows(path, port):
    """(packets, flow records) that tshark's NetFlow dissector finds in a capture file of the
    datagrams to port."""
    out = subprocess.run(["tshark", "-r", path, "-d", f"udp.port=={port},cflow", "-T", "fields",
                          "-e", "cflow.srcaddr", "-e", "cflow.srcaddrv6", "-E", "occurrence=a"],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    lines = out.stdout.splitlines()
    return len(lines), sum(len([a for a in f.split(",") if a])
                           for line in lines for f in line.split("\t"))


def decoded_flows(datagrams, port, tmp):
    """The flow records tshark finds in the datagrams, as received."""
    path = os.path.join(tmp, "received.pcap")
    support.write_udp_pcap(path, datagrams, port)
    return tshark_flows(path, port)[1]


def pcap_records(path):
    """The number of packets a pcap file holds so far."""

    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return 0
    n, at = 0, 24
    while at + 16 <= len(data):
        caplen = struct.unpack("<I", data[at + 8:at + 12])[0]
        if at + 16 + caplen > len(data):
            break
        n += 1
        at += 16 + caplen
    return n


class Capture:
    """tcpdump writing the UDP packets to one port on an interface to a file (in a network
    namespace when ns is given), until stopped once it holds the packets expected."""

    def __init__(self, path, iface, bpf, ns=None):
        self.path = path
        prefix = ["ip", "netns", "exec", ns] if ns else []
        self.proc = subprocess.Popen([*prefix, "tcpdump", "-i", iface, "-n", "-s", "0",
                                      "--immediate-mode", "-B", "16384", "-U", "-w", path, bpf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.log = support.StderrReader(self.proc, startup=False)
        if not support.wait_for(lambda: self.log.has("listening on"), 30):
            self.stop()
            raise RuntimeError("tcpdump did not start: %s" % self.log.lines)

    def stop(self, packets=0):
        support.wait_for(lambda: pcap_records(self.path) >= packets, 30)
        support.interrupt(self.proc)
        return pcap_records(self.path)


@support.need_root
@support.need_tool("tcpdump", "tshark")
@support.in_own_netns(MARK)
class CaptureOnTheSendingHost(unittest.TestCase):
    """With -U a capture on lo holds one packet per datagram and tshark decodes every flow; the
    start-up line names the mode."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallyd-mtu-")
        cls.capture = support.pfsyncgen(description(), os.path.join(cls.tmp, "states.pcap"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_every_datagram_is_a_packet_and_decodes(self):
        for version in VERSIONS:
            with self.subTest(version=version):
                sink = support.UdpSink()
                self.addCleanup(sink.close)
                path = os.path.join(self.tmp, f"lo-{version}.pcap")
                cap = Capture(path, "lo", f"udp dst port {sink.port}")
                self.addCleanup(cap.stop)
                r = support.tallyd("-U", "-v", str(version), "-r", self.capture, "-n", sink.target)
                self.assertEqual(r.returncode, 0, r.stderr)
                s = support.summaries(r.stderr)[-1]
                got = sink.drain()
                packets = cap.stop(s["datagrams"])
                self.assertEqual((s["flows"], s["datagrams"], len(got)),
                                 (flows_exported(version), s["datagrams"], s["datagrams"]))
                self.assertEqual(tshark_flows(path, sink.port), (packets, s["flows"]))
                self.assertEqual(packets, s["datagrams"])
                startup = [ln for ln in support.log_lines(r.stderr, startup=True)
                           if support.STARTUP_LINE.match(ln)]
                self.assertEqual(len(startup), 1, r.stderr)
                self.assertTrue(startup[0].endswith(", one send per datagram"), startup)

    def test_default_is_segmented(self):
        sink = support.UdpSink()
        self.addCleanup(sink.close)
        r = support.tallyd("-v", "5", "-r", self.capture, "-n", sink.target)
        self.assertEqual(r.returncode, 0, r.stderr)
        startup = [ln for ln in support.log_lines(r.stderr, startup=True)
                   if support.STARTUP_LINE.match(ln)]
        self.assertTrue(startup[0].endswith(f", user {support.RUN_AS}, segmented sends"), startup)
        self.assertEqual(len(sink.drain()), support.summaries(r.stderr)[-1]["datagrams"])


# Receives on ADDRESS PORT (in the collector's namespace) until its standard input closes, then
# writes each datagram received, in hex, one a line.
SINK = r"""
import select, socket, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind((host, port))
print("ready", flush=True)
got = []
while True:
    r, _, _ = select.select([s, sys.stdin], [], [])
    if s in r:
        got.append(s.recv(65536))
    elif not sys.stdin.readline():
        break
s.setblocking(False)
while True:
    try:
        got.append(s.recv(65536))
    except BlockingIOError:
        break
for d in got:
    print(d.hex())
"""


def run(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, timeout=60)


@support.need_root
@support.need_tool("ip", "tcpdump", "tshark")
class SmallerMtuOneRouterAway(unittest.TestCase):
    """exporter (e0) -- (r0) router (r1) -- (c0) collector: the exporter's own link is 1500
    bytes, the router's far one smaller (IPv4 1400, IPv6 1280), or 1500 for IPv6 too. Every
    flow reaches the collector, decoded by tshark, or is counted as lost, and v9 and IPFIX send
    the templates again after the answer that the path is too small."""

    PORT = 2055
    ADDRS = {4: ("10.31.1.1", "10.31.2.2"), 6: ("fd31:1::1", "fd31:2::2")}

    @classmethod
    def setUpClass(cls):
        tag = os.getpid()
        cls.ns = {k: f"tallyd-mtu-{k}-{tag}" for k in ("e", "r", "c")}
        for ns in cls.ns.values():
            run("ip", "netns", "add", ns)
            cls.addClassCleanup(run, "ip", "netns", "del", ns)
        e, r, c = cls.ns["e"], cls.ns["r"], cls.ns["c"]
        run("ip", "link", "add", "e0", "netns", e, "type", "veth", "peer", "r0", "netns", r)
        run("ip", "link", "add", "r1", "netns", r, "type", "veth", "peer", "c0", "netns", c)
        setup = {
            e: "ip addr add 10.31.1.1/24 dev e0; ip addr add fd31:1::1/64 dev e0 nodad;"
               "ip link set e0 up; ip route add default via 10.31.1.2;"
               "ip -6 route add default via fd31:1::2",
            r: "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1;"
               "ip addr add 10.31.1.2/24 dev r0; ip addr add fd31:1::2/64 dev r0 nodad;"
               "ip addr add 10.31.2.1/24 dev r1; ip addr add fd31:2::1/64 dev r1 nodad;"
               "ip link set r0 up; ip link set r1 up",
            c: "ip addr add 10.31.2.2/24 dev c0; ip addr add fd31:2::2/64 dev c0 nodad;"
               "ip link set c0 up; ip route add default via 10.31.2.1;"
               "ip -6 route add default via fd31:2::1",
        }
        devs = {e: ["e0"], r: ["r0", "r1"], c: ["c0"]}
        for ns, sh in setup.items():
            # No duplicate address detection: until it is over, a link-local address cannot ask
            # for a neighbour, and the router would not forward for about a second.
            dad = " ".join(f"net.ipv6.conf.{d}.accept_dad=0" for d in ["all", "default", *devs[ns]])
            run("ip", "netns", "exec", ns, "sh", "-c",
                f"set -e; sysctl -qw {dad}; ip link set lo up; " + sh)
        # A veth end is up for IPv6 only once the kernel has told its carrier (up to a second).
        for ns, dev in ((e, "e0"), (r, "r0"), (r, "r1"), (c, "c0")):
            up = support.wait_for(lambda: subprocess.run(
                ["ip", "netns", "exec", ns, "cat", f"/sys/class/net/{dev}/operstate"],
                capture_output=True, text=True).stdout.strip() == "up", 30)
            assert up, f"{dev} did not come up"
        cls.tmp = tempfile.mkdtemp(prefix="tallyd-mtu-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.capture = support.pfsyncgen(description(ROUNDS),
                                        os.path.join(cls.tmp, "states.pcap"))

    def far_link(self, mtu4, mtu6):
        """The router's far link at mtu4 (IPv4) and mtu6 (IPv6), and every learned path MTU
        forgotten."""
        r, c = self.ns["r"], self.ns["c"]
        for ns, dev in ((r, "r1"), (c, "c0")):
            run("ip", "netns", "exec", ns, "ip", "link", "set", dev, "mtu", str(mtu4))
            run("ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv6.conf.{dev}.mtu={mtu6}")
        for fam in ("-4", "-6"):
            run("ip", "netns", "exec", self.ns["e"], "ip", fam, "route", "flush", "cache")

    def export(self, version, family, *extra):
        """Runs the daemon in the exporter's namespace into a sink in the collector's; returns
        its summary, what its log says, and the datagrams received."""
        host = self.ADDRS[family][1]
        sink = subprocess.Popen(["ip", "netns", "exec", self.ns["c"], sys.executable, "-c", SINK,
                                 host, str(self.PORT)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(support.reap, [sink])
        self.assertEqual(sink.stdout.readline().strip(), "ready")
        target = f"[{host}]:{self.PORT}" if family == 6 else f"{host}:{self.PORT}"
        r = subprocess.run(["ip", "netns", "exec", self.ns["e"], *support.WRAPPER, support.TALLYD,
                            "-v", str(version), *extra, "-r", self.capture, "-n", target],
                           capture_output=True, timeout=120, env=dict(os.environ, TZ="UTC"))
        self.assertEqual(r.returncode, 0, r.stderr)
        out, _ = sink.communicate(timeout=60)
        got = [bytes.fromhex(h) for h in out.split()]
        return support.summaries(r.stderr)[-1], support.log_lines(r.stderr), got

    def test_every_flow_arrives_or_is_counted(self):
        """Queued (segmented or with -U), what the path dropped is still in the queue when the
        answer comes and goes again; without the queue (-D sends each datagram as it is
        finished) the first datagram too big is gone, counted and told."""
        for family, mtu in ((4, 1400), (6, 1280)):
            host = self.ADDRS[family][1]
            target = f"[{host}]:{self.PORT}" if family == 6 else f"{host}:{self.PORT}"
            for version in VERSIONS:
                for extra in ((), ("-U",), ("-D",)):
                    with self.subTest(family=family, mtu=mtu, version=version, extra=extra):
                        self.far_link(1400, 1280)
                        s, log, got = self.export(version, family, *extra)
                        decoded = decoded_flows(got, self.PORT, self.tmp)
                        self.assertEqual(s["flows"], flows_exported(version, ROUNDS))
                        self.assertEqual(decoded + s["flows_lost"], s["flows"], log[-5:])
                        self.assertEqual(s["send_failed"], 0, log[-5:])
                        # The answer is a refusal, warned as one. A router fragments a
                        # segmented send over IPv4 (its segments carry no DF): no answer there.
                        if family == 6 or extra:
                            self.assertGreaterEqual(s["pending_errors"], 1, s)
                            self.assertIn(f"Collector {target} ({host}): Message too long", log)
                        too_big = [ln for ln in log if "too big for its path" in ln]
                        if extra == ("-D",):
                            self.assertGreater(s["flows_lost"], 0, s)
                        self.assertEqual(too_big, [
                            f"Collector {target} ({host}): {s['datagrams'] - len(got)}"
                            f" datagrams too big for its path (MTU {mtu}) lost, "
                            f"{s['flows_lost']} flows"] if s["flows_lost"] else [], log[-5:])
                        if version != 5 and s["pending_errors"] != 0:
                            # the templates again after the answer
                            self.assertGreaterEqual(s["template_datagrams"], 2, s)

    def test_ipv6_at_1500_sends_no_fragment(self):
        self.far_link(1500, 1500)
        for version in VERSIONS:
            with self.subTest(version=version):
                path = os.path.join(self.tmp, f"frag-{version}.pcap")
                cap = Capture(path, "c0", "ip6", ns=self.ns["c"])
                self.addCleanup(cap.stop)
                s, log, got = self.export(version, 6)
                cap.stop()
                out = subprocess.run(["tcpdump", "-r", path, "-n", "ip6[6]==44"],
                                     capture_output=True, timeout=60)
                frags = len(out.stdout.splitlines())
                # (a veth passes segmented sends on whole, so packets are no count of datagrams)
                self.assertEqual((frags, len(got)), (0, s["datagrams"]), log)
                self.assertLessEqual(max(len(d) for d in got), 1500 - 48)
                self.assertEqual(decoded_flows(got, self.PORT, self.tmp),
                                 flows_exported(version, ROUNDS))
                self.assertEqual((s["flows_lost"], s["pending_errors"]), (0, 0), log)


if __name__ == "__main__":
    support.main_in_own_netns(__file__, MARK)
