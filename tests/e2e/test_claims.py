# SPDX-License-Identifier: BSD-2-Clause
"""What one daemon claims on the host, and what other local users cannot take from it: a second
live daemon that a shared collector could not tell apart from the first (same v9/IPFIX domain,
same v5 engine id, any second v1 exporter) is refused naming the first, and starts with its own
-e; two such instances into one nfcapd give it no sequence error; claim names bound first by
another user (nobody) and a stats file that user locks or owns stop nothing; a claim held by the
daemon's own user does. Live, on veth pairs in a network namespace of the test's own."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from support import StderrReader  # noqa: E402
from test_instances import flow_keys, frames_of, read, want_keys  # noqa: E402
from test_v9_collectors import states  # noqa: E402

NETNS_MARK = "TALLYD_CLAIMS_NETNS"
TAG = f"cl-{os.getpid()}"
NAMES = {1: "NetFlow v1", 5: "NetFlow v5", 9: "NetFlow v9", 10: "IPFIX"}

# Binds abstract unix names as the user it runs as, listening or not, prints its pid once they
# are bound, and holds them until it is ended. Run as: python3 -c SQUAT LISTEN NAME...
SQUAT = r"""
import os, socket, sys, time
held = []
for name in sys.argv[2:]:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind("\0" + name)
    if sys.argv[1] == "1":
        s.listen(16)
    held.append(s)
print(os.getpid(), flush=True)
time.sleep(3600)
"""

# Holds an exclusive flock on a file it can only read, printing "locked" once it does.
FLOCK = r"""
import fcntl, sys, time
f = open(sys.argv[1])
fcntl.flock(f, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(3600)
"""

AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
AS_TALLYD = ["setpriv", "--reuid=tallyd", "--regid=tallyd", "--clear-groups"]


@support.in_own_netns(NETNS_MARK)
@support.need_tool("nfcapd", "nfdump", "ip", "setpriv")
@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
class Claims(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix=f"{TAG}-")
        cls.addClassCleanup(subprocess.run, ["rm", "-rf", cls.tmp])
        support.veth_pairs(("a0", "a1", 1), ("b0", "b1", 2))
        sts = [s for s in states() if not s["v6"]]
        # Many small messages each, so that the two daemons' datagrams interleave at nfcapd.
        cls.sts = {"a1": sts[0:8], "b1": sts[8:16]}
        cls.frames = {i: frames_of(cls.tmp, s, [1] * 8) for i, s in cls.sts.items()}

    def setUp(self):
        self.procs = []
        self.addCleanup(support.reap, self.procs)

    def start(self, name, *args):
        """A -d daemon under name; returns it and its log once its start-up line is out."""
        self.addCleanup(support.remove_stats_file, name)
        d = subprocess.Popen([name, "-d", *args], executable=support.TALLYD,
                             stderr=subprocess.PIPE, env=dict(os.environ, TZ="UTC"))
        self.procs.append(d)
        log = StderrReader(d)
        self.assertTrue(support.wait_for(lambda: log.has(" listening on "), 30), log.lines)
        return d, log

    def refused(self, name, *args):
        r = subprocess.run([name, "-d", *args], executable=support.TALLYD, capture_output=True,
                           timeout=30)
        return r.returncode, r.stderr.decode()

    def helper(self, user, script, *args):
        """A process of the test's own as another user; returns it and its first line."""
        p = subprocess.Popen([*user, sys.executable, "-c", script, *args],
                             stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p, p.stdout.readline().strip()

    def stop(self, d):
        d.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0)

    def test_a_second_exporter_the_collector_cannot_tell_apart_is_refused(self):
        nf = support.Nfcapd()
        self.addCleanup(nf.cleanup)
        t = nf.target
        # (first's -v and -e, second's -v and -e, the refusal or None for a clean start)
        cases = [
            (9, 3, 9, 3, f"exports to {t} as observation domain 3; give each daemon its own -e"),
            (9, 3, 10, 3, f"exports to {t} as observation domain 3; give each daemon its own -e"),
            (10, 3, 10, 3, f"exports to {t} as observation domain 3; give each daemon its own -e"),
            (9, 3, 9, 4, None),
            (10, 3, 10, 4, None),
            (5, 3, 5, 3, f"exports NetFlow v5 to {t} as engine id 3; give each daemon its own -e"),
            # The v5 header has 8 bits for it.
            (5, 3, 5, 259, f"exports NetFlow v5 to {t} as engine id 3; give each daemon its own "
                           "-e"),
            (5, 3, 5, 4, None),
            (5, 3, 9, 3, None),  # another version: the collector tells them apart by it
            (1, 0, 1, 7, f"exports NetFlow v1 to {t}; v1 has no field to tell exporters apart: "
                         "give each daemon its own collector, or -v 5 and its own -e"),
        ]
        for v1, e1, v2, e2, refusal in cases:
            with self.subTest(first=(v1, e1), second=(v2, e2)):
                a, _ = self.start(f"tallyd-{TAG}-a", "-i", "a1", "-v", str(v1), "-e", str(e1),
                                  "-n", t)
                second = (f"tallyd-{TAG}-b", "-i", "b1", "-v", str(v2), "-e", str(e2), "-n", t)
                if refusal is None:
                    b, _ = self.start(*second)
                    self.stop(b)
                else:
                    self.assertEqual(self.refused(*second), (
                        1, f"tallyd-{TAG}-b: another tallyd (pid {a.pid}) already {refusal}\n"))
                self.stop(a)

    def test_two_instances_into_one_collector_without_sequence_errors(self):
        for version in (5, 9, 10):
            with self.subTest(version=version):
                nf = support.Nfcapd()
                self.addCleanup(nf.cleanup)
                daemons = [self.start(f"tallyd-{TAG}-{i}", "-i", i, "-v", str(version), "-e", e,
                                      "-n", nf.target)
                           for i, e in (("a1", "1"), ("b1", "2"))]
                # One message out of each in turn, each taken before the next is sent.
                sent = [0, 0]
                for k in range(8):
                    for n, (i, o) in enumerate((("a1", "a0"), ("b1", "b0"))):
                        subprocess.run(support.send_pfsync_cmd(o, self.frames[i][k]), check=True,
                                       timeout=30)
                        d, log = daemons[n]
                        s = support.summary_when(d, log, lambda s, k=k: s["messages"] == k + 1)
                        sent[n] = s["flows"]
                for d, _ in daemons:
                    self.stop(d)
                self.assertGreater(min(sent), 8)
                self.assertEqual(len(nf.flows()), sum(sent))
                self.assertIn("Sequence Errors: 0,", nf.log_text())

    def test_claims_held_by_other_users(self):
        nf = support.Nfcapd()
        self.addCleanup(nf.cleanup)
        names = [f"tallyd a1 to {nf.target}", f"tallyd domain 0 to {nf.target}"]
        argv = (f"tallyd-{TAG}-q", "-i", "a1", "-v", "9", "-n", nf.target)
        # Any user can bind a name first, answering or not: the daemon starts all the same and
        # says which claim it skipped.
        for listening in ("1", "0"):
            with self.subTest(listening=listening):
                squatter, pid = self.helper(AS_NOBODY, SQUAT, listening, *names)
                self.assertRegex(pid, r"^\d+$")
                d, log = self.start(*argv)
                for name in names:
                    # Told by the holder itself when it answers, else by the kernel's table.
                    held_by = f"pid {pid} of uid 65534" if listening == "1" else "uid 65534"
                    why = f"its name is held by {held_by}, neither root nor the daemon's user"
                    self.assertTrue(support.wait_for(
                        lambda: log.has(f'Skipped the claim "{name}": {why}'), 10), log.lines)
                subprocess.run(support.send_pfsync_cmd("a0", *self.frames["a1"]), check=True,
                               timeout=30)
                support.summary_when(d, log, lambda s: s["messages"] == 8)
                self.stop(d)
                squatter.kill()
                squatter.wait()
        once = want_keys(self.sts["a1"])
        self.assertEqual(flow_keys(nf.flows()), once + once)
        # A process of the daemon's own user could be a daemon: it is one as far as claims go,
        # named by its pid when it answers (a daemon that is starting may not yet).
        for listening in ("1", "0"):
            with self.subTest(daemons_user=True, listening=listening):
                holder, pid = self.helper(AS_TALLYD, SQUAT, listening, names[1])
                who = f" (pid {pid})" if listening == "1" else ""
                self.assertEqual(self.refused(*argv), (
                    1, f"{argv[0]}: another tallyd{who} already exports to {nf.target} as "
                       "observation domain 0; give each daemon its own -e\n"))
                holder.kill()
                holder.wait()

    def test_the_stats_file_is_the_daemons_whatever_another_user_does(self):
        name = f"tallyd-{TAG}-s"
        path = f"/var/run/{name}.prom"
        self.addCleanup(support.remove_stats_file, name)
        argv = (name, "-i", "a1", "-n", "127.0.0.1:9")
        fresh = re.compile(r'^tallyd_frames_total\{interface="a1"[^}]*\} +\d+$', re.M)

        def as_nobody(*cmd):
            return subprocess.run([*AS_NOBODY, *cmd], capture_output=True, text=True, timeout=30)

        # A stats file left behind (0644), locked by a user who can only read it.
        with open(path, "w") as f:
            f.write("left behind\n")
        os.chmod(path, 0o644)
        locker, said = self.helper(AS_NOBODY, FLOCK, path)
        self.assertEqual(said, "locked")
        d, log = self.start(*argv)
        got = as_nobody("cat", path)  # the monitoring user reads it
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertRegex(got.stdout, fresh)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
        # The length the file has is the only one the daemon can write, or any file reach
        # (from the sandbox's entry on, just after the start-up line).
        def file_size_limit():
            return re.search(r"^Max file size\s+(\d+)\s+(\d+)", read(f"/proc/{d.pid}/limits"),
                             re.M)
        self.assertTrue(support.wait_for(file_size_limit, 10))
        self.assertEqual(file_size_limit().groups(), (str(os.stat(path).st_size),) * 2)
        self.stop(d)
        locker.kill()
        locker.wait()
        self.assertFalse(any("Stats file" in line for line in log.lines), log.lines)

        # Another user's file at the name: replaced, and said so.
        os.chown(path, 65534, 65534)
        d, log = self.start(*argv)
        self.assertTrue(support.wait_for(lambda: log.has(
            f"Stats file {path} was a file of uid 65534; replaced with the daemon's own"), 10),
            log.lines)
        self.assertEqual(os.stat(path).st_uid, 0)
        self.assertRegex(as_nobody("cat", path).stdout, fresh)
        self.stop(d)
        self.assertEqual([f for f in os.listdir("/var/run") if f.startswith(f"{name}.prom.")],
                         [])

        # A link at the name: replaced, not followed.
        target = os.path.join(self.tmp, "not-the-stats")
        with open(target, "w") as f:
            f.write("kept\n")
        os.unlink(path)
        os.symlink(target, path)
        d, log = self.start(*argv)
        self.assertTrue(support.wait_for(lambda: log.has(
            f"Stats file {path} was not a regular file of uid 0; replaced with the daemon's own"),
            10), log.lines)
        self.stop(d)
        self.assertFalse(os.path.islink(path))
        self.assertRegex(read(path), fresh)
        self.assertEqual(read(target), "kept\n")

        # The daemon of the name (daemon mode, its PID file locked) keeps it from a -d run.
        pid_path = f"/var/run/{name}.pid"
        self.addCleanup(lambda: os.path.exists(pid_path) and os.unlink(pid_path))
        r = subprocess.run(argv, executable=support.TALLYD, capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertTrue(support.wait_for(lambda: read(pid_path).endswith("\n"), 10))
        first = int(read(pid_path))
        self.addCleanup(lambda: support.gone(first) or os.kill(first, signal.SIGTERM))
        before = read(path)
        d, log = self.start(name, "-i", "b1", "-e", "1", "-n", "127.0.0.1:9")
        self.assertTrue(support.wait_for(lambda: log.has(
            f"Stats file {path} is written by the running {name} (pid {first}); this one "
            "writes none"), 10), log.lines)
        self.assertEqual(read(path), before)
        self.stop(d)
        os.kill(first, signal.SIGTERM)
        self.assertTrue(support.wait_for(lambda: support.gone(first), 20))


if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
