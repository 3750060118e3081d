#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""tallyd benchmark driver: tallyd against its floor (read the capture + send the same records
in full datagrams, beside the datagrams tallyd sent), against softflowd on the per-packet
traffic of the same connections, and live: frames injected at paced rates on a veth pair and
captured by the daemon. Writes a markdown report. Run through bench/run.sh, which builds what
this needs."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import benchlib
import plots
from benchlib import EXPECTED_KEY, Sink, fmt_n, fmt_rate, keyvals, log, summary_of

MIXES = ("high", "zipf")
MIX_TEXT = {
    "high": "high reuse (1,000 inside x 1,000 outside addresses)",
    "zipf": "realistic (1,000 inside hosts, outside Zipf over 10^6)",
}
VERSIONS = (5, 9)  # and 10 when the daemon takes -v 10 (set in main())
FULL_VERSIONS = (5, 9, 10)  # versions whose full-datagram floor the sink computes
TARGET_N = 10**6
FULL_TARGET_NS = (10**6, 10**7)  # the full-floor target is checked at each the run has
SYSCALL_N = 10**5
FULL_FLOOR_TARGET = 0.8
LIMIT_TARGET = 0.8  # the daemon's states/s against the limit program's (bench/limit.cpp)
# Live: the injector's side of a veth pair, the daemon's side; rates in states/s.
INJ_IF, CAP_IF = "inj0", "sync0"
LIVE_RATES = (10**5, 2 * 10**5, 4 * 10**5, 8 * 10**5)
LIVE_CAPTURE_N = 10**6
LIVE_FRACTION_TARGET = 0.9
LIVE_CPU_TARGET = {5: 5.0, 9: 5.0}  # % of a core at 10^5 states/s
IPFIX_VS_V9_TARGET = 0.9  # IPFIX within 10% of v9, same run
RSS_FLAT_KB = 1024
GATEWAY6 = "fd00:ffff::1"  # bench/netns.sh's IPv6 default route goes through it
FORWARDING_OFF_TARGET = 0.8  # v9 with IPv6 forwarding off against on, same run


MEASURE = None  # path of the measure wrapper, set in main()


def measure(cmd, timeout=900):
    return benchlib.measure(MEASURE, cmd, timeout)


def with_sink(binary, cmd_of_port, sizes_file=None, timeout=900, full_file=None):
    sink = Sink(binary, sizes_file, full_file)
    try:
        run = measure(cmd_of_port(sink.port), timeout)
        counts = sink.finish()
    finally:
        sink.stop()
    run.sink = counts
    return run


def best(runs):
    return min(runs, key=lambda r: r.cpu)


def tkey(v, d="A"):
    """Where a row keeps the daemon's runs: the binary under test as ("tallyd", v), the one it
    is compared with (--compare) as ("tallyd", v, "B")."""
    return ("tallyd", v) if d == "A" else ("tallyd", v, d)


def softflowd_version():
    sf = subprocess.run(["softflowd", "-h"], capture_output=True, text=True)
    v = re.search(r"softflowd version ([\w.]+)", sf.stdout + sf.stderr)
    return v.group(1).rstrip(".") if v else "?"


class Bench:
    def __init__(self, a):
        self.a = a
        self.bin = a.bin
        self.sink_bin = os.path.join(a.bin, "sink")
        self.work = a.work
        # The daemons measured: the one under test, and the one it is compared with in the
        # same run (every row of both, their runs taken in turn).
        self.daemons = {"A": a.tallyd}
        if a.compare:
            self.daemons["B"] = a.compare
        self.loads = []  # the machine's load between runs, when nothing of the bench runs
        os.makedirs(os.path.join(self.work, "captures"), exist_ok=True)
        os.makedirs(os.path.join(self.work, "sizes"), exist_ok=True)

    def sample_load(self):
        self.loads.append(benchlib.load())

    # ---- captures -------------------------------------------------------------------------

    def capture(self, mix, n, packets=False):
        """The state capture (and, with packets, the per-packet one) of n states of mix."""
        base = os.path.join(self.work, "captures", "%s-%d-s%d" % (mix, n, self.a.seed))
        states, pkts = base + ".states.pcap", base + ".packets.pcap"
        if os.path.exists(states) and (not packets or os.path.exists(pkts)):
            return states, pkts
        cmd = [self.a.pfsyncgen, "--random", str(n), "--seed", str(self.a.seed), "--mix", mix,
               "--per-msg", "1-8", "-q", "-o", states + ".tmp"]
        if packets:
            cmd += ["--packets-out", pkts + ".tmp", "--packets-per-conn", "10"]
        log("  generating %s%s" % (os.path.basename(states), " + packets" if packets else ""))
        subprocess.run(cmd, check=True)
        os.replace(states + ".tmp", states)
        if packets:
            os.replace(pkts + ".tmp", pkts)
        return states, pkts

    def totals(self, mix, n):
        out = subprocess.run([self.a.pfsyncgen, "--random", str(n), "--seed", str(self.a.seed),
                              "--mix", mix, "--per-msg", "1-8", "-q", "--totals", "-o",
                              "/dev/null"], check=True, capture_output=True, text=True)
        return keyvals(out.stdout + out.stderr)

    # ---- the measured programs ------------------------------------------------------------

    def tallyd(self, version, capture, sizes_file=None, full_file=None, d="A"):
        r = with_sink(self.sink_bin,
                      lambda port: [self.daemons[d], "-d", "-v", str(version), "-r", capture, "-n",
                                    "127.0.0.1:%d" % port], sizes_file, full_file=full_file)
        if r.status != 0:
            raise RuntimeError("tallyd failed (%d): %s" % (r.status, r.err[-500:]))
        return r

    def limit(self, version, capture):
        """bench/limit on the same capture into the sink: the yardstick of the main tables."""
        r = with_sink(self.sink_bin,
                      lambda port: [os.path.join(self.bin, "limit"), "-v", str(version), "-r",
                                    capture, "-n", "127.0.0.1:%d" % port])
        if r.status != 0:
            raise RuntimeError("limit failed (%d): %s" % (r.status, r.err[-500:]))
        r.counts = keyvals(r.err.replace(" ", "\n"))
        return r

    def read_floor(self, capture):
        r = measure([os.path.join(self.bin, "pcap_read"), capture])
        if r.status != 0:
            raise RuntimeError("pcap_read failed: " + r.err)
        return r

    def send_floor(self, sizes_file):
        r = with_sink(self.sink_bin,
                      lambda port: [os.path.join(self.bin, "udp_send"), str(port), sizes_file])
        if r.status != 0:
            raise RuntimeError("udp_send failed: " + r.err + r.out)
        return r

    def softflowd(self, version, capture):
        # -d: foreground; it reads the whole file, expires every flow at its end and exits.
        # -6 for v9 so that the IPv6 connections are tracked as tallyd's v9 exports them.
        def cmd(port):
            c = ["softflowd", "-d", "-r", capture, "-n", "127.0.0.1:%d" % port, "-v",
                 str(version)]
            return c + (["-6"] if version == 9 else [])

        r = with_sink(self.sink_bin, cmd)
        if r.status != 0:
            raise RuntimeError("softflowd failed (%d): %s" % (r.status, r.err[-500:]))
        return r

    # ---- one size of one mix --------------------------------------------------------------

    def point(self, mix, n, reps, with_softflowd):
        states, pkts = self.capture(mix, n, packets=with_softflowd)
        tot = self.totals(mix, n)
        self.read_floor(states)  # warm the page cache
        self.sample_load()
        res = {"n": n, "mix": mix, "totals": tot, "spread": {}}
        sizes = {v: os.path.join(self.work, "sizes", "%s-%d-v%d.txt" % (mix, n, v))
                 for v in VERSIONS}
        full = {v: os.path.join(self.work, "sizes", "%s-%d-v%d.full.txt" % (mix, n, v))
                for v in VERSIONS}
        runs = {tkey(v, d): [] for v in VERSIONS for d in self.daemons}
        runs["read"] = []
        for v in VERSIONS:
            runs[("limit", v)] = []
            runs[("send", v)] = []
            runs[("full", v)] = []
        for rep in range(reps):
            for v in VERSIONS:
                for d in self.daemons:
                    first = rep == 0 and d == "A"
                    runs[tkey(v, d)].append(self.tallyd(v, states, sizes[v] if first else None,
                                                        full[v] if first else None, d))
                # The limit right after the daemon, so that the two meet the machine alike.
                runs[("limit", v)].append(self.limit(v, states))
            runs["read"].append(self.read_floor(states))
            for v in VERSIONS:
                runs[("send", v)].append(self.send_floor(sizes[v]))
                if v in FULL_VERSIONS:
                    runs[("full", v)].append(self.send_floor(full[v]))
        res["read"] = best(runs["read"])
        for v in VERSIONS:
            for d in self.daemons:
                res[tkey(v, d)] = best(runs[tkey(v, d)])
                cpus = [r.cpu for r in runs[tkey(v, d)]]
                if len(cpus) > 1:
                    res["spread"][tkey(v, d)] = max(cpus) / min(cpus) - 1
            res[("send", v)] = best(runs[("send", v)])
            res[("limit", v)] = best(runs[("limit", v)])
            # The limit is a yardstick only while it sends the daemon's records.
            for d in self.daemons:
                got, want = (res[("limit", v)].sink["data_records"],
                             res[tkey(v, d)].sink["data_records"])
                if got != want:
                    raise RuntimeError("limit v%d sent %d data records, tallyd (%s) %d, on %s"
                                       % (v, got, d, want, states))
            if v in FULL_VERSIONS:
                res[("full", v)] = best(runs[("full", v)])
        if with_softflowd:
            self.read_floor(pkts)
            for v in VERSIONS:
                res[("softflowd", v)] = best([self.softflowd(v, pkts) for _ in range(reps)])
        return res

    def forwarding(self, n, reps):
        """v9 with IPv6 forwarding on and off in this namespace, the runs in turn, both mixes.
        Off, the kernel skips a route whose gateway's neighbour entry failed, so the daemon
        keeps IPv6 answers only while it follows the gateways' entries: the namespace's IPv6
        default route goes through fd00:ffff::1, given a stale entry (what a host keeps of its
        router between uses), and the daemon is to stay near its rate with forwarding on."""
        sh = lambda *c: subprocess.run(c, check=True, capture_output=True, text=True).stdout
        mac = re.search(r"link/ether (\S+)", sh("ip", "-o", "link", "show", "dev", "wan0p"))
        sh("ip", "-6", "neigh", "replace", GATEWAY6, "lladdr", mac.group(1), "dev", "wan0",
           "nud", "stale")
        out = {"n": n, "rows": {}}
        try:
            for mix in self.a.mixes.split(","):
                states, _ = self.capture(mix, n)
                self.read_floor(states)  # page cache
                self.sample_load()
                runs = {(d, fwd): [] for d in self.daemons for fwd in (1, 0)}
                for _ in range(reps):
                    for fwd in (1, 0):
                        sh("sysctl", "-qw", "net.ipv6.conf.all.forwarding=%d" % fwd)
                        for d in self.daemons:
                            runs[(d, fwd)].append(self.tallyd(9, states, d=d))
                for k, rs in runs.items():
                    out["rows"][(mix,) + k] = best(rs)
            out["neigh"] = sh("ip", "-6", "neigh", "show", GATEWAY6, "dev", "wan0").strip()
        finally:
            sh("sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
            sh("ip", "-6", "neigh", "del", GATEWAY6, "dev", "wan0")
        return out

    def syscalls(self, mix, n):
        """strace -c -f of tallyd on n states, per version: {version: (total, {name: calls})}."""
        states, _ = self.capture(mix, n)
        out = {}
        for v in VERSIONS:
            with tempfile.NamedTemporaryFile("r", suffix=".strace") as f:
                r = with_sink(self.sink_bin,
                              lambda port: ["strace", "-c", "-f", "-o", f.name, self.a.tallyd,
                                            "-d", "-v", str(v), "-r", states, "-n",
                                            "127.0.0.1:%d" % port])
                calls = {}
                for line in f.read().splitlines():
                    m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$",
                                 line)
                    if m and m.group(2) != "total":
                        calls[m.group(2)] = int(m.group(1))
                out[v] = (sum(calls.values()), calls, r.sink)
        return out


# ---- live capture ---------------------------------------------------------------------------

def proc_cpu(pid):
    """User + sys seconds of a running process, from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def netdev():
    """{interface: (rx_drop, tx_drop)} of this namespace, and the softnet backlog drops."""
    out = {}
    with open("/proc/net/dev") as f:
        for line in f.readlines()[2:]:
            name, _, rest = line.partition(":")
            v = rest.split()
            out[name.strip()] = (int(v[3]), int(v[11]))
    backlog = 0
    with open("/proc/net/softnet_stat") as f:
        for line in f:
            backlog += int(line.split()[1], 16)
    return out, backlog


class Live:
    """The daemon on one side of a veth pair of this namespace, the injector on the other."""

    def __init__(self, bench):
        self.b = bench
        self.a = bench.a

    def setup(self):
        sh = lambda *c: subprocess.run(c, check=True, capture_output=True)
        subprocess.run(["ip", "link", "del", INJ_IF], capture_output=True)
        sh("ip", "link", "add", INJ_IF, "type", "veth", "peer", "name", CAP_IF)
        for dev in (INJ_IF, CAP_IF):
            # Nothing but the injected frames: no IPv6 (router solicitations, MLD) on the link.
            sh("sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % dev)
            # Messages of 8 states are 1,974-byte frames, as pfsyncgen writes them.
            sh("ip", "link", "set", dev, "mtu", "9000", "up")

    def teardown(self):
        subprocess.run(["ip", "link", "del", INJ_IF], capture_output=True)

    def capture(self):
        base = os.path.join(self.b.work, "captures", "live-high-%d-s%d.eth.pcap"
                            % (LIVE_CAPTURE_N, self.a.seed))
        if not os.path.exists(base):
            log("  generating %s" % os.path.basename(base))
            subprocess.run([self.a.pfsyncgen, "--random", str(LIVE_CAPTURE_N), "--seed",
                            str(self.a.seed), "--mix", "high", "--per-msg", "1-8", "--link",
                            "ethernet", "--mtu", "9000", "-q", "-o", base + ".tmp"], check=True)
            os.replace(base + ".tmp", base)
        return base

    def run(self, version, rate, seconds, capture, d="A"):
        """One paced injection of seconds at rate states/s into a live daemon."""
        sink = Sink(self.b.sink_bin)
        err = tempfile.TemporaryFile()
        p = None
        try:
            p = subprocess.Popen([self.b.daemons[d], "-d", "-v", str(version), "-i", CAP_IF, "-n",
                                  "127.0.0.1:%d" % sink.port], stdout=subprocess.DEVNULL,
                                 stderr=err, stdin=subprocess.DEVNULL)
            deadline = time.time() + 10
            while True:
                err.seek(0)
                if b"listening on" in err.read():
                    break
                if p.poll() is not None or time.time() > deadline:
                    err.seek(0)
                    raise RuntimeError("live tallyd did not start: %s" % err.read()[-500:])
                time.sleep(0.02)
            time.sleep(0.2)
            cpu0 = proc_cpu(p.pid)
            dev0, backlog0 = netdev()
            threads = max(1, min(8, -(-int(rate) // 750000)))
            inj = subprocess.run([os.path.join(self.b.bin, "inject"), "-i", INJ_IF, "-r", capture,
                                  "-R", str(int(rate)), "-t", str(seconds), "-T", str(threads)],
                                 capture_output=True, text=True, timeout=seconds + 120)
            if inj.returncode != 0:
                raise RuntimeError("inject failed: %s" % inj.stderr[-500:])
            # Until the daemon has taken what the ring holds: its CPU time stands still.
            last, still, deadline = proc_cpu(p.pid), 0, time.time() + 60
            while still < 3 and time.time() < deadline:
                time.sleep(0.1)
                now = proc_cpu(p.pid)
                still = still + 1 if now == last else 0
                last = now
            cpu1 = proc_cpu(p.pid)
            dev1, backlog1 = netdev()
            os.kill(p.pid, signal.SIGTERM)
            _, status, ru = os.wait4(p.pid, 0)
            p.returncode = status
            counts = sink.finish()
        finally:
            if p is not None and p.returncode is None:
                p.kill()
                p.wait(5)
            sink.stop()
        err.seek(0)
        text = err.read().decode(errors="replace")
        err.close()
        summ = summary_of(text)
        if not summ:
            raise RuntimeError("live tallyd left no summary: %s" % text[-500:])
        i = {k: float(v) for k, v in re.findall(r"^(\w+)=([\d.]+)$", inj.stdout, re.M)}
        link_drops = (dev1[INJ_IF][1] - dev0[INJ_IF][1]) + (dev1[CAP_IF][0] - dev0[CAP_IF][0]) \
            + (backlog1 - backlog0)
        r = {"v": version, "d": d, "rate": rate, "threads": threads, "inj": i, "summary": summ,
             "sink": counts, "cpu": cpu1 - cpu0, "cpu_total": ru.ru_utime + ru.ru_stime,
             "link_drops": link_drops}
        r["seconds"] = i["seconds"]
        r["achieved"] = i["states"] / i["seconds"] if i["seconds"] > 0 else 0
        r["lost"] = i["states"] - summ.get("states", 0)
        r["export_lost"] = summ.get("flows", 0) - counts["data_records"]
        r["zero"] = (r["lost"] == 0 and summ.get("drops", 0) == 0 and r["export_lost"] == 0
                     and counts["dropped"] == 0 and summ.get("send_failed", 0) == 0)
        r["paced"] = r["achieved"] >= 0.99 * rate
        return r

    def file_rates(self, results):
        """Each daemon's file-mode rate per version, the yardstick of the live rates: the main
        table's states/s of the high mix at 10^6 states (the live capture's states, in the
        pfsync-over-IPv4 capture the table reads), best of the runs by CPU time. When the table
        has no such row (quick, --sizes, --mixes, --live-only) it is measured here the same way:
        the same capture, tallyd -r into the sink, best of --reps, the daemons in turn."""
        n = LIVE_CAPTURE_N
        row = [r for r in results if r["mix"] == "high" and r["n"] == n]
        if row:
            return {(d, v): n / row[0][tkey(v, d)].cpu for d in self.b.daemons
                    for v in VERSIONS}, "the main table's high-mix 10^6 row"
        states, _ = self.b.capture("high", n)
        self.b.read_floor(states)  # page cache
        runs = {(d, v): [] for d in self.b.daemons for v in VERSIONS}
        for _ in range(self.a.reps):
            for v in VERSIONS:
                for d in self.b.daemons:
                    runs[(d, v)].append(self.b.tallyd(v, states, d=d))
        return {k: n / best(rs).cpu for k, rs in runs.items()}, \
            "measured before the live runs as the main table measures (high mix, 10^6 " \
            "states, best of %d)" % self.a.reps

    def scenario(self, quick, results):
        """The file-mode rates, then the paced live runs of each daemon and version."""
        cap = self.capture()
        out = {"runs": [], "capture": cap}
        out["file"], out["file_from"] = self.file_rates(results)
        self.b.read_floor(cap)  # page cache
        seconds = 3 if quick else 10
        self.setup()
        try:
            for d in self.b.daemons:
                for v in VERSIONS:
                    f = out["file"][(d, v)]
                    rates = [LIVE_RATES[0], LIVE_FRACTION_TARGET * f] if quick else \
                        sorted(set(LIVE_RATES) | {LIVE_FRACTION_TARGET * f, f})
                    for rate in rates:
                        log("live %s v%d %s states/s, %d s" % (d, v, fmt_rate(rate), seconds))
                        self.b.sample_load()
                        out["runs"].append(self.run(v, rate, seconds, cap, d))
        finally:
            self.teardown()
        out["seconds"] = seconds
        return out


def live_report(live, quick, daemons):
    """The live section's lines and its target verdicts."""
    L, verdicts, targets = [], [], []
    if live is None:
        return L, verdicts, targets
    two = len(daemons) > 1
    L.append("## Live capture: paced injection on a veth pair")
    L.append("")
    L.append("Frames of `pfsyncgen --random %s --seed 1 --mix high --per-msg 1-8 --link ethernet --mtu 9000` "
             "(pfsync in IPv4, protocol 240, TTL 255, in Ethernet frames of up to 1,974 bytes; "
             "the pair's MTU is 9000) written by `bench/inject` (AF_PACKET, sendmmsg batches of "
             "up to 64 frames, paced by the clock, the capture sent over and over; several "
             "threads above 750k states/s) onto %s; `tallyd -d -v V -i %s -n 127.0.0.1:P` "
             "captures on the peer and exports into the sink, %d s a rate. *lost* = states "
             "sent - the daemon's summary states; *kernel drops* = its summary drops (pcap_stats); "
             "*link drops* = veth and backlog drops of the namespace; *export lost* = the "
             "daemon's flows - data records at the sink. *CPU* = the daemon's user + sys from "
             "/proc/PID/stat from before the first frame to when it has taken the last, over "
             "the seconds of injection. *File-mode rate*: states per CPU second of `tallyd -r` "
             "on the same states, best of the runs: %s." % (
                 fmt_n(LIVE_CAPTURE_N), INJ_IF, CAP_IF, live["seconds"], live["file_from"]))
    L.append("")
    L.append("| %sv | file-mode states/s |" % ("daemon | " if two else ""))
    L.append("|%s---:|---:|" % ("---|" if two else ""))
    for (d, v), f in live["file"].items():
        L.append("| %s%d | %s |" % (d + " | " if two else "", v, fmt_rate(f)))
    L.append("")
    L.append("| %sv | asked states/s | of file rate | sent states/s | inj threads | states sent "
             "| daemon states | lost | kernel drops | link drops | export lost | datagrams "
             "| records/datagram | CPU s | CPU %% of a core | CPU us/state | zero loss |"
             % ("daemon | " if two else ""))
    L.append("|%s---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
             "---|" % ("---|" if two else ""))
    for r in live["runs"]:
        s, k = r["summary"], r["sink"]
        f = live["file"][(r["d"], r["v"])]
        L.append("| %s%d | %s | %.2f | %s%s | %d | %d | %d | %d | %d | %d | %d | %d | %.1f | %.2f "
                 "| %.1f | %.3f | %s |" % (
                     r["d"] + " | " if two else "",
                     r["v"], fmt_rate(r["rate"]), r["rate"] / f, fmt_rate(r["achieved"]),
                     "" if r["paced"] else " (short)", r["threads"], r["inj"]["states"],
                     s.get("states", 0), r["lost"], s.get("drops", 0), r["link_drops"],
                     r["export_lost"], k["datagrams"],
                     k["data_records"] / max(1, k["datagrams"]), r["cpu"],
                     100 * r["cpu"] / r["seconds"], 1e6 * r["cpu"] / max(1, r["inj"]["states"]),
                     "yes" if r["zero"] else "NO"))
    L.append("")
    for (d, v), f in live["file"].items():
        who = "%s v%d" % (d, v) if two else "v%d" % v
        runs = [r for r in live["runs"] if r["v"] == v and r["d"] == d]
        ok_rates = [r["rate"] for r in runs if r["zero"] and r["paced"]]
        top = max(ok_rates) if ok_rates else 0
        below = [r for r in runs if r["rate"] < top and not r["zero"]]
        L.append("%s: highest rate with zero loss %s states/s = %.2f of the file-mode rate%s."
                 % (who, fmt_rate(top), top / f,
                    " (but loss at a lower rate: %s)" % ", ".join(fmt_rate(r["rate"]) for r in below)
                    if below else ""))
        if v in LIVE_CPU_TARGET:
            tag = "%s: " % d if two else ""
            frac = top / f
            ok = frac >= LIVE_FRACTION_TARGET - 1e-9  # the 0.9 rate itself, asked exactly
            verdicts.append(ok)
            targets.append("| %slive zero loss at >= %.1f x file-mode rate | %d | high | %.2f | %s |"
                           % (tag, LIVE_FRACTION_TARGET, v, frac, "pass" if ok else "FAIL"))
            low = [r for r in runs if r["rate"] == LIVE_RATES[0]]
            if low:
                pct = 100 * low[0]["cpu"] / low[0]["seconds"]
                ok = pct <= LIVE_CPU_TARGET[v]
                verdicts.append(ok)
                targets.append("| %slive CPU at 10^5 states/s <= %.1f%% of a core | %d | high "
                               "| %.2f%% | %s |" % (tag, LIVE_CPU_TARGET[v], v, pct,
                                                   "pass" if ok else "FAIL"))
    L.append("")
    return L, verdicts, targets


def ratio_text(x, target):
    return "%.2f %s" % (x, "pass" if x >= target else "FAIL")


LOADED_SHARE = 0.25  # of the samples between runs with another task runnable
LOADED_AVG = 1.0  # load average at the start
LOADED_SPREAD = 0.10  # worst over best of a row's repeated runs


def load_lines(b, mi, results, end):
    """What the machine's load was, and whether it makes a FAIL the machine's."""
    others = sorted(max(0, l["running"] - 1) for l in b.loads)  # less the one reading
    busy = sum(1 for o in others if o >= 1)
    spreads = sorted((x, r["mix"], r["n"], k) for r in results for k, x in r["spread"].items())
    L = ["Load: at the start %s; at the end %s (the bench's own sink and measured program count "
         "in the averages while they run)." % (benchlib.load_text(mi["load_start"]),
                                               benchlib.load_text(end))]
    if others:
        L[0] += (" Other tasks runnable between runs, when nothing of the bench runs: median %d, "
                 "most %d, at least one in %d of %d samples (%d CPUs)."
                 % (others[len(others) // 2], others[-1], busy, len(others), mi["nproc"]))
    worst = spreads[-1] if spreads else None
    if spreads:
        L[0] += (" Spread of the repeated daemon runs (CPU time, worst over best of a row): "
                 "median %.1f%%, largest %.1f%% (%s %s v%d)."
                 % (100 * spreads[len(spreads) // 2][0], 100 * worst[0], worst[1],
                    fmt_n(worst[2]), worst[3][1]))
    why = []
    if others and busy > LOADED_SHARE * len(others):
        why.append("another task runnable in %d of %d samples" % (busy, len(others)))
    if mi["load_start"]["avg"][0] > LOADED_AVG:
        why.append("load average %.1f at the start" % mi["load_start"]["avg"][0])
    if worst and worst[0] > LOADED_SPREAD:
        why.append("repeated runs %.0f%% apart" % (100 * worst[0]))
    if why:
        L.append("**The machine was loaded** (%s). Other work shares the caches, the memory "
                 "bandwidth and the cores' siblings with the measured programs and raises their "
                 "CPU time unevenly (the floors' as well, not in step with the daemon's), and it "
                 "takes the cores live injection needs: a FAIL below can be the machine's rather "
                 "than the daemon's. Judge the targets on an idle machine." % "; ".join(why))
    else:
        L.append("The machine was idle for this run (no other task runnable in most samples, "
                 "load average at most %.1f at the start, repeated runs within %.0f%%)."
                 % (LOADED_AVG, 100 * LOADED_SPREAD))
    return L, bool(why)


def forwarding_report(fw, daemons):
    """The IPv6-forwarding-off section's lines and its target rows and verdicts."""
    if fw is None:
        return [], [], []
    two = len(daemons) > 1
    L = ["## IPv6 forwarding off", "",
         "`tallyd -d -v 9 -r CAPTURE` on %s states, in this namespace with "
         "net.ipv6.conf.all.forwarding 1 and 0, the runs in turn, best of each by CPU time. Its "
         "IPv6 default route goes through %s, whose neighbour entry is set stale (`ip -6 neigh "
         "replace ... nud stale`: what a host keeps of its router between uses); at the end: "
         "`%s`. Off, the kernel passes over a route whose gateway's entry failed, so the "
         "daemon keeps IPv6 answers only while it follows its gateways' entries. *kernel*, "
         "*kept*: the summary's lookups_kernel and lookups_kept." % (
             fmt_n(fw["n"]), GATEWAY6, fw["neigh"]), ""]
    L.append("| mix | %sforwarding | CPU s | states/s | kernel | kept | of forwarding on |"
             % ("daemon | " if two else ""))
    L.append("|---|%s---|---:|---:|---:|---:|---:|" % ("---|" if two else ""))
    targets, verdicts = [], []
    for (mix, d, fwd), r in fw["rows"].items():
        on = fw["rows"][(mix, d, 1)]
        summ = summary_of(r.err)
        L.append("| %s | %s%s | %.3f | %s | %d | %d | %.2f |" % (
            mix, d + " | " if two else "", "on" if fwd else "off", r.cpu,
            fmt_rate(fw["n"] / r.cpu), summ.get("lookups_kernel", -1),
            summ.get("lookups_kept", -1), on.cpu / r.cpu))
        if not fwd:
            ok = on.cpu / r.cpu >= FORWARDING_OFF_TARGET
            verdicts.append(ok)
            targets.append("| %sIPv6 forwarding off >= %.1f x on, %s | 9 | %s | %.2f | %s |" % (
                d + ": " if two else "", FORWARDING_OFF_TARGET, fmt_n(fw["n"]), mix,
                on.cpu / r.cpu, "pass" if ok else "FAIL"))
    L.append("")
    return L, targets, verdicts


def compare_lines(b, rows):
    """The two daemons of a --compare run side by side, row by row."""
    L = ["Same run, the daemon under test (A) and the one it is compared with (B), their runs "
         "in turn; *vs full* of each against the same full floor.", "",
         "| states | v | A states/s | B states/s | B / A | A vs full | B vs full "
         "| A peak RSS KiB | B peak RSS KiB | A records | B records |",
         "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        n = r["n"]
        for v in VERSIONS:
            ta, tb = r[tkey(v)], r[tkey(v, "B")]
            if ("full", v) in r:
                ff = r["read"].cpu + r[("full", v)].cpu
                full = "%.2f | %.2f" % (ff / ta.cpu, ff / tb.cpu)
            else:
                full = "- | -"
            L.append("| %s | %d | %s | %s | %.2f | %s | %d | %d | %d | %d |" % (
                fmt_n(n), v, fmt_rate(n / ta.cpu), fmt_rate(n / tb.cpu), ta.cpu / tb.cpu, full,
                ta.maxrss, tb.maxrss, ta.sink["data_records"], tb.sink["data_records"]))
    L.append("")
    return L


def limit_lines(b, results):
    """The headline: each daemon's CPU time against the limit program's on the same capture."""
    if not results:
        return []
    two = len(b.daemons) > 1
    who = list(b.daemons) if two else ["daemon"]
    L = ["## The daemon against the limit", "",
         "*Limit*: `bench/limit -v V -r CAPTURE -n 127.0.0.1:P`, the least an exporter of the "
         "same records must do with the best batching the kernel gives: it reads the capture "
         "with libpcap as the daemon does, makes the same records of every deleted state "
         "(record templates patched in place, constant interface indexes, no lookups), keeps "
         "one datagram open per record layout (v5 one, v9 and IPFIX four) so that every full "
         "datagram of a layout has one size, sends up to 64 of them (at most 65,507 bytes) in "
         "one sendmsg with a UDP_SEGMENT control message, and sends the templates on the "
         "daemon's schedule. Its runs alternate with the daemon's (best of each by CPU time); "
         "the sink counts the same data records of both, or the bench stops. *of limit* = limit "
         "CPU / daemon CPU, the daemon's states/s as a fraction of the limit's (target %.1f); "
         "*vs full* = the one-send floor of the tables below (read + the same records in full "
         "datagrams, one send() each) over the daemon's CPU." % LIMIT_TARGET, "",
         "| mix | states | v | %s | limit CPU s | %s | %s | limit states/s | %s | %s "
         "| limit datagrams | limit datagrams/send |"
         % tuple(" | ".join(what if what in ("of limit", "vs full") and not two else
                            "%s %s" % (p, what) for p in who)
                 for what in ("CPU s", "of limit", "states/s", "vs full", "datagrams")),
         "|---|---:|---:|%s" % ("---:|" * (4 + 5 * len(who)))]
    if two:
        L[4:4] = ["With `--compare`, the daemon under test (A) and the one it is compared with "
                  "(B) side by side against the same limit runs.", ""]
    for r in results:
        n = r["n"]
        for v in VERSIONS:
            lim = r[("limit", v)]
            ts = [r[tkey(v, d)] for d in b.daemons]
            full = ["%.2f" % ((r["read"].cpu + r[("full", v)].cpu) / t.cpu)
                    if ("full", v) in r else "-" for t in ts]
            cells = [r["mix"], fmt_n(n), str(v)]
            cells += ["%.3f" % t.cpu for t in ts] + ["%.3f" % lim.cpu]
            cells += ["%.2f" % (lim.cpu / t.cpu) for t in ts]
            cells += [fmt_rate(n / t.cpu) for t in ts] + [fmt_rate(n / lim.cpu)]
            cells += full + ["%d" % t.sink["datagrams"] for t in ts]
            cells += ["%d" % lim.sink["datagrams"],
                      "%.1f" % (lim.sink["datagrams"] / max(1, lim.counts.get("sends", 0)))]
            L.append("| %s |" % " | ".join(cells))
    L.append("")
    return L


def report(b, results, sysc, machine_info, elapsed, quick, live=None, v10_note="", fw=None,
           end_load=None):
    a = b.a
    L = []
    L.append("# tallyd benchmark")
    L.append("")
    L.append("Command: `bash bench/run.sh%s`, run time %.0f s." % (
        "".join(" " + x for x in a.cmdline), elapsed))
    L.append("")
    mi = machine_info
    L.append("Machine: %d CPUs (nproc), %s, Linux %s, libpcap %s, softflowd %s." % (
        mi["nproc"], mi["cpu"], mi["kernel"], mi["libpcap"], mi["softflowd"]))
    L.append("")
    load_text, loaded = load_lines(b, mi, results, end_load or benchlib.load())
    for line in load_text:
        L.append(line)
        L.append("")
    if len(b.daemons) > 1:
        L.append("Daemons: A = `%s`, B = `%s` (`--compare`); the tables and targets without a "
                 "letter are A's." % (b.daemons["A"], b.daemons["B"]))
        L.append("")
    if a.host_routes:
        L.append("Routing: this machine's own table (not root: no namespace of the benchmark's "
                 "own), so the interface lookups may cost differently elsewhere.")
    else:
        L.append("Routing: a network namespace laid out like a small firewall (bench/netns.sh): "
                 "lan0 with the inside networks, wan0 with the IPv4 and IPv6 default routes, "
                 "forwarding on; the sink listens on that namespace's loopback. %s" % (
                     "The loopback's receive (the delivery of each datagram to the sink) is "
                     "steered to CPU %s (RPS) and the daemons and floors run on the other CPUs, "
                     "so that the sink's receive is not counted in the sender's CPU time, as with "
                     "a collector on its own host." % os.environ["TALLYD_BENCH_SINK_CPU"]
                     if "TALLYD_BENCH_SINK_CPU" in os.environ else
                     "The loopback's receive is not steered (fewer than four CPUs, or "
                     "TALLYD_BENCH_STEER=0): the sink's receive is counted in the sender's CPU "
                     "time."))
    L.append("")
    L.append("Captures: `pfsyncgen --random N --seed %d --mix MIX --per-msg 1-8` (20%% IPv6, 1%% "
             "of states with a counter above 2^32, both directions), and for softflowd the same "
             "connections as Ethernet packets (`--packets-out`, 10 packets each)." % a.seed)
    L.append("")
    L.append("How it is measured. Every program runs alone, single-threaded, into a counting "
             "UDP sink on 127.0.0.1 (recvmmsg, 512 MiB receive buffer, its own process). *Time* "
             "is the CPU time of the measured process, user + sys from wait4 (the work never "
             "blocks, so it is its wall time without scheduling noise; wall time is shown too); "
             "each figure is the best of %d runs (%d above 10^6 states). *Full floor* = time(read) + time(full send): "
             "read = libpcap reading the same capture with an empty pcap_loop callback; full "
             "send = the records the sink counted, packed into full datagrams as the daemon "
             "fills them (v5: 30 records each; v9 and IPFIX: the received records in their "
             "order, a datagram per template with one data set, the template set in the first "
             "datagram begun and after each one received; v9 filled to 1472 bytes, a record "
             "placed only while the datagram's exact length with it fits: header, templates, "
             "flowset header, records, pad to 4; IPFIX filled to 1452 bytes, a record placed only "
             "while its room fits: pad and set header unless it joins the open set, the "
             "record, 3 pad bytes), on a connected UDP "
             "socket, one send() each, nothing else. *Sent floor* = the same with the datagrams "
             "tallyd actually sent (their sizes taken from the sink). *vs full* and *vs sent* = "
             "floor time / tallyd time, i.e. tallyd's states/s as a fraction of that floor's. "
             "The floors send each datagram alone; tallyd sends those of one size together, "
             "segmented by the kernel (UDP_SEGMENT), and can come out above them."
             % (a.reps, a.large_reps))
    L.append("")
    if v10_note:
        L.append(v10_note)
        L.append("")
    L += limit_lines(b, results)
    if plots.plt is None and (results or live):
        L += [plots.MISSING, ""]
    L += plots.cpu_figure(a.out, results, VERSIONS, b.daemons,
                          [(m, MIX_TEXT[m]) for m in MIXES], tkey)
    for mix in MIXES:
        rows = [r for r in results if r["mix"] == mix]
        if not rows:
            continue
        L.append("## %s" % MIX_TEXT[mix])
        L.append("")
        L.append("| states | v | datagrams | tallyd states/s | datagrams/s | CPU us/state | wall s "
                 "| peak RSS KiB | read s | sent send s | sent floor states/s | vs sent "
                 "| full datagrams | full send s | full floor states/s | vs full |")
        L.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in rows:
            for v in VERSIONS:
                t, rd, sd = r[("tallyd", v)], r["read"], r[("send", v)]
                n = r["n"]
                floor = rd.cpu + sd.cpu
                if ("full", v) in r:
                    fd = r[("full", v)]
                    ff = rd.cpu + fd.cpu
                    full = "%d | %.3f | %s | %.2f" % (t.sink["full_datagrams"], fd.cpu,
                                                      fmt_rate(n / ff), ff / t.cpu)
                else:
                    full = "- | - | - | -"
                L.append("| %s | %d | %d | %s | %s | %.3f | %.3f | %d | %.3f | %.3f | %s | %.2f "
                         "| %s |"
                         % (fmt_n(n), v, t.sink["datagrams"], fmt_rate(n / t.cpu),
                            fmt_rate(t.sink["datagrams"] / t.cpu), 1e6 * t.cpu / n, t.wall,
                            t.maxrss, rd.cpu, sd.cpu, fmt_rate(n / floor), floor / t.cpu, full))
        L.append("")
        if len(b.daemons) > 1:
            L += compare_lines(b, rows)
        sf = [r for r in rows if ("softflowd", 5) in r]
        if sf:
            L.append("softflowd on the per-packet capture of the same connections "
                     "(`softflowd -d -r PCAP -n 127.0.0.1:P -v V`, `-6` with v9):")
            L.append("")
            L.append("| connections | packets | v | softflowd conn/s | its datagrams | its records "
                     "| peak RSS KiB | tallyd states/s | tallyd / softflowd | floor / softflowd |")
            L.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
            for r in sf:
                n = r["n"]
                for v in VERSIONS:
                    if ("softflowd", v) not in r:
                        continue
                    s, t = r[("softflowd", v)], r[("tallyd", v)]
                    floor = r["read"].cpu + r[("full", v) if ("full", v) in r else ("send", v)].cpu
                    L.append("| %s | %d | %d | %s | %d | %d | %d | %s | %.1f | %.1f |"
                             % (fmt_n(n), 10 * n, v, fmt_rate(n / s.cpu), s.sink["datagrams"],
                                s.sink["records"], s.maxrss, fmt_rate(n / t.cpu),
                                s.cpu / t.cpu, s.cpu / floor))
            L.append("")
    # correctness of what was counted
    L.append("## What the sink received")
    L.append("")
    L.append("| mix | states | %s | sink drops |"
             % " | ".join("v%d data records (expected)" % v for v in VERSIONS))
    L.append("|---|---:|%s---:|" % ("---:|" * len(VERSIONS)))
    for r in results:
        tot = r["totals"]
        drops = max(r[(k, v)].sink["dropped"] for k in ("tallyd", "send", "full")
                    for v in VERSIONS if (k, v) in r)
        L.append("| %s | %s | %s | %d |" % (
            r["mix"], fmt_n(r["n"]), " | ".join(
                "%d (%s)" % (r[("tallyd", v)].sink["data_records"],
                             tot.get(EXPECTED_KEY[v], "?")) for v in VERSIONS), drops))
    L.append("")
    L.append("v5 expected is pfsyncgen's own count of the flows of the capture; tallyd spreads a "
             "counter above 2^32 over chunks that each carry packets, so v5 may send a few more "
             "records than that count (the 1% big states).")
    L.append("")
    live_lines, live_verdicts, live_targets = live_report(live, quick, b.daemons)
    L += live_lines
    L += plots.live_figure(a.out, live, b.daemons)
    fw_lines, fw_targets, fw_verdicts = forwarding_report(fw, b.daemons)
    L += fw_lines
    if sysc:
        L.append("## System calls per exported state (strace -c -f, %s states, %s mix)"
                 % (fmt_n(SYSCALL_N), "high"))
        L.append("")
        L.append("| v | syscalls | per state | per datagram | datagrams | main calls |")
        L.append("|---:|---:|---:|---:|---:|---|")
        for v in VERSIONS:
            total, calls, sink = sysc[v]
            main = ", ".join("%s %d" % (k, c) for k, c in
                             sorted(calls.items(), key=lambda kv: -kv[1])[:6])
            L.append("| %d | %d | %.3f | %.2f | %d | %s |" % (
                v, total, total / SYSCALL_N, total / max(1, sink["datagrams"]),
                sink["datagrams"], main))
        L.append("")
        L.append("The floor needs one read per MiB of capture (libpcap reads a capture file "
                 "through stdio, given a buffer of 1 MiB: the daemon, the limit and the read "
                 "floor alike) and one send per datagram.")
        L.append("")
    # targets
    L.append("## Targets")
    L.append("")
    L.append("| target | v | mix | measured | result |")
    L.append("|---|---:|---|---:|---|")
    verdicts = []
    tgt = [r for r in results
           if r["n"] == (TARGET_N if not quick else max(x["n"] for x in results))] if results else []
    # The full floor at 10^6 and, when the run has it, 10^7 states.
    full_tgt = ([r for r in results if r["n"] in FULL_TARGET_NS] if not quick else tgt)
    two = len(b.daemons) > 1
    for d in b.daemons:
        tag = d + ": " if two else ""
        for r in full_tgt:
            for v in FULL_VERSIONS:
                if ("full", v) not in r:
                    continue  # IPFIX when the daemon does not take -v 10
                t, rd, fd = r[tkey(v, d)], r["read"], r[("full", v)]
                f = (rd.cpu + fd.cpu) / t.cpu
                ok = f >= FULL_FLOOR_TARGET
                verdicts.append(ok)
                L.append("| %sstates/s >= %.1f x full-datagram floor at %s | %d | %s | %.2f | %s |"
                         % (tag, FULL_FLOOR_TARGET, fmt_n(r["n"]), v, r["mix"], f,
                            "pass" if ok else "FAIL"))
            for v in VERSIONS:
                t, lim = r[tkey(v, d)], r[("limit", v)]
                f = lim.cpu / t.cpu
                ok = f >= LIMIT_TARGET
                verdicts.append(ok)
                L.append("| %sstates/s >= %.1f x limit at %s | %d | %s | %.2f | %s |"
                         % (tag, LIMIT_TARGET, fmt_n(r["n"]), v, r["mix"], f,
                            "pass" if ok else "FAIL"))
        # softflowd's column stays in the tables above as a comparison, not a target of its own.
        for r in tgt:
            if tkey(10, d) not in r or tkey(9, d) not in r:
                continue
            x = r[tkey(9, d)].cpu / r[tkey(10, d)].cpu
            ok = x >= IPFIX_VS_V9_TARGET
            verdicts.append(ok)
            L.append("| %sv10 states/s >= %.1f x v9 at %s | 10 | %s | %.2f | %s |" % (
                tag, IPFIX_VS_V9_TARGET, fmt_n(r["n"]), r["mix"], x, "pass" if ok else "FAIL"))
        ns = sorted({r["n"] for r in results})
        for mix in MIXES:
            for v in VERSIONS:
                rss = [r[tkey(v, d)].maxrss for r in results if r["mix"] == mix]
                if not rss:
                    continue
                spread = max(rss) - min(rss)
                ok = spread <= RSS_FLAT_KB
                verdicts.append(ok)
                L.append("| %speak RSS flat within 1 MiB, %s..%s | %d | %s | %d..%d KiB (%+d) | %s |"
                         % (tag, fmt_n(ns[0]), fmt_n(ns[-1]), v, mix, min(rss), max(rss), spread,
                            "pass" if ok else "FAIL"))
    L += live_targets
    verdicts += live_verdicts
    L += fw_targets
    verdicts += fw_verdicts
    L.append("")
    if quick:
        L.append("Quick mode: sizes up to 10^5 only, so the targets above are checked at 10^5 "
                 "and are indicative, and live runs are %s s at 10^5 and 0.9 of the file-mode "
                 "rate only; the full run checks them at 10^6 (the full floor at 10^7 as well), "
                 "10 s a rate." %
                 (live["seconds"] if live else "-"))
        L.append("")
    ok = all(verdicts)
    L.append("Exit status %d: %s." % (
        0 if ok else 3, "every target above met in this run" if ok else
        "a target above missed in this run" + (
            ", on a loaded machine (see Load above): it may be the machine's" if loaded else "")))
    L.append("")
    text = "\n".join(L)
    return text, ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--tallyd", required=True)
    ap.add_argument("--pfsyncgen", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--large-reps", type=int, default=3,
                    help="runs of each program above 10^6 states (best of them)")
    ap.add_argument("--sizes", default=None, help="comma-separated state counts")
    ap.add_argument("--mixes", default=",".join(MIXES))
    ap.add_argument("--host-routes", action="store_true",
                    help="run in this machine's own network namespace (not bench/netns.sh)")
    ap.add_argument("--no-live", action="store_true", help="leave out the live capture runs")
    ap.add_argument("--live-only", action="store_true", help="the live capture runs alone")
    ap.add_argument("--forwarding-only", action="store_true",
                    help="v9 with IPv6 forwarding off against on, alone")
    ap.add_argument("--compare", metavar="BIN",
                    help="a second daemon binary measured beside --tallyd, every row")
    ap.add_argument("--cmdline", default=None, help=argparse.SUPPRESS)
    a = ap.parse_args()
    # What the report's command line shows: the options a user gave, not run.sh's own.
    own = {"--bin", "--tallyd", "--pfsyncgen", "--work", "--out"}
    argv, a.cmdline = sys.argv[1:], []
    while argv:
        x = argv.pop(0)
        if x in own:
            argv.pop(0)
        elif x.split("=")[0] not in own:
            a.cmdline.append(x)
    global MEASURE
    MEASURE = os.path.join(a.bin, "measure")
    for tool in ("softflowd", "strace"):
        if shutil.which(tool) is None:
            sys.exit("bench: %s is not installed (apt-get install -y %s)" % (tool, tool))
    if a.sizes:
        sizes = [int(float(x)) for x in a.sizes.split(",")]
    else:
        sizes = [10**4, 10**5] if a.quick else [10**4, 10**5, 10**6, 10**7]
    # IPFIX beside v5 and v9 once the daemon takes -v 10 (it refuses before reading -h if not).
    global VERSIONS
    v10 = [subprocess.run([t, "-v", "10", "-h"], capture_output=True, text=True)
           for t in [a.tallyd] + ([a.compare] if a.compare else [])]
    if len({x.returncode == 0 for x in v10}) > 1:
        sys.exit("bench: one of --tallyd and --compare takes -v 10 and the other does not")
    v10 = v10[0]
    if v10.returncode == 0:
        VERSIONS = (5, 9, 10)
        v10_note = ("IPFIX (`-v 10`) runs beside v5 and v9; its full floor packs the records "
                    "received into messages of at most 1452 bytes, one per template (see *Full "
                    "floor*).")
    else:
        v10_note = ("IPFIX left out: `tallyd -v 10` says \"%s\"."
                    % (v10.stderr.strip().splitlines() or ["?"])[-1])
    log(v10_note)
    b = Bench(a)
    t0 = time.time()
    mi = benchlib.machine()
    mi["softflowd"] = softflowd_version()
    results = []
    sysc = None
    if not a.live_only and not a.forwarding_only:
        soft_n = max(s for s in sizes if s <= TARGET_N)
        for mix in a.mixes.split(","):
            for n in sizes:
                reps = a.reps if n <= TARGET_N else a.large_reps
                log("%s %s (best of %d)" % (mix, fmt_n(n), reps))
                results.append(b.point(mix, n, reps, with_softflowd=(n == soft_n)))
        log("syscalls")
        sysc = b.syscalls("high", SYSCALL_N)
    fw = None
    if a.host_routes:
        log("IPv6 forwarding off left out (no namespace)")
    elif not a.live_only:
        n = 10**5 if a.quick else TARGET_N
        log("IPv6 forwarding off and on, %s (best of %d)" % (fmt_n(n), a.reps))
        fw = b.forwarding(n, a.reps)
    live = None
    if a.no_live or a.host_routes or a.forwarding_only:
        log("live runs left out (%s)" % ("no namespace" if a.host_routes else
                                         "--no-live" if a.no_live else "--forwarding-only"))
    else:
        log("live")
        live = Live(b).scenario(a.quick, results)
    end_load = benchlib.load()
    text, ok = report(b, results, sysc, mi, time.time() - t0, a.quick, live, v10_note, fw,
                      end_load)
    with open(a.out, "w") as f:
        f.write(text + "\n")
    print(text)
    log("report: %s" % a.out)
    return 0 if ok else 3


if __name__ == "__main__":
    sys.exit(main())
