"""The sandbox of a running daemon, in a network namespace of the test's own with a veth pair
(pfsync0 captured; pfsync0p, 192.0.2.1, sends pfsync in IP as a firewall does) and the collector on
its loopback: what the kernel shows in
/proc/PID/status, what the probe build (tallyd_sandbox_probe) is refused right after entering
it, and that the daemon still captures, exports and removes its PID file; the PID file's lock
against a second instance."""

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

sys.path.insert(0, os.path.dirname(__file__))
import support  # noqa: E402
from test_route_netns import state, v5_records  # noqa: E402
from test_startup import LineReader, link_as  # noqa: E402

PROBE = os.environ.get("TALLYD_SANDBOX_PROBE",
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
    return {k: fields[k] for k in ("NoNewPrivs", "Seccomp", "CapEff", "CapPrm", "CapInh",
                                   "CapBnd", "CapAmb")}


SANDBOXED = {"NoNewPrivs": "1", "Seccomp": "2", "CapEff": EMPTY_SET, "CapPrm": EMPTY_SET,
             "CapInh": EMPTY_SET, "CapBnd": EMPTY_SET, "CapAmb": EMPTY_SET}


def gone(pid):
    """True once pid has ended (a zombie that its new parent has not reaped yet counts)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def v5_count(datagrams):
    return sum(struct.unpack_from("!H", d, 2)[0] for d in datagrams)


@need_root_or_fail_in_ci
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
        if os.path.exists(self.pidpath):
            with open(self.pidpath) as f:
                text = f.read().strip()
            if text.isdigit() and os.path.exists(f"/proc/{text}"):
                os.kill(int(text), signal.SIGKILL)
            os.unlink(self.pidpath)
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

    def start_probe(self, env=None):
        exe = link_as(self.tmp, self.name)
        os.unlink(exe)
        os.symlink(PROBE, exe)
        p = subprocess.Popen([exe, "-d", "-i", "pfsync0", "-n", self.sink.target],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=dict(os.environ, **(env or {})))
        self.procs.append(p)
        return p, LineReader(p.stderr)

    def test_probe_is_refused_and_the_daemon_runs_on(self):
        p, err = self.start_probe()
        self.assertTrue(err.wait_for("probe: netlink socket"), err.lines)
        self.assertEqual(status_fields(p.pid), SANDBOXED)
        created = f"/tmp/tallyd-probe-{p.pid}"
        self.assertFalse(os.path.exists(created))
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
            f"{self.name}[{pid}]: probe: open for reading: Operation not permitted\n",
            f"{self.name}[{pid}]: probe: create: Operation not permitted\n",
            f"{self.name}[{pid}]: probe: raw socket: Operation not permitted\n",
            f"{self.name}[{pid}]: probe: UDP socket: Operation not permitted\n",
            f"{self.name}[{pid}]: probe: packet socket: Operation not permitted\n",
            f"{self.name}[{pid}]: probe: TIOCSTI: Operation not permitted\n",
            f"{self.name}[{pid}]: probe: netlink socket: allowed\n",
            f"{self.name}[{pid}]: tallyd exiting on signal 15\n",
        ])

    def test_daemon_is_sandboxed_exports_and_keeps_its_pid_file_to_itself(self):
        exe = link_as(self.tmp, self.name)
        args = [exe, "-i", "pfsync0", "-n", self.sink.target]
        r = subprocess.run(args, capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        pid = self.pid_from_file()
        # The PID file is written a moment before the sandbox is entered.
        support.wait_for(lambda: status_fields(pid)["Seccomp"] != "0", 5)
        self.assertEqual(status_fields(pid), SANDBOXED)
        self.assertEqual(os.stat(self.pidpath).st_mode & 0o7777, 0o644)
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
        # A capture error (the interface taken away) ends the daemon by its normal exit: the
        # clean-up removes the PID file from inside the sandbox, through the directory it kept
        # open.
        subprocess.run(["ip", "link", "del", "pfsync0"], check=True, timeout=20)
        self.assertTrue(support.wait_for(lambda: not os.path.exists(self.pidpath), 10))
        self.assertTrue(support.wait_for(lambda: gone(pid), 10))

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
