# SPDX-License-Identifier: BSD-2-Clause
"""What the daemon tells an operator: the summary line against what the capture holds, every
skip cause counted, a collector that refuses and comes back, summaries on demand that lose
nothing, kernel drops, and capture files exported in their own time."""

import json
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import support  # noqa: E402


def totals(out):
    return {k: int(v) for k, v in (ln.split("=", 1) for ln in out.split())}


def gen(path, *args, desc=None):
    r = subprocess.run([support.PFSYNCGEN, "--totals", "-o", path, *args], input=desc,
                       capture_output=True, text=True, check=True, timeout=60)
    return totals(r.stdout)


def read_frames(path):
    """The frames of a classic pcap file."""
    with open(path, "rb") as f:
        data = f.read()
    frames, off = [], 24
    while off + 16 <= len(data):
        caplen = struct.unpack_from("<I", data, off + 8)[0]
        frames.append(data[off + 16:off + 16 + caplen])
        off += 16 + caplen
    return frames


def v5_records(dgrams):
    n = 0
    for d in dgrams:
        version, count = struct.unpack_from("!HH", d)
        n += count if version in (1, 5) else 0
    return n


def v9_data_records(dgrams):
    n = 0
    for d in dgrams:
        off = 20
        while off + 4 <= len(d):
            fid, ln = struct.unpack_from("!HH", d, off)
            if fid >= 256:
                n += (ln - 4) // (42 if fid >> 8 == 2 else 66)
            off += max(ln, 4)
    return n


class Tmp(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tallyd-summary-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp])


class SummaryAgainstCapture(Tmp):
    """The summary of a run equals what pfsyncgen says the capture holds, for every version,
    and the records that reached a socket equal its flows."""

    def test_random_ethernet_capture(self):
        cap = os.path.join(self.tmp, "r.pcap")
        t = gen(cap, "--random", "3000", "--seed", "5", "--link", "ethernet", "--noise", "0.05",
                "--nat", "0.1", "--big", "0.02", "-q")
        for version, flows in (("1", t["v5_flows"]), ("5", t["v5_flows"]), ("9", t["v9_flows"])):
            with self.subTest(version=version):
                sink = support.UdpSink()
                try:
                    r = support.tallyd("-v", version, "-r", cap, "-n", sink.target)
                    dgrams = sink.drain()
                finally:
                    sink.close()
                self.assertEqual(r.returncode, 0, r.stderr)
                (s,) = support.summaries(r.stderr)
                # Noise never reaches the daemon (the filter keeps it away); the messages that
                # pf's receiver would drop (TTL, fragments) are counted as they are skipped.
                self.assertEqual(s["frames"], t["frames"] - t["noise_frames"])
                self.assertEqual(s["ttl"] + s["fragment"], t["dropped_frames"])
                self.assertEqual(s["messages"], t["messages"])
                self.assertEqual(s["states"], t["states"])
                self.assertEqual(s["flows"], flows)
                self.assertEqual(s["datagrams"], len(dgrams))
                got = v9_data_records(dgrams) if version == "9" else v5_records(dgrams)
                self.assertEqual(got, flows)
                if version != "9":
                    self.assertEqual(s["skipped_af"], t["states_inet6"] + t["states_other_af"])
                    self.assertEqual(s["capped"], 0)
                self.assertEqual(s["send_failed"] + s["flows_lost"] + s["drops"], 0)
                self.assertGreater(s["lookups_kept"], s["lookups_kernel"])


SKIPS = """
message src=192.0.2.1
state af=inet proto=tcp dir=out lan=10.0.0.1:1000 ext=198.51.100.1:80 pkts=5,5 bytes=500,500
noise arp
noise ipv6
noise udp
message ttl=64
state af=inet proto=tcp dir=out lan=10.0.0.2:1000 ext=198.51.100.1:80 pkts=5,5 bytes=500,500
message frag=mf
state af=inet proto=tcp dir=out lan=10.0.0.3:1000 ext=198.51.100.1:80 pkts=5,5 bytes=500,500
message frag=offset
state af=inet proto=tcp dir=out lan=10.0.0.3:1000 ext=198.51.100.1:80 pkts=5,5 bytes=500,500
message caplen=10
raw 030001
message count=0
message action=upd
state af=inet proto=tcp dir=out lan=10.0.0.4:1000 ext=198.51.100.1:80 pkts=5,5 bytes=500,500
message count=3
state af=inet proto=tcp dir=out lan=10.0.0.5:1000 ext=198.51.100.1:80 pkts=5,5 bytes=500,500
message version=6 src=192.0.2.66
state af=inet proto=tcp dir=out lan=10.0.0.6:1000 ext=198.51.100.1:80 pkts=5,5 bytes=500,500
message src=192.0.2.9
state af=inet6 proto=tcp dir=in lan=[2001:db8::1]:22 ext=[2001:db8::2]:5000 pkts=5,0 bytes=500,0
state af=inet proto=udp dir=in lan=10.0.0.7:53 ext=198.51.100.2:5353 pkts=0,0 bytes=0,0
state af=inet proto=udp dir=out lan=10.0.0.8:53 ext=198.51.100.2:5353 pkts=1,1 bytes=60,60
"""


class SkipCauses(Tmp):
    """One capture with every cause a frame or state is passed over for: each is counted once,
    warned about as it says, and the daemon reads on to the end."""

    def test_every_cause_counted(self):
        cap = os.path.join(self.tmp, "skips.pcap")
        gen(cap, "--link", "ethernet", desc=SKIPS)
        # The message that caplen=10 cuts short is a runt message (its header cut), not a
        # broken IPv4 header: the capture, not the sender, cut it.
        want_common = {"frames": 11, "fragment": 2, "ttl": 1, "bad_ip": 0, "other_version": 1,
                       "runt_header": 2, "empty": 1, "not_deletion": 1, "runt_records": 1,
                       "messages": 2, "states": 4, "runt_link": 0, "not_ipv4": 0,
                       "other_proto": 0}
        cases = [
            # version, -S, what differs
            ("5", "any", {"skipped_af": 1, "skipped_direction": 0, "skipped_silent": 0,
                          "flows": 4}),
            ("9", "any", {"skipped_af": 0, "skipped_direction": 0, "skipped_silent": 1,
                          "flows": 5}),
            ("5", "out", {"skipped_af": 1, "skipped_direction": 1, "skipped_silent": 0,
                          "flows": 4}),
            ("9", "in", {"skipped_af": 0, "skipped_direction": 2, "skipped_silent": 1,
                         "flows": 1}),
        ]
        for version, direction, want in cases:
            with self.subTest(version=version, direction=direction):
                r = support.tallyd("-v", version, "-S", direction, "-r", cap, "-n",
                                   "127.0.0.1:9")
                self.assertEqual(r.returncode, 0, r.stderr)
                (s,) = support.summaries(r.stderr)
                self.assertEqual({k: s[k] for k in {**want_common, **want}},
                                 {**want_common, **want})
                self.assertEqual(support.log_lines(r.stderr)[:6], [
                    "Skipping pfsync from 192.0.2.1 with TTL 64",
                    "Runt pfsync packet header",
                    "Runt pfsync packet header",
                    "Empty pfsync packet",
                    "Runt pfsync packet",
                    "Skipping pfsync version 6 from 192.0.2.66 (only version 3 is read, see CAVEATS in "
                    "tallyd(8))",
                ])


class FloodOfBadFrames(Tmp):
    """A flood of runt frames writes a handful of lines, not one a frame, and costs no more time
    than as many good frames."""

    N = 200000

    def run_timed(self, cap):
        """The last run and the least processor time (user and system) of three: the daemon's
        own time, which other work on the machine does not stretch as it does the clock's."""
        best = None
        for _ in range(3):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            r = support.tallyd("-d", "-r", cap, "-n", "127.0.0.1:9")
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            took = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            best = took if best is None else min(best, took)
        return r, best

    def test_runts(self):
        sys.path.insert(0, os.path.dirname(__file__))
        from test_faults import message, state
        runts = support.write_pfsync_pcap(os.path.join(self.tmp, "runts.pcap"),
                                          [b"\x03" + b"\0" * 18] * self.N)
        good = support.write_pfsync_pcap(os.path.join(self.tmp, "good.pcap"),
                                         [message([state()])] * self.N)
        r, runt_time = self.run_timed(runts)
        _, good_time = self.run_timed(good)
        lines = support.log_lines(r.stderr)
        warned = [ln for ln in lines if ln.startswith("Runt pfsync packet header")]
        self.assertEqual(warned[0], "Runt pfsync packet header")
        self.assertLess(len(warned), 20, lines[:30])
        (s,) = support.summaries(r.stderr)
        self.assertEqual(s["runt_header"], self.N)
        # What was held back is counted in lines of its own, and adds up.
        held = sum(int(ln.split(": ")[1].split()[0]) for ln in warned[1:] if " more in the last " in ln)
        plain = sum(1 for ln in warned if ln == "Runt pfsync packet header")
        self.assertEqual(plain + held, self.N)
        self.assertLessEqual(runt_time, good_time * 1.5 + 0.2, (runt_time, good_time))


class RefusingCollector(unittest.TestCase):
    """A collector port with nobody listening: the refusals are counted and warned about once,
    the flows sent meanwhile counted lost, and one line says when the collector takes datagrams
    again: once no refusal has come for 3 s after a datagram sent 3 s after the last one."""

    def test_refused_then_back(self):
        port = support.free_udp_port()
        refused = f"Collector 127.0.0.1:{port} (127.0.0.1): Connection refused"
        back = f"Collector 127.0.0.1:{port} (127.0.0.1) takes datagrams again"
        with open(os.path.join(support.SOURCE_DIR, "examples", "sample.pcap"), "rb") as f:
            sample = f.read()
        p = subprocess.Popen([*support.WRAPPER, support.TALLYD, "-d", "-r", "-", "-n",
                              f"127.0.0.1:{port}"], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        log = support.StderrReader(p)
        rx = None
        try:
            # The file header, then one frame at a time, each taken in before the next: each goes
            # out as a datagram of its own and comes back refused.
            p.stdin.write(sample[:24])
            off = 24
            frames = []
            while off < len(sample):
                caplen = struct.unpack_from("<I", sample, off + 8)[0]
                frames.append(sample[off:off + 16 + caplen])
                off += 16 + caplen

            def feed(frame):
                p.stdin.write(frame)
                p.stdin.flush()
                self.assertTrue(support.wait_for(lambda: support.fed(p), 30))
            for f in frames[:6]:
                feed(f)
            self.assertTrue(support.wait_for(lambda: log.has(refused), 30), log.lines)
            rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            rx.bind(("127.0.0.1", port))
            for f in frames[6:]:
                feed(f)
            # The frames once more, each stamped on from the last, until the return is told.
            last = struct.unpack_from("<I", frames[-1])[0]
            end = time.monotonic() + 60
            k = 0
            while not log.has(back) and time.monotonic() < end:
                f = frames[k % len(frames)]
                k += 1
                feed(struct.pack("<I", last + k) + f[4:])
                time.sleep(0.1)
            p.stdin.close()
            self.assertEqual(p.wait(30), 0)
            log.thread.join(10)
            # The daemon is gone: what it sent is all in the queue.
            got = []
            rx.setblocking(False)
            try:
                while True:
                    got.append(rx.recv(65536))
            except BlockingIOError:
                pass
        finally:
            if rx is not None:
                rx.close()
            if p.poll() is None:
                p.kill()
                p.wait()
        p.stderr.close()
        err = log.raw
        lines = support.log_lines(err)
        self.assertEqual(lines.count(refused), 1, lines)
        self.assertEqual(lines.count(back), 1, lines)
        self.assertLess(lines.index(refused), lines.index(back))
        (s,) = support.summaries(err)
        # Loopback sends succeed while the port is closed: every datagram counts as sent, and
        # the refusals read beside them.
        self.assertGreater(s["pending_errors"], 0, s)
        self.assertEqual(s["send_failed"], 0, s)
        # Loopback refuses every datagram to the closed port, and the last one's refusal is
        # read once the port is bound: what did not arrive is what was counted lost.
        self.assertTrue(got)
        self.assertEqual(s["flows_lost"], s["flows"] - v5_records(got), s)

    def test_still_refusing_as_the_daemon_ends(self):
        # Every refusal after the first is held back by the once-a-minute limit; the daemon
        # ends with the collector still refusing, and its end tells how many there were.
        port = support.free_udp_port()
        refused = f"Collector 127.0.0.1:{port} (127.0.0.1): Connection refused"
        with open(os.path.join(support.SOURCE_DIR, "examples", "sample.pcap"), "rb") as f:
            sample = f.read()
        p = subprocess.Popen([*support.WRAPPER, support.TALLYD, "-d", "-r", "-", "-n",
                              f"127.0.0.1:{port}"], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(support.reap, [p])
        log = support.StderrReader(p)
        p.stdin.write(sample[:24])
        off = 24
        while off < len(sample):
            caplen = struct.unpack_from("<I", sample, off + 8)[0]
            p.stdin.write(sample[off:off + 16 + caplen])
            p.stdin.flush()
            self.assertTrue(support.wait_for(lambda: support.fed(p), 30))
            off += 16 + caplen
        self.assertTrue(support.wait_for(lambda: log.has(refused), 30), log.lines)
        p.stdin.close()
        self.assertEqual(p.wait(30), 0)
        log.thread.join(10)
        lines = support.log_lines(log.raw)
        (s,) = support.summaries(log.raw)
        self.assertGreater(s["pending_errors"], 1, s)
        self.assertEqual(lines.count(refused), 1, lines)
        held = [ln for ln in lines if ln.startswith(refused + ": ")]
        self.assertEqual(len(held), 1, lines)
        self.assertRegex(held[0], r": (\d+) more in the last \d+ s$")
        self.assertEqual(int(held[0].split(": ")[-1].split()[0]), s["pending_errors"] - 1,
                         (held, s))


class LookupsWithoutDescriptors(unittest.TestCase):
    """With too few descriptors left for the routing socket, every lookup fails quietly (index
    0): the daemon says so once, counts them, and exports all the same."""

    # The sanitizers need descriptors of their own (UBSan tests memory through a pipe it makes
    # before every virtual call), which this test takes away; valgrind's runs do the same.
    @unittest.skipIf(support.sanitizer_build() or support.WRAPPER, "the checker needs descriptors")
    @support.need_tool("prlimit")
    def test_no_descriptor_left(self):
        sample = os.path.join(support.SOURCE_DIR, "examples", "sample.pcap")
        sink = support.UdpSink()
        try:
            # 8: the standard three, the capture, the export socket, the wake-up pipe and the
            # IPv6 forwarding setting; nothing is left for netlink. Without the sandbox, whose
            # Landlock ruleset would take one more at start-up and give it back after.
            r = subprocess.run(["prlimit", "--nofile=8", *support.WRAPPER, support.TALLYD, "-d",
                                "-r", sample, "-n", sink.target], capture_output=True,
                               timeout=60, env=dict(os.environ, TALLYD_NO_SANDBOX="1"))
            dgrams = sink.drain()
        finally:
            sink.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(support.log_lines(r.stderr), [
            "Interface lookups could not ask the kernel (24 so far): records carry interface "
            "index 0",
            "Exiting on pcap EOF"])
        (s,) = support.summaries(r.stderr)
        self.assertEqual((s["lookups_failed"], s["lookups_kernel"], s["lookups_kept"]), (24, 0, 0))
        self.assertEqual(v5_records(dgrams), s["flows"])
        self.assertEqual(s["flows"], 23)


class SummaryOnDemand(Tmp):
    """SIGUSR1 and SIGHUP write the summary and the daemon runs on: many of them during a run
    lose no flow."""

    def test_signals_during_a_run(self):
        cap = os.path.join(self.tmp, "r.pcap")
        t = gen(cap, "--random", "4000", "--seed", "9", "-q")
        with open(cap, "rb") as f:
            data = f.read()
        sink = support.UdpSink()
        p = subprocess.Popen([*support.WRAPPER, support.TALLYD, "-d", "-r", "-", "-n",
                              sink.target], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
        log = support.StderrReader(p)

        def catches_usr1():
            with open(f"/proc/{p.pid}/status") as f:
                cgt = next(ln for ln in f if ln.startswith("SigCgt:")).split()[1]
            return int(cgt, 16) & (1 << (signal.SIGUSR1 - 1)) != 0

        try:
            # Signals sent before the daemon has its handlers would end it by default.
            self.assertTrue(support.wait_for(catches_usr1, 10))
            chunk = len(data) // 100 + 1
            sent = 0
            for i in range(0, len(data), chunk):
                p.stdin.write(data[i:i + chunk])
                p.stdin.flush()
                p.send_signal(signal.SIGUSR1)
                p.send_signal(signal.SIGHUP)
                sent += 2
                time.sleep(0.002)
            # All of it read and exported, then one more request, answered before the end.
            self.assertTrue(support.wait_for(lambda: support.fed(p), 30))
            seen = len(log.summaries())
            p.send_signal(signal.SIGUSR1)
            self.assertTrue(support.wait_for(lambda: len(log.summaries()) > seen, 30))
            p.stdin.close()
            self.assertEqual(p.wait(30), 0, log.lines[-5:])
            log.thread.join(10)
            err = log.raw
            dgrams = sink.drain()
        finally:
            sink.close()
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stderr.close()
        self.assertGreaterEqual(sent, 200)
        sums = support.summaries(err)
        self.assertGreater(len(sums), 2)  # signals that come together make one line
        self.assertEqual(sums[-2]["flows"], t["v5_flows"])  # the one asked for after the data
        self.assertEqual(sums[-1]["flows"], t["v5_flows"])
        self.assertEqual(v5_records(dgrams), t["v5_flows"])


@support.need_root
class KernelDrops(Tmp):
    """A burst that overflows the capture ring while the daemon is stopped shows as drops."""

    def test_burst_while_stopped(self):
        ns = f"tallyd-drops-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", ns], check=True)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", ns])
        subprocess.run(["ip", "netns", "exec", ns, "sh", "-c",
                        "ip link set lo up && ip link add sync0 mtu 9000 type veth peer name sync1 mtu 9000 && "
                        "ip link set sync0 up && ip link set sync1 up"], check=True)
        cap = os.path.join(self.tmp, "burst.pcap")
        gen(cap, "--random", "15000", "--per-msg", "30", "--link", "ethernet", "--mtu", "9000",
            "--seed", "2", "-q")
        frames = read_frames(cap)
        d = subprocess.Popen(["ip", "netns", "exec", ns, *support.WRAPPER, support.TALLYD, "-d",
                              "-i", "sync0", "-n", "127.0.0.1:9"], stderr=subprocess.PIPE)
        log = support.StderrReader(d)
        try:
            self.assertTrue(support.wait_for(lambda: log.has("tallyd listening on sync0"), 30),
                            log.lines)
            # The daemon runs under 'ip netns exec', which execs it: d.pid is the daemon.
            os.kill(d.pid, signal.SIGSTOP)
            frames_hex = [f.hex() for f in frames]
            code = ("import socket,sys\n"
                    "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW)\n"
                    "s.bind(('sync1',0))\n"
                    "fr=[bytes.fromhex(h) for h in sys.stdin.read().split()]\n"
                    "for _ in range(16):\n"
                    "    for f in fr: s.send(f)\n")
            subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", code],
                           input=" ".join(frames_hex), text=True, check=True, timeout=120)
            os.kill(d.pid, signal.SIGCONT)
            # Asked until the ring is read to its end: what was not dropped came in.
            support.summary_when(d, log, lambda s: s["frames"] + s["drops"] >= 16 * len(frames))
            d.send_signal(signal.SIGTERM)
            self.assertEqual(d.wait(20), 0, log.lines)
            log.thread.join(10)
        finally:
            if d.poll() is None:
                d.kill()
                d.wait()
            d.stderr.close()
        s = support.summaries(log.raw)[-1]
        self.assertGreater(s["drops"], 0, s)
        self.assertEqual(s["frames"] + s["drops"], 16 * len(frames), s)


class ReplayInCaptureTime(Tmp):
    """A capture file is exported in its own time: nfdump shows each flow at the capture's
    hours, and the minutes-based template refresh follows the capture's clock."""

    T0 = 1600000000  # 2020-09-13T12:26:40Z

    def description(self):
        lines = []
        for k, (dt, creation) in enumerate([(0, 30), (3600, 120), (7200, 7000)]):
            lines.append(f"message time={self.T0 + dt}")
            lines.append(f"state af=inet proto=tcp dir=out lan=10.0.0.{k + 1}:1000 "
                         f"ext=198.51.100.1:80 pkts=5,5 bytes=500,500 creation={creation}")
        return "\n".join(lines) + "\n"

    @support.need_tool("nfcapd", "nfdump")
    def test_nfdump_shows_capture_times(self):
        cap = os.path.join(self.tmp, "old.pcap")
        gen(cap, desc=self.description())
        # The exporter starts just before the first frame, so no state starts earlier.
        iso = lambda t: time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t))
        want = {"10.0.0.1": (iso(self.T0 - 1) + ".999", iso(self.T0) + ".000"),
                "10.0.0.2": (iso(self.T0 + 3600 - 120) + ".000", iso(self.T0 + 3600) + ".000"),
                "10.0.0.3": (iso(self.T0 + 200) + ".000", iso(self.T0 + 7200) + ".000")}
        for version in ("5", "9"):
            with self.subTest(version=version):
                nf = support.Nfcapd()
                try:
                    r = support.tallyd("-v", version, "-r", cap, "-n", nf.target)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    flows = nf.flows()
                finally:
                    nf.cleanup()
                got = {}
                for f in flows:
                    src = f.get("src4_addr")
                    if src in want:
                        got[src] = (f["first"], f["last"])
                self.assertEqual(set(got), set(want))
                for src, (first, last) in want.items():
                    self.assertEqual(got[src], (first, last), (version, src))

    def test_template_refresh_follows_capture_time(self):
        # Messages a minute and a half apart, each filling more than one datagram of each
        # direction: with -m 1 the templates go out again in the first datagrams begun a minute
        # or more after the last ones, by the capture's clock.
        lines = []
        for k in range(5):
            lines.append(f"message time={self.T0 + 90 * k}")
            for i in range(70):
                lines.append(f"state af=inet proto=udp dir=out lan=10.0.{k}.{i + 1}:1000 "
                             f"ext=198.51.100.1:53 pkts=1,1 bytes=60,60 creation=1")
        cap = os.path.join(self.tmp, "spread.pcap")
        gen(cap, desc="\n".join(lines) + "\n")
        sink = support.UdpSink()
        try:
            r = support.tallyd("-v", "9", "-m", "1", "-r", cap, "-n", sink.target)
            dgrams = sink.drain()
        finally:
            sink.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        # When a datagram with them was begun: its first record's LAST_SWITCHED, the uptime of
        # the message it came in (after the header, the template flowset of 212 bytes and the
        # data flowset's header).
        begun = [struct.unpack_from("!I", d, 20 + 212 + 4 + 20)[0] for d in dgrams
                 if struct.unpack_from("!H", d, 20)[0] == 0]
        # Uptimes count from just before the first frame (1 ms); each time in the datagrams of
        # both directions at most, not in the others filled meanwhile.
        self.assertEqual(sorted(set(begun)), [1 + 90000 * k for k in range(5)])
        self.assertLessEqual(len(begun), 2 * 5, begun)
        self.assertGreater(len(dgrams), 4 * 5)


if __name__ == "__main__":
    unittest.main()
