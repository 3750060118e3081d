# SPDX-License-Identifier: BSD-2-Clause
"""Running where operators run it: a collector restarted in the middle of a v9 and an IPFIX run
(nfcapd stores the flows of the first datagram after its return), two -n collectors (nfcapd and
nfacctd each account for every record), and live in a network namespace of the test's own: the
start-up line, the stats file read while the daemon runs (parsed by prometheus_client's text
parser, its counters those of the summary line), two instances started by the command lines of
tallyd@.service on two interfaces, and a duplicate on the same interface and collector refused."""

import os
import re
import shlex
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from pcapfile import read_pcap  # noqa: E402
from test_faults import StderrReader  # noqa: E402
from test_v9_collectors import NFACCTD_AGGREGATE, description, expected_flows, states  # noqa: E402

NETNS_MARK = "TALLYD_INSTANCES_NETNS"
TAG = f"t21b-{os.getpid()}"

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # python3-prometheus-client
    text_string_to_metric_families = None


def read(path):
    with open(path) as f:
        return f.read()


def flow_keys(recs):
    """nfdump's records as (src, dst, sport, dport, packets): one counter each, whichever way."""
    got = Counter()
    for r in recs:
        v6 = "src6_addr" in r
        pkts = r.get("in_packets", 0) or r.get("out_packets", 0)
        got[(r["src6_addr" if v6 else "src4_addr"], r["dst6_addr" if v6 else "dst4_addr"],
             r["src_port"], r["dst_port"], pkts)] += 1
    return got


def want_keys(sts):
    return Counter({(f[0], f[1], f[2], f[3], f[8]): n for f, n in expected_flows(sts).items()})


def pcap_header(linktype=246):
    return struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype)


def pcap_record(frame, i):
    return struct.pack("<IIII", 1700000000 + i, 0, len(frame), len(frame)) + frame


def frames_of(tmp, sts, sizes):
    """One pfsync frame per message of sizes[k] states (IPv4 ones), in order."""
    lines, k = [], 0
    for n in sizes:
        lines.append("message action=del")
        for st in sts[k:k + n]:
            lines.append("state af=inet proto={} dir={} lan={}:{} ext={}:{} pkts={},{} "
                         "bytes={},{} creation={}".format(
                             "tcp" if st["proto"] == 6 else "udp",
                             "in" if st["inbound"] else "out", st["lan"], st["lan_port"],
                             st["ext"], st["ext_port"], *st["pkts"], *st["bytes"],
                             st["creation"]))
        k += n
    path = support.pfsyncgen("\n".join(lines) + "\n", os.path.join(tmp, f"m{os.getpid()}-{k}.pcap"))
    frames = read_pcap(path)[1]
    assert len(frames) == len(sizes)
    return frames


@support.in_own_netns(NETNS_MARK)
@support.need_tool("nfcapd", "nfdump")
@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
class CollectorRestart(unittest.TestCase):
    """-r - from a pipe, one message at a time: nfcapd takes the first, is stopped, the second
    is refused, a new nfcapd on the same port takes the third, which must carry the templates
    (the -p/-m refresh would come only after 1000 datagrams or 30 minutes)."""

    def run_restart(self, version):
        tmp = tempfile.mkdtemp(prefix=f"{TAG}-restart-")
        self.addCleanup(subprocess.run, ["rm", "-rf", tmp])
        sts = [s for s in states() if not s["v6"]][:9]
        frames = frames_of(tmp, sts, [3, 3, 3])
        first = support.Nfcapd()
        self.addCleanup(first.cleanup)
        d = subprocess.Popen([*support.WRAPPER, support.TALLYD, "-d", "-v", str(version), "-r",
                              "-", "-n", first.target], stdin=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=dict(os.environ, TZ="UTC"))
        self.addCleanup(support.reap, [d])
        log = StderrReader(d)
        d.stdin.write(pcap_header())
        d.stdin.flush()
        # Signals only once the daemon has its handlers: it writes this line after them.
        name = {9: "NetFlow v9", 10: "IPFIX"}[version]
        self.assertTrue(support.wait_for(lambda: log.has(
            f"tallyd reading standard input (link type PFSYNC); tallyd {support.project_version()}, "
            f"{name} to {first.target}, filter none, user {support.RUN_AS}"), 30), log.lines)

        def feed(i):
            d.stdin.write(pcap_record(frames[i], i))
            d.stdin.flush()
            # The summary once the frame is taken: the pipe is then idle.
            self.assertTrue(support.wait_for(lambda: self.summary_of(d, log, i + 1), 30),
                            log.lines)

        feed(0)
        self.assertEqual(flow_keys(first.flows()), want_keys(sts[0:3]))
        feed(1)  # to nobody: refused
        second = support.Nfcapd(port=first.port)
        self.addCleanup(second.cleanup)
        feed(2)
        d.stdin.close()
        self.assertEqual(d.wait(30), 0, log.lines)
        self.assertEqual(flow_keys(second.flows()), want_keys(sts[6:9]))
        self.assertIn(f"Collector {first.target} (127.0.0.1): Connection refused", log.lines)
        last = log.summaries()[-1]
        # A datagram a frame (v9: one of each direction, for the frames have states of both),
        # those of the first and of the first after the return with the templates. Each of the
        # refused frame's datagrams goes in a send of its own (one lane each) and draws its own
        # answer.
        per_frame = 2 if version == 9 else 1
        self.assertEqual((last["datagrams"], last["template_datagrams"], last["pending_errors"]),
                         (3 * per_frame, 2 * per_frame, per_frame), last)

    def summary_of(self, d, log, frames):
        n = len(log.summaries())
        d.send_signal(signal.SIGUSR1)
        if not support.wait_for(lambda: len(log.summaries()) > n, 10):
            return False
        return log.summaries()[-1]["frames"] == frames

    def test_v9(self):
        self.run_restart(9)

    def test_ipfix(self):
        self.run_restart(10)


@support.in_own_netns(NETNS_MARK)
@support.need_tool("nfcapd", "nfdump", "nfacctd")
@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
class TwoCollectors(unittest.TestCase):
    def test_nfcapd_and_nfacctd_each_get_every_record(self):
        tmp = tempfile.mkdtemp(prefix=f"{TAG}-two-")
        self.addCleanup(subprocess.run, ["rm", "-rf", tmp])
        sts = states()
        capture = support.pfsyncgen(description(sts), os.path.join(tmp, "v9.pcap"))
        nf = support.Nfcapd()
        self.addCleanup(nf.cleanup)
        na = support.Nfacctd(NFACCTD_AGGREGATE)
        self.addCleanup(na.cleanup)
        r = support.tallyd("-v", "9", "-p", "2", "-r", capture, "-n", nf.target, "-n", na.target)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        self.assertEqual(flow_keys(nf.flows()), want_keys(sts))
        got = Counter()
        for row in na.rows(sum(want_keys(sts).values())):
            got[(row["SRC_IP"], row["DST_IP"], int(row["SRC_PORT"]), int(row["DST_PORT"]),
                 int(row["PACKETS"]))] += 1
        self.assertEqual(got, want_keys(sts))
        # The sums, then one line per collector with the same counts.
        s = support.summaries(r.stderr)[-1]
        per = [l for l in support.log_lines(r.stderr, summary=True) if l.startswith("collector ")]
        self.assertEqual(len(per), 2, per)
        for line, c in zip(per, (nf, na)):
            self.assertTrue(line.startswith(f"collector {c.target} (127.0.0.1) flows="), line)
            kv = dict(w.split("=") for w in line.split()[3:])
            self.assertEqual(int(kv["flows"]) * 2, s["flows"])
            self.assertEqual(int(kv["datagrams"]) * 2, s["datagrams"])
            self.assertEqual(int(kv["send_failed"]), 0)


# ---- Live, in the test's own network namespace -------------------------------------------------

def prom_counters(text):
    """{(sample name, frozenset of labels other than interface): value}, the counters only (not
    tallyd_build_info)."""
    out = {}
    for fam in text_string_to_metric_families(text):
        if fam.type != "counter":
            continue
        for s in fam.samples:
            labels = {k: v for k, v in s.labels.items() if k != "interface"}
            out[(s.name, frozenset(labels.items()))] = s.value
    return out


LINK_SKIPS = ("runt_link", "not_ipv4", "other_proto", "bad_ip", "fragment", "ttl")


def summary_as_prom(summary, collectors):
    """The summary line's counters as the stats file names them (one collector)."""
    out = {}
    for k, v in summary.items():
        if k in LINK_SKIPS:
            out[("tallyd_link_skipped_total", frozenset({("cause", k)}))] = v
        elif k in ("flows", "datagrams", "template_datagrams", "send_failed", "flows_lost",
                   "pending_errors", "no_next_hop"):
            out[(f"tallyd_{k}_total", frozenset({("collector", collectors[0])}))] = v
        else:
            out[(f"tallyd_{k}_total", frozenset())] = v
    return out


def unit_lines():
    path = os.path.join(support.SOURCE_DIR, "contrib", "systemd", "tallyd@.service")
    with open(path) as f:
        text = f.read()
    return (re.search(r"^ExecStart=(.*)$", text, re.M).group(1),
            re.search(r"^RuntimeDirectory=(.*)$", text, re.M).group(1),
            re.search(r"^EnvironmentFile=(.*)$", text, re.M).group(1))


@support.in_own_netns(NETNS_MARK)
@support.need_tool("nfcapd", "nfdump", "ip")
@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
@support.need(text_string_to_metric_families is not None, "python3-prometheus-client missing")
class Live(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix=f"{TAG}-live-")
        cls.addClassCleanup(subprocess.run, ["rm", "-rf", cls.tmp])
        support.veth_pairs(("a0", "a1", 1), ("b0", "b1", 2))
        sts = [s for s in states() if not s["v6"]]
        cls.sts = {"a1": sts[0:8], "b1": sts[8:16]}
        cls.frames = {i: frames_of(cls.tmp, s, [4, 4]) for i, s in cls.sts.items()}

    def setUp(self):
        self.procs = []
        self.addCleanup(support.reap, self.procs)

    def send(self, ifname, out_of):
        subprocess.run(support.send_pfsync_cmd(out_of, *self.frames[ifname]), check=True,
                       timeout=30)

    def read_stats(self, path):
        return read(path)

    def test_startup_line_and_stats_file_during_a_run(self):
        nf = support.Nfcapd()
        self.addCleanup(nf.cleanup)
        name = f"tallyd-{TAG}-s"
        stats = f"/var/run/{name}.prom"
        self.addCleanup(lambda: os.path.exists(stats) and os.unlink(stats))
        d = subprocess.Popen([name, "-d", "-i", "a1", "-v", "9", "-n", nf.target,
                              "src host 192.0.1.1"], executable=support.TALLYD,
                             stderr=subprocess.PIPE, env=dict(os.environ, TZ="UTC"))
        self.procs.append(d)
        log = StderrReader(d)
        line = (f"{name} listening on a1 (link type EN10MB); tallyd {support.project_version()}, "
                f"NetFlow v9 to {nf.target}, filter \"src host 192.0.1.1\", user {support.RUN_AS}")
        self.assertTrue(support.wait_for(lambda: log.has(line), 30), log.lines)
        self.assertTrue(os.path.exists(stats))
        # Read over and over while the messages go through: every read parses whole.
        reads, stop = [], threading.Event()

        def reader():
            while not stop.is_set():
                reads.append(prom_counters(self.read_stats(stats)))
        t = threading.Thread(target=reader, daemon=True)
        t.start()
        self.send("a1", "a0")
        n = 0
        def settled():
            nonlocal n
            n = len(log.summaries())
            d.send_signal(signal.SIGUSR1)
            return support.wait_for(lambda: len(log.summaries()) > n, 10) and \
                log.summaries()[-1]["messages"] == 2
        self.assertTrue(support.wait_for(settled, 30), log.lines)
        stop.set()
        t.join(10)
        self.assertGreater(len(reads), 1)
        summary = log.summaries()[-1]
        want = summary_as_prom(summary, [nf.target])
        got = prom_counters(self.read_stats(stats))
        self.assertEqual(got, want)
        with open(stats) as f:
            text = f.read()
        self.assertIn("# TYPE tallyd_frames_total counter\n", text)
        # Each value right-aligned in a field of 20 (the layout never changes).
        self.assertRegex(text, re.escape(
            f'tallyd_flows_total{{collector="{nf.target}",interface="a1"}} ') +
            rf" *{summary['flows']}\n")
        # The version once, as a gauge, not a label of every counter.
        info = f'tallyd_build_info{{interface="a1",version="{support.project_version()}"}} 1\n'
        self.assertIn("# TYPE tallyd_build_info gauge\n" + info, text)
        self.assertNotIn("version=", text.replace(info, ""))
        self.assertEqual(len(text), len(read(stats)))
        d.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0)
        self.assertEqual(flow_keys(nf.flows()), want_keys(self.sts["a1"]))

    def test_template_unit_instances_and_a_refused_duplicate(self):
        exec_start, rundir, envfile = unit_lines()
        self.assertEqual(envfile, "-/etc/default/tallyd-%i")
        nf = support.Nfcapd()
        self.addCleanup(nf.cleanup)
        path, *words = shlex.split(exec_start.lstrip("@").replace("$TALLYD_OPTS", "OPTS"))
        self.assertEqual(path, "/usr/sbin/tallyd")
        pids = {}
        # Each with its own -e, as tallyd@.default shows: one collector tells them apart by it.
        for inst, ifname, domain in ((f"{TAG}-a", "a1", "1"), (f"{TAG}-b", "b1", "2")):
            opts = ["-i", ifname, "-v", "9", "-e", domain, "-n", nf.target]
            argv = []
            for w in words:
                argv += opts if w == "OPTS" else [w.replace("%i", inst)]
            # Started here as root, the daemon writes its PID file into /var/run itself; the
            # unit starts it as its user, which writes into the directory the unit makes
            # (/run/tallyd-NAME/tallyd-NAME.pid).
            self.assertEqual(rundir, "tallyd-%i")
            pid_path = f"/var/run/tallyd-{inst}.pid"
            stats = pid_path[:-len(".pid")] + ".prom"
            self.addCleanup(lambda p=stats: os.path.exists(p) and os.unlink(p))
            r = subprocess.run(argv, executable=support.TALLYD, capture_output=True, timeout=30)
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertTrue(support.wait_for(lambda: os.path.exists(pid_path)
                                             and read(pid_path).endswith("\n"), 10))
            pid = int(read(pid_path))
            pids[ifname] = (pid, pid_path, stats)
            self.addCleanup(self.stop, pid, pid_path)
        for ifname, out_of in (("a1", "a0"), ("b1", "b0")):
            self.send(ifname, out_of)
        for ifname, (pid, _, stats) in pids.items():
            def sent():
                os.kill(pid, signal.SIGUSR1)
                c = prom_counters(self.read_stats(stats))
                return c.get(("tallyd_messages_total", frozenset())) == 2
            self.assertTrue(support.wait_for(sent, 30, 0.5), ifname)

        # The same interface and collector again, as a -d run under another name and through
        # the unit's own line as another instance with the collector by name: refused.
        pid_a = pids["a1"][0]
        for argv in ([f"tallyd-{TAG}-c", "-d", "-i", "a1", "-n", nf.target],
                     [f"tallyd-{TAG}-d", "-i", "a1", "-v", "5", "-n",
                      f"localhost:{nf.port}"]):
            with self.subTest(argv[0]):
                # A daemon-mode start refused after its PID file's lock leaves the file empty.
                self.addCleanup(lambda p=f"/var/run/{argv[0]}.pid": os.path.exists(p)
                                and os.unlink(p))
                r = subprocess.run(argv, executable=support.TALLYD, capture_output=True,
                                   timeout=30)
                self.assertEqual((r.returncode, r.stderr.decode()), (
                    1, f"{argv[0]}: another tallyd (pid {pid_a}) already captures on a1 for "
                       f"{nf.target}; every flow would reach it twice\n"))
        for pid, pid_path, _ in pids.values():
            self.stop(pid, pid_path)
        self.assertEqual(flow_keys(nf.flows()), want_keys(self.sts["a1"] + self.sts["b1"]))

    def stop(self, pid, pid_path):
        """Ends an instance this test started, by the pid it wrote, and waits for its exit."""
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        def gone():
            try:
                return read(f"/proc/{pid}/stat").split()[2] == "Z"
            except OSError:
                return True
        support.wait_for(gone, 20)
        # Emptied, not removed: the daemon that wrote it had no right to remove it any more.
        if os.path.exists(pid_path):
            os.unlink(pid_path)


if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
