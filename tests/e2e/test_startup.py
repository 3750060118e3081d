# SPDX-License-Identifier: BSD-2-Clause
"""Start-up and the capture loop: capture files, the order of start-up failures, live capture on
a veth pair in a network namespace of the test's own, and daemon mode with its syslog lines,
PID file, termination by signal and capture errors."""

import ctypes
import ctypes.util
import errno
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import support  # noqa: E402
from test_faults import message, state  # noqa: E402

RUNT = b"\x03" + b"\x00" * 18  # 19 bytes: one short of a pfsync header


def link_as(tmp, name):
    """A symlink to the daemon under a test-only invocation name (log identity, PID file)."""
    path = os.path.join(tmp, name)
    os.symlink(support.TALLYD, path)
    return path


class Netns:
    """A network namespace with lo up and the veth pair pfsync0 (captured) / pfsync0p, out of
    which the test sends pfsync as a firewall does (IPv4 protocol 240, TTL 255, multicast); IPv6
    off so that the kernel's own neighbour frames stay away from the capture."""
    count = 0

    def __init__(self):
        Netns.count += 1
        self.name = f"tallyd-h1-{os.getpid()}-{Netns.count}"
        subprocess.run(["ip", "netns", "add", self.name], check=True, timeout=10)
        setup = ("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && "
                 "sysctl -qw net.ipv6.conf.default.disable_ipv6=1 && ip link set lo up && "
                 "ip link add pfsync0 type veth peer name pfsync0p && "
                 "ip link set pfsync0 mtu 65535 && ip link set pfsync0p mtu 65535 && "
                 "ip link set pfsync0 up && ip link set pfsync0p up && "
                 "ip addr add 192.0.2.1/24 dev pfsync0p")
        try:
            self.run("sh", "-c", setup)
        except Exception:
            self.delete()
            raise

    def run(self, *cmd, check=True):
        return subprocess.run(["ip", "netns", "exec", self.name, *cmd], check=check,
                              capture_output=True, timeout=20)

    def cmd(self, *cmd):
        return ["ip", "netns", "exec", self.name, *cmd]

    def send_pfsync(self, message, ifname="pfsync0p"):
        """Sends message as pfsync in IP out of ifname; pfsync0 receives the frame."""
        self.run(*support.send_pfsync_cmd(ifname, message))

    def delete(self):
        subprocess.run(["ip", "netns", "del", self.name], timeout=10)


class LineReader:
    """Collects the lines of a pipe on a thread, so that waits for a line are bounded."""

    def __init__(self, pipe):
        self.lines = []
        self.q = queue.Queue()
        self.t = threading.Thread(target=self._pump, args=(pipe,), daemon=True)
        self.t.start()

    def _pump(self, pipe):
        for raw in iter(pipe.readline, b""):
            self.q.put(raw.decode(errors="replace"))

    def wait_for(self, text, timeout=10):
        end = time.monotonic() + timeout
        while True:
            if any(text in ln for ln in self.lines):
                return True
            left = end - time.monotonic()
            if left <= 0:
                return False
            try:
                self.lines.append(self.q.get(timeout=left))
            except queue.Empty:
                return False


class SyslogSocket:
    """An AF_UNIX datagram socket standing in for /dev/log; lines() parses what arrived."""
    LINE = re.compile(r"^<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d (\S+)\[(\d+)\]: (.*)$", re.S)

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.got = []  # (priority, ident, pid, text)

    def wait_for(self, text, timeout=10):
        end = time.monotonic() + timeout
        while not any(text in g[3] for g in self.got):
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                self._keep(self.sock.recv(4096))
            except socket.timeout:
                return None
        return next(g for g in self.got if text in g[3])

    def pending(self):
        """Every line so far, taken out, with what has arrived unread (a process that has
        ended has sent all of its lines)."""
        self.sock.setblocking(False)
        try:
            while True:
                self._keep(self.sock.recv(4096))
        except BlockingIOError:
            pass
        finally:
            self.sock.setblocking(True)
        got, self.got = self.got, []
        return got

    def _keep(self, raw):
        msg = raw.decode(errors="replace")
        m = self.LINE.match(msg)
        self.got.append((int(m[1]), m[2], int(m[3]), m[4]) if m else (-1, "", 0, msg))

    def close(self):
        self.sock.close()


# Runs inside a private mount namespace: a /dev of its own whose log entry leads to the test's
# socket, and, with RO_RUN=1, a read-only /run so that the PID file cannot be written.
PRIVATE_DEV = r"""
set -e
d=$1; shift
mkdir -p "$d/dev"
mount -t tmpfs tmpfs "$d/dev"
for n in null zero full random urandom; do
  touch "$d/dev/$n"; mount --bind "/dev/$n" "$d/dev/$n"
done
ln -s "$d/log" "$d/dev/log"
mount --rbind "$d/dev" /dev
if [ "$RO_RUN" = 1 ]; then mount -t tmpfs -o ro,mode=755 tmpfs /run; fi
exec "$@"
"""

PR_SET_CHILD_SUBREAPER = 36

# Run as: python3 -c NO_ROOM_FOR_FILTERS PROGRAM ARGS... Fills the process's room for system-call
# filters (the kernel's 32768 instructions a path) with filters that allow everything, then runs
# the program: every filter it loads is refused with ENOMEM.
NO_ROOM_FOR_FILTERS = r"""
import ctypes, errno, os, sys
libc = ctypes.CDLL(None, use_errno=True)
class Insn(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint)]
class Prog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Insn))]
def load(n):
    # n - 1 loads of the call number, then allow
    insns = (Insn * n)(*([Insn(0x20, 0, 0, 0)] * (n - 1) + [Insn(0x06, 0, 0, 0x7fff0000)]))
    prog = Prog(n, insns)
    args = [ctypes.c_ulong(a) for a in (22, 2)] + [ctypes.byref(prog), ctypes.c_ulong(0)]
    if libc.prctl(*args, ctypes.c_ulong(0)) == 0:
        return True
    if ctypes.get_errno() != errno.ENOMEM:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_SECCOMP)")
    return False
n = 4096
while n >= 1:
    if not load(n):
        n //= 2
os.execvp(sys.argv[1], sys.argv[1:])
"""
SANDBOX_OFF = os.environ.get("TALLYD_NO_SANDBOX", "") not in ("", "0")
REBINDER_FAILED = "Couldn't start the interface rebinder: seccomp: " + os.strerror(errno.ENOMEM)


class CaptureFile(unittest.TestCase):
    """Start-up from a capture file, and the order of start-up failures (no root needed)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tallyd-startup-")
        self.name = f"tallyd-test-{os.getpid()}"
        self.exe = link_as(self.tmp, self.name)
        self.empty = support.write_pfsync_pcap(os.path.join(self.tmp, "empty.pcap"))

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_tallyd(self, *args, prefix=(), **kw):
        return subprocess.run([*prefix, *support.WRAPPER, self.exe, *args], capture_output=True,
                              timeout=60, env=dict(os.environ, TZ="UTC"), **kw)

    def eof_line(self, stderr):
        name = re.escape(self.name)
        return re.fullmatch(rf"{name}\[\d+\]: {name} reading [^\n]* \(link type PFSYNC\); tallyd "
                            rf"[^\n]*\n{name}\[\d+\]: Exiting on pcap EOF\n"
                            rf"{name}\[\d+\]: summary frames=0 [^\n]*\n", stderr)

    def test_readable_file_runs_to_its_end_in_the_foreground(self):
        pidpath = f"/var/run/{self.name}.pid"
        for source in ("file", "stdin"):
            with self.subTest(source):
                if source == "file":
                    r = self.run_tallyd("-r", self.empty, "-n", "127.0.0.1:2055")
                else:
                    with open(self.empty, "rb") as f:
                        r = self.run_tallyd("-r", "-", "-n", "127.0.0.1:2055", stdin=f)
                self.assertEqual(r.returncode, 0)
                self.assertTrue(self.eof_line(r.stderr.decode()), r.stderr)
                self.assertFalse(os.path.exists(pidpath))

    def test_failures_in_start_up_order(self):
        missing = os.path.join(self.tmp, "missing.pcap")
        no_file = "pcap_open_offline(%s): %s: %s\n" % (missing, missing, os.strerror(errno.ENOENT))
        bad_filter = 'pcap_compile("udp port"): %s\n' % support.pcap_compile_error("udp port")
        cases = [
            # the capture opens first: its failure comes before the missing export target
            (["-d", "-r", missing], no_file),
            (["-r", missing, "-n", "127.0.0.1:2055"], no_file),
            (["-r", self.empty, "udp", "port"], bad_filter),
            (["-d", "-r", self.empty], "No export target defined\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args):
                r = self.run_tallyd(*args)
                self.assertEqual(r.stderr.decode(), stderr)
                self.assertEqual(r.returncode, 1)

    def test_debug_mode_runs_without_export_target(self):
        r = self.run_tallyd("-D", "-r", self.empty)
        self.assertEqual(r.returncode, 0)
        out = r.stderr.decode()
        self.assertTrue(out.startswith("No export target defined\n"), out)
        self.assertTrue(self.eof_line(out[len("No export target defined\n"):]), out)

    def test_live_open_failure_reads_as_pcap_open_live(self):
        # The daemon opens in immediate mode; its failure text is the one pcap_open_live gives.
        lib = ctypes.CDLL(ctypes.util.find_library("pcap"))
        ebuf = ctypes.create_string_buffer(256)
        lib.pcap_open_live.restype = ctypes.c_void_p
        self.assertIsNone(lib.pcap_open_live(b"nosuch0", 2020, 1, 0, ebuf))
        r = self.run_tallyd("-d", "-i", "nosuch0", "-n", "127.0.0.1:2055")
        self.assertEqual(r.stderr.decode(), "pcap_open_live: %s\n" % ebuf.value.decode())
        self.assertEqual(r.returncode, 1)

    @support.need_root
    def test_connect_failure(self):
        # A network namespace with lo down has no route to the collector.
        r = self.run_tallyd("-r", self.empty, "-n", "127.0.0.1:2055", prefix=["unshare", "-n"])
        self.assertEqual(r.stderr.decode(),
                         "connect() error: %s\n" % os.strerror(errno.ENETUNREACH))
        self.assertEqual(r.returncode, 1)


@support.need_root
@support.need_tool("ip", "unshare", "mount")
class LiveCapture(unittest.TestCase):
    """Live capture on pfsync0 in a namespace of the test's own."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tallyd-live-")
        os.chmod(self.tmp, 0o755)
        self.ns = Netns()
        self.procs = []

    def tearDown(self):
        support.reap(self.procs)
        self.ns.delete()
        shutil.rmtree(self.tmp, ignore_errors=True)
        support.remove_stats_file(f"tallyd-test-{os.getpid()}")

    def test_foreground_frame_reaches_the_handler_at_once(self):
        name = f"tallyd-test-{os.getpid()}"
        exe = link_as(self.tmp, name)
        p = subprocess.Popen(self.ns.cmd(*support.WRAPPER, exe, "-D", "-i", "pfsync0"),
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        err = LineReader(p.stderr)
        self.assertTrue(err.wait_for(f"{name} listening on pfsync0"), err.lines)
        sent = time.monotonic()
        self.ns.send_pfsync(RUNT)
        # One quiet frame must come through without waiting for more traffic or a time-out.
        self.assertTrue(err.wait_for("Runt pfsync packet header", timeout=2), err.lines)
        self.assertLess(time.monotonic() - sent, 2)
        # In the foreground too a signal ends the loop, with its notice and the summary; no PID
        # file is written there.
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0)
        pid = p.pid
        err.wait_for("summary frames=", timeout=2)
        self.assertEqual(err.lines[:4], [
            "No export target defined\n",
            f"{name}[{pid}]: {name} listening on pfsync0 (link type EN10MB); tallyd "
            f"{support.project_version()}, NetFlow v5 to no collector, filter none, user {support.RUN_AS}, "
            "one send per datagram\n",  # -D traces each datagram as it goes
            f"{name}[{pid}]: Runt pfsync packet header\n",
            f"{name}[{pid}]: {name} exiting on signal 15\n",
        ])
        self.assertRegex(err.lines[4], rf"^{name}\[{pid}\]: summary frames=1 .* runt_header=1 ")
        self.assertFalse(os.path.exists(f"/var/run/{name}.pid"))


@support.need_root
@support.need_tool("ip", "unshare", "mount")
class DaemonMode(unittest.TestCase):
    """The daemon detached, logging to a /dev/log of the test's own. The test makes itself a
    child subreaper, so that the background process becomes its child and its exit status can
    be read."""

    @classmethod
    def setUpClass(cls):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tallyd-daemon-")
        os.chmod(self.tmp, 0o755)
        self.name = f"tallyd-test-{os.getpid()}"
        self.exe = link_as(self.tmp, self.name)
        self.pidpath = f"/var/run/{self.name}.pid"
        self.log = SyslogSocket(os.path.join(self.tmp, "log"))
        self.ns = Netns()
        self.daemon_pid = None

    def tearDown(self):
        self.addCleanup(support.remove_stats_file, self.name)
        if self.daemon_pid is not None and self.wait_exit(0) is None:
            os.kill(self.daemon_pid, signal.SIGKILL)
            self.wait_exit(10)
        # A daemon whose start went wrong before its pid was known is still our child here.
        for pid in own_children():
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        self.ns.delete()
        self.log.close()
        if os.path.exists(self.pidpath):
            os.unlink(self.pidpath)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def command(self, *args, prefix=()):
        """The daemon on pfsync0 with this test's /dev/log, run under prefix."""
        return self.ns.cmd("unshare", "-m", "--propagation", "private", "sh", "-c", PRIVATE_DEV,
                           "sh", self.tmp, *prefix, *support.WRAPPER, self.exe, "-i", "pfsync0",
                           "-n", "127.0.0.1:2055", *args)

    def start(self, ro_run=False):
        """Starts the daemon; returns the background pid, taken from its listening notice."""
        env = dict(os.environ, RO_RUN="1" if ro_run else "0")
        cmd = self.command()
        # Standard error goes to a file, not a pipe: a checker such as valgrind keeps its own
        # copy of the descriptor in the background process, and a pipe would never close.
        with open(os.path.join(self.tmp, "starter.err"), "w+b") as err:
            starter = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=err, timeout=30,
                                     env=env)
            err.seek(0)
            said = err.read()
        # The process the user started ends with status 0 and says nothing, and only once the
        # background process has written its PID file (a service manager reads it then).
        self.assertEqual((starter.returncode, said), (0, b""))
        written = None
        if not ro_run:
            with open(self.pidpath) as f:
                written = f.read()
        notice = self.log.wait_for(f"{self.name} listening on pfsync0")
        self.assertIsNotNone(notice, self.log.got)
        pri, ident, pid, _ = notice
        self.assertEqual((pri, ident), (syslog_pri("notice"), self.name))
        if not ro_run:
            self.assertEqual(written, f"{pid}\n")
        self.daemon_pid = pid
        return pid

    def wait_exit(self, timeout):
        """The daemon's exit status (bounded wait), or None while it still runs."""
        end = time.monotonic() + timeout
        while True:
            try:
                pid, status = os.waitpid(self.daemon_pid, os.WNOHANG)
            except ChildProcessError:
                return "gone"
            if pid != 0:
                self.daemon_pid = None
                return os.waitstatus_to_exitcode(status)
            if time.monotonic() >= end:
                return None
            time.sleep(0.05)

    def emptied(self):
        """The PID file after a normal exit: still there, emptied through the daemon's
        descriptor (as its own user in a sandbox it can remove nothing)."""
        return os.path.exists(self.pidpath) and os.path.getsize(self.pidpath) == 0

    def test_signal_logs_and_exits_emptying_the_pid_file(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                pid = self.start()
                with open(self.pidpath) as f:
                    self.assertEqual(f.read(), f"{pid}\n")
                # A frame still reaches the handler in the background.
                self.ns.send_pfsync(RUNT)
                self.assertIsNotNone(self.log.wait_for("Runt pfsync packet header"),
                                     self.log.got)
                os.kill(pid, sig)
                self.assertEqual(self.wait_exit(10), 0)
                line = self.log.wait_for("exiting on signal")
                self.assertEqual(line, (syslog_pri("info"), self.name, pid,
                                        f"{self.name} exiting on signal {int(sig)}"))
                self.assertIsNotNone(self.log.wait_for("summary frames=1 "), self.log.got)
                self.assertTrue(self.emptied())
                self.log.got.clear()

    def test_signal_during_a_forged_frame_is_heard_within_a_second(self):
        # 255 records of counters near 2^64 split into v5 records until the chunk budget is
        # spent: a termination signal is heard between datagrams, not after the frame.
        pid = self.start()
        top = (1 << 64) - 1
        forged = message([state(lan=(f"10.0.{i}.1", 1000), pkts=(top, top), byts=(top, top))
                          for i in range(255)])
        self.ns.send_pfsync(forged)
        self.assertIsNotNone(self.log.wait_for("pfsync state counters above"), self.log.got)
        sent = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.wait_exit(10), 0)
        self.assertLess(time.monotonic() - sent, 1.0)
        self.assertIsNotNone(self.log.wait_for("exiting on signal 15"), self.log.got)
        self.assertTrue(self.emptied())

    def test_interface_gone_is_waited_for_in_the_background(self):
        # Its interface deleted under it, the detached daemon says so and runs on, PID file
        # and all, until it is told to stop.
        pid = self.start()
        self.assertTrue(os.path.exists(self.pidpath))
        self.ns.run("ip", "link", "del", "pfsync0")
        line = self.log.wait_for("Interface pfsync0 went down")
        self.assertEqual(line, (syslog_pri("warning"), self.name, pid,
                                "Interface pfsync0 went down"))
        self.assertIsNone(self.wait_exit(0.3))
        self.assertTrue(os.path.exists(self.pidpath))
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.wait_exit(10), 0)
        self.assertIsNotNone(self.log.wait_for("link_down=1 link_up=0"), self.log.got)
        self.assertTrue(self.emptied())

    def test_unwritable_pid_directory_is_only_a_warning(self):
        pid = self.start(ro_run=True)
        warning = self.log.wait_for("Couldn't write pidfile")
        self.assertEqual(warning, (syslog_pri("warning"), self.name, pid,
                                   "Couldn't write pidfile: " + os.strerror(errno.EROFS)))
        self.assertIsNone(self.wait_exit(0.3))  # still running
        self.ns.send_pfsync(RUNT)
        self.assertIsNotNone(self.log.wait_for("Runt pfsync packet header"), self.log.got)
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(self.wait_exit(10), 0)
        self.assertFalse(os.path.exists(self.pidpath))

    @unittest.skipIf(SANDBOX_OFF, "without the sandbox the rebinder loads no filter")
    def test_failure_after_detaching_reaches_the_log(self):
        # The rebinder cannot confine itself: the start fails after detaching, where standard
        # error is /dev/null and only the log reaches anyone. The exit-time clean-up runs.
        starter = subprocess.run(self.command(prefix=[sys.executable, "-c", NO_ROOM_FOR_FILTERS]),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual((starter.returncode, starter.stderr), (0, b""))
        line = self.log.wait_for("Couldn't start the interface rebinder")
        self.assertIsNotNone(line, self.log.got)
        pri, ident, self.daemon_pid, text = line
        self.assertEqual((pri, ident, text), (syslog_pri("err"), self.name, REBINDER_FAILED))
        self.assertEqual(self.wait_exit(10), 1)
        self.assertTrue(self.emptied())

    def test_failure_before_detaching_reaches_standard_error_only(self):
        bad_filter = 'pcap_compile("udp port"): %s\n' % support.pcap_compile_error(
            "udp port", linktype=1)
        r = subprocess.run(self.command("udp", "port"), capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr.decode()), (1, bad_filter))
        self.assertEqual(self.log.pending(), [])

    @unittest.skipIf(SANDBOX_OFF, "without the sandbox the rebinder loads no filter")
    def test_failure_in_the_foreground_reaches_the_log_and_standard_error(self):
        r = subprocess.run(self.command("-d", prefix=[sys.executable, "-c", NO_ROOM_FOR_FILTERS]),
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        logged = self.log.pending()
        self.assertEqual([(pri, text) for pri, _, _, text in logged][1:],
                         [(syslog_pri("err"), REBINDER_FAILED)])
        self.assertIn(" listening on pfsync0 ", logged[0][3])
        # Standard error carries the same lines, as LOG_PERROR writes them.
        self.assertEqual(r.stderr.decode(),
                         "".join(f"{ident}[{pid}]: {text}\n" for _, ident, pid, text in logged))


def own_children():
    """The pids of this process's children (orphans adopted as subreaper among them)."""
    pids = []
    for tid in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{tid}/children") as f:
            pids.extend(int(p) for p in f.read().split())
    return pids


def syslog_pri(level):
    """facility daemon (3) with the level, as syslog() puts it in front of each line."""
    return 3 * 8 + {"err": 3, "warning": 4, "notice": 5, "info": 6}[level]


if __name__ == "__main__":
    unittest.main()
