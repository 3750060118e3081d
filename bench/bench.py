#!/usr/bin/python3
"""tallyd benchmark driver: tallyd against its floor (read the capture + send the datagrams)
and against softflowd on the per-packet traffic of the same connections. Writes a markdown
report. Run through bench/run.sh, which builds what this needs."""

import argparse
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MIXES = ("high", "zipf")
MIX_TEXT = {
    "high": "high reuse (1,000 inside x 1,000 outside addresses)",
    "zipf": "realistic (1,000 inside hosts, outside Zipf over 10^6)",
}
VERSIONS = (5, 9)
TARGET_N = 10**6
SYSCALL_N = 10**5
FLOOR_TARGET = {"high": 0.8, "zipf": 0.5}
SOFTFLOWD_TARGET = 5.0
RSS_FLAT_KB = 1024


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Run:
    """One measured process: wall seconds, CPU seconds (user + sys), peak RSS in KiB."""

    def __init__(self, wall, user, sys_, maxrss, out, err, status):
        self.wall, self.user, self.sys, self.maxrss = wall, user, sys_, maxrss
        self.cpu = user + sys_
        self.out, self.err, self.status = out, err, status


MEASURE = None  # path of the measure wrapper, set in main()


def measure(cmd, timeout=900):
    """Runs cmd under the measure wrapper (fork, exec, wait4) and returns its resource use."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r", suffix=".ru") as ru:
        p = subprocess.Popen([MEASURE, ru.name] + cmd, stdout=out, stderr=err,
                             stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)  # the wrapper's own group: it and the command
            p.wait(5)
            raise RuntimeError("timed out: %s" % " ".join(cmd))
        v = keyvals(ru.read())
        if p.returncode != 0 or "status" not in v:
            raise RuntimeError("measure failed for %s" % " ".join(cmd))
        out.seek(0)
        err.seek(0)
        return Run(v["wall_us"] / 1e6, v["user_us"] / 1e6, v["sys_us"] / 1e6, v["maxrss_kb"],
                   out.read().decode(), err.read().decode(errors="replace"), v["status"])


def keyvals(text):
    return {k: int(v) for k, v in re.findall(r"^(\w+)=(\d+)$", text, re.M)}


class Sink:
    """The counting UDP sink, on a port of its own choosing."""

    def __init__(self, binary, sizes_file=None):
        cmd = [binary]
        if sizes_file:
            cmd += ["-s", sizes_file]
        self.p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  text=True)
        line = self.p.stdout.readline()
        m = re.match(r"port=(\d+)", line)
        if not m:
            self.p.kill()
            self.p.wait(5)
            raise RuntimeError("sink did not start: %r" % line)
        self.port = int(m.group(1))

    def finish(self):
        self.p.send_signal(signal.SIGUSR1)
        try:
            out, _ = self.p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(5)
            raise
        return keyvals(out)

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait(5)


def with_sink(binary, cmd_of_port, sizes_file=None, timeout=900):
    sink = Sink(binary, sizes_file)
    try:
        run = measure(cmd_of_port(sink.port), timeout)
        counts = sink.finish()
    finally:
        sink.stop()
    run.sink = counts
    return run


def best(runs):
    return min(runs, key=lambda r: r.cpu)


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    sf = subprocess.run(["softflowd", "-h"], capture_output=True, text=True)
    sfv = re.search(r"softflowd version ([\w.]+)", sf.stdout + sf.stderr)
    pcapv = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libpcap0.8"],
                           capture_output=True, text=True).stdout.strip()
    return {
        "nproc": os.cpu_count(),
        "cpu": model,
        "kernel": platform.release(),
        "libpcap": pcapv or "?",
        "softflowd": sfv.group(1).rstrip(".") if sfv else "?",
        "load": os.getloadavg()[0],
    }


def fmt_n(n):
    e = len(str(n)) - 1
    return "10^%d" % e if n == 10**e else str(n)


def fmt_rate(x):
    if x >= 1e6:
        return "%.2fM" % (x / 1e6)
    if x >= 1e3:
        return "%.0fk" % (x / 1e3)
    return "%.0f" % x


class Bench:
    def __init__(self, a):
        self.a = a
        self.bin = a.bin
        self.sink_bin = os.path.join(a.bin, "sink")
        self.work = a.work
        os.makedirs(os.path.join(self.work, "captures"), exist_ok=True)
        os.makedirs(os.path.join(self.work, "sizes"), exist_ok=True)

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

    def tallyd(self, version, capture, sizes_file=None):
        r = with_sink(self.sink_bin,
                      lambda port: [self.a.tallyd, "-d", "-v", str(version), "-r", capture, "-n",
                                    "127.0.0.1:%d" % port], sizes_file)
        if r.status != 0:
            raise RuntimeError("tallyd failed (%d): %s" % (r.status, r.err[-500:]))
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
        res = {"n": n, "mix": mix, "totals": tot}
        sizes = {v: os.path.join(self.work, "sizes", "%s-%d-v%d.txt" % (mix, n, v))
                 for v in VERSIONS}
        runs = {("tallyd", v): [] for v in VERSIONS}
        runs["read"] = []
        for v in VERSIONS:
            runs[("send", v)] = []
        for rep in range(reps):
            for v in VERSIONS:
                runs[("tallyd", v)].append(self.tallyd(v, states, sizes[v] if rep == 0 else None))
            runs["read"].append(self.read_floor(states))
            for v in VERSIONS:
                runs[("send", v)].append(self.send_floor(sizes[v]))
        res["read"] = best(runs["read"])
        for v in VERSIONS:
            res[("tallyd", v)] = best(runs[("tallyd", v)])
            res[("send", v)] = best(runs[("send", v)])
        if with_softflowd:
            self.read_floor(pkts)
            for v in VERSIONS:
                res[("softflowd", v)] = best([self.softflowd(v, pkts) for _ in range(reps)])
        return res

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


def ratio_text(x, target):
    return "%.2f %s" % (x, "pass" if x >= target else "FAIL")


def report(b, results, sysc, machine_info, elapsed, quick):
    a = b.a
    L = []
    L.append("# tallyd benchmark")
    L.append("")
    L.append("Command: `bash bench/run.sh%s`, run time %.0f s." % (" --quick" if quick else "",
                                                                 elapsed))
    L.append("")
    mi = machine_info
    L.append("Machine: %d CPUs (nproc), %s, Linux %s, libpcap %s, softflowd %s; load average "
             "%.1f at the start." % (mi["nproc"], mi["cpu"], mi["kernel"], mi["libpcap"],
                                     mi["softflowd"], mi["load"]))
    L.append("")
    if a.host_routes:
        L.append("Routing: this machine's own table (not root: no namespace of the benchmark's "
                 "own), so the interface lookups may cost differently elsewhere.")
    else:
        L.append("Routing: a network namespace laid out like a small firewall (bench/netns.sh): "
                 "lan0 with the inside networks, wan0 with the IPv4 and IPv6 default routes, "
                 "forwarding on; the sink listens on that namespace's loopback.")
    L.append("")
    L.append("Captures: `pfsyncgen --random N --seed %d --mix MIX --per-msg 1-8` (20%% IPv6, 1%% "
             "of states with a counter above 2^32, both directions), and for softflowd the same "
             "connections as Ethernet packets (`--packets-out`, 10 packets each)." % a.seed)
    L.append("")
    L.append("How it is measured. Every program runs alone, single-threaded, into a counting "
             "UDP sink on 127.0.0.1 (recvmmsg, 512 MiB receive buffer, its own process). *Time* "
             "is the CPU time of the measured process, user + sys from wait4 (the work never "
             "blocks, so it is its wall time without scheduling noise; wall time is shown too); "
             "each figure is the best of %d runs. *Floor* = time(read) + time(send): read = "
             "libpcap reading the same capture with an empty pcap_loop callback; send = the "
             "same number of datagrams of the same sizes as tallyd sent (taken from the sink) on "
             "a connected UDP socket, one send() each, nothing else. *vs floor* = floor time / "
             "tallyd time, i.e. tallyd's states/s as a fraction of the floor's." % a.reps)
    L.append("")
    for mix in MIXES:
        rows = [r for r in results if r["mix"] == mix]
        if not rows:
            continue
        L.append("## %s" % MIX_TEXT[mix])
        L.append("")
        L.append("| states | v | datagrams | tallyd states/s | datagrams/s | CPU us/state | wall s "
                 "| peak RSS KiB | read s | send s | floor states/s | vs floor |")
        L.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in rows:
            for v in VERSIONS:
                t, rd, sd = r[("tallyd", v)], r["read"], r[("send", v)]
                n = r["n"]
                floor = rd.cpu + sd.cpu
                L.append("| %s | %d | %d | %s | %s | %.3f | %.3f | %d | %.3f | %.3f | %s | %.2f |"
                         % (fmt_n(n), v, t.sink["datagrams"], fmt_rate(n / t.cpu),
                            fmt_rate(t.sink["datagrams"] / t.cpu), 1e6 * t.cpu / n, t.wall,
                            t.maxrss, rd.cpu, sd.cpu, fmt_rate(n / floor), floor / t.cpu))
        L.append("")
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
                    s, t = r[("softflowd", v)], r[("tallyd", v)]
                    floor = r["read"].cpu + r[("send", v)].cpu
                    L.append("| %s | %d | %d | %s | %d | %d | %d | %s | %.1f | %.1f |"
                             % (fmt_n(n), 10 * n, v, fmt_rate(n / s.cpu), s.sink["datagrams"],
                                s.sink["records"], s.maxrss, fmt_rate(n / t.cpu),
                                s.cpu / t.cpu, s.cpu / floor))
            L.append("")
    # correctness of what was counted
    L.append("## What the sink received")
    L.append("")
    L.append("| mix | states | v5 records (expected) | v9 data records (expected) | sink drops |")
    L.append("|---|---:|---:|---:|---:|")
    for r in results:
        t5, t9 = r[("tallyd", 5)].sink, r[("tallyd", 9)].sink
        v9_data = t9["records"] - 4 * t9["template_datagrams"]
        tot = r["totals"]
        drops = max(r[(k, v)].sink["dropped"] for k in ("tallyd", "send") for v in VERSIONS)
        L.append("| %s | %s | %d (%s) | %d (%s) | %d |" % (
            r["mix"], fmt_n(r["n"]), t5["records"], tot.get("v5_flows", "?"), v9_data,
            tot.get("v9_flows", "?"), drops))
    L.append("")
    L.append("v5 expected is pfsyncgen's own count of the flows of the capture; tallyd spreads a "
             "counter above 2^32 over chunks that each carry packets, so v5 may send a few more "
             "records than that count (the 1% big states).")
    L.append("")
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
        L.append("The floor needs one read per 64 KiB or so of capture and one send per datagram.")
        L.append("")
    # targets
    L.append("## Targets")
    L.append("")
    L.append("| target | v | mix | measured | result |")
    L.append("|---|---:|---|---:|---|")
    verdicts = []
    tgt = [r for r in results if r["n"] == (TARGET_N if not quick else max(x["n"] for x in results))]
    for r in tgt:
        for v in VERSIONS:
            t, rd, sd = r[("tallyd", v)], r["read"], r[("send", v)]
            f = (rd.cpu + sd.cpu) / t.cpu
            ok = f >= FLOOR_TARGET[r["mix"]]
            verdicts.append(ok)
            L.append("| states/s >= %.1f x floor at %s | %d | %s | %.2f | %s |" % (
                FLOOR_TARGET[r["mix"]], fmt_n(r["n"]), v, r["mix"], f,
                "pass" if ok else "FAIL"))
    for r in tgt:
        if ("softflowd", 5) not in r:
            continue
        for v in VERSIONS:
            x = r[("softflowd", v)].cpu / r[("tallyd", v)].cpu
            ok = x >= SOFTFLOWD_TARGET
            verdicts.append(ok)
            L.append("| >= %.0fx softflowd conn/s at %s | %d | %s | %.1fx | %s |" % (
                SOFTFLOWD_TARGET, fmt_n(r["n"]), v, r["mix"], x, "pass" if ok else "FAIL"))
    ns = sorted({r["n"] for r in results})
    for mix in MIXES:
        for v in VERSIONS:
            rss = [r[("tallyd", v)].maxrss for r in results if r["mix"] == mix]
            if not rss:
                continue
            spread = max(rss) - min(rss)
            ok = spread <= RSS_FLAT_KB
            verdicts.append(ok)
            L.append("| peak RSS flat within 1 MiB, %s..%s | %d | %s | %d..%d KiB (%+d) | %s |" % (
                fmt_n(ns[0]), fmt_n(ns[-1]), v, mix, min(rss), max(rss), spread,
                "pass" if ok else "FAIL"))
    L.append("")
    if quick:
        L.append("Quick mode: sizes up to 10^5 only, so the targets above are checked at 10^5 "
                 "and are indicative; the full run checks them at 10^6.")
        L.append("")
    text = "\n".join(L)
    return text, all(verdicts)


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
    ap.add_argument("--sizes", default=None, help="comma-separated state counts")
    ap.add_argument("--mixes", default=",".join(MIXES))
    ap.add_argument("--host-routes", action="store_true",
                    help="run in this machine's own network namespace (not bench/netns.sh)")
    a = ap.parse_args()
    global MEASURE
    MEASURE = os.path.join(a.bin, "measure")
    for tool in ("softflowd", "strace"):
        if shutil.which(tool) is None:
            sys.exit("bench: %s is not installed (apt-get install -y %s)" % (tool, tool))
    if a.sizes:
        sizes = [int(float(x)) for x in a.sizes.split(",")]
    else:
        sizes = [10**4, 10**5] if a.quick else [10**4, 10**5, 10**6, 10**7]
    b = Bench(a)
    t0 = time.time()
    mi = machine()
    results = []
    soft_n = max(s for s in sizes if s <= TARGET_N)
    for mix in a.mixes.split(","):
        for n in sizes:
            reps = a.reps if n <= TARGET_N else 1
            log("%s %s (best of %d)" % (mix, fmt_n(n), reps))
            results.append(b.point(mix, n, reps, with_softflowd=(n == soft_n)))
    log("syscalls")
    sysc = b.syscalls("high", SYSCALL_N)
    text, ok = report(b, results, sysc, mi, time.time() - t0, a.quick)
    with open(a.out, "w") as f:
        f.write(text + "\n")
    print(text)
    log("report: %s" % a.out)
    return 0 if ok else 3


if __name__ == "__main__":
    sys.exit(main())
