# SPDX-License-Identifier: BSD-2-Clause
"""What the bench drivers share: the measure wrapper, the counting sink, the daemon's summary
line, the machine and its load, and the figures' formats. bench/bench.py and
bench/route_daemon.py import it."""

import os
import platform
import re
import signal
import subprocess
import sys
import tempfile

# pfsyncgen --totals' count of the records each export version sends for a capture.
EXPECTED_KEY = {5: "v5_flows", 9: "v9_flows", 10: "ipfix_flows"}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def keyvals(text):
    return {k: int(v) for k, v in re.findall(r"^(\w+)=(\d+)$", text, re.M)}


def summary_of(err):
    """The counters of the daemon's last summary line."""
    lines = [l for l in err.splitlines() if "summary frames=" in l]
    if not lines:
        return {}
    return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", lines[-1])}


class Run:
    """One measured process: wall seconds, CPU seconds (user + sys), peak RSS in KiB."""

    def __init__(self, wall, user, sys_, maxrss, out, err, status):
        self.wall, self.user, self.sys, self.maxrss = wall, user, sys_, maxrss
        self.cpu = user + sys_
        self.out, self.err, self.status = out, err, status


def measure(wrapper, cmd, timeout=900):
    """Runs cmd under the measure wrapper (fork, exec, wait4) and returns its resource use."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r", suffix=".ru") as ru:
        p = subprocess.Popen([wrapper, ru.name] + cmd, stdout=out, stderr=err,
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


def sink_cpus():
    """The sink, a collector of its own, may also run on the CPU that bench/netns.sh keeps
    for its receive."""
    rx = os.environ.get("TALLYD_BENCH_SINK_CPU")
    if rx is not None:
        os.sched_setaffinity(0, os.sched_getaffinity(0) | {int(rx)})


class Sink:
    """The counting UDP sink, on a port of its own choosing."""

    def __init__(self, binary, sizes_file=None, full_file=None):
        cmd = [binary]
        if sizes_file:
            cmd += ["-s", sizes_file]
        if full_file:
            cmd += ["-f", full_file]
        self.p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  text=True, preexec_fn=sink_cpus)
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


def load():
    """The machine's load now: the load averages, and the tasks runnable at this moment
    (procs_running of /proc/stat, which counts the one reading it)."""
    running = 0
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("procs_running "):
                running = int(line.split()[1])
    return {"avg": os.getloadavg(), "running": running}


def load_text(l):
    return "load average %.1f / %.1f / %.1f (1, 5, 15 min), %d tasks runnable" % (
        l["avg"][0], l["avg"][1], l["avg"][2], l["running"])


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
    mem = 0
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024
    pcapv = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libpcap0.8"],
                           capture_output=True, text=True).stdout.strip()
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release(), "mem_mb": mem,
            "libpcap": pcapv or "?", "load": os.getloadavg()[0], "load_start": load()}


def fmt_n(n):
    e = len(str(n)) - 1
    return "10^%d" % e if n == 10**e else str(n)


def fmt_rate(x):
    if x >= 1e6:
        return "%.2fM" % (x / 1e6)
    if x >= 1e3:
        return "%.0fk" % (x / 1e3)
    return "%.0f" % x
