#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""tallyd's states/s reading a capture while the routing table is large and changing: one
network namespace per table (bench/netns.sh's layout plus extra prefixes of one family over two
veth devices), `tallyd -d -v V -r CAPTURE` into the sink without route changes and with 100 and
1,000 changes a second made in the background. Run through bench/route_daemon.sh, which builds
what this needs; it runs itself with --point inside each namespace."""

import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as bench  # noqa: E402  (the sink, the summary parser, the machine)

FAMILIES = ("ipv4", "ipv6")
MAP_SIZES = (10, 1000, 100000)  # interface maps (-M), beside the plain table's kept answers
FULL_SIZES = (0, 10**3, 10**4, 10**5, 10**6)
QUICK_SIZES = (0, 10**3, 10**5)
FULL_CHANGES = (0, 100, 1000)
QUICK_CHANGES = (0, 1000)
FULL_STATES, QUICK_STATES = 10**6, 2 * 10**5
STARTUP_STATES = 50  # both families among them
# The prefixes over the outside addresses (100.64.0.0 + rank, 2001:db8::rank): at most this many,
# the rest scattered where no address of the capture goes.
COVER = 4096
EXPECTED_KEY = bench.EXPECTED_KEY
DEVICES = ("a0", "a1")
log = bench.log


# ---- the table ----------------------------------------------------------------------------

def dotted(a):
    return "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)


def prefix_v4(i):
    """The i-th IPv4 table prefix. The first COVER are 100.64.0.0/24 up (100.64.0.0/12 at 4096),
    every 16th widened to the /22 it ends; then distinct /24s over 11.0.0.0 - 42.255.255.255
    (an odd multiplier is a bijection modulo 2^21), away from every address the daemon meets."""
    if i < COVER:
        net = 0x64400000 + i * 256
        return dotted(net & 0xfffffc00) + "/22" if i % 16 == 15 else dotted(net) + "/24"
    return dotted(0x0b000000 + ((i * 2654435761) & 0x1fffff) * 256) + "/24"


def v6_48(hi):
    return "%x:%x:%x::" % (hi >> 32, (hi >> 16) & 0xffff, hi & 0xffff)


def prefix_v6(i):
    """The i-th IPv6 table prefix: 2001:db8:0::/48 up first (the outside addresses all sit in
    the first), every 16th widened to the /46 it ends; then distinct /48s over 2400::/12."""
    if i < COVER:
        hi = 0x20010db80000 + i
        return v6_48(hi & ~3) + "/46" if i % 16 == 15 else v6_48(hi) + "/48"
    return v6_48((0x240 << 36) | ((i * 0x9E3779B97) & ((1 << 36) - 1))) + "/48"


PREFIX = {"ipv4": prefix_v4, "ipv6": prefix_v6}
# What the changes move about on the plain table: prefixes over the outside addresses.
SPARE = {"ipv4": lambda k: "100.64.%d.0/24" % k, "ipv6": lambda k: "2001:db8:%x::/48" % k}
IP_FAMILY = {"ipv4": "-4", "ipv6": "-6"}


def sh(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def route_count(family):
    out = subprocess.run(["ip", IP_FAMILY[family], "-o", "route", "show"], check=True,
                         capture_output=True).stdout
    return out.count(b"\n")


def kernel_kb():
    """The kernel's own allocations (slab and vmalloc), where a routing table lives."""
    kb = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.split(":")[0] in ("Slab", "VmallocUsed"):
                kb += int(line.split()[1])
    return kb


def settle(limit=10.0):
    """Waits until no address is tentative: a duplicate detection ending during a run would be
    an announcement of its own."""
    t0 = time.time()
    while time.time() - t0 < limit:
        out = subprocess.run(["ip", "-6", "addr", "show", "tentative"], capture_output=True,
                             text=True).stdout
        if not out.strip():
            return
        time.sleep(0.1)


class Churn:
    """`ip -force -batch -` fed by a thread: a deletion and an addition back (on either device)
    of a random table prefix per pair, paced every 10 ms, at most ten minutes."""

    def __init__(self, family, prefixes, per_second, seed=1):
        self.family, self.prefixes, self.rate = family, prefixes, per_second
        self.rng = random.Random(seed)
        self.stop_ev = threading.Event()
        self.pairs = 0
        self.ip = subprocess.Popen(["ip", IP_FAMILY[family], "-force", "-batch", "-"],
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.t0 = time.monotonic()
        self.thread = threading.Thread(target=self.feed, daemon=True)
        self.thread.start()

    def pick(self):
        if self.prefixes > 0:
            return PREFIX[self.family](self.rng.randrange(self.prefixes))
        return SPARE[self.family](self.rng.randrange(256))

    def feed(self):
        done = 0.0
        for tick in range(1, 100 * 600):
            if self.stop_ev.is_set():
                break
            due = self.rate * tick / 100.0
            lines = []
            while done + 2 <= due:
                p = self.pick()
                lines.append("route del %s\nroute add %s dev %s\n"
                             % (p, p, DEVICES[self.rng.randrange(2)]))
                done += 2
            if lines:
                try:
                    self.ip.stdin.write("".join(lines).encode())
                    self.ip.stdin.flush()
                except BrokenPipeError:
                    break
                self.pairs += len(lines)
            left = self.t0 + tick * 0.01 - time.monotonic()
            if left > 0:
                time.sleep(left)

    def stop(self):
        """Stops feeding after a whole pair, lets ip finish what it was given; the changes a
        second it kept."""
        self.stop_ev.set()
        self.thread.join(5)
        secs = time.monotonic() - self.t0
        self.killed = False
        if self.thread.is_alive():
            # Blocked on a full pipe: ip is stuck behind the kernel; what it was given goes.
            self.ip.kill()
            self.killed = True
            self.thread.join()
        try:
            self.ip.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.ip.wait(10)
        except subprocess.TimeoutExpired:
            self.ip.kill()
            self.killed = True
            self.ip.wait(5)
        return 2 * self.pairs / secs


def map_text(lines):
    """An interface map of that many lines: the defaults and the inside networks of the
    capture, then the table prefixes of both families in turn (those over the outside
    addresses first), on two interfaces."""
    out = ["0.0.0.0/0 1", "::/0 1", "10.0.0.0/8 2", "fd00::/8 2"]
    k = 0
    while len(out) < lines:
        out.append("%s %d" % (prefix_v4(k), 3 + k % 2))
        if len(out) < lines:
            out.append("%s %d" % (prefix_v6(k), 3 + k % 2))
        k += 1
    return "\n".join(out[:lines]) + "\n"


# ---- inside one namespace -----------------------------------------------------------------

def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def daemon_run(bin_dir, cmd_of_port, timeout):
    """One run under measure into a fresh sink. Past timeout seconds the daemon (measure's
    child) is killed by its PID and the run says so: its CPU time so far is then a lower bound."""
    sink = bench.Sink(os.path.join(bin_dir, "sink"))
    timed_out = False
    try:
        with tempfile.TemporaryFile() as err, \
                tempfile.NamedTemporaryFile("r", suffix=".ru") as ru:
            m = subprocess.Popen([os.path.join(bin_dir, "measure"), ru.name] +
                                 cmd_of_port(sink.port), stdout=subprocess.DEVNULL, stderr=err,
                                 stdin=subprocess.DEVNULL)
            try:
                m.wait(timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                for pid in children(m.pid):
                    os.kill(pid, signal.SIGKILL)
                try:
                    m.wait(30)
                except subprocess.TimeoutExpired:
                    m.kill()
                    m.wait(5)
            v = bench.keyvals(ru.read())
            err.seek(0)
            text = err.read().decode(errors="replace")
        counts = sink.finish()
    finally:
        sink.stop()
    if "status" not in v:
        raise RuntimeError("measure failed: %s" % text[-500:])
    if v["status"] != 0 and not timed_out:
        raise RuntimeError("tallyd failed (%d): %s" % (v["status"], text[-500:]))
    lines = [l for l in text.splitlines() if "summary frames=" in l]
    return {"cpu": (v["user_us"] + v["sys_us"]) / 1e6, "sys": v["sys_us"] / 1e6,
            "wall": v["wall_us"] / 1e6, "maxrss": v["maxrss_kb"], "sink": counts,
            "summary": bench.summary_of(text), "summary_line": lines[-1] if lines else "",
            "timed_out": timed_out}


def point(p):
    """One table: set up, load, the runs at each rate of changes. Returns a dict for JSON."""
    family, n = p["family"], p["prefixes"]
    sh("ip", "link", "set", "lo", "up")
    for i, dev in enumerate(DEVICES):
        sh("ip", "link", "add", dev, "type", "veth", "peer", "name", "b%d" % i)
        for d in (dev, "b%d" % i):
            # No link-local addresses: their detection would end in the middle of a run.
            sh("ip", "link", "set", d, "addrgenmode", "none")
            sh("ip", "link", "set", d, "up")
    settle()
    res = {"family": family, "prefixes": n, "runs": []}
    base = route_count(family)
    mem0 = kernel_kb()
    t0 = time.monotonic()
    if n > 0:
        batch = os.path.join(p["tmp"], "table.%d.batch" % os.getpid())
        f = PREFIX[family]
        with open(batch, "w") as out:
            out.writelines("route add %s dev %s\n" % (f(i), DEVICES[i % 2]) for i in range(n))
        mem0 = kernel_kb()
        t0 = time.monotonic()
        subprocess.run(["ip", IP_FAMILY[family], "-force", "-batch", batch],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.remove(batch)
    res["load_s"] = time.monotonic() - t0
    res["loaded"] = route_count(family) - base
    res["table_mb"] = max(0, kernel_kb() - mem0) / 1024
    log("  %s: %d prefixes loaded in %.1f s (%d in the table, %.0f MB)"
        % (family, n, res["load_s"], res["loaded"], res["table_mb"]))
    settle()
    for rate in p["changes"]:
        churn = Churn(family, n, rate) if rate > 0 else None
        if churn:
            time.sleep(0.3)  # under way before the first run starts
        runs = {v: [] for v in p["versions"]}
        startup = {v: [] for v in p["versions"]}
        try:
            for _ in range(p["reps"]):
                for v in p["versions"]:
                    if any(r["timed_out"] for r in runs[v]):
                        continue  # once is enough to know
                    # What the daemon spends before its first states: start-up and the first
                    # reading of the tables (a capture of a few states of both families).
                    startup[v].append(daemon_run(p["bin"], lambda port, v=v: [
                        p["tallyd"], "-d", "-v", str(v), "-r", p["startup_capture"], "-n",
                        "127.0.0.1:%d" % port], p["timeout"]))
                    runs[v].append(daemon_run(p["bin"], lambda port, v=v: [
                        p["tallyd"], "-d", "-v", str(v), "-r", p["capture"], "-n",
                        "127.0.0.1:%d" % port], p["timeout"]))
                    if runs[v][-1]["timed_out"]:
                        log("  %s %d prefixes, %d changes/s, v%d: stopped after %d s"
                            % (family, n, rate, v, p["timeout"]))
        finally:
            kept = churn.stop() if churn else 0.0
        if churn and churn.killed:
            res.setdefault("notes", []).append(
                "%d changes/s: ip was stuck and killed; %d prefixes in the table after it"
                % (rate, route_count(family) - base))
        if rate > 0 and n == 0:
            # The plain table again for the next rate: the spares the changes added, away.
            dels = "".join("route del %s\n" % SPARE[family](k) for k in range(256))
            subprocess.run(["ip", IP_FAMILY[family], "-force", "-batch", "-"], input=dels.encode(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for v in p["versions"]:
            done = [r for r in runs[v] if not r["timed_out"]] or runs[v]
            best = min(done, key=lambda r: r["cpu"])
            first = min((r["cpu"] for r in startup[v] if not r["timed_out"]), default=None)
            res["runs"].append({"changes": rate, "kept_rate": kept, "v": v, "best": best,
                                "startup": first,
                                "all": [{"cpu": r["cpu"], "sink": r["sink"],
                                         "summary": r["summary"], "timed_out": r["timed_out"]}
                                        for r in runs[v]]})
    # The interface map instead of the kernel, on the plain table: the same capture and runs.
    if n == 0 and family == "ipv4":
        for lines in p.get("maps", []):
            path = os.path.join(p["tmp"], "ifmap.%d.%d.txt" % (lines, os.getpid()))
            with open(path, "w") as f:
                f.write(map_text(lines))
            for v in p["versions"]:
                def cmd(capture, v=v):
                    return lambda port: [p["tallyd"], "-d", "-v", str(v), "-M", path, "-r",
                                         capture, "-n", "127.0.0.1:%d" % port]
                runs, startup = [], []
                for _ in range(p["reps"]):
                    # start-up and the reading of the map, as the plain table's start-up runs
                    startup.append(daemon_run(p["bin"], cmd(p["startup_capture"]), p["timeout"]))
                    runs.append(daemon_run(p["bin"], cmd(p["capture"]), p["timeout"]))
                best = min(runs, key=lambda r: r["cpu"])
                res.setdefault("map_runs", []).append(
                    {"lines": lines, "v": v, "best": best,
                     "startup": min(r["cpu"] for r in startup),
                     "all": [{"cpu": r["cpu"], "sink": r["sink"], "summary": r["summary"],
                              "timed_out": r["timed_out"]} for r in runs]})
            os.remove(path)
    # The devices away and their routes with them, so that the namespace's end costs nothing
    # behind the next table's back.
    t0 = time.monotonic()
    for dev in DEVICES:
        sh("ip", "link", "del", dev)
    res["unload_s"] = time.monotonic() - t0
    return res


# ---- the driver ---------------------------------------------------------------------------

def revision(top):
    """The tree the daemon was built from: the lookup code changes, so say which one ran."""
    r = subprocess.run(["git", "-C", top, "describe", "--always", "--dirty"],
                       capture_output=True, text=True)
    return r.stdout.strip() or "unknown"


def run_point(a, family, n, capture):
    env = dict(os.environ)
    env.pop("TALLYD_BENCH_NETNS", None)  # netns.sh makes a namespace only when it is unset
    args = {"family": family, "prefixes": n, "changes": a.changes, "reps": a.reps,
            "versions": a.versions, "bin": a.bin, "tallyd": a.tallyd, "capture": capture,
            "tmp": a.work, "timeout": a.timeout, "startup_capture": a.startup_capture,
            "maps": a.maps}
    out = subprocess.run([os.path.join(a.top, "bench", "netns.sh"), sys.executable,
                          os.path.abspath(__file__), "--point", json.dumps(args)],
                         env=env, stdout=subprocess.PIPE, text=True, timeout=1800)
    if out.returncode != 0:
        raise RuntimeError("point %s %d failed (%d)" % (family, n, out.returncode))
    return json.loads(out.stdout.strip().splitlines()[-1])


def check(run, totals, v):
    """What went missing in a run: records the sink lacks against the capture's totals, sink
    drops, the daemon's own losses, states it did not count."""
    s, k = run["summary"], run["sink"]
    return {"lost": totals[EXPECTED_KEY[v]] - k.get("data_records", 0),
            "sink_drops": k.get("dropped", 0),
            "daemon_lost": s.get("flows_lost", 0) + s.get("send_failed", 0),
            "states_short": totals["states"] - s.get("states", 0)}


def line_of(pt, r, base, totals):
    """The point's line; sets the figures the report takes from r. A run stopped at the time
    limit gives bounds (states/s below states / its CPU time so far) and no record check."""
    b, s = r["best"], r["best"]["summary"]
    states = totals["states"]
    worst = {}
    for x in r["all"]:
        if x.get("timed_out"):
            continue
        for key, val in check(x, totals, r["v"]).items():
            worst[key] = val if abs(val) > abs(worst.get(key, 0)) else worst.get(key, 0)
    r["timed_out"] = b.get("timed_out", False)
    r["states_s"] = states / b["cpu"]
    r["fraction"] = r["states_s"] / base[0] if base else None
    # After the start-up: the rate a daemon that has read its tables keeps.
    after = b["cpu"] - (r["startup"] or 0)
    r["after_s"] = states / after if after > 0 and not b.get("timed_out") else None
    r["fraction_after"] = r["after_s"] / base[1] if base and r["after_s"] else None
    r["worst"] = worst
    r["ok"] = not any(worst.values())
    lt = "<" if r["timed_out"] else "="
    return ("family=%s prefixes=%d changes/s=%d v=%d states/s%s%.0f fraction%s%s "
            "startup_s=%s after/s=%s fraction_after=%s cpu_s%s%.3f sys_s=%.3f maxrss_kb=%d records=%d expected=%d lost=%s asked=%d kept=%d failed=%d "
            "changes_kept/s=%.0f%s%s" % (
                pt["family"], pt["prefixes"], r["changes"], r["v"], lt, r["states_s"], lt,
                fmt_frac(r["fraction"]),
                "-" if r["startup"] is None else "%.3f" % r["startup"],
                "-" if r["after_s"] is None else "%.0f" % r["after_s"],
                fmt_frac(r["fraction_after"]), ">" if r["timed_out"] else "=",
                b["cpu"], b["sys"], b["maxrss"], b["sink"].get("data_records", 0),
                totals[EXPECTED_KEY[r["v"]]], "-" if r["timed_out"] else worst.get("lost", 0),
                s.get("lookups_kernel", 0), s.get("lookups_kept", 0), s.get("lookups_failed", 0),
                r["kept_rate"], " TIMEOUT (stopped, no summary)" if r["timed_out"] else "",
                "" if r["ok"] else " MISMATCH " + " ".join(
                    "%s=%d" % kv for kv in worst.items() if kv[1])))


def map_line_of(r, base, totals):
    """The line of a run with an interface map; sets the figures the report takes from r."""
    b, s = r["best"], r["best"]["summary"]
    worst = {}
    for x in r["all"]:
        for key, val in check(x, totals, r["v"]).items():
            worst[key] = val if abs(val) > abs(worst.get(key, 0)) else worst.get(key, 0)
    r["states_s"] = totals["states"] / b["cpu"]
    r["fraction"] = r["states_s"] / base[0] if base else None
    after = b["cpu"] - r["startup"]
    r["after_s"] = totals["states"] / after if after > 0 else None
    r["fraction_after"] = r["after_s"] / base[1] if base and r["after_s"] else None
    r["worst"] = worst
    r["ok"] = not any(worst.values()) and not b["timed_out"]
    return ("map lines=%d v=%d states/s=%.0f fraction_of_kept=%s startup_s=%.3f after/s=%s "
            "fraction_after=%s cpu_s=%.3f maxrss_kb=%d "
            "records=%d expected=%d lost=%d map=%d unmapped=%d kernel=%d%s" % (
                r["lines"], r["v"], r["states_s"], fmt_frac(r["fraction"]), r["startup"],
                "-" if r["after_s"] is None else "%.0f" % r["after_s"],
                fmt_frac(r["fraction_after"]), b["cpu"],
                b["maxrss"], b["sink"].get("data_records", 0), totals[EXPECTED_KEY[r["v"]]],
                worst.get("lost", 0), s.get("lookups_map", 0), s.get("lookups_unmapped", 0),
                s.get("lookups_kernel", 0), "" if r["ok"] else " MISMATCH"))


def fmt_frac(x):
    if x is None:
        return "-"
    return "%.2f" % x if x >= 0.1 else "%.3f" % x


def fmt_p(n):
    return "0 (plain)" if n == 0 else bench.fmt_n(n)


def report(a, points, totals, mi, elapsed, cmdline, states):
    L = ["# tallyd states/s against a large, changing routing table", ""]
    L.append("Command: `%s`, run time %.0f s; tallyd built from %s." % (
        cmdline, elapsed, mi["revision"]))
    L.append("")
    L.append("Machine: %d CPUs (nproc), %s, %d MB, Linux %s; load average %.1f at the start."
             % (mi["nproc"], mi["cpu"], mi["mem_mb"], mi["kernel"], mi["load"]))
    L.append("")
    L.append("Capture: `pfsyncgen --random %d --seed 1 --mix zipf --per-msg 1-8` (%d states, "
             "%d IPv6; inside 10.0.0.1 up and fd00:0:0:1::1 up, outside 100.64.0.0 + rank and "
             "2001:db8::rank, rank Zipf over 10^6). Each table in a network namespace of its own "
             "(bench/netns.sh's layout: lan0, wan0 with the default routes, forwarding on) with "
             "two more veth devices, a0 and a1, that the extra prefixes alternate over: the "
             "first up to 4,096 cover the outside addresses (IPv4 100.64.0.0/24 up, every 16th "
             "a /22; IPv6 2001:db8:0::/48 up, every 16th a /46), the rest are scattered /24s "
             "over 11.0.0.0 - 42.255.255.255 or /48s over 2400::/12. Changes: `ip -force -batch "
             "-` fed every 10 ms with a deletion and an addition back (on a0 or a1) of random "
             "table prefixes (on the plain table: of 100.64.X.0/24 or 2001:db8:X::/48, removed "
             "again after the rate), started 0.3 s before the first run and stopped after the "
             "last." % (states, states, totals.get("states_inet6", 0)))
    L.append("")
    L.append("Each figure: `tallyd -d -v V -r CAPTURE -n 127.0.0.1:PORT` into the counting sink "
             "on the namespace's loopback, best of %s by CPU time. *states/s* = the "
             "capture's states / the daemon's CPU time (user + sys from wait4); *fraction* = "
             "states/s over the plain table's without changes, same family and version; "
             "*start-up s* = the CPU time of the same command on a capture of %d states of "
             "both families (start-up and the first reading of the tables, paid once per "
             "daemon); *states/s after it* = the capture's states / (CPU time - start-up s), "
             "the rate a daemon keeps once it has read its tables, and *fraction after it* "
             "the same against the plain table's; *of it sys* = "
             "the kernel's share of the CPU time (system calls: lookups, table reads); "
             "*maxrss* = the daemon's peak resident size; *records* = data records the sink "
             "received (expected: pfsyncgen --totals), *lost* = expected - records (the worst "
             "of the runs); *kernel*, *kept*, *failed* = the summary's lookups_kernel, "
             "lookups_kept, lookups_failed; *changes/s kept* = the changes the feeder handed "
             "to ip a second." % ("%d runs" % a.reps if a.reps > 1 else "one run", STARTUP_STATES))
    L.append("")
    L.append("## Tables")
    L.append("")
    L.append("*load s*: `ip -force -batch` of the table's prefixes; *kernel memory*: growth of "
             "Slab + VmallocUsed (/proc/meminfo, machine-wide) over the load; *removal s*: "
             "deleting a0 and a1, their routes with them, at the end.")
    L.append("")
    L.append("| family | prefixes | in the table | load s | kernel memory MB | removal s |")
    L.append("|---|---:|---:|---:|---:|---:|")
    for pt in points:
        L.append("| %s | %s | %d | %.1f | %.0f | %.1f |" % (
            pt["family"], fmt_p(pt["prefixes"]), pt["loaded"], pt["load_s"], pt["table_mb"],
            pt["unload_s"]))
    L.append("")
    for fam in FAMILIES:
        fp = [pt for pt in points if pt["family"] == fam]
        if not fp:
            continue
        L.append("## %s table" % ("IPv4" if fam == "ipv4" else "IPv6"))
        L.append("")
        L.append("| prefixes | changes/s | v | states/s | fraction | start-up s | states/s after it "
                 "| fraction after it | CPU s | of it sys | wall s "
                 "| maxrss KiB | records | lost | kernel | kept | failed | changes/s kept |")
        L.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:"
                 "|---:|---:|")
        for pt in fp:
            for r in pt["runs"]:
                b, s = r["best"], r["best"]["summary"]
                lt, gt = ("< ", "> ") if r["timed_out"] else ("", "")
                if r["timed_out"]:
                    lost = "stopped after %.0f s" % b["wall"]
                elif r["ok"]:
                    lost = "%d" % r["worst"]["lost"]
                else:
                    lost = "**%d** (%s)" % (r["worst"]["lost"], ", ".join(
                        "%s %d" % kv for kv in r["worst"].items() if kv[1]))
                L.append("| %s | %d | %d | %s%s | %s%s | %s | %s | %s | %s%.3f | %.3f | %.3f | %d "
                         "| %d | %s | %s | %s | %s | %s |" % (
                             fmt_p(pt["prefixes"]), r["changes"], r["v"], lt,
                             bench.fmt_rate(r["states_s"]), lt, fmt_frac(r["fraction"]),
                             "-" if r["startup"] is None else "%.3f" % r["startup"],
                             "-" if r["after_s"] is None else bench.fmt_rate(r["after_s"]),
                             fmt_frac(r["fraction_after"]), gt,
                             b["cpu"], b["sys"], b["wall"], b["maxrss"],
                             b["sink"].get("data_records", 0), lost,
                             s.get("lookups_kernel", "-"), s.get("lookups_kept", "-"),
                             s.get("lookups_failed", "-"),
                             "%.0f" % r["kept_rate"] if r["changes"] else "-"))
        L.append("")
        notes = [n for pt in fp for n in pt.get("notes", [])]
        for n in notes:
            L.append("- %s" % n)
        if notes:
            L.append("")
    map_runs = [r for pt in points for r in pt.get("map_runs", [])]
    if map_runs:
        L.append("## Interface map (-M) against the kept answers")
        L.append("")
        L.append("`tallyd -d -v V -M MAP -r CAPTURE` in the plain IPv4 table's namespace, right "
                 "after its runs, best of %s: every lookup answered by the map, the kernel never "
                 "asked. The map: the default routes (index 1), 10.0.0.0/8 and fd00::/8 (2), then "
                 "the IPv4 and IPv6 table prefixes above in turn (3, 4). *fraction* = states/s over "
                 "the plain table's without changes (kept answers), same version, same run; "
                 "*start-up s* = the same command on the start-up capture (start-up and the "
                 "reading of the map), *states/s after it* and *fraction after it* as above; "
                 "*map*, *unmapped*, *kernel* = the summary's lookups_map, lookups_unmapped, "
                 "lookups_kernel." % ("%d runs" % a.reps if a.reps > 1 else "one run"))
        L.append("")
        L.append("| map lines | v | states/s | fraction | start-up s | states/s after it "
                 "| fraction after it | CPU s | maxrss KiB | records | lost "
                 "| map | unmapped | kernel |")
        L.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in map_runs:
            b, s = r["best"], r["best"]["summary"]
            L.append("| %s | %d | %s | %s | %.3f | %s | %s | %.3f | %d | %d | %s | %s | %s | %s |" % (
                "{:,}".format(r["lines"]), r["v"], bench.fmt_rate(r["states_s"]),
                fmt_frac(r["fraction"]), r["startup"],
                "-" if r["after_s"] is None else bench.fmt_rate(r["after_s"]),
                fmt_frac(r["fraction_after"]), b["cpu"], b["maxrss"],
                b["sink"].get("data_records", 0),
                "%d" % r["worst"].get("lost", 0) if r["ok"] else "**%d**" % r["worst"].get("lost", 0),
                s.get("lookups_map", "-"), s.get("lookups_unmapped", "-"),
                s.get("lookups_kernel", "-")))
        L.append("")
    bad = [(pt, r) for pt in points for r in pt["runs"] + pt.get("map_runs", []) if not r["ok"]]
    stopped = [(pt, r) for pt in points for r in pt["runs"] if r["timed_out"]]
    L.append("Records: %s." % ("every %srun's sink received all the records the capture gives "
                              "(0 lost, no sink drops, no daemon losses)"
                              % ("finished " if stopped else "") if not bad else
                              "**MISMATCH** in %d points (see *lost*)" % len(bad)))
    if stopped:
        L.append("")
        L.append("Stopped at the %.0f s limit (the daemon killed by its PID, no summary line; "
                 "states/s and fraction are upper bounds, CPU s a lower one): %s." % (
                     a.timeout, "; ".join("%s %s prefixes at %d changes/s, v%d" % (
                         pt["family"], fmt_p(pt["prefixes"]), r["changes"], r["v"])
                         for pt, r in stopped)))
    L.append("")
    L.append("## Summary lines (best run of each point)")
    L.append("")
    L.append("```")
    for pt in points:
        for r in pt["runs"]:
            L.append("%s %s changes/s=%d v=%d: %s" % (
                pt["family"], pt["prefixes"], r["changes"], r["v"],
                re.sub(r"^.*?summary ", "summary ", r["best"]["summary_line"])
                if r["best"]["summary_line"] else "(stopped: none)"))
    L.append("```")
    return "\n".join(L), not bad


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--point", help=argparse.SUPPRESS)
    ap.add_argument("--top")
    ap.add_argument("--bin")
    ap.add_argument("--tallyd")
    ap.add_argument("--pfsyncgen")
    ap.add_argument("--work")
    ap.add_argument("--out")
    ap.add_argument("--cmdline", help=argparse.SUPPRESS)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--states", type=float, help="states in the capture (default 10^6, quick 2e5)")
    ap.add_argument("--reps", type=int)
    ap.add_argument("--sizes", help="comma-separated table sizes (0 always runs)")
    ap.add_argument("--changes", help="comma-separated route changes per second")
    ap.add_argument("--families", default=",".join(FAMILIES))
    ap.add_argument("--versions", default="9,5")
    ap.add_argument("--maps", default=",".join(map(str, MAP_SIZES)),
                    help="comma-separated interface map sizes run on the plain IPv4 table "
                         "('' for none)")
    ap.add_argument("--timeout", type=float, default=60,
                    help="seconds after which a run is stopped and reported as such")
    a = ap.parse_args()
    if a.point:
        print(json.dumps(point(json.loads(a.point))), flush=True)
        return 0
    quick = a.quick and not a.full
    states = int(a.states) if a.states else (QUICK_STATES if quick else FULL_STATES)
    a.reps = a.reps or (1 if quick else 3)
    sizes = [int(float(x)) for x in a.sizes.split(",")] if a.sizes else \
        list(QUICK_SIZES if quick else FULL_SIZES)
    sizes = sorted(set(sizes) | {0})
    a.changes = [int(float(x)) for x in a.changes.split(",")] if a.changes else \
        list(QUICK_CHANGES if quick else FULL_CHANGES)
    a.changes = sorted(set(a.changes) | {0})
    a.versions = [int(v) for v in a.versions.split(",")]
    a.maps = [int(float(x)) for x in a.maps.split(",") if x]
    families = [f for f in a.families.split(",") if f]
    t0 = time.time()
    mi = bench.machine()
    mi["revision"] = revision(a.top)

    os.makedirs(os.path.join(a.work, "captures"), exist_ok=True)
    capture = os.path.join(a.work, "captures", "zipf-%d-s1.states.pcap" % states)
    gen = [a.pfsyncgen, "--random", str(states), "--seed", "1", "--mix", "zipf", "--per-msg",
           "1-8", "-q"]
    if not os.path.exists(capture):
        log("generating %s" % os.path.basename(capture))
        subprocess.run(gen + ["-o", capture + ".tmp"], check=True)
        os.replace(capture + ".tmp", capture)
    a.startup_capture = os.path.join(a.work, "captures", "zipf-%d-s1.states.pcap" % STARTUP_STATES)
    if not os.path.exists(a.startup_capture):
        subprocess.run([a.pfsyncgen, "--random", str(STARTUP_STATES), "--seed", "1", "--mix",
                        "zipf", "--per-msg", "1-8", "-q", "-o", a.startup_capture], check=True)
    out = subprocess.run(gen + ["--totals", "-o", "/dev/null"], check=True, capture_output=True,
                         text=True)
    totals = bench.keyvals(out.stdout + out.stderr)
    with open(capture, "rb") as f:  # the page cache
        while f.read(1 << 20):
            pass

    points, base = [], {}
    for fam in families:
        for n in sizes:
            log("%s table, %s prefixes (changes/s %s, best of %d)"
                % (fam, bench.fmt_n(n), ",".join(map(str, a.changes)), a.reps))
            pt = run_point(a, fam, n, capture)
            points.append(pt)
            for r in pt["runs"]:
                if n == 0 and r["changes"] == 0:
                    base[(fam, r["v"])] = (states / r["best"]["cpu"],
                                           states / (r["best"]["cpu"] - (r["startup"] or 0)))
                print(line_of(pt, r, base.get((fam, r["v"])), totals), flush=True)
            for r in pt.get("map_runs", []):
                print(map_line_of(r, base.get((fam, r["v"])), totals), flush=True)
    elapsed = time.time() - t0
    cmdline = ("bash bench/route_daemon.sh " + (a.cmdline or "")).strip()
    text, ok = report(a, points, totals, mi, elapsed, cmdline, states)
    with open(a.out, "w") as f:
        f.write(text + "\n")
    log("report: %s (%.0f s)" % (a.out, elapsed))
    return 0 if ok else 3


if __name__ == "__main__":
    sys.exit(main())
