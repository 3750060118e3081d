# SPDX-License-Identifier: BSD-2-Clause
"""The live daemon through what operators do to its interface: a 5 s link flap (down, wait, up),
the interface deleted and created again under the same name, and renamed while it is captured
(then flapped under its new name and given its old one back). Two network namespaces joined
by a veth pair: pfsync in IPv4 out of a raw socket in the "firewall" one, `tallyd -d -i sync1
-v 5` (and -v 9) in the test's own (with its sandbox: no privilege after start-up), nfcapd on 127.0.0.1.
The daemon must run on through both, say so in its log and summary, and every message sent while
the interface was there and up must reach nfcapd in one unbroken v5 sequence. The new interface
is bound by the rebinder, the daemon's confined child: under strace, no bind or packet option on
the capture comes from the daemon after start-up."""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from pcapfile import read_pcap  # noqa: E402
from test_faults import StderrReader  # noqa: E402

NETNS_MARK = "TALLYD_LINKFLAP_NETNS"
PHASES = ("before", "after_flap", "after_recreate", "after_rename", "after_renamed_flap")
PER_PHASE = 12


def description(phase):
    """PER_PHASE deletion messages of one IPv4 state each, told apart by their LAN port."""
    out = []
    for j in range(PER_PHASE):
        port = 1000 + 100 * phase + j
        out.append(f"message\nstate lan=10.1.{phase}.{j + 1}:{port} ext=198.51.100.7:80 "
                   f"pkts={j + 1},0 bytes={60 * (j + 1)},0\n")
    return "".join(out)


def status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(p) for p in f.read().split()]


gone = support.gone


# One traced call of strace -f: the pid, the call, its descriptor and the rest.
TRACED = re.compile(r"^(\d+) +(bind|setsockopt|clone|clone3)\((\d+)?(.*)$")


@support.need_root
@support.need_tool("ip", "nfcapd", "nfdump")
@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
class LinkFlap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix=f"tallyd-flap-{os.getpid()}-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.fw = f"tallyd-flapfw-{os.getpid()}"
        subprocess.run(["ip", "netns", "add", cls.fw], check=True, timeout=10)
        cls.addClassCleanup(subprocess.run, ["ip", "netns", "del", cls.fw], timeout=10)
        subprocess.run(["ip", "netns", "exec", cls.fw, "ip", "link", "set", "lo", "up"],
                       check=True, timeout=10)
        cls.frames = []
        for phase in range(len(PHASES)):
            path = support.pfsyncgen(description(phase), os.path.join(cls.tmp, f"{phase}.pcap"),
                                     "-q")
            linktype, frames = read_pcap(path)
            assert linktype == 246 and len(frames) == PER_PHASE
            cls.frames.append(frames)

    def make_link(self):
        setup = (f"set -e; ip link add sync1 type veth peer name sync0 netns {self.fw};"
                 f"ip link set sync1 up; ip netns exec {self.fw} ip link set sync0 up")
        subprocess.run(["sh", "-c", setup], check=True, timeout=20)

    def wait_running(self, name="sync1"):
        """Until both ends of the pair are operationally up: the kernel passes frames from a veth
        only once its own carrier event has been handled, a moment after the link came up."""
        def up(*ns):
            out = subprocess.run(["ip", *ns, "-o", "link", "show"], capture_output=True,
                                 text=True, timeout=10).stdout
            return any((" sync0" in line or f" {name}@" in line) and "state UP" in line
                       for line in out.splitlines())
        self.assertTrue(support.wait_for(lambda: up() and up("-n", self.fw), 20))

    def send(self, phase):
        subprocess.run(["ip", "netns", "exec", self.fw,
                        *support.send_pfsync_cmd("sync0", *self.frames[phase])],
                       check=True, timeout=30)

    def test_flap_and_recreate_keep_the_daemon_and_its_sequence_v5(self):
        self.flap_and_recreate(5)

    @support.need_tool("strace")
    @unittest.skipIf(support.WRAPPER, "the daemon runs under a wrapper of its own")
    def test_flap_and_recreate_keep_the_templates_and_sequence_v9(self):
        # The template schedule carries on too: nfcapd decodes every record after the gaps.
        trace = os.path.join(self.tmp, f"strace-{self.id()}")
        self.flap_and_recreate(9, ["strace", "-f", "-qq", "-o", trace, "-e",
                                   "trace=bind,setsockopt,clone,clone3"])
        daemon = self.daemon_pid
        with open(trace) as f:
            calls = [m.groups() for m in map(TRACED.match, f.read().splitlines()) if m]
        fork = next(i for i, (pid, call, _, _) in enumerate(calls)
                    if int(pid) == daemon and call.startswith("clone"))
        capture = next(fd for pid, call, fd, rest in calls[:fork]
                       if call == "bind" and "AF_PACKET" in rest)
        on_capture = [(int(pid), call, rest) for pid, call, fd, rest in calls[fork + 1:]
                      if fd == capture and call in ("bind", "setsockopt")]
        # After the fork the capture is bound once more, for the new interface, by the child
        # alone.
        self.assertEqual([(pid, call) for pid, call, _ in on_capture],
                         [(self.rebinder, "bind"), (self.rebinder, "setsockopt")], on_capture)
        self.assertIn("sll_protocol=htons(ETH_P_ALL)", on_capture[0][2])
        self.assertIn("SOL_PACKET, PACKET_ADD_MEMBERSHIP", on_capture[1][2])
        self.assertTrue(on_capture[0][2].endswith("= 0") and on_capture[1][2].endswith("= 0"))

    def flap_and_recreate(self, version, wrapper=()):
        self.make_link()
        self.addCleanup(subprocess.run, ["ip", "link", "del", "sync1"], capture_output=True,
                        timeout=10)
        nf = support.Nfcapd()
        self.addCleanup(nf.cleanup)
        # LeakSanitizer's check stops the process with ptrace, which a traced one cannot have.
        env = dict(os.environ)
        if wrapper:
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                         "detect_leaks=0"]))
        d = subprocess.Popen([*(wrapper or support.WRAPPER), support.TALLYD, "-d", "-i", "sync1",
                              "-v", str(version), "-n", nf.target], stderr=subprocess.PIPE,
                             env=env)
        procs = [d]
        self.addCleanup(support.reap, procs)
        log = StderrReader(d)
        self.assertTrue(support.wait_for(lambda: log.has("tallyd listening on sync1"), 30),
                        log.lines)
        # The daemon itself, and its one child: the rebinder, confined once it is ready.
        listening = re.search(rb"tallyd\[(\d+)\]: tallyd listening", log.raw)
        daemon = int(listening.group(1))
        # Sandboxed once the rebinder is ready (and a sanitizer's leak check, with a helper task
        # of its own, is over).
        if not support.WRAPPER:
            self.assertTrue(support.wait_for(lambda: status(daemon)["Seccomp"] == "2", 20))
        self.assertTrue(support.wait_for(lambda: len(children(daemon)) == 1, 20),
                        children(daemon))
        [rebinder] = children(daemon)
        if not support.WRAPPER:
            fields = status(rebinder)
            self.assertEqual({k: fields[k] for k in ("NoNewPrivs", "Seccomp", "CapEff")},
                             {"NoNewPrivs": "1", "Seccomp": "2", "CapEff": "0000000000000000"})
        self.daemon_pid, self.rebinder = daemon, rebinder
        # Killed by its own pid too: a wrapper (strace) that is ended leaves it running, and
        # its standard error open.
        self.addCleanup(lambda: gone(daemon) or os.kill(daemon, signal.SIGKILL))
        # The kernel passes frames from a new veth once its carrier event has been handled.
        self.wait_running()

        def wait_count(text, n):
            self.assertTrue(support.wait_for(lambda: log.count(text) >= n, 20), log.lines)

        def wait_path():
            # A veth that is up may still drop the first frames: a frame of another pfsync
            # version (counted in frames=, exported as nothing) goes out until the daemon has
            # one, so that the phase's own messages all find the path open.
            def through():
                asked = len(log.summaries()) + 1
                before = log.summaries()[-1]["frames"] if log.summaries() else 0
                subprocess.run(["ip", "netns", "exec", self.fw,
                                *support.send_pfsync_cmd("sync0", bytes([4]) + bytes(19))],
                               check=True, timeout=30)
                os.kill(daemon, signal.SIGUSR1)
                return (support.wait_for(lambda: len(log.summaries()) >= asked, 5) and
                        log.summaries()[-1]["frames"] > before)
            self.assertTrue(support.wait_for(through, 30, step=0.2), log.lines)

        def wait_messages(n):
            # What the daemon took, asked by SIGUSR1 until a summary line counts n messages
            # (a request may be answered before the last frames are read from the ring).
            def took():
                asked = len(log.summaries()) + 1
                os.kill(daemon, signal.SIGUSR1)
                return (support.wait_for(lambda: len(log.summaries()) >= asked, 5) and
                        log.summaries()[-1]["messages"] >= n)
            self.assertTrue(support.wait_for(took, 30, step=0.2),
                            (log.lines, log.summaries()[-1:]))

        wait_path()
        self.send(0)
        wait_messages(PER_PHASE)
        # The flap: 5 s down, as an operator's `ip link set down; sleep 5; ip link set up`.
        subprocess.run(["ip", "link", "set", "sync1", "down"], check=True, timeout=10)
        wait_count("Interface sync1 went down", 1)
        time.sleep(5)
        subprocess.run(["ip", "link", "set", "sync1", "up"], check=True, timeout=10)
        wait_count("Interface sync1 is up again", 1)
        self.wait_running()
        wait_path()
        self.send(1)
        wait_messages(2 * PER_PHASE)
        # Deleted (with its peer) and made again: a new index under the same name.
        old_index = socket.if_nametoindex("sync1")
        subprocess.run(["ip", "link", "del", "sync1"], check=True, timeout=10)
        wait_count("Interface sync1 went down", 2)
        self.make_link()
        self.assertNotEqual(socket.if_nametoindex("sync1"), old_index)
        wait_count("Interface sync1 is up again", 2)
        self.wait_running()
        wait_path()
        self.send(2)
        wait_messages(3 * PER_PHASE)
        # Renamed while up: the capture is bound to the interface, not to its name, and goes on
        # without a gap; the daemon follows the interface under its new name, through a flap.
        new = f"tfl{os.getpid() % 100000}"
        subprocess.run(["ip", "link", "set", "dev", "sync1", "name", new], check=True, timeout=10)
        self.addCleanup(subprocess.run, ["ip", "link", "del", new], capture_output=True,
                        timeout=10)
        wait_count(f"Interface sync1 was renamed {new}: still captured", 1)
        self.send(3)
        wait_messages(4 * PER_PHASE)
        subprocess.run(["ip", "link", "set", new, "down"], check=True, timeout=10)
        wait_count(f"Interface {new} went down", 1)
        subprocess.run(["ip", "link", "set", new, "up"], check=True, timeout=10)
        wait_count(f"Interface {new} is up again", 1)
        self.wait_running(new)
        wait_path()
        self.send(4)
        wait_messages(5 * PER_PHASE)
        subprocess.run(["ip", "link", "set", "dev", new, "name", "sync1"], check=True, timeout=10)
        wait_count(f"Interface {new} was renamed sync1: still captured", 1)

        self.assertIsNone(d.poll(), log.lines)
        os.kill(daemon, signal.SIGTERM)
        self.assertEqual(d.wait(10), 0)
        log.thread.join(10)
        # The rebinder went with the daemon.
        self.assertTrue(support.wait_for(lambda: gone(rebinder), 10))
        final = log.summaries()[-1]
        self.assertEqual({k: final[k] for k in ("messages", "states", "flows", "send_failed",
                                                "link_down", "link_up")},
                         {"messages": 5 * PER_PHASE, "states": 5 * PER_PHASE,
                          "flows": 5 * PER_PHASE, "send_failed": 0, "link_down": 3,
                          "link_up": 3})
        self.assertFalse([line for line in log.lines if "pcap_dispatch" in line], log.lines)
        recs = nf.flows()
        # v9 stores an egress record's counters as out_*.
        got = sorted((r["src4_addr"], r["src_port"], r.get("in_packets") or r.get("out_packets"))
                     for r in recs)
        want = sorted((f"10.1.{p}.{j + 1}", 1000 + 100 * p + j, j + 1)
                      for p in range(len(PHASES)) for j in range(PER_PHASE))
        self.assertEqual(got, want)
        # One exporter all along: its sequence never starts again.
        self.assertIn("Sequence Errors: 0", nf.log_text())

    def test_frames_taken_by_the_interface_while_its_capture_was_off_it_are_counted(self):
        # At ten flaps under a steady stream of frames the kernel hands some frames, as the link
        # goes down and comes up, to the interface but not to the capture (a socket bound to it
        # is unhooked and hooked again around that moment). Whatever their number, each frame
        # the interface took is either read or counted: frames + drops + link_missed equals
        # what a socket on every interface, which is never unhooked, saw on it.
        self.make_link()
        self.addCleanup(subprocess.run, ["ip", "link", "del", "sync1"], capture_output=True,
                        timeout=10)
        self.wait_running()
        d = subprocess.Popen([*support.WRAPPER, support.TALLYD, "-d", "-i", "sync1", "-v", "5",
                              "-n", f"127.0.0.1:{support.free_udp_port()}"],
                             stderr=subprocess.PIPE)
        self.addCleanup(support.reap, [d])
        log = StderrReader(d)
        self.assertTrue(support.wait_for(lambda: log.has("tallyd listening on sync1"), 30),
                        log.lines)
        ref = PacketCount(socket.if_nametoindex("sync1"))
        self.addCleanup(ref.close)
        stream = subprocess.Popen(["ip", "netns", "exec", self.fw, sys.executable, "-c", STREAM,
                                   "sync0"], stdin=subprocess.PIPE)
        self.addCleanup(support.reap, [stream])
        for _ in range(10):
            subprocess.run(["ip", "link", "set", "sync1", "down"], check=True, timeout=10)
            time.sleep(0.1)
            subprocess.run(["ip", "link", "set", "sync1", "up"], check=True, timeout=10)
            self.wait_running()
        stream.stdin.close()
        self.assertEqual(stream.wait(30), 0)
        seen = ref.count()
        self.assertGreater(seen, 10000)

        def accounted():
            asked = len(log.summaries()) + 1
            os.kill(d.pid, signal.SIGUSR1)
            if not support.wait_for(lambda: len(log.summaries()) >= asked, 10):
                return False
            s = log.summaries()[-1]
            return s["frames"] + s["drops"] + s["link_missed"] == seen
        self.assertTrue(support.wait_for(accounted, 30, step=0.5), (seen, log.summaries()[-1:]))
        final = log.summaries()[-1]
        self.assertEqual((final["link_down"], final["link_up"]), (10, 10))
        print(f"\n{seen} frames on the interface, {final['frames']} read, "
              f"{final['link_missed']} missed by the capture", file=sys.stderr)


# Frames as fast as a raw socket sends them, a pfsync header of another version each (read and
# counted, exported as nothing), until standard input closes.
STREAM = r"""
import socket, struct, sys, threading
ifname = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 240)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
while not done.is_set():
    try:
        s.sendto(bytes([4]) + bytes(19), ("224.0.0.240", 0))
    except OSError:
        pass
"""


class PacketCount:
    """The frames of IPv4 protocol 240 that interface index takes, counted by a packet socket on
    every interface (never unhooked by a flap) with a filter on the index: never read, its
    small buffer fills, and the kernel's count includes what it then drops."""

    def __init__(self, index):
        import ctypes
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
        prog = [(0x20, 0, 0, 0xfffff000 + 8),  # ld the interface index
                (0x15, 1, 0, index), (0x06, 0, 0, 0),
                (0x28, 0, 0, 12), (0x15, 0, 3, 0x0800),  # ethertype IPv4
                (0x30, 0, 0, 23), (0x15, 0, 1, 240),  # protocol 240
                (0x06, 0, 0, 1), (0x06, 0, 0, 0)]
        self.code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *i) for i in prog))
        SO_ATTACH_FILTER = 26
        self.sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER,
                             struct.pack("HL", len(prog), ctypes.addressof(self.code)))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        self.total = 0
        self.count()
        self.total = 0

    def count(self):
        SOL_PACKET, PACKET_STATISTICS = 263, 6
        packets, _ = struct.unpack("II", self.sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
        self.total += packets
        return self.total

    def close(self):
        self.sock.close()


if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
