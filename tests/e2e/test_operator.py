# SPDX-License-Identifier: BSD-2-Clause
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
import support  # noqa: E402
from support import (BINARY_DIR, SOURCE_DIR, TALLYD, UdpSink, log_lines, need_tool,  # noqa: E402
                     summaries, tallyd)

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


def syscall_set(name):
    """The system calls a SystemCallFilter= word names: a call, or a group expanded (with its
    nested groups) as systemd-analyze shows it."""
    if not name.startswith("@"):
        return {name}
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True,
                         text=True, timeout=30, check=True).stdout
    names = set()
    for line in out.splitlines()[1:]:
        w = line.strip()
        if w and not w.startswith("#"):
            names |= syscall_set(w)
    return names


def cache_value(name):
    """A variable of the build tree's CMakeCache.txt."""
    with open(os.path.join(BINARY_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].rstrip("\n")
    raise AssertionError(f"{name} not in the cache")


class Installed(unittest.TestCase):
    """`DESTDIR=STAGE cmake --install` lays down the programs, the pages and the service files
    under STAGE/PREFIX, lists each in install_manifest.txt, and the service files name the
    daemon at PREFIX, where it will run."""

    @classmethod
    def setUpClass(cls):
        cls.stage = tempfile.mkdtemp(prefix="tallyd-install-")
        cls.prefix = cache_value("CMAKE_INSTALL_PREFIX")
        r = subprocess.run(["cmake", "--install", BINARY_DIR], capture_output=True, timeout=120,
                           env=dict(os.environ, DESTDIR=cls.stage))
        if r.returncode != 0:
            shutil.rmtree(cls.stage, ignore_errors=True)
            raise AssertionError("cmake --install failed:\n" + r.stdout.decode() + r.stderr.decode())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)

    def path(self, rel):
        return os.path.join(self.stage + self.prefix, rel)

    def unit(self, name):
        """A unit where this configuration installs them (systemd.pc's directory)."""
        return self.stage + os.path.join(cache_value("TALLYD_UNITDIR_INSTALLED"), name)

    def test_files(self):
        for rel, executable in [("sbin/tallyd", True), ("bin/pfsyncgen", True),
                                ("share/man/man8/tallyd.8", False),
                                ("share/man/man1/pfsyncgen.1", False),
                                ("share/doc/tallyd/README.md", False),
                                ("share/doc/tallyd/systemd/tallyd.default", False),
                                ("share/doc/tallyd/freebsd/rc.d/tallyd", True),
                                ("share/doc/tallyd/examples/ifmap.txt", False),
                                ("share/doc/tallyd/examples/ifmap-from-netstat.sh", True),
                                ("share/doc/tallyd/examples/prometheus/tallyd-alerts.yml", False),
                                ("share/doc/tallyd/examples/prometheus/tallyd-alerts.test.yml",
                                 False),
                                ("share/doc/tallyd/examples/prometheus/tallyd-dashboard.json",
                                 False),
                                ("lib/sysusers.d/tallyd.conf", False),
                                ("share/doc/tallyd/systemd/tallyd@.default", False),
                                (self.unit("tallyd.service"), False),
                                (self.unit("tallyd@.service"), False)]:
            with self.subTest(rel):
                self.assertTrue(os.path.isfile(self.path(rel)))
                self.assertEqual(os.access(self.path(rel), os.X_OK), executable)
        r = subprocess.run([self.path("sbin/tallyd"), "-h"], capture_output=True, timeout=10)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stderr.startswith(b"Usage: tallyd [options] [bpf_program]\n"))

    def test_manifest_lists_every_file(self):
        laid = set()
        for top, _dirs, files in os.walk(self.stage):
            laid.update(os.path.join(top, f)[len(self.stage):] for f in files)
        with open(os.path.join(BINARY_DIR, "install_manifest.txt")) as f:
            listed = set(f.read().split())
        self.assertEqual(listed, laid)
        self.assertEqual(len(listed), 16)

    def test_service_files_name_the_installed_daemon(self):
        daemon = os.path.join(self.prefix, "sbin", "tallyd")  # not the staging directory's
        with open(self.unit("tallyd.service")) as f:
            self.assertIn(f"ExecStart={daemon} $TALLYD_OPTS\n", f.read())
        with open(self.unit("tallyd@.service")) as f:
            self.assertIn(f"ExecStart=@{daemon} tallyd-%i $TALLYD_OPTS\n", f.read())
        with open(self.path("share/doc/tallyd/freebsd/rc.d/tallyd")) as f:
            self.assertIn(f'command="{daemon}"\n', f.read())
        with open(self.path("share/doc/tallyd/systemd/tallyd.default")) as f:
            self.assertIn('#TALLYD_OPTS="-i eth1 -n 127.0.0.1:2055"\n', f.read())

    @need_tool("mandoc")
    def test_manual_names_the_units_user_capability_and_files(self):
        with open(self.path("lib/systemd/system/tallyd.service")) as f:
            unit = dict(l.split("=", 1) for l in f.read().splitlines() if "=" in l)
        self.assertEqual((unit["User"], unit["AmbientCapabilities"],
                          unit["CapabilityBoundingSet"], unit["EnvironmentFile"]),
                         ("tallyd", "CAP_NET_RAW", "CAP_NET_RAW", "-/etc/default/tallyd"))
        with open(self.path("lib/sysusers.d/tallyd.conf")) as f:
            self.assertRegex(f.read(), r"(?m)^u tallyd ")
        r = subprocess.run(["mandoc", "-T", "ascii", PAGES[0]], capture_output=True, text=True,
                           timeout=30, check=True)
        # Without the quotes of the rendered text, for these phrases.
        text = " ".join(re.sub(".\b|[`']", "", r.stdout).split())
        files = text[text.index(" FILES "):text.index(" EXIT STATUS ")]
        for path in ("/etc/default/tallyd", "/lib/systemd/system/tallyd.service",
                     "/lib/systemd/system/tallyd@.service", "/usr/lib/sysusers.d/tallyd.conf"):
            self.assertIn(path + " ", files)
        self.assertIn("as the user tallyd with CAP_NET_RAW alone", files)
        security = text[text.index(" SECURITY CONSIDERATIONS "):]
        self.assertIn("the systemd unit starts it as the user tallyd with that capability alone",
                      security)
        self.assertNotIn("runs as root", text)
        self.assertNotIn("never changes its user", text)

    @need_tool("systemd-analyze")
    def test_unit_verifies(self):
        # verify also checks that ExecStart exists and that man:tallyd(8) is found: each unit
        # is checked with the staged daemon in the place of the installed one, the template as
        # a copy under an instance's name.
        for installed, name in (("tallyd.service", "tallyd.service"),
                                ("tallyd@.service", "tallyd@sync1.service")):
            with self.subTest(installed):
                with open(self.unit(installed)) as f:
                    unit = f.read().replace(os.path.join(self.prefix, "sbin", "tallyd"),
                                            self.path("sbin/tallyd"))
                staged = os.path.join(self.stage, name)
                with open(staged, "w") as f:
                    f.write(unit)
                try:
                    r = subprocess.run(["systemd-analyze", "verify", staged],
                                       capture_output=True, timeout=60,
                                       env=dict(os.environ, MANPATH=self.path("share/man")))
                finally:
                    os.unlink(staged)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, b""))

    @need_tool("systemd-analyze")
    def test_unit_exposure(self):
        # The daemon sandboxes itself too, but the unit's own settings hold from the start.
        r = subprocess.run(["systemd-analyze", "security", "--offline=yes",
                            os.path.join(SOURCE_DIR, "contrib", "systemd", "tallyd.service")],
                           capture_output=True, timeout=60)
        m = re.search(rb"Overall exposure level for tallyd.service: (\d+\.\d)", r.stdout)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        self.assertLess(float(m[1]), 2.0)

    # LeakSanitizer's check at sandbox entry traces the process from a thread of its own, which
    # a service's filter rightly refuses: the unit is for the daemon as released.
    @unittest.skipIf(support.sanitizer_build(), "the sanitizers make calls of their own")
    @need_tool("systemd-analyze")
    def test_daemon_runs_under_the_units_system_call_filter(self):
        # The unit's SystemCallFilter= lines expanded as this systemd expands them, and the
        # daemon run under that allow-list: its start-up and its own sandbox (seccomp,
        # Landlock, capset, prlimit64) must all be let through.
        allowed = set()
        with open(os.path.join(SOURCE_DIR, "contrib", "systemd", "tallyd.service")) as f:
            for line in f:
                if line.startswith("SystemCallFilter="):
                    words = line.split("=", 1)[1].split()
                    deny = words[0].startswith("~")
                    names = set()
                    for w in words:
                        names |= syscall_set(w.lstrip("~"))
                    allowed = allowed - names if deny else allowed | names
        self.assertIn("read", allowed)
        # Readable by the daemon's user, unlike the install prefix.
        with tempfile.NamedTemporaryFile("w", prefix="tallyd-syscalls-", delete=False) as f:
            f.write("\n".join(sorted(allowed)) + "\n")
            listing = f.name
        os.chmod(listing, 0o644)
        self.addCleanup(os.unlink, listing)
        jail = os.environ.get("TALLYD_SYSCALL_ALLOW",
                              os.path.join(BINARY_DIR, "tests", "tallyd_syscall_allow"))
        # As the unit starts it: the user tallyd (as root the daemon would switch users, which
        # the unit's filter rightly refuses).
        user = []
        if os.getuid() == 0:
            self.assertEqual(subprocess.run(["id", "tallyd"], capture_output=True).returncode, 0,
                             "no user tallyd (scripts/deps.sh makes it)")
            user = ["setpriv", "--reuid=tallyd", "--regid=tallyd", "--clear-groups"]
        sink = UdpSink()
        try:
            r = subprocess.run([*user, jail, listing, TALLYD, "-d", "-r", SAMPLE, "-n",
                                sink.target], capture_output=True, timeout=60)
            dgrams = sink.drain()
        finally:
            sink.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b" summary frames=13 ", r.stderr)
        self.assertEqual(len(dgrams), 1)

    @need_tool("systemd-sysusers")
    def test_sysusers_makes_the_daemons_user(self):
        # Into a root of the test's own: the host's user database is left alone.
        root = tempfile.mkdtemp(prefix="tallyd-sysusers-")
        self.addCleanup(shutil.rmtree, root, True)
        os.mkdir(os.path.join(root, "etc"))
        r = subprocess.run(["systemd-sysusers", "--root", root,
                            self.path("lib/sysusers.d/tallyd.conf")],
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(root, "etc", "passwd")) as f:
            users = [line.split(":") for line in f]
        self.assertEqual([(u[0], u[5], u[6].strip()) for u in users if u[0] == "tallyd"],
                         [("tallyd", "/nonexistent", "/usr/sbin/nologin")])

    def test_rc_script_parses(self):
        for script in (RC_SCRIPT, self.path("share/doc/tallyd/freebsd/rc.d/tallyd")):
            with self.subTest(script):
                r = subprocess.run(["sh", "-n", script], capture_output=True, timeout=10)
                self.assertEqual((r.returncode, r.stderr), (0, b""))


# The only style notes that may stay: pages a Linux host may not have (pf, pfsync, pflow and
# netstat(1), where the interface map is read from, are the BSDs' own; softflowd, a benchmark's
# comparison, is there only once installed).
ELSEWHERE_PAGES = {"Xr pf 4", "Xr pfsync 4", "Xr pflow 4", "Xr netstat 1", "Xr softflowd 8"}


@need_tool("mandoc")
class Pages(unittest.TestCase):
    def test_lint_clean(self):
        for page in PAGES:
            with self.subTest(os.path.basename(page)):
                r = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page],
                                   capture_output=True, timeout=30)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, b""))

    @need_tool("makewhatis", "manpath")
    def test_style_notes_only_for_pages_elsewhere(self):
        # Both pages indexed where mandoc looks, as once installed: each refers to the other.
        with tempfile.TemporaryDirectory() as tree:
            for page in PAGES:
                sect = os.path.join(tree, "man" + page.rsplit(".", 1)[1])
                os.makedirs(sect, exist_ok=True)
                shutil.copy(page, sect)
            subprocess.run(["makewhatis", tree], check=True, timeout=60)
            system = subprocess.run(["manpath", "-q"], capture_output=True, text=True,
                                    timeout=30).stdout.strip()
            r = subprocess.run(["mandoc", "-T", "lint", "-W", "style", *PAGES],
                               capture_output=True, text=True, timeout=30,
                               env=dict(os.environ, MANPATH=f"{tree}:{system}"))
        notes = set()
        for line in (r.stdout + r.stderr).splitlines():
            if "outdated mandoc.db" in line:  # the host's own index, not these pages
                continue
            m = re.search(r"STYLE: referenced manual not found: (Xr \S+ \d)", line)
            notes.add(m[1] if m else line)
        self.assertLessEqual(notes, ELSEWHERE_PAGES)

    @need_tool("man")
    def test_renders(self):
        for page in PAGES:
            name = os.path.basename(page).split(".")[0]
            with self.subTest(name):
                r = subprocess.run(["man", "-l", page], capture_output=True, timeout=30,
                                   env=dict(os.environ, MANPAGER="cat", MANWIDTH="80"))
                self.assertEqual((r.returncode, r.stderr.decode()), (0, ""))
                self.assertIn("SYNOPSIS", r.stdout.decode())
                self.assertIn(name, r.stdout.decode())


README = os.path.join(SOURCE_DIR, "README.md")


def readme_block(anchor):
    """The lines of the first fenced block of README.md after the text anchor."""
    with open(README) as f:
        text = f.read()
    start = text.index("```\n", text.index(anchor)) + 4
    return text[start:text.index("```\n", start)].splitlines()


def strip_pid(line):
    return re.sub(r"^tallyd\[\d+\]: ", "", line)


def rendered_quotes(page, section, until):
    """The double-quoted texts of a page's section as mandoc renders them for a terminal, each
    argument (italic) shown as an ellipsis."""
    r = subprocess.run(["mandoc", "-T", "utf8", page], capture_output=True, text=True,
                       timeout=30, check=True)
    # Bold is a character struck over itself, italic one struck over an underscore.
    text = re.sub("(.)\b\\1", "\\1", re.sub("_\b(.)", "\x01\\1", r.stdout))
    start = text.index("\n" + section + "\n")
    part = text[start:text.index("\n" + until, start + 1)]
    part = re.sub(r"\n\s+", " ", re.sub(r"-\n\s+", "-", part))
    quotes = re.findall("\u201c([^\u201d]*)\u201d", part)
    return [re.sub("(\x01.)+", "\u2026", q) for q in quotes]


# A printf conversion; what fatal() adds to its message.
CONVERSION = r'%[-+ #0-9.]*(?:hh|h|ll|l|z|j)?[sdiuxXc]|%" PRI\w+ "'


def source_texts():
    """The daemon's string literals, those joined by + or a PRI macro as one text with %s for
    what is put between them; fatal()'s with the ": reason" it adds."""
    texts = []
    for sub in ("src", "export", "common", "route", "netflow_v9"):
        for name in sorted(os.listdir(os.path.join(SOURCE_DIR, sub))):
            if not name.endswith((".cpp", ".h")):
                continue
            with open(os.path.join(SOURCE_DIR, sub, name)) as f:
                src = re.sub(r"(?m)(^|\s)//( |$)[^\n]*", "", f.read())
            lit = r'"(?:[^"\\\n]|\\.)*"'
            glue = r'(?:\s*|\s*\+\s*[^";{}]+?\s*\+\s*|\s*PRI\w+\s*)'
            tail = r'(?:\s*\+\s*[^";{}]+?(?=\s*;))?'
            for m in re.finditer(rf"(\bfatal\(\s*)?{lit}(?:{glue}{lit})*{tail}", src):
                parts = re.split(rf"({lit})", m[0])
                text = "".join(p[1:-1] if p.startswith('"') else
                               ("" if not p.strip() or "PRI" in p else "%s") for p in parts[1:])
                text = text.replace('\\"', '"').replace("\\n", "").replace("\\t", "\t")
                texts.append(text + (": %s" if m[1] else ""))
    return texts


class ShownOutput(unittest.TestCase):
    """What README.md and tallyd(8) show the daemon printing is what it prints."""

    @classmethod
    def setUpClass(cls):
        sink, other = UdpSink(), UdpSink()
        try:
            cls.v5 = tallyd("-r", SAMPLE, "-n", sink.target)
            cls.trace = tallyd("-D", "-r", SAMPLE, "-n", sink.target)
            with open(SAMPLE, "rb") as f:
                cls.piped = tallyd("-r", "-", "-n", sink.target, input=f.read())
            # With two collectors: the per-collector lines.
            cls.two = tallyd("-r", SAMPLE, "-n", sink.target, "-n", other.target)
        finally:
            sink.close()
            other.close()

    def shell(self, command, **kw):
        """Runs a shell command line of the docs in the source tree, tallyd the daemon built."""
        bindir = tempfile.mkdtemp(prefix="tallyd-bin-")
        self.addCleanup(shutil.rmtree, bindir, ignore_errors=True)
        os.symlink(TALLYD, os.path.join(bindir, "tallyd"))
        env = dict(os.environ, TZ="UTC", PATH=bindir + os.pathsep + os.environ["PATH"])
        return subprocess.run(["bash", "-c", command], cwd=SOURCE_DIR, capture_output=True,
                              text=True, timeout=60, env=env, **kw)

    def test_manual_examples_run_as_shown(self):
        with open(PAGES[0]) as f:
            page = f.read()
        # The trace is on standard error: the example's pipe takes it.
        (grep,) = re.findall(r"^\$ (tallyd .*\| grep DIRECTION)$", page, re.M)
        r = self.shell(grep)
        lines = r.stdout.splitlines()
        sink = UdpSink()
        self.addCleanup(sink.close)
        (v9,) = summaries(tallyd("-v", "9", "-r", SAMPLE, "-n", sink.target).stderr)
        sink.drain()
        self.assertEqual(len(lines), v9["flows"], r.stdout + r.stderr)  # one per record
        for line in lines:
            self.assertRegex(line, r"^tallyd\[\d+\]: DIRECTION [01] IP [46] PROTOCOL \d+ "
                                   r"IN \d+ OUT \d+$")
        self.assertTrue(any(not l.endswith("IN 0 OUT 0") for l in lines), lines)
        # A second daemon under a name of its own, as the example starts it but on the sample.
        (named,) = re.findall(r"^\.Dl # (bash -c 'exec -a .*')$", page, re.M)
        self.assertIn(" -i eth2 ", named)
        r = self.shell(named.replace("-i eth2", "-r examples/sample.pcap")
                       .replace("192.0.2.10:2056", sink.target))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, r"^tallyd-sync2\[\d+\]: tallyd-sync2 reading examples/")
        self.assertEqual(summaries(r.stderr.encode())[0]["flows"], 23)
        self.assertTrue(sink.drain())

    def test_debug_without_collector_counts_nothing_sent(self):
        """-D without -n builds and traces the datagrams; the summary counts none."""
        r = tallyd("-D", "-v", "9", "-r", SAMPLE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"<PACKET> VER 9 COUNT ", r.stderr)
        (got,) = summaries(r.stderr)
        self.assertEqual((got["states"], got["flows"], got["datagrams"]), (17, 0, 0))

    def test_manual_diagnostics_as_printed(self):
        """Every message DIAGNOSTICS and the summary line's section quote, as a terminal shows
        it, is one the daemon prints: a format string of its sources with each conversion
        standing for one argument (a word, or words with balanced parentheses, as
        "192.0.2.30:2055 (192.0.2.30)"), part of one with a conversion for each argument, or
        found in the lines of real runs. This
        is where a quote whose closing parenthesis mandoc put at the end of the line shows."""
        texts = [t for t in source_texts()
                 if len(re.findall(r"[A-Za-z]", re.sub(CONVERSION, "", t))) >= 2]
        arg = r"(?:[^()]|\([^()]*\))+?"
        formats = [re.compile("".join(re.escape(p) if i % 2 == 0 else arg
                                      for i, p in enumerate(re.split(f"({CONVERSION})", t))))
                   for t in texts]
        lines = log_lines(self.v5.stderr + self.trace.stderr + self.piped.stderr +
                          self.two.stderr, summary=True, startup=True)
        quotes = rendered_quotes(PAGES[0], "DIAGNOSTICS", "SEE ALSO")
        quotes += [q for q in rendered_quotes(PAGES[0], "   The summary line", "   The stats file")
                   if q.startswith("collector ")]
        self.assertIn("Sending to \u2026:\u2026 (\u2026) failed: \u2026", quotes)
        for q in quotes:
            if not re.search(r"[A-Za-z]", q):
                continue  # nothing but arguments
            with self.subTest(q):
                pieces = [re.escape(p) for p in q.split("\u2026")]
                part = re.compile(f"(?:{CONVERSION})".join(pieces))  # each argument a conversion
                seen = re.compile(".+?".join(pieces))
                self.assertTrue(any(f.fullmatch(q) for f in formats) or
                                any(part.search(t) for t in texts) or
                                any(seen.search(l) for l in lines), q)

    def summary(self):
        (got,) = summaries(self.v5.stderr)
        return got

    def test_usage_text(self):
        # Byte for byte in test_cli; here but for the trailing blanks of some lines, which
        # Markdown drops.
        r = tallyd("-h")
        self.assertEqual([l.rstrip() for l in readme_block("`tallyd -h` prints:")],
                         [l.rstrip() for l in r.stderr.decode().rstrip("\n").split("\n")])

    def test_readme_summary_line(self):
        (line,) = readme_block("the bundled sample in v5 gives:")
        shown = {k: int(v) for k, v in (w.split("=") for w in strip_pid(line).split()[1:])}
        got = self.summary()
        self.assertEqual(list(shown), list(got))  # the keys, in order
        # How the lookups split between asked and kept depends on the host's routes.
        split = ("lookups_kernel", "lookups_kept")
        self.assertEqual({k: v for k, v in shown.items() if k not in split},
                         {k: v for k, v in got.items() if k not in split})
        self.assertEqual(sum(shown[k] for k in split), sum(got[k] for k in split))

    def test_manual_summary_numbers(self):
        with open(PAGES[0]) as f:
            page = f.read()
        part = page[page.index("For the bundled sample in version 5 the line reads"):]
        part = part[:part.index(".Sh ")]
        shown = {m[1]: int(m[2]) for m in re.finditer(r"^\.Cm (\w+) Ns =(\d+) ,$", part, re.M)}
        self.assertIn("and 0 for the rest but the lookups.", part)
        got = self.summary()
        self.assertEqual({k: v for k, v in got.items() if not k.startswith("lookups_")},
                         {k: shown.get(k, 0) for k in got if not k.startswith("lookups_")})

    def test_readme_debug_trace(self):
        trace = log_lines(self.trace.stderr)
        first = [strip_pid(l) for l in readme_block("lines are left out) reads:")]
        self.assertEqual(trace[:len(first)], first)
        sent = [strip_pid(l) for l in readme_block("after the last message):")]
        at = trace.index(sent[0])
        self.assertEqual(trace[at:at + len(sent)], sent)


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
