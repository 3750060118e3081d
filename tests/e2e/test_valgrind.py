# SPDX-License-Identifier: BSD-2-Clause
"""The daemon under valgrind's memcheck: no invalid access, no use of uninitialised memory, no
leak. Two parts: captures of every kind through every NetFlow version, with the debug trace on
and off; then the other end-to-end scripts named below, run again with every daemon they start
wrapped in valgrind (TALLYD_WRAPPER, see support.py). valgrind writes to a log file per process,
so the scripts still see the daemon's own standard error, and any report at all fails the test.
Skipped for a daemon built with AddressSanitizer, which valgrind cannot run."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from support import FIXTURES, PFSYNCGEN, SOURCE_DIR, TALLYD, UdpSink, log_lines  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
VALGRIND = ["valgrind", "--error-exitcode=99", "--leak-check=full", "-q"]
# Scripts whose daemons are checked again under valgrind: capture files into real collectors in
# all three versions, interface lookups in namespaces, the command line and start-up (daemon
# mode, signals, PID file), live capture, damaged files and interface maps. Each one runs in
# well under a minute here; they run side by side.
SCRIPTS = ["test_v1v5_collectors.py", "test_v9_collectors.py", "test_route_netns.py",
           "test_cli.py", "test_startup.py", "test_faults.py", "test_operator.py", "test_ifmap.py"]
SCRIPT_TIMEOUT = 240  # for all of them together
# valgrind does not know the seccomp call, and a filter would bind valgrind itself: the daemons
# it checks run without their sandbox (test_sandbox.py runs them with it).
NO_SANDBOX = {"TALLYD_NO_SANDBOX": "1"}


def asan_build():
    return support.sanitizer_build()


def reports(logdir):
    """The text of every non-empty valgrind log in logdir."""
    out = []
    for path in sorted(glob.glob(os.path.join(logdir, "vg.*"))):
        with open(path, errors="replace") as f:
            text = f.read().strip()
        if text:
            out.append("%s:\n%s" % (os.path.basename(path), text))
    return out


@support.need_tool("valgrind")
@unittest.skipIf(asan_build(), "daemon built with AddressSanitizer")
class Memcheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tallyd-vg-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def wrapper(self, logdir):
        os.makedirs(logdir, exist_ok=True)
        return VALGRIND + ["--log-file=" + os.path.join(logdir, "vg.%p")]

    def test_captures_through_every_version(self):
        rnd = os.path.join(self.tmp, "random.pcap")
        subprocess.run([PFSYNCGEN, "--random", "800", "--seed", "3", "--big", "0.2", "-q", "-o",
                        rnd], check=True, timeout=60)
        captures = [os.path.join(SOURCE_DIR, "examples", "sample.pcap"), rnd]
        logdir = os.path.join(self.tmp, "direct")
        wrap = self.wrapper(logdir)
        for cap in captures:
            for version in ("1", "5", "9"):
                for flags in ([], ["-D"], ["-S", "in", "-D"]):
                    with self.subTest(capture=os.path.basename(cap), version=version, flags=flags):
                        sink = UdpSink()
                        try:
                            r = subprocess.run(wrap + [TALLYD, "-r", cap, "-v", version, "-n",
                                                       sink.target, *flags],
                                               capture_output=True, timeout=120,
                                               env=dict(os.environ, TZ="UTC", **NO_SANDBOX))
                            got = sink.drain()
                        finally:
                            sink.close()
                        self.assertEqual(r.returncode, 0, log_lines(r.stderr)[-5:])
                        self.assertTrue(got)
        # the damaged files end the daemon with status 1 on the paths of a capture error
        for path in sorted(glob.glob(os.path.join(FIXTURES, "*.pcap"))):
            with self.subTest(fixture=os.path.basename(path)):
                r = subprocess.run(wrap + [TALLYD, "-r", path, "-n", "127.0.0.1:9"],
                                   capture_output=True, timeout=120,
                                   env=dict(os.environ, **NO_SANDBOX))
                self.assertIn(r.returncode, (0, 1), log_lines(r.stderr)[-5:])
        self.assertEqual(reports(logdir), [])

    def test_end_to_end_scripts_under_valgrind(self):
        procs = {}
        for name in SCRIPTS:
            path = os.path.join(HERE, name)
            if not os.path.exists(path):
                continue
            logdir = os.path.join(self.tmp, name)
            env = dict(os.environ, TALLYD_WRAPPER=" ".join(self.wrapper(logdir)), **NO_SANDBOX)
            out = open(os.path.join(self.tmp, name + ".out"), "w+")
            procs[name] = (subprocess.Popen([sys.executable, path], stdout=out,
                                            stderr=subprocess.STDOUT, env=env), out, logdir)
        self.assertTrue(procs)
        deadline = time.monotonic() + SCRIPT_TIMEOUT
        for name, (p, out, logdir) in procs.items():
            with self.subTest(script=name):
                try:
                    p.wait(max(1.0, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                out.seek(0)
                text = out.read()
                out.close()
                self.assertEqual(p.returncode, 0, text[-3000:])
                self.assertEqual(reports(logdir), [])


if __name__ == "__main__":
    unittest.main()
