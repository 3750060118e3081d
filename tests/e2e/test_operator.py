"""What an operator meets: the installed tree, the manual pages, the service files, reading a
capture from standard input, and the demo script."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from support import BINARY_DIR, SOURCE_DIR, TALLYD, UdpSink, need_tool, tallyd  # noqa: E402

SAMPLE = os.path.join(SOURCE_DIR, "examples", "sample.pcap")
PAGES = [os.path.join(SOURCE_DIR, "man", p) for p in ("tallyd.8", "pfsyncgen.1")]
RC_SCRIPT = os.path.join(SOURCE_DIR, "contrib", "freebsd", "rc.d", "tallyd")


def zero(buf, start, end):
    buf[start:end] = bytes(end - start)


def without_times(datagram):
    """The datagram with every clock-dependent field zeroed: the header's uptime and wall
    clock, and each record's start and finish. Everything else must not depend on when the
    daemon ran."""
    d = bytearray(datagram)
    version = struct.unpack_from("!H", d)[0]
    if version in (1, 5):
        header = 16 if version == 1 else 24
        zero(d, 4, 16)  # uptime_ms, time_sec, time_nanosec
        for rec in range(header, len(d), 48):
            zero(d, rec + 24, rec + 32)  # flow_start, flow_finish
    elif version == 9:
        zero(d, 4, 12)  # uptime_ms, time_sec
        off = 20
        while off + 4 <= len(d):
            fsid, length = struct.unpack_from("!HH", d, off)
            if length < 4:
                raise AssertionError(f"flowset {fsid} of length {length}")
            size = {512: 42, 513: 42, 7168: 66, 7169: 66}.get(fsid)
            if size is not None:
                for rec in range(off + 4, off + length - size + 1, size):
                    zero(d, rec + 16, rec + 24)  # flow_start, flow_finish
            off += length
    else:
        raise AssertionError(f"NetFlow version {version}")
    return bytes(d)


def export(version, *source, stdin_data=None):
    """Runs the daemon on a source (-r FILE or -r -) into a fresh sink; returns the datagrams."""
    sink = UdpSink()
    try:
        r = tallyd("-r", *source, "-n", sink.target, "-v", str(version), input=stdin_data)
        if r.returncode != 0:
            raise AssertionError(f"tallyd exited {r.returncode}: {r.stderr.decode()}")
        return sink.drain()
    finally:
        sink.close()


class StandardInput(unittest.TestCase):
    """`-r -` reads the capture from a pipe and sends what `-r FILE` sends."""

    @classmethod
    def setUpClass(cls):
        with open(SAMPLE, "rb") as f:
            cls.capture = f.read()

    def test_pipe_matches_file(self):
        for version in (1, 5, 9):
            with self.subTest(version=version):
                from_file = export(version, SAMPLE)
                self.assertTrue(from_file, "the sample yields no datagram")
                from_pipe = export(version, "-", stdin_data=self.capture)
                self.assertEqual([without_times(d) for d in from_pipe],
                                 [without_times(d) for d in from_file])

    @need_tool("tcpdump")
    def test_tcpdump_pipe(self):
        # The operator's form: tcpdump writes the pfsync frames to the pipe as it reads them.
        sink = UdpSink()
        try:
            dump = subprocess.Popen(["tcpdump", "-r", SAMPLE, "-w", "-"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            try:
                r = subprocess.run([TALLYD, "-r", "-", "-n", sink.target, "-v", "9"],
                                   stdin=dump.stdout, capture_output=True, timeout=60)
            finally:
                dump.stdout.close()
                dump.wait(10)
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertIn("Exiting on pcap EOF", r.stderr.decode())
            got = [without_times(d) for d in sink.drain()]
        finally:
            sink.close()
        self.assertEqual(got, [without_times(d) for d in export(9, SAMPLE)])


class Installed(unittest.TestCase):
    """`cmake --install` lays down the programs, the pages and the service files."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="tallyd-install-")
        r = subprocess.run(["cmake", "--install", BINARY_DIR, "--prefix", cls.prefix],
                           capture_output=True, timeout=120)
        if r.returncode != 0:
            shutil.rmtree(cls.prefix, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n" + r.stdout.decode() + r.stderr.decode())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.prefix, rel)

    def test_files(self):
        for rel, executable in [("sbin/tallyd", True), ("bin/pfsyncgen", True),
                                ("share/man/man8/tallyd.8", False),
                                ("share/man/man1/pfsyncgen.1", False),
                                ("share/doc/tallyd/README.md", False),
                                ("share/doc/tallyd/systemd/tallyd.service", False),
                                ("share/doc/tallyd/systemd/tallyd.default", False),
                                ("share/doc/tallyd/freebsd/rc.d/tallyd", True),
                                ("lib/systemd/system/tallyd.service", False)]:
            with self.subTest(rel):
                self.assertTrue(os.path.isfile(self.path(rel)))
                self.assertEqual(os.access(self.path(rel), os.X_OK), executable)
        r = subprocess.run([self.path("sbin/tallyd"), "-h"], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith(b"Usage: tallyd [options] [bpf_program]\n"))

    def test_service_files_name_the_installed_daemon(self):
        daemon = self.path("sbin/tallyd")
        with open(self.path("lib/systemd/system/tallyd.service")) as f:
            unit = f.read()
        self.assertIn(f"ExecStart={daemon} $TALLYD_OPTS\n", unit)
        with open(self.path("share/doc/tallyd/freebsd/rc.d/tallyd")) as f:
            self.assertIn(f'command="{daemon}"\n', f.read())
        with open(self.path("share/doc/tallyd/systemd/tallyd.default")) as f:
            self.assertIn('#TALLYD_OPTS="-i eth1 -n 127.0.0.1:2055"\n', f.read())

    @need_tool("systemd-analyze")
    def test_unit_verifies(self):
        # verify also checks that ExecStart exists and that man:tallyd(8) is found
        r = subprocess.run(["systemd-analyze", "verify",
                            self.path("lib/systemd/system/tallyd.service")],
                           capture_output=True, timeout=60,
                           env=dict(os.environ, MANPATH=self.path("share/man")))
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, b""))

    @need_tool("systemd-analyze")
    def test_unit_exposure(self):
        # The daemon sandboxes itself too, but the unit's own settings hold from the start.
        r = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                            os.path.join(SOURCE_DIR, "contrib", "systemd", "tallyd.service")],
                           capture_output=True, timeout=60)
        m = re.search(rb"Overall exposure level for tallyd.service: (\d+\.\d)", r.stdout)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        self.assertLessEqual(float(m[1]), 2.0)

    def test_rc_script_parses(self):
        for script in (RC_SCRIPT, self.path("share/doc/tallyd/freebsd/rc.d/tallyd")):
            with self.subTest(script):
                r = subprocess.run(["sh", "-n", script], capture_output=True, timeout=10)
                self.assertEqual((r.returncode, r.stderr), (0, b""))


@need_tool("mandoc")
class Pages(unittest.TestCase):
    def test_lint_clean(self):
        for page in PAGES:
            with self.subTest(os.path.basename(page)):
                r = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page],
                                   capture_output=True, timeout=30)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, b""))

    @need_tool("man")
    def test_renders(self):
        for page in PAGES:
            name = os.path.basename(page).split(".")[0]
            with self.subTest(name):
                r = subprocess.run(["man", "-l", page], capture_output=True, timeout=30,
                                   env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertIn("SYNOPSIS", r.stdout.decode())
                self.assertIn(name, r.stdout.decode())


@need_tool("nfcapd", "nfdump", "ss")
class Demo(unittest.TestCase):
    def test_demo_shows_the_flows_of_every_version(self):
        # The demo on the tree the tests run from (no package install, no rebuild). nfcapd must
        # have stored exactly the records the daemon sends for the sample in each version.
        r = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "demo.sh")],
                           capture_output=True, timeout=120,
                           env=dict(os.environ, TALLYD_BUILD_DIR=BINARY_DIR))
        out = r.stdout.decode()
        self.assertEqual(r.returncode, 0, out + r.stderr.decode())
        counts = {}
        for line in out.splitlines():
            if line.startswith("v") and line.endswith(" flows"):
                version, n = line[1:].split(": ")
                counts[int(version)] = int(n.split()[0])
        want = {}
        for version in (5, 9, 1):
            records = 0
            for d in export(version, SAMPLE):
                if version == 9:
                    records += data_records(d)
                else:
                    records += struct.unpack_from("!H", d, 2)[0]
            want[version] = records
        self.assertEqual(counts, want)


def data_records(datagram):
    """The number of data records in a v9 datagram (its count less the templates)."""
    off, n = 20, 0
    while off + 4 <= len(datagram):
        fsid, length = struct.unpack_from("!HH", datagram, off)
        size = {512: 42, 513: 42, 7168: 66, 7169: 66}.get(fsid)
        if size is not None:
            n += (length - 4) // size
        off += length
    return n


if __name__ == "__main__":
    unittest.main()
