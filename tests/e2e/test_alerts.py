# SPDX-License-Identifier: BSD-2-Clause
"""The Prometheus alert rules of contrib/prometheus/ against what a real daemon writes: a live
daemon in a network namespace of the test's own, whose collector refuses (nothing listens on its
port), takes pfsync messages over a veth until the refusals show in its stats file, then loses
its interface. Its stats file, read at each of these points, becomes promtool's input series, as
node_exporter's textfile collector would have scraped it once a minute; `promtool test rules`
checks that the alerts of what happened fire, with their labels and texts, and that the others
stay quiet. The rules and the Grafana dashboard name only metrics the daemon writes."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from test_instances import frames_of, read  # noqa: E402
from test_v9_collectors import states  # noqa: E402

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # python3-prometheus-client
    text_string_to_metric_families = None

NETNS_MARK = "TALLYD_ALERTS_NETNS"
CONTRIB = os.path.join(support.SOURCE_DIR, "contrib", "prometheus")
RULES = os.path.join(CONTRIB, "tallyd-alerts.yml")
DASHBOARD = os.path.join(CONTRIB, "tallyd-dashboard.json")
# The labels a scrape by node_exporter adds.
SCRAPE = {"instance": "sync1:9100", "job": "node"}


def samples(text):
    """{(name, frozenset of labels): value} of every sample of a stats file."""
    return {(s.name, frozenset(s.labels.items())): s.value
            for fam in text_string_to_metric_families(text) for s in fam.samples}


def series_name(name, labels):
    inner = ",".join(f'{k}="{v}"' for k, v in sorted({**dict(labels), **SCRAPE}.items()))
    return f"{name}{{{inner}}}"


def humanize(n):
    """Prometheus's humanize for the small whole numbers of this test."""
    assert n == int(n) and n < 1000, n
    return str(int(n))


# The delivery alerts: (counter, window in minutes, severity, summary, description), the texts
# with {c} for the collector and {n} for the count.
DELIVERY = {
    "TallydFlowsLost": (
        "tallyd_flows_lost_total", 10, "critical", "tallyd on a1 lost flow records to {c}",
        "{n} flow records in the last 10 minutes to {c} were lost: sends that failed, or "
        "datagrams it refused ({i}); they are not in the collector's accounting."),
    "TallydSendFailing": (
        "tallyd_send_failed_total", 10, "warning", "tallyd on a1 cannot send to {c}",
        "{n} datagrams to {c} failed to send in the last 10 minutes ({i}): no route, a full "
        "socket buffer or a refusing collector."),
    "TallydCollectorRefusing": (
        "tallyd_pending_errors_total", 5, "warning", "Collector {c} refuses tallyd's datagrams",
        "tallyd on a1 ({i}) read {n} socket errors (ICMP answers) from {c} in the last 5 "
        "minutes: is the collector running?"),
}
# The collector's address: one of the namespace's own (nothing listens on the port, so every
# datagram is refused), then taken away (no route: the sends fail).
COLLECTOR = "198.51.100.1"


@support.in_own_netns(NETNS_MARK)
@support.need_tool("promtool", "ip")
@support.need(os.path.exists(support.PFSYNCGEN), "pfsyncgen not built")
@support.need(text_string_to_metric_families is not None, "python3-prometheus-client missing")
class AlertsOnARealStatsFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallyd-alerts-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        subprocess.run(["sh", "-c", "set -e; ip link add a0 type veth peer name a1;"
                        "ip addr add 192.0.2.1/24 dev a0; ip addr add 192.0.2.2/24 dev a1;"
                        "ip link set a0 up; ip link set a1 up"], check=True, timeout=20)
        cls.frames = frames_of(cls.tmp, [s for s in states() if not s["v6"]][:8], [1] * 8)

    def send(self, d, log, frames, done):
        """Each frame taken in (its datagram sent) before the next; the summary after them."""
        for frame in frames:
            done += 1
            subprocess.run(support.send_pfsync_cmd("a0", frame), check=True, timeout=30)
            s = support.summary_when(d, log, lambda s: s["messages"] == done)
            self.assertEqual(s["messages"], done, log.lines)
        return s

    def run_daemon(self):
        """The stats file's contents: started; after the collector refused; after sends failed;
        after the link went down. And the file's name."""
        name = f"tallyd-alerts-{os.getpid()}"
        self.addCleanup(support.remove_stats_file, name)
        subprocess.run(["ip", "addr", "add", f"{COLLECTOR}/32", "dev", "a0"], check=True,
                       timeout=20)
        port = support.free_udp_port()
        d = subprocess.Popen([name, "-d", "-i", "a1", "-v", "9", "-n", f"{COLLECTOR}:{port}"],
                             executable=support.TALLYD, stderr=subprocess.PIPE)
        self.addCleanup(support.reap, [d])
        log = support.StderrReader(d)
        self.assertTrue(support.wait_for(lambda: log.has(f"{name} listening on a1"), 30),
                        log.lines)
        stats = f"/var/run/{name}.prom"
        files = [read(stats)]
        s = self.send(d, log, self.frames[:4], 0)
        self.assertGreater(s["pending_errors"], 0, s)
        files.append(read(stats))   # (the summary line's SIGUSR1 rewrote it)
        subprocess.run(["ip", "addr", "del", f"{COLLECTOR}/32", "dev", "a0"], check=True,
                       timeout=20)
        s = self.send(d, log, self.frames[4:], 4)
        self.assertGreater(s["send_failed"], 0, s)
        files.append(read(stats))
        subprocess.run(["ip", "link", "set", "a1", "down"], check=True, timeout=20)
        s = support.summary_when(d, log, lambda s: s["link_down"] == 1)
        self.assertEqual(s["link_down"], 1, log.lines)
        files.append(read(stats))
        d.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0)
        subprocess.run(["ip", "link", "set", "a1", "up"], check=True, timeout=20)
        return files, os.path.basename(stats)

    def test_the_rules_fire_on_what_the_daemon_wrote(self):
        files, file_name = self.run_daemon()
        snaps = [samples(t) for t in files]
        self.assertEqual(snaps[0].keys(), snaps[-1].keys())
        # One scrape a minute: started (0-4), refused (5-9), failing (10-14), the link down
        # (15-24); the daemon stops at 25, and the file's time stands still from then on.
        phase = [0] * 5 + [1] * 5 + [2] * 5 + [3] * 10
        series = [{"series": series_name(n, l),
                   "values": " ".join(repr(snaps[k][(n, l)]) for k in phase)}
                  for (n, l) in sorted(snaps[0], key=str)]
        # node_exporter names the file by its path in the textfile directory (1.5.0).
        file_name = f"/var/lib/prometheus/node-exporter/{file_name}"
        series.append({"series": series_name("node_textfile_mtime_seconds", {"file": file_name}),
                       "values": "0+60x24 1440x20"})
        (key,) = [(n, l) for n, l in snaps[0] if n == "tallyd_flows_lost_total"]
        collector = dict(key[1])["collector"]
        self.assertTrue(collector.startswith(f"{COLLECTOR}:"), collector)

        def value(metric, minute):
            (v,) = [v for (n, l), v in snaps[phase[minute]].items()
                    if n == metric and dict(l).get("collector") == collector]
            return v

        tests = []
        for t in (4, 7, 12, 17):
            for alert, (metric, window, severity, summary, description) in DELIVERY.items():
                # Scrapes at every minute of the window, its ends included: no extrapolation
                # (nor before the first scrape, whose counters are 0).
                n = value(metric, t) - value(metric, max(0, t - window))
                fmt = dict(c=collector, n=humanize(n), i=SCRAPE["instance"])
                exp = [{"exp_labels": {"collector": collector, "interface": "a1", **SCRAPE,
                                       "severity": severity},
                        "exp_annotations": {"summary": summary.format(**fmt),
                                            "description": description.format(**fmt)}}]
                tests.append({"eval_time": f"{t}m", "alertname": alert,
                              "exp_alerts": exp if n > 0 else []})
            tests.append({"eval_time": f"{t}m", "alertname": "TallydKernelDrops",
                          "exp_alerts": []})
            link = [{"exp_labels": {"interface": "a1", **SCRAPE, "severity": "critical"},
                     "exp_annotations": {
                         "summary": "tallyd's capture interface a1 is down",
                         "description": f"a1 on {SCRAPE['instance']} went down or away and has "
                                        "not come back: no pfsync message is seen meanwhile."}}]
            tests.append({"eval_time": f"{t}m", "alertname": "TallydLinkDown",
                          "exp_alerts": link if t >= 16 else []})
        stale = [{"exp_labels": {"file": file_name, **SCRAPE, "severity": "critical"},
                  "exp_annotations": {
                      "summary": f"tallyd's stats file {file_name} is not being rewritten",
                      "description": f"{file_name} on {SCRAPE['instance']} was last written "
                                     "4m 0s ago: the daemon stopped or hangs."}}]
        tests += [{"eval_time": "24m", "alertname": "TallydStatsStale", "exp_alerts": []},
                  {"eval_time": "28m", "alertname": "TallydStatsStale", "exp_alerts": stale},
                  # (outside the service the file stays after the daemon)
                  {"eval_time": "28m", "alertname": "TallydStatsGone", "exp_alerts": []}]
        # What happened fires: the refusals at 7 (and the flows sent to the refusing collector,
        # lost), the failed sends and their flows at 12.
        firing = {(e["eval_time"], e["alertname"]) for e in tests if e["exp_alerts"]}
        self.assertLessEqual({("7m", "TallydCollectorRefusing"), ("7m", "TallydFlowsLost"),
                              ("12m", "TallydSendFailing"),
                              ("12m", "TallydFlowsLost"), ("17m", "TallydLinkDown"),
                              ("28m", "TallydStatsStale")}, firing)
        test = {"rule_files": [RULES], "evaluation_interval": "1m",
                "tests": [{"interval": "1m", "input_series": series, "alert_rule_test": tests}]}
        path = os.path.join(self.tmp, "real-daemon.test.yml")
        with open(path, "w") as f:
            json.dump(test, f, indent=1)   # JSON is YAML
        r = subprocess.run(["promtool", "test", "rules", path], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + "\n" + "\n".join(files[1:3]))

    def test_rules_and_dashboard_name_only_metrics_the_daemon_writes(self):
        name = f"tallyd-alerts-names-{os.getpid()}"
        self.addCleanup(support.remove_stats_file, name)
        port = support.free_udp_port()
        d = subprocess.Popen([name, "-d", "-i", "a1", "-n", f"127.0.0.1:{port}"],
                             executable=support.TALLYD, stderr=subprocess.PIPE)
        self.addCleanup(support.reap, [d])
        log = support.StderrReader(d)
        self.assertTrue(support.wait_for(lambda: log.has(f"{name} listening on a1"), 30))
        written = {n for n, _ in samples(read(f"/var/run/{name}.prom"))}
        d.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait(30), 0)
        with open(RULES) as f:
            rules = f.read()
        with open(DASHBOARD) as f:
            dashboard = json.load(f)
        exprs = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
        self.assertTrue(exprs)
        for where, text in [("rules", rules)] + [("dashboard", e) for e in exprs]:
            for metric in re.findall(r"\btallyd_[a-z_]+", text):
                with self.subTest(where, metric=metric):
                    self.assertIn(metric, written)
        # Every counter the file has is on the dashboard.
        shown = set(re.findall(r"\btallyd_[a-z_]+", " ".join(exprs)))
        self.assertEqual(written - shown, set())
        # And its queries are PromQL, once Grafana's variables are filled in: promtool parses
        # them as the expressions of recording rules.
        grafana = {"$__rate_interval": "5m", "$__range": "6h", "$instance": ".*",
                   "$interface": ".*"}
        for k, v in grafana.items():
            exprs = [e.replace(k, v) for e in exprs]
        self.assertNotIn("$", " ".join(exprs))
        rules = {"groups": [{"name": "dashboard", "rules": [
            {"record": f"panel:query{i}", "expr": e} for i, e in enumerate(exprs)]}]}
        path = os.path.join(self.tmp, "dashboard-queries.yml")
        with open(path, "w") as f:
            json.dump(rules, f)
        r = subprocess.run(["promtool", "check", "rules", path], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    support.main_in_own_netns(__file__, NETNS_MARK)
