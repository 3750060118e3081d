# SPDX-License-Identifier: BSD-2-Clause
"""The Debian packages (scripts/deb.sh), installed with dpkg into a throwaway Debian root made
from this machine's own apt sources (mmdebstrap; cached under build/deb-root/): installing
creates the system user and lays down the units neither enabled nor started, the unit refuses
to start until the defaults file names the interface and the collector, removing keeps the
defaults files, purging drops the package's own and leaves the operator's copies. The
installed daemon, run in that root as its own user, replays a capture written by the installed
pfsyncgen into nfcapd on the host's loopback (the root shares the host's network), and
nfdump's flows are compared with what the capture says. Booted with systemd (systemd-nspawn, a network of its own), the root shows the
units' life: skipped until configured, `systemctl enable --now`, restarted by an upgrade,
stopped by a removal; a unit's start waits for the daemon's READY=1, and a daemon that stops
pinging the watchdog (SIGSTOP) is killed and restarted.

Run after scripts/deb.sh, as root: python3 tests/package/test_deb.py (scripts/test.sh does)."""

import glob
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import support  # noqa: E402
from test_v1v5_collectors import (  # noqa: E402
    add, description, expected_flows, mixed_messages, nfdump_key)

SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
DEB_DIR = os.environ.get("TALLYD_DEB_DIR", os.path.join(SOURCE_DIR, "build", "deb"))
ROOT_CACHE = os.path.join(SOURCE_DIR, "build", "deb-root")
# This machine's own apt sources, in either form.
SOURCES = next((p for p in ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list")
                if os.path.isfile(p)), "/etc/apt/sources.list")
PACKAGES = ("tallyd", "tallyd-tools")
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# Where this system's systemd keeps units, as its systemd.pc says (the root is of the same suite).
UNIT_DIR = subprocess.run(["pkg-config", "--variable=systemdsystemunitdir", "systemd"],
                          capture_output=True, text=True).stdout.strip() or "/lib/systemd/system"


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"^project\(tallyd VERSION ([0-9.]+)", f.read(), re.M)[1]


def debs():
    """The package files deb.sh left, by package name (debug symbols left out)."""
    out = {}
    for path in glob.glob(os.path.join(DEB_DIR, "*.deb")):
        name = os.path.basename(path).split("_", 1)[0]
        if name in PACKAGES:
            out[name] = path
    return out


def deb_field(path, field):
    return subprocess.run(["dpkg-deb", "-f", path, field], capture_output=True, text=True,
                          check=True, timeout=30).stdout.strip()


def dependencies(paths):
    """The packages the built ones depend on (the first of each set of alternatives)."""
    names = set()
    for path in paths:
        for dep in deb_field(path, "Depends").split(","):
            name = dep.split("|")[0].split("(")[0].split(":")[0].strip()
            if name and name not in PACKAGES:
                names.add(name)
    return sorted(names)


def suite():
    with open("/etc/os-release") as f:
        return re.search(r"^VERSION_CODENAME=(\S+)", f.read(), re.M)[1]


def root_tarball(deps):
    """A Debian root (apt variant plus deps) as a tarball, made once for each set of
    dependencies and apt sources and kept under build/deb-root/."""
    with open(SOURCES, "rb") as f:
        key = hashlib.sha256(f.read() + suite().encode() + " ".join(deps).encode()).hexdigest()
    path = os.path.join(ROOT_CACHE, f"{suite()}-{key[:16]}.tar")
    if not os.path.exists(path):
        os.makedirs(ROOT_CACHE, exist_ok=True)
        part = f"{path}.{os.getpid()}.part"
        with open(os.path.join(ROOT_CACHE, "mmdebstrap.log"), "w") as log:
            r = subprocess.run(["mmdebstrap", "--variant=apt", "--format=tar",
                                "--include=" + ",".join(deps), suite(), part, SOURCES],
                               stdout=log, stderr=subprocess.STDOUT, timeout=900)
        if r.returncode != 0:
            if os.path.exists(part):
                os.remove(part)
            raise AssertionError(f"mmdebstrap failed (see {ROOT_CACHE}/mmdebstrap.log)")
        os.rename(part, path)
        for old in glob.glob(os.path.join(ROOT_CACHE, "*.tar")):
            if old != path:
                os.remove(old)
    return path


class Root:
    """A fresh copy of the cached root with the packages installed by dpkg inside it."""

    def __init__(self, tag):
        self.packages = debs()
        self.dir = os.path.join(ROOT_CACHE, f"run-{os.getpid()}-{tag}")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        subprocess.run(["tar", "-C", self.dir, "-xf",
                        root_tarball(dependencies(self.packages.values()))],
                       check=True, timeout=300)
        os.makedirs(self.path("/var/tmp/debs"))
        for p in self.packages.values():
            shutil.copy(p, self.path("/var/tmp/debs"))
        self.install_log = self.run(
            "dpkg", "-i", *("/var/tmp/debs/" + os.path.basename(p) for p in self.packages.values()))

    def path(self, p):
        return os.path.join(self.dir, p.lstrip("/"))

    def run(self, *cmd, user=None, env=None, check=True):
        """cmd inside the root, as root or as user (setpriv), with a plain environment."""
        e = {"PATH": PATH, "LC_ALL": "C", "TZ": "UTC", **(env or {})}
        pre = ["chroot", self.dir, "env", "-i", *(f"{k}={v}" for k, v in e.items())]
        if user:
            pre += ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups"]
        r = subprocess.run(pre + list(cmd), capture_output=True, text=True, timeout=120)
        if check and r.returncode != 0:
            raise AssertionError(f"{cmd} exited {r.returncode}: {r.stdout}{r.stderr}")
        return r

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def environment_file(text):
    """KEY=VALUE settings of a systemd EnvironmentFile (comments and blank lines skipped)."""
    out = {}
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";")):
            key, value = line.split("=", 1)
            out[key.strip()] = " ".join(shlex.split(value))
    return out


def unit_setting(unit, key):
    m = re.search(rf"^{key}=(.*)$", unit, re.M)
    return m[1] if m else None


def condition_command(unit, instance=""):
    """The unit's ExecCondition= as the argument list systemd runs: specifiers and $$ resolved
    (the command line uses no other expansion)."""
    line = unit_setting(unit, "ExecCondition")
    if line is None:
        raise AssertionError("the unit has no start condition")
    line = line.replace("%i", instance).replace("$$", "$")
    return shlex.split(line)


@support.need_root
@support.need(bool(debs()), f"no packages in {DEB_DIR}: run scripts/deb.sh first")
@support.need_tool("mmdebstrap", "nfcapd", "nfdump")
class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = Root("installed")

    @classmethod
    def tearDownClass(cls):
        cls.root.cleanup()

    def read(self, p):
        with open(self.root.path(p)) as f:
            return f.read()

    def test_version_is_the_project_version(self):
        for name, path in self.root.packages.items():
            with self.subTest(name):
                self.assertEqual(deb_field(path, "Version"), project_version())

    def test_user_and_files(self):
        pw = self.root.run("getent", "passwd", "tallyd").stdout.strip().split(":")
        self.assertEqual(pw[4:], ["tallyd pfsync to NetFlow exporter", "/nonexistent", "/usr/sbin/nologin"])
        self.assertLess(int(pw[2]), 1000)
        self.assertIn("Creating user 'tallyd'", self.root.install_log.stderr)
        listed = self.root.run("dpkg", "-L", "tallyd", "tallyd-tools").stdout.split("\n")
        units = [f"{UNIT_DIR}/tallyd.service", f"{UNIT_DIR}/tallyd@.service"]
        # Each unit once, where systemd looks (no second copy among the documents).
        self.assertEqual(sorted(p for p in listed if p.endswith(".service")), units)
        for p in ["/usr/sbin/tallyd", "/usr/bin/pfsyncgen", *units,
                  "/usr/lib/sysusers.d/tallyd.conf",
                  "/etc/default/tallyd", "/usr/share/man/man8/tallyd.8.gz",
                  "/usr/share/man/man1/pfsyncgen.1.gz",
                  "/usr/share/doc/tallyd/examples/prometheus/tallyd-alerts.yml",
                  "/usr/share/doc/tallyd/examples/prometheus/tallyd-dashboard.json"]:
            with self.subTest(p):
                self.assertIn(p, listed)
                self.assertTrue(os.path.isfile(self.root.path(p)))
        self.assertEqual(self.read("/var/lib/dpkg/info/tallyd.conffiles").split(),
                         ["/etc/default/tallyd"])

    def test_units_verify(self):
        # In the root the units meet the daemon at the path they name (no man-db there).
        r = self.root.run("systemd-analyze", "verify", "--man=no", "tallyd.service",
                          "tallyd@sync2.service", check=False)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        unit = self.read(f"{UNIT_DIR}/tallyd@.service")
        self.assertIn("ExecStart=@/usr/sbin/tallyd tallyd-%i $TALLYD_OPTS\n", unit)
        self.assertIn("EnvironmentFile=-/etc/default/tallyd-%i\n", unit)

    def test_installed_neither_enabled_nor_started(self):
        r = subprocess.run(["systemctl", f"--root={self.root.dir}", "is-enabled",
                            "tallyd.service"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.stdout.strip(), "disabled")
        self.assertEqual(glob.glob(self.root.path("/etc/systemd/system/*/tallyd*")), [])

    def refusal(self, unit_name, instance, defaults):
        """Runs the unit's start condition as systemd would: as the unit's process, with the
        settings of its defaults file (missing: none) in the environment."""
        unit = self.read(f"{UNIT_DIR}/{unit_name}")
        env = {}
        if os.path.exists(self.root.path(defaults)):
            env = environment_file(self.read(defaults))
        return self.root.run(*condition_command(unit, instance), user="tallyd", env=env,
                             check=False)

    def test_unit_waits_for_the_operator(self):
        cases = [("tallyd.service", "", "/etc/default/tallyd", "tallyd"),
                 ("tallyd@.service", "sync2", "/etc/default/tallyd-sync2", "tallyd@sync2")]
        for unit, instance, defaults, start in cases:
            with self.subTest(unit):
                if instance:   # the operator's copy for a second sync network
                    shutil.copy(self.root.path("/etc/default/tallyd"), self.root.path(defaults))
                r = self.refusal(unit, instance, defaults)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (
                    1, "", f"TALLYD_OPTS is not set in {defaults}: name the interface (-i) and "
                    f"the collector (-n) there, then start {start} again\n"))
                with open(self.root.path(defaults)) as f:
                    text = f.read()
                with open(self.root.path(defaults), "w") as f:
                    f.write(text.replace('#TALLYD_OPTS="-i eth1 -n 127.0.0.1:2055"',
                                         'TALLYD_OPTS="-i eth1 -n 192.0.2.10:2055"'))
                self.assertEqual(self.refusal(unit, instance, defaults).returncode, 0)
                with open(self.root.path(defaults), "w") as f:
                    f.write(text)
        # What `systemctl enable` then does to the root.
        r = subprocess.run(["systemctl", f"--root={self.root.dir}", "enable", "tallyd.service"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.islink(self.root.path(
            "/etc/systemd/system/multi-user.target.wants/tallyd.service")))
        subprocess.run(["systemctl", f"--root={self.root.dir}", "disable", "tallyd.service"],
                       capture_output=True, timeout=30, check=True)

    def test_daemon_runs_as_its_user(self):
        r = self.root.run("/usr/sbin/tallyd", "-V", user="tallyd")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(f"tallyd {support.project_version()}\n"), r.stdout)

        messages = mixed_messages()
        with open(self.root.path("/tmp/mixed.desc"), "w") as f:
            f.write(description(messages))
        self.root.run("pfsyncgen", "-o", "/tmp/mixed.pcap", "/tmp/mixed.desc", user="tallyd")
        self.assertEqual(os.stat(self.root.path("/tmp/mixed.pcap")).st_uid,
                         int(self.root.run("id", "-u", "tallyd").stdout))
        nf = support.Nfcapd()
        try:
            r = self.root.run("/usr/sbin/tallyd", "-d", "-r", "/tmp/mixed.pcap", "-n", nf.target,
                              user="tallyd", check=False)
            self.assertEqual(r.returncode, 0, r.stderr)
            recs = nf.flows()
            log = nf.log_text()
        finally:
            nf.cleanup()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Exiting on pcap EOF", r.stderr)
        got = {}
        for rec in recs:
            add(got, nfdump_key(rec), rec["in_packets"], rec["in_bytes"])
        self.assertEqual(got, expected_flows(messages))
        self.assertRegex(log, r"Sequence Errors: 0, Bad Packets: 0")


class Booted:
    """A root booted with systemd as its init (systemd-nspawn, a network namespace of its own
    with only lo); commands enter it with nsenter."""

    def __init__(self, root):
        self.root = root
        self.log = open(f"{root.dir}.nspawn.log", "w")
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "-D", root.dir, "--register=no", "--keep-unit",
             "--private-network", "--boot", "--console=pipe"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.init = None
        children = f"/proc/{self.proc.pid}/task/{self.proc.pid}/children"
        if not support.wait_for(lambda: self._init(children), 30):
            self.stop()
            raise AssertionError("the container's init did not start")
        # (until systemd has made its socket, systemctl answers at once that it has no bus)
        state = lambda: self.run("systemctl", "is-system-running", check=False).stdout.strip()
        if not support.wait_for(lambda: state() in ("running", "degraded"), 120, 0.2):
            self.stop()
            raise AssertionError(f"the container did not boot: {state()}")

    def _init(self, children):
        """True once nspawn's child is the container's systemd (its first child is a
        helper that forks the init and exits)."""
        try:
            with open(children) as f:
                pids = f.read().split()
            with open(f"/proc/{pids[0]}/comm") as f:
                if f.read().strip() != "systemd":
                    return False
        except (OSError, IndexError):
            return False
        self.init = pids[0]
        return True

    def run(self, *cmd, check=True, timeout=60):
        r = subprocess.run(["nsenter", "-t", self.init, "-a", *cmd], capture_output=True,
                           text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError(f"{cmd} exited {r.returncode}: {r.stdout}{r.stderr}")
        return r

    def show(self, unit, prop):
        return self.run("systemctl", "show", "-p", prop, "--value", unit).stdout.strip()

    def journal(self, unit):
        return self.run("journalctl", "-u", unit, "--no-pager", "-o", "cat").stdout

    def stop(self):
        if self.proc.poll() is None:
            if self.init:   # (its answer may be lost as the container goes down)
                self.run("systemctl", "poweroff", check=False)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.log.close()


@support.need_root
@support.need(bool(debs()), f"no packages in {DEB_DIR}: run scripts/deb.sh first")
@support.need_tool("mmdebstrap", "systemd-nspawn", "nsenter")
class UnderSystemd(unittest.TestCase):
    """The package's units under a real systemd: skipped until configured, `systemctl enable
    --now` then runs the daemon as the unit's user, upgrades restart and removal stops it."""

    @classmethod
    def setUpClass(cls):
        cls.root = Root("systemd")
        try:
            cls.box = Booted(cls.root)
        except Exception:
            cls.root.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.box.stop()
        cls.root.cleanup()
        if os.path.exists(f"{cls.root.dir}.nspawn.log"):
            os.remove(f"{cls.root.dir}.nspawn.log")

    def configure(self, defaults, opts):
        with open(self.root.path(defaults)) as f:
            text = f.read()
        with open(self.root.path(defaults), "w") as f:
            f.write(text.replace('#TALLYD_OPTS="-i eth1 -n 127.0.0.1:2055"', f'TALLYD_OPTS="{opts}"'))

    def running_as_unit_user(self, unit):
        """The unit's main process: its pid, after checking it runs as the unit's User=."""
        pid = self.box.show(unit, "MainPID")
        self.assertNotEqual(pid, "0", self.box.journal(unit))
        user = self.box.show(unit, "User") or "root"
        uid = self.box.run("id", "-u", user).stdout.strip()
        status = self.box.run("cat", f"/proc/{pid}/status").stdout
        self.assertRegex(status, rf"(?m)^Uid:\s+{uid}\s+{uid}\s+{uid}\s+{uid}$")
        return pid

    def test_lifecycle(self):
        box = self.box
        cases = [("tallyd.service", "/etc/default/tallyd", "tallyd", "-i lo -n 127.0.0.1:2055"),
                 ("tallyd@sync2.service", "/etc/default/tallyd-sync2", "tallyd@sync2",
                  "-i lo -n 127.0.0.1:2056")]
        for unit, defaults, name, _ in cases:
            with self.subTest(unit, step="skipped until configured"):
                self.assertEqual(box.show(unit, "UnitFileState"), "disabled")
                box.run("systemctl", "start", unit)
                self.assertEqual(box.show(unit, "ActiveState"), "inactive")
                journal = box.journal(unit)
                self.assertIn("Skipped due to 'exec-condition'.\n", journal)
                self.assertIn(f"TALLYD_OPTS is not set in {defaults}: name the interface (-i) "
                              f"and the collector (-n) there, then start {name} again\n", journal)
        shutil.copy(self.root.path("/etc/default/tallyd"), self.root.path(cases[1][1]))

        pids = {}
        for unit, defaults, _, opts in cases:
            with self.subTest(unit, step="enable --now"):
                self.configure(defaults, opts)
                box.run("systemctl", "enable", "--now", unit)
                self.assertEqual(box.show(unit, "ActiveState"), "active")
                self.assertEqual(box.show(unit, "UnitFileState"), "enabled")
                pids[unit] = self.running_as_unit_user(unit)
                box.run("systemctl", "kill", "-s", "USR1", unit)
                self.assertTrue(support.wait_for(
                    lambda: "summary frames=0 " in box.journal(unit), 30), box.journal(unit))

        # Installing the same package again is an upgrade: what runs is restarted.
        box.run("dpkg", "-i", *("/var/tmp/debs/" + os.path.basename(p)
                                for p in self.root.packages.values()))
        for unit, _, _, _ in cases:
            with self.subTest(unit, step="upgrade"):
                self.assertEqual(box.show(unit, "ActiveState"), "active")
                pid = self.running_as_unit_user(unit)
                self.assertNotEqual(pid, pids[unit])
                pids[unit] = pid

        box.run("dpkg", "-r", "tallyd")
        for unit, _, _, _ in cases:
            with self.subTest(unit, step="remove"):
                self.assertEqual(box.show(unit, "ActiveState"), "inactive")
                box.run("test", "!", "-e", f"/proc/{pids[unit]}")

    def test_watchdog_restarts_a_stopped_daemon(self):
        box = self.box
        # (installed again: the life-cycle test ends by removing the package)
        box.run("dpkg", "-i", *("/var/tmp/debs/" + os.path.basename(p)
                                for p in self.root.packages.values()))
        unit = "tallyd@wd.service"
        with open(self.root.path("/etc/default/tallyd-wd"), "w") as f:
            f.write('TALLYD_OPTS="-i lo -n 127.0.0.1:2057"\n')
        with open(self.root.path("/lib/systemd/system/tallyd@.service")) as f:
            self.assertEqual(unit_setting(f.read(), "WatchdogSec"), "30s")
        self.assertEqual([box.show(unit, p) for p in ("Type", "TimeoutAbortUSec")],
                         ["notify", "10s"])
        # The unit's time-out shortened, so that the test does not wait half a minute for it.
        dropin = self.root.path(f"/etc/systemd/system/{unit}.d")
        os.makedirs(dropin, exist_ok=True)
        with open(os.path.join(dropin, "watchdog.conf"), "w") as f:
            f.write("[Service]\nWatchdogSec=4s\n")
        self.addCleanup(shutil.rmtree, dropin)
        box.run("systemctl", "daemon-reload")
        # The start returns once the daemon has said READY=1 (a daemon that never says it
        # would fail it); the process systemd started is the daemon, and its PID file says so.
        box.run("systemctl", "start", unit)
        self.addCleanup(box.run, "systemctl", "stop", unit, check=False)
        self.assertEqual([box.show(unit, p) for p in ("ActiveState", "WatchdogUSec")],
                         ["active", "4s"])
        pid = self.running_as_unit_user(unit)
        self.assertEqual(box.run("cat", "/run/tallyd-wd/tallyd-wd.pid").stdout, f"{pid}\n")
        # Idle (nothing arrives on lo), it pings: three time-outs later it is the same process.
        time.sleep(12)
        self.assertEqual([box.show(unit, "MainPID"), box.show(unit, "NRestarts")], [pid, "0"])
        box.run("systemctl", "kill", "--kill-who=main", "-s", "SIGSTOP", unit)
        self.assertTrue(support.wait_for(lambda: box.show(unit, "NRestarts") == "1" and
                                         box.show(unit, "ActiveState") == "active", 90, 0.5),
                        box.journal(unit))
        self.assertNotEqual(self.running_as_unit_user(unit), pid)
        box.run("test", "!", "-e", f"/proc/{pid}")
        journal = box.journal(unit)
        self.assertIn("Watchdog timeout (limit 4s)!", journal)
        self.assertNotIn("Couldn't notify", journal)


@support.need_root
@support.need(bool(debs()), f"no packages in {DEB_DIR}: run scripts/deb.sh first")
@support.need_tool("mmdebstrap")
class RemoveAndPurge(unittest.TestCase):
    def test_remove_keeps_the_defaults_purge_leaves_the_operators_copies(self):
        root = Root("purge")
        try:
            conffile, copy = "/etc/default/tallyd", "/etc/default/tallyd-sync2"
            with open(root.path(conffile), "a") as f:
                f.write('TALLYD_OPTS="-i eth1 -n 192.0.2.10:2055"\n')
            shutil.copy(root.path(conffile), root.path(copy))
            with open(root.path(copy)) as f:
                copied = f.read()
            other = root.path("/etc/default/tallyd-sync2.d")   # not a defaults file of ours
            os.mkdir(other)

            root.run("dpkg", "-r", "tallyd-tools", "tallyd")
            self.assertFalse(os.path.exists(root.path("/usr/sbin/tallyd")))
            for p in (conffile, copy):
                with open(root.path(p)) as f:
                    self.assertIn('TALLYD_OPTS="-i eth1 -n 192.0.2.10:2055"\n', f.read(), p)

            # Purge takes the package's own conffile; the operator's copy stays as it was,
            # and purge names it.
            r = root.run("dpkg", "-P", "tallyd-tools", "tallyd")
            self.assertFalse(os.path.exists(root.path(conffile)))
            with open(root.path(copy)) as f:
                self.assertEqual(f.read(), copied)
            self.assertIn(f"tallyd: purge leaves {copy}, made by the administrator; remove it "
                          "if no longer wanted\n", r.stdout)
            self.assertNotIn("tallyd-sync2.d", r.stdout + r.stderr)
            self.assertTrue(os.path.isdir(other))
            self.assertEqual(root.run("dpkg-query", "-W", "tallyd", check=False).returncode, 1)
        finally:
            root.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
