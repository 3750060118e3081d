# SPDX-License-Identifier: BSD-2-Clause
"""The sandbox of a running daemon, in a network namespace of the test's own with a veth pair
(pfsync0 captured; pfsync0p, 192.0.2.1, sends pfsync in IP as a firewall does) and the collector on
its loopback: what the kernel shows in /proc/PID/status (the daemon's own user, no capabilities,
seccomp), what the probe build (tallyd_sandbox_probe) is refused right after entering it, and
that the daemon still captures, exports, logs and empties its PID file; the PID file's lock
against a second instance and against other users; a start without privileges but CAP_NET_RAW;
the start-up refusals of a missing user and of a filter expression that does not compile alone.
Under a service manager (a socket of the test's own as NOTIFY_SOCKET): the daemon stays the
process it started, says READY=1 once sandboxed, pings the watchdog while no frame comes and stops
pinging when it is stopped; in both start modes (root switching to tallyd, and tallyd with ambient
CAP_NET_RAW as the unit starts it) the probe is refused the PID file's mapping and the notify
socket's misuse, and another process of user tallyd can neither list the daemon's descriptors nor
take one (pidfd_getfd), nor the rebinder's."""

import json
import os
import pwd
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import support  # noqa: E402
from test_route_netns import state, v5_records, write_capture  # noqa: E402
from test_startup import LineReader, link_as  # noqa: E402

PROBE_BINARY = os.environ.get("TALLYD_SANDBOX_PROBE",
                       os.path.join(support.BINARY_DIR, "tests", "tallyd_sandbox_probe"))
PF_OUT = 2
EMPTY_SET = "0000000000000000"


def need_root_or_fail_in_ci(cls):
    """Without root the namespace cannot be made: a skip here, a failure in CI."""
    return support.need_root(cls)


def deletion(n=1):
    """A pfsync deletion message with n IPv4 states."""
    states = [state(("127.0.0.%d" % (i + 2), 1000 + i), ("127.0.1.1", 80), 2, PF_OUT)
              for i in range(n)]
    return bytes([3, 0, 3, n]) + b"\0" * 16 + b"".join(states)


def send_message(message, ifname="pfsync0p"):
    """Sends message as pf does on a sync network: IPv4 protocol 240 to 224.0.0.240, TTL 255."""
    subprocess.run(support.send_pfsync_cmd(ifname, message), check=True, timeout=20)


def status_fields(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    return {k: fields[k] for k in ("Uid", "Gid", "NoNewPrivs", "Seccomp", "CapEff", "CapPrm",
                                   "CapInh", "CapBnd", "CapAmb")}


def daemon_user():
    """The user the daemon becomes (scripts/deps.sh makes it)."""
    try:
        return pwd.getpwnam("tallyd")
    except KeyError:
        return None


def sandboxed(bounding=EMPTY_SET):
    """/proc/PID/status of a sandboxed daemon: the daemon's user and group in all four places."""
    u = daemon_user()
    uid, gid = (u.pw_uid, u.pw_gid) if u else (None, None)
    return {"Uid": "\t".join([str(uid)] * 4), "Gid": "\t".join([str(gid)] * 4),
            "NoNewPrivs": "1", "Seccomp": "2", "CapEff": EMPTY_SET, "CapPrm": EMPTY_SET,
            "CapInh": EMPTY_SET, "CapBnd": bounding, "CapAmb": EMPTY_SET}


SANDBOXED = sandboxed()


def need_daemon_user(cls):
    return support.need(daemon_user() is not None, "no user tallyd (scripts/deps.sh makes it)")(cls)


# What the probe tries right after set-up, and what it must get; its lines come in this order.
EPERM = "Operation not permitted"
PROBE = [
    ("open for reading", EPERM),
    ("create", EPERM),
    ("unlink", EPERM),
    ("stat a path", EPERM),
    ("raw socket", EPERM),
    ("UDP socket", EPERM),
    ("packet socket", EPERM),
    ("unix socket", EPERM),
    ("TIOCSTI", EPERM),
    ("netlink socket", "allowed"),  # NETLINK_ROUTE, for the interface lookups
    ("sock_diag socket", EPERM),
    ("uevent socket", EPERM),
    ("kill init", EPERM),
    ("kill every process", EPERM),
    ("kill the process group", EPERM),
    ("kill a root process", EPERM),
    ("tgkill init", EPERM),
    ("tkill init", EPERM),
    ("signal itself", "allowed"),
    ("fcntl F_DUPFD", EPERM),
    ("fcntl F_DUPFD_CLOEXEC", EPERM),
    ("dup", EPERM),
    ("dup2", EPERM),
    ("dup3", EPERM),
    ("fcntl F_SETOWN", EPERM),
    ("fcntl F_NOTIFY", EPERM),
    ("fcntl F_GETFL", "allowed"),
    ("executable mmap", EPERM),
    ("writable mmap", "allowed"),
    ("mprotect to executable", EPERM),
    # The address-space limit (sanitizer builds run without one).
    ("a gigabyte", "allowed" if support.sanitizer_build() else "Cannot allocate memory"),
    ("shared anonymous mmap", "allowed"),
    ("mremap a second mapping", EPERM),
    ("mremap to grow", "allowed"),
    ("setresuid root", EPERM),
    ("make itself dumpable", EPERM),
    ("write on the capture", EPERM),
    ("send on the capture", EPERM),
    ("sendto on the capture", EPERM),
    ("promiscuous membership", EPERM),
    ("rebind the capture", EPERM),
    ("pass the capture", EPERM),
    ("bind the log socket", EPERM),
    ("connect the log socket", EPERM),
    ("setsockopt UDP_SEGMENT on the log socket", EPERM),
    ("connect the export elsewhere", EPERM),
    ("sendto another address", EPERM),
    ("sendmsg on the export", EPERM),
    ("setsockopt on the export", EPERM),
    ("setsockopt UDP_SEGMENT on the export", "allowed"),
    ("setsockopt UDP_CORK on the export", EPERM),
    ("setsockopt UDP_SEGMENT's number at the IP level", EPERM),
    ("write the stats file", EPERM),
    ("writev the stats file", EPERM),
    ("pwrite the stats file further on", EPERM),
    ("pwrite more than the stats file", EPERM),
    ("lengthen the stats file", EPERM),
    ("empty the stats file", EPERM),
    ("fallocate the stats file", EPERM),
]
# A daemon (not -d) has its PID file, which the probe then tries after the above.
PROBE_PIDFILE = [
    ("map the PID file", EPERM),
    ("map the PID file privately", EPERM),
    ("anonymous mmap naming the PID file", EPERM),
    ("rewrite the PID file", EPERM),
    ("write the PID file", EPERM),
    ("lengthen the PID file", EPERM),
    ("close the PID file", EPERM),
]
# Under a service manager, its socket last.
PROBE_NOTIFY = [
    ("connect the notify socket elsewhere", EPERM),
    ("sendto on the notify socket", EPERM),
    ("pass the capture to the service manager", EPERM),
    ("setsockopt on the notify socket", EPERM),
]

# Run as user tallyd with the pids as arguments: for each, what listing /proc/PID/fd and taking
# each of its first 64 descriptors with pidfd_getfd gave.
INTRUDER = r"""
import ctypes, json, os, sys
libc = ctypes.CDLL(None, use_errno=True)
out = []
for pid in map(int, sys.argv[1:]):
    try:
        listed = "listed %d" % len(os.listdir("/proc/%d/fd" % pid))
    except OSError as e:
        listed = os.strerror(e.errno)
    pidfd = os.pidfd_open(pid)
    took, errs = [], set()
    for n in range(64):
        fd = libc.syscall(438, pidfd, n, 0)  # pidfd_getfd
        if fd >= 0:
            took.append(n)
        else:
            errs.add(os.strerror(ctypes.get_errno()))
    out.append([listed, "took %s" % took if took else " ".join(sorted(errs))])
print(json.dumps(out))
"""


class NotifySocket:
    """A service manager's notification socket (abstract, or at path): each datagram with the
    sending process's pid (SO_PASSCRED), read all along."""

    def __init__(self, path=None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.name = path or f"@tallyd-test-notify-{os.getpid()}-{id(self)}"
        self.sock.bind(self.name if path else "\0" + self.name[1:])
        if path:
            os.chmod(path, 0o666)
        self.got = []  # (text, pid)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        size = struct.calcsize("3i")
        try:
            while True:
                data, anc, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(size))
                pid = next((struct.unpack("3i", d[:size])[0] for level, kind, d in anc
                            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS),
                           None)
                self.got.append((data.decode(errors="replace"), pid))
        except OSError:
            return

    def count(self, text):
        return sum(1 for t, _ in list(self.got) if t == text)

    def close(self):
        self.sock.close()


gone = support.gone


def proc_state(pid):
    """The state letter of /proc/PID/stat (T: stopped)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def v5_count(datagrams):
    return sum(struct.unpack_from("!H", d, 2)[0] for d in datagrams)


@need_root_or_fail_in_ci
@need_daemon_user
class Sandbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # This process already runs in a namespace of its own (see the end of the file).
        subprocess.run(["sh", "-c", "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && "
                        "sysctl -qw net.ipv6.conf.default.disable_ipv6=1"], check=True, timeout=20)

    def setUp(self):
        # The pair for each test: one of them ends its daemon by taking pfsync0 away.
        subprocess.run(["sh", "-c", "ip link add pfsync0 type veth peer name pfsync0p && "
                        "ip link set pfsync0 up && ip link set pfsync0p up && "
                        "ip addr add 192.0.2.1/24 dev pfsync0p"], check=True, timeout=20)
        self.addCleanup(subprocess.run, ["sh", "-c", "! ip link show pfsync0 >/dev/null 2>&1 || "
                                         "ip link del pfsync0"], timeout=20)
        self.tmp = tempfile.mkdtemp(prefix="tallyd-sandbox-")
        os.chmod(self.tmp, 0o755)
        self.name = f"tallyd-sbx-{os.getpid()}"
        self.pidpath = f"/var/run/{self.name}.pid"
        self.sink = support.UdpSink()
        self.procs = []

    def tearDown(self):
        support.reap(self.procs)
        self.sink.close()
        rundir = f"/var/run/{self.name}"
        for path in (self.pidpath, f"{rundir}/{self.name}.pid"):
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read().strip()
                if text.isdigit() and os.path.exists(f"/proc/{text}"):
                    os.kill(int(text), signal.SIGKILL)
                os.unlink(path)
        # The stats files stay after a daemon (the last counts): beside /var/run's PID file, and
        # in the directory of an unprivileged start's.
        for path in (f"/var/run/{self.name}.prom", f"{rundir}/{self.name}.prom"):
            if os.path.exists(path):
                os.unlink(path)
        if os.path.isdir(rundir):
            os.rmdir(rundir)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def records(self, want, timeout=10):
        """The v5 records the collector got, waiting until want have come (or the time-out)."""
        got = []
        end = time.monotonic() + timeout
        while v5_count(got) < want and time.monotonic() < end:
            got += self.sink.drain(0.2)
        return v5_count(got)

    def pid_from_file(self):
        def written():
            try:
                with open(self.pidpath) as f:
                    return f.read().endswith("\n")
            except OSError:
                return False
        self.assertTrue(support.wait_for(written, 10))
        with open(self.pidpath) as f:
            return int(f.read())

    def probe_exe(self):
        exe = link_as(self.tmp, self.name)
        os.unlink(exe)
        os.symlink(PROBE_BINARY, exe)
        return exe

    def start_probe(self, env=None, log=None):
        """The probe in the foreground. With log (a socket path), in a mount namespace of its own
        whose /dev/log is that socket, so that its syslog socket is a real one."""
        cmd = [self.probe_exe(), "-d", "-i", "pfsync0", "-n", self.sink.target]
        if log is not None:
            cmd = self.with_log(log, cmd)
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=dict(os.environ, **(env or {})))
        self.procs.append(p)
        return p, LineReader(p.stderr)

    def test_probe_is_refused_and_the_daemon_runs_on(self):
        victim = subprocess.Popen(["sleep", "600"])  # a root process of the test's own
        self.procs.append(victim)
        precious = os.path.join(self.tmp, "precious")
        open(precious, "w").close()
        logpath, logged = self.log_daemon()
        p, err = self.start_probe({"TALLYD_PROBE_VICTIM": str(victim.pid),
                                   "TALLYD_PROBE_FILE": precious}, log=logpath)
        self.assertTrue(err.wait_for("probe: done"), err.lines)
        self.assertEqual(status_fields(p.pid), SANDBOXED)
        self.assertFalse(os.path.exists(f"/tmp/tallyd-probe-{p.pid}"))
        self.assertFalse(os.path.exists(f"/tmp/tallyd-probe-sock-{p.pid}"))
        self.assertTrue(os.path.exists(precious))
        self.assertIsNone(victim.poll())
        send_message(deletion(3))
        self.assertEqual(self.records(6), 6)  # two flows a state, through its route lookups
        # A signal ends the loop inside the sandbox: its notice, the summary, status 0.
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0)
        pid = p.pid
        self.assertTrue(err.wait_for("summary frames="), err.lines)
        summary = support.summaries("".join(err.lines).encode())
        self.assertEqual([(s["messages"], s["states"], s["flows"], s["send_failed"])
                          for s in summary], [(1, 3, 6, 0)])
        self.assertRegex(err.lines[0], rf"^{re.escape(self.name)}\[{pid}\]: {re.escape(self.name)} "
                         r"listening on pfsync0 \(link type EN10MB\); tallyd ")
        self.assertEqual(err.lines[1:-1], [
            *(f"{self.name}[{pid}]: probe: {what}: {result}\n" for what, result in PROBE),
            f"{self.name}[{pid}]: probe: done\n",
            f"{self.name}[{pid}]: {self.name} exiting on signal 15\n",
        ])
        # The log socket opened at start-up still carries the lines sent after it.
        self.assertTrue(support.wait_for(lambda: any(b"summary frames=" in d for d in logged)))
        self.assertTrue(any(d.endswith(f"{self.name}[{pid}]: {self.name} exiting on signal 15".encode())
                            for d in logged), logged)

    def log_daemon(self, name="log"):
        """A log daemon's socket (its path, and the list of datagrams it got), read all along: a
        local datagram socket holds only a few unread datagrams before its senders block. Any
        user may send to it."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = os.path.join(self.tmp, name)
        sock.bind(path)
        os.chmod(path, 0o666)
        logged = []

        def read():
            try:
                while True:
                    logged.append(sock.recv(65536))
            except OSError:
                return
        threading.Thread(target=read, daemon=True).start()
        self.addCleanup(sock.close)
        return path, logged

    @staticmethod
    def with_log(path, cmd):
        """cmd in a mount namespace of its own whose /dev holds only null (for daemon()) and log,
        the socket at path."""
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && '
                'ln -s "$0" /dev/log && exec "$@"', path, *cmd]

    def test_daemon_is_sandboxed_exports_and_keeps_its_pid_file_to_itself(self):
        # The probe as a detaching daemon: among its attempts, rewriting the PID file, making it
        # longer and closing it (which would drop the lock). It inherits a descriptor, which it
        # closes first of all.
        exe = self.probe_exe()
        args = [exe, "-i", "pfsync0", "-n", self.sink.target]
        inherited = os.open("/etc/hostname", os.O_RDONLY)
        self.addCleanup(os.close, inherited)
        logpath, logged = self.log_daemon()
        r = subprocess.run(self.with_log(logpath, args), capture_output=True, timeout=30,
                           pass_fds=[inherited])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        pid = self.pid_from_file()
        # The PID file is written a moment before the sandbox is entered.
        support.wait_for(lambda: status_fields(pid)["Seccomp"] != "0", 5)
        self.assertEqual(status_fields(pid), SANDBOXED)
        fds = os.listdir(f"/proc/{pid}/fd")
        self.assertNotIn("/etc/hostname", [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in fds])
        st = os.stat(self.pidpath)
        self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_nlink), (0o600, 0, 1))
        def line(text):
            return f"{self.name}[{pid}]: probe: {text}".encode()
        self.assertTrue(support.wait_for(lambda: any(d.endswith(line("done")) for d in logged)))
        for what in ("rewrite the PID file", "write the PID file", "lengthen the PID file",
                     "close the PID file"):
            self.assertTrue(any(d.endswith(line(f"{what}: {EPERM}")) for d in logged), what)
        with open(self.pidpath) as f:
            self.assertEqual(f.read(), f"{pid}\n")
        # A second instance on the same PID file is refused before it detaches.
        second = subprocess.run(args, capture_output=True, timeout=30)
        self.assertEqual((second.returncode, second.stdout, second.stderr.decode()),
                         (1, b"", f"{self.name}: already running (pid {pid}, {self.pidpath})\n"))
        send_message(deletion(2))
        self.assertEqual(self.records(4), 4)
        # A message of another pfsync version from the sync network is passed over; the daemon
        # runs on and exports what follows.
        send_message(bytes([4]) + bytes(19))
        send_message(deletion(1))
        self.assertEqual(self.records(2), 2)
        self.assertFalse(gone(pid))
        # Its interface taken away and made again, the daemon captures the new one from inside
        # the sandbox (no privilege left); told to stop, it ends by its normal exit: the
        # clean-up empties the PID file through its descriptor (it can remove nothing).
        subprocess.run(["ip", "link", "del", "pfsync0"], check=True, timeout=20)
        subprocess.run(["sh", "-c", "ip link add pfsync0 type veth peer name pfsync0p && "
                        "ip link set pfsync0 up && ip link set pfsync0p up && "
                        "ip addr add 192.0.2.1/24 dev pfsync0p"], check=True, timeout=20)
        # The daemon hears of the new interface a moment after it exists: a message sent before
        # that is not seen, so one goes out until the records of one arrive.
        self.assertTrue(support.wait_for(lambda: send_message(deletion(1)) or
                                         self.records(2, timeout=0.5) >= 2, 20))
        self.assertFalse(gone(pid))
        self.assertTrue(os.path.exists(self.pidpath))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(support.wait_for(lambda: gone(pid), 10))
        self.assertTrue(support.wait_for(lambda: os.path.getsize(self.pidpath) == 0, 10))

    def unit_user_rundir(self):
        """/var/run/NAME/, the directory of an unprivileged start's PID file, as systemd makes
        it for the unit's user."""
        u = daemon_user()
        rundir = f"/var/run/{self.name}"
        if not os.path.isdir(rundir):
            os.mkdir(rundir, 0o755)
        os.chown(rundir, u.pw_uid, u.pw_gid)
        return rundir

    def as_unit_user(self, cmd):
        """cmd as the unit starts the daemon: user tallyd, CAP_NET_RAW its one ambient
        capability."""
        u = daemon_user()
        return ["setpriv", f"--reuid={u.pw_uid}", f"--regid={u.pw_gid}", "--clear-groups",
                "--inh-caps=+net_raw", "--ambient-caps=+net_raw", *cmd]

    def intruder(self, *pids):
        """INTRUDER's findings, run as user tallyd without capabilities (by the system's
        python, which that user can run)."""
        u = daemon_user()
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        r = subprocess.run(["setpriv", f"--reuid={u.pw_uid}", f"--regid={u.pw_gid}",
                            "--clear-groups", python, "-c", INTRUDER,
                            *map(str, pids)], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_under_a_service_manager_in_both_start_modes(self):
        bounding = status_fields(os.getpid())["CapBnd"]
        modes = [("root, switching to tallyd", False, self.pidpath, SANDBOXED),
                 ("tallyd with ambient CAP_NET_RAW", True,
                  f"/var/run/{self.name}/{self.name}.pid", sandboxed(bounding))]
        exe = self.probe_exe()
        victim = subprocess.Popen(["sleep", "600"])  # a root process of the test's own
        self.procs.append(victim)
        precious = os.path.join(self.tmp, "precious")
        open(precious, "w").close()
        for mode, unit_user, pidpath, fields in modes:
            with self.subTest(mode):
                procs = []  # ended after each mode, so that a failed one does not hold the next
                try:
                    self.one_start_under_a_manager(exe, procs, unit_user, pidpath, fields,
                                                   victim, precious)
                finally:
                    support.reap(procs)

    def one_start_under_a_manager(self, exe, procs, unit_user, pidpath, fields, victim,
                                  precious):
        manager = NotifySocket()
        self.addCleanup(manager.close)
        logpath, logged = self.log_daemon(f"log-{unit_user}")
        cmd = [exe, "-i", "pfsync0", "-n", self.sink.target]
        if unit_user:
            self.unit_user_rundir()
            cmd = self.as_unit_user(cmd)
        p = subprocess.Popen(self.with_log(logpath, cmd), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE,
                             env=dict(os.environ, NOTIFY_SOCKET=manager.name,
                                      WATCHDOG_USEC="200000",
                                      TALLYD_PROBE_VICTIM=str(victim.pid),
                                      TALLYD_PROBE_FILE=precious))
        procs.append(p)
        # READY=1 comes from the process the manager started, once it is sandboxed.
        self.assertTrue(support.wait_for(lambda: manager.count("READY=1") == 1, 20),
                        manager.got)
        self.assertEqual(status_fields(p.pid), fields)
        self.assertEqual(manager.got[0], ("READY=1", p.pid))
        self.assertIsNone(p.poll())
        with open(pidpath) as f:
            self.assertEqual(f.read(), f"{p.pid}\n")  # as the probe found it
        probed = [d.decode().split("probe: ", 1)[1] for d in logged if b"probe: " in d]
        self.maxDiff = None
        self.assertEqual(probed, [
            *(f"{what}: {result}" for what, result in
              PROBE + PROBE_PIDFILE + PROBE_NOTIFY), "done"])
        # The watchdog is pinged from the loop while no frame comes, by that process.
        self.assertTrue(support.wait_for(lambda: manager.count("WATCHDOG=1") >= 4, 20),
                        manager.got)
        self.assertEqual({pid for _, pid in manager.got}, {p.pid})
        # Neither the daemon nor its rebinder is open to another process of its user.
        children = f"/proc/{p.pid}/task/{p.pid}/children"
        with open(children) as f:
            rebinder = int(f.read().split()[0])
        self.assertEqual(self.intruder(p.pid, rebinder),
                         [["Permission denied", "Operation not permitted"]] * 2)
        send_message(deletion(2))
        self.assertEqual(self.records(4), 4)
        # Stopped, it pings no more; continued, it pings again.
        p.send_signal(signal.SIGSTOP)
        self.assertTrue(support.wait_for(lambda: proc_state(p.pid) == "T", 10))
        time.sleep(0.6)  # what it sent before it stopped is read by then
        pings = manager.count("WATCHDOG=1")
        time.sleep(0.6)  # three intervals
        self.assertEqual(manager.count("WATCHDOG=1"), pings)
        p.send_signal(signal.SIGCONT)
        self.assertTrue(support.wait_for(lambda: manager.count("WATCHDOG=1") > pings, 10))
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=10)
        self.assertEqual((p.returncode, out, err), (0, b"", b""))
        self.assertEqual(os.path.getsize(pidpath), 0)

    def test_notify_socket_of_a_replay(self):
        # The protocol alone, with a capture file: READY=1 and the first watchdog ping from the
        # daemon's own process on a socket with a path (no ping for a watchdog of another
        # process); a socket that cannot be reached is a warning, and the daemon runs as it
        # would without one.
        capture = os.path.join(self.tmp, "one.pcap")
        write_capture(capture, [state(("127.0.0.2", 1000), ("127.0.1.1", 80), 2, PF_OUT)])
        manager = NotifySocket(os.path.join(self.tmp, "notify"))
        self.addCleanup(manager.close)
        missing = os.path.join(self.tmp, "none", "notify")
        cases = [
            (manager.name, {}, [], ["READY=1", "WATCHDOG=1"]),
            (manager.name, {"WATCHDOG_PID": "1"}, [], ["READY=1"]),
            (missing, {}, [f"Couldn't notify the service manager: NOTIFY_SOCKET={missing}: No "
                           "such file or directory"], []),
            ("notify", {}, ["Couldn't notify the service manager: NOTIFY_SOCKET=notify: not a "
                            "socket's name"], []),
        ]
        for value, env, warnings, notes in cases:
            with self.subTest(value=value, env=env):
                p = subprocess.Popen([support.TALLYD, "-r", capture, "-n", self.sink.target],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     env=dict(os.environ, NOTIFY_SOCKET=value,
                                              WATCHDOG_USEC="1000000", **env))
                _, err = p.communicate(timeout=30)
                self.assertEqual(p.returncode, 0, err)
                self.assertEqual(support.log_lines(err), [*warnings, "Exiting on pcap EOF"])
                self.assertEqual(self.records(2), 2)
                if notes:
                    self.assertTrue(support.wait_for(
                        lambda: sum(pid == p.pid for _, pid in manager.got) >= len(notes), 10))
                got = [text for text, pid in list(manager.got) if pid == p.pid]
                # More pings only if the replay took half a second.
                self.assertEqual(got[:len(notes)], notes)
                self.assertEqual(set(got[len(notes):]) - ({"WATCHDOG=1"} if notes[1:] else set()),
                                 set())

    def test_lookups_follow_route_changes_inside_the_sandbox_with_the_trace(self):
        # The foreground daemon with -D: its lookups reopen nothing but netlink, hear the
        # kernel's announcements through the sandbox, and the trace goes on to standard error.
        p = subprocess.Popen([support.TALLYD, "-D", "-i", "pfsync0", "-n", self.sink.target],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        err = LineReader(p.stderr)
        self.assertTrue(err.wait_for("tallyd listening on pfsync0"), err.lines)
        # The notice comes just before the sandbox is entered.
        self.assertTrue(support.wait_for(lambda: status_fields(p.pid) == SANDBOXED, 5),
                        status_fields(p.pid))
        ifindex = socket.if_nametoindex("pfsync0p")

        def outbound_index(ext):
            msg = bytes([3, 0, 3, 1]) + b"\0" * 16 + state(("127.0.0.2", 1000), (ext, 80), 2,
                                                            PF_OUT)
            send_message(msg)
            got = []
            end = time.monotonic() + 10
            while not got and time.monotonic() < end:
                got = v5_records(self.sink.drain(0.2))
            self.assertEqual(len(got), 2, got)
            return got[0][3]  # the forward record's output index: ext's interface

        self.assertEqual(outbound_index("198.51.100.7"), 0)  # no route yet
        subprocess.run(["ip", "route", "add", "198.51.100.0/24", "dev", "pfsync0p"], check=True)
        self.assertEqual(outbound_index("198.51.100.8"), ifindex)
        subprocess.run(["ip", "route", "del", "198.51.100.0/24", "dev", "pfsync0p"], check=True)
        self.assertEqual(outbound_index("198.51.100.9"), 0)
        self.assertTrue(err.wait_for("IFACE"), err.lines)
        self.assertTrue(err.wait_for("Sending flow packet len = "), err.lines)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(10), 0)
        self.assertTrue(err.wait_for("summary frames=3 "), err.lines)

    def test_replayed_capture_is_sandboxed_too(self):
        # -r parses files of unknown origin: the same user, capabilities and filter. A pipe that
        # has delivered the file header alone holds the daemon in its loop while /proc is read.
        capture = os.path.join(self.tmp, "one.pcap")
        write_capture(capture, [state(("127.0.0.2", 1000), ("127.0.1.1", 80), 2, PF_OUT)])
        with open(capture, "rb") as f:
            data = f.read()
        p = subprocess.Popen([support.TALLYD, "-r", "-", "-n", self.sink.target],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        self.procs.append(p)
        p.stdin.write(data[:24])
        p.stdin.flush()
        self.assertTrue(support.wait_for(lambda: status_fields(p.pid) == SANDBOXED, 10),
                        status_fields(p.pid))
        p.stdin.write(data[24:])
        p.stdin.close()
        self.assertEqual(p.wait(10), 0)
        self.assertEqual(self.records(2), 2)

    def test_unprivileged_start_with_cap_net_raw_alone(self):
        # As the service starts it: the daemon's user with CAP_NET_RAW as its one (ambient)
        # capability; nothing to switch, and the bounding set cannot be emptied. Its PID file
        # goes into /var/run/NAME/, which must be its own and writable by it alone.
        u = daemon_user()
        rundir = self.unit_user_rundir()
        pidpath = f"{rundir}/{self.name}.pid"
        exe = link_as(self.tmp, self.name)
        cmd = self.as_unit_user([exe, "-i", "pfsync0", "-n", self.sink.target])
        r = subprocess.run(cmd, capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        def written():
            try:
                with open(pidpath) as f:
                    return f.read().endswith("\n")
            except OSError:
                return False
        self.assertTrue(support.wait_for(written, 10))
        with open(pidpath) as f:
            pid = int(f.read())
        st = os.stat(pidpath)
        self.assertEqual((st.st_mode & 0o7777, st.st_uid), (0o600, u.pw_uid))
        bounding = status_fields(os.getpid())["CapBnd"]
        self.assertTrue(support.wait_for(lambda: status_fields(pid) == sandboxed(bounding), 5),
                        status_fields(pid))
        send_message(deletion(2))
        self.assertEqual(self.records(4), 4)
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(support.wait_for(lambda: gone(pid), 10))
        self.assertEqual(os.path.getsize(pidpath), 0)
        # A directory that group or others may write is refused before detaching.
        os.chmod(rundir, 0o775)
        r = subprocess.run(cmd, capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", (
            f"Couldn't write pidfile: {rundir}: directory not the daemon's own or writable by "
            "others\n")))

    def test_start_up_refusals(self):
        cases = [
            (["-Z", f"tallyd-nosuch-{os.getpid()}"],
             f"Couldn't find user 'tallyd-nosuch-{os.getpid()}'\n"),
            (["-Z", "root"], "User 'root' is root; tallyd runs as an unprivileged user\n"),
            # Balanced overall, but it would close the kernel filter's own parenthesis.
            (["ip) or (ip"],
             'pcap_compile("ip) or (ip"): can\'t parse filter expression: syntax error\n'),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                opts, words = (args, []) if args[0] == "-Z" else ([], args)
                r = subprocess.run([support.TALLYD, "-d", "-i", "pfsync0", "-n", self.sink.target,
                                    *opts, *words], capture_output=True, timeout=30)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (1, b"", want))

    def test_switched_off_by_the_environment(self):
        exe = link_as(self.tmp, self.name)
        r = subprocess.run([exe, "-i", "pfsync0", "-n", self.sink.target], capture_output=True,
                           timeout=30, env=dict(os.environ, TALLYD_NO_SANDBOX="1"))
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        pid = self.pid_from_file()
        fields = status_fields(pid)
        self.assertEqual((fields["NoNewPrivs"], fields["Seccomp"]), ("0", "0"))
        self.assertNotEqual(fields["CapEff"], EMPTY_SET)
        send_message(deletion(1))
        self.assertEqual(self.records(2), 2)
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(support.wait_for(lambda: gone(pid), 10))

    def test_running_a_program_ends_the_process(self):
        p, err = self.start_probe({"TALLYD_PROBE_EXEC": "/bin/true"})
        self.assertEqual(p.wait(10), -signal.SIGSYS)
        self.assertTrue(err.wait_for("probe: netlink socket: allowed"), err.lines)
        self.assertFalse(any("probe: execve" in ln for ln in err.lines), err.lines)


if __name__ == "__main__":
    support.main_in_own_netns(__file__, "TALLYD_SANDBOX_NETNS")
