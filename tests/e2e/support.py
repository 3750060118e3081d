# SPDX-License-Identifier: BSD-2-Clause
"""Shared helpers of the end-to-end tests: the binaries under test, free ports, running the
daemon, and real collectors (nfcapd + nfdump, tshark) on loopback, each stopped by its own PID."""

import json
import os
import re
import sys
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from pcapfile import write_udp_pcap

SOURCE_DIR = os.environ.get("TALLYD_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY_DIR = os.environ.get("TALLYD_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))
TALLYD = os.environ.get("TALLYD", os.path.join(BINARY_DIR, "src", "tallyd"))
PFSYNCGEN = os.environ.get("PFSYNCGEN", os.path.join(BINARY_DIR, "tools", "pfsyncgen"))
FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures")

# Under valgrind (TALLYD_WRAPPER="valgrind --error-exitcode=99 -q"), every daemon run is checked.
WRAPPER = os.environ.get("TALLYD_WRAPPER", "").split()
# The user a daemon started as root runs as once start-up is over (its start-up line names it):
# its own, unless the sandbox is off (valgrind's runs), which leaves it root.
RUN_AS = "root" if os.environ.get("TALLYD_NO_SANDBOX", "") not in ("", "0") else "tallyd"


def project_version():
    """The version the daemon says it is: the project's, from CMakeLists.txt."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(tallyd VERSION (\S+)", f.read()).group(1)


def is_root():
    return os.geteuid() == 0


# In CI (CI=true) nothing may be skipped for want of root or a tool: such a test fails there.
IN_CI = os.environ.get("CI") == "true"


def _failing(obj, reason):
    """obj (a test class or method) made to fail with reason."""
    if isinstance(obj, type):
        def setUpClass(cls):
            raise AssertionError(f"cannot run in CI: {reason}")
        obj.setUpClass = classmethod(setUpClass)
        return obj

    def failing(self, *a, **kw):
        self.fail(f"cannot run in CI: {reason}")
    failing.__name__ = obj.__name__
    return failing


def need(ok, reason):
    """A decorator: the test runs when ok; otherwise it is skipped, or fails in CI."""
    if ok:
        return lambda t: t
    if IN_CI:
        return lambda t: _failing(t, reason)
    return unittest.skip(reason)


def need_root(test):
    return need(is_root(), "needs root (namespaces, /var/run)")(test)


def need_tool(*names):
    missing = [n for n in names if shutil.which(n) is None]
    return need(not missing, "missing " + " ".join(missing))


def sanitizer_build():
    """True when the daemon was built with AddressSanitizer (and UBSan)."""
    out = subprocess.run(["ldd", TALLYD], capture_output=True, text=True).stdout
    return "libasan" in out


def free_udp_port(host="127.0.0.1"):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def tallyd(*args, timeout=60, env=None, stdin=None, input=None):
    """Runs the daemon to its end; returns CompletedProcess with text stdout/stderr."""
    e = dict(os.environ)
    e["TZ"] = "UTC"
    if env:
        e.update(env)
    return subprocess.run(WRAPPER + [TALLYD, *args], capture_output=True, timeout=timeout,
                          env=e, stdin=stdin, input=input)


def pfsyncgen(description, path, *extra):
    """Writes a pfsync capture file from a text description; returns path."""
    subprocess.run([PFSYNCGEN, "-o", path, *extra], input=description.encode(), check=True,
                   capture_output=True, timeout=120)
    return path


# The start-up line: "NAME listening on IF (link type T); tallyd VERSION, ...", or "reading".
STARTUP_LINE = re.compile(r"^\S+ (listening on|reading) .* \(link type \S+\); tallyd \S+, ")


def log_lines(stderr, summary=False, startup=False):
    """The text of each 'tallyd[PID]: text' line the daemon wrote to standard error; the
    summary line (see summary()) and the start-up line only when asked for."""
    out = []
    for line in stderr.decode(errors="replace").splitlines():
        if "]: " in line and line.split("[", 1)[0]:
            line = line.split("]: ", 1)[1]
        # With several collectors, the summary line is followed by one line for each.
        if not summary and (line.startswith("summary frames=") or
                            (line.startswith("collector ") and " flows=" in line)):
            continue
        if not startup and STARTUP_LINE.match(line):
            continue
        out.append(line)
    return out


def summaries(stderr):
    """Every summary line the daemon wrote, each as a dict of its key=value pairs (in order)."""
    out = []
    for line in log_lines(stderr, summary=True):
        if line.startswith("summary frames="):
            out.append({k: int(v) for k, v in (w.split("=", 1) for w in line.split()[1:])})
    return out


def gone(pid):
    """True once pid has ended (a zombie that its new parent has not reaped yet counts)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def remove_stats_file(name):
    """A live daemon's stats file stays after it with its last counts: a test's own is removed
    (beside /var/run's PID file, or in an unprivileged start's directory)."""
    for path in (f"/var/run/{name}.prom", f"/var/run/{name}/{name}.prom"):
        if os.path.exists(path):
            os.unlink(path)


class StderrReader:
    """Collects a running daemon's standard error: its log lines, and the raw bytes (for the
    summary lines, see support.summaries)."""

    def __init__(self, proc, startup=True):
        self.lines = []
        self.raw = b""
        self.startup = startup  # keep the start-up line among the lines
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self.thread.start()

    def _read(self, proc):
        for raw in proc.stderr:
            with self.lock:
                self.raw += raw
                self.lines.extend(log_lines(raw, startup=self.startup))

    def has(self, text):
        with self.lock:
            return any(text in line for line in self.lines)

    def count(self, text):
        with self.lock:
            return sum(text in line for line in self.lines)

    def summaries(self):
        with self.lock:
            return summaries(self.raw)


def summary_when(proc, log, want, timeout=30):
    """Asks the running daemon proc for its summary line (SIGUSR1) until one that log (a
    StderrReader of its standard error) shows satisfies want(summary), and returns that one (or
    the last one after timeout seconds). The way to know that the daemon has taken in what was
    sent to it, whatever the machine's load."""
    end = time.monotonic() + timeout
    while True:
        seen = len(log.summaries())
        proc.send_signal(signal.SIGUSR1)
        if not wait_for(lambda: len(log.summaries()) > seen, max(end - time.monotonic(), 1)):
            raise AssertionError(f"no summary line after SIGUSR1: {log.lines[-5:]}")
        got = log.summaries()[-1]
        if want(got) or time.monotonic() > end:
            return got
        time.sleep(0.05)


class UdpSink:
    """A plain UDP socket that collects the datagrams sent to it."""

    def __init__(self, host="127.0.0.1", port=0):
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(fam, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind((host, port))
        self.port = self.sock.getsockname()[1]
        self.host = host

    @property
    def target(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def drain(self, settle=0.2):
        out = []
        self.sock.settimeout(settle)
        while True:
            try:
                out.append(self.sock.recv(65536))
            except (socket.timeout, BlockingIOError):
                return out

    def close(self):
        self.sock.close()


def interrupt(proc, timeout=30):
    """Ends a peer the test started as it would end at a terminal (SIGINT), killing it if it
    does not within timeout seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def veth_pairs(*pairs):
    """Veth pairs (a, b, net), both ends up, with 192.0.net.1/24 on a and 192.0.net.2/24 on b."""
    for a, b, net in pairs:
        subprocess.run(["sh", "-c", f"set -e; ip link add {a} type veth peer name {b};"
                        f"ip addr add 192.0.{net}.1/24 dev {a}; ip addr add 192.0.{net}.2/24"
                        f" dev {b}; ip link set {a} up; ip link set {b} up"],
                       check=True, timeout=20)


def reap(procs):
    """Ends the processes a test started that still run (each by its own handle), waits for
    them and closes their pipes."""
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait(10)
        for f in (p.stdin, p.stdout, p.stderr):
            if f is not None:
                f.close()


def wait_for(pred, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def udp_bound(port, host="127.0.0.1"):
    """True when some process has bound UDP port on host (the collector is ready)."""
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam, socket.SOCK_DGRAM) as s:
        try:
            s.bind((host, port))
        except OSError:
            return True
    return False


def udp_rx_queue(port, pid="self"):
    """Bytes waiting unread on the UDP sockets bound to port, from /proc/net/udp and udp6 (of
    process pid's network namespace)."""
    total = 0
    for name in (f"/proc/{pid}/net/udp", f"/proc/{pid}/net/udp6"):
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port:
                        total += int(fields[4].split(":")[1], 16)
        except OSError:
            pass
    return total


# The system calls a process sleeps in while it waits for input, by machine: "receive" (recvfrom,
# recvmsg, recvmmsg) and "poll" (poll, ppoll, select, pselect6, epoll_wait, epoll_pwait).
_WAIT_CALLS = {
    "x86_64": {"receive": {45, 47, 299}, "poll": {7, 271, 23, 270, 232, 281}},
    "aarch64": {"receive": {207, 212, 243}, "poll": {73, 72, 22}},
}


def waits_in(pid, kind):
    """True when a thread of pid sleeps in a call of kind ("receive" or "poll"), as
    /proc/PID/task/*/syscall shows. A thread sleeps in such a call only once it has handled all
    the input it took; a woken one shows as running."""
    calls = _WAIT_CALLS.get(os.uname().machine, {}).get(kind, set())
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                nr = f.read().split(" ", 1)[0]
        except OSError:
            continue
        if nr.isdigit() and int(nr) in calls:
            return True
    return False


def pipe_pending(f):
    """Bytes written into the pipe f that its reader has not read yet."""
    import fcntl
    import struct
    import termios
    return struct.unpack("i", fcntl.ioctl(f.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def fed(proc):
    """True once a daemon reading a capture from a pipe (proc.stdin) has read all that was
    written and handled it: the pipe is empty and the daemon waits in poll for more."""
    if proc.poll() is not None:
        return True
    return pipe_pending(proc.stdin) == 0 and waits_in(proc.pid, "poll") and \
        pipe_pending(proc.stdin) == 0


def taken_in(proc, port):
    """True once the collector proc has read and handled every datagram queued for port: its
    socket's queue is empty and its reading thread waits in a receive call again. Only for use
    once the sender is done (a -r run that has exited, a live daemon that has been stopped)."""
    if proc.poll() is not None:
        return True
    return udp_rx_queue(port, proc.pid) == 0 and waits_in(proc.pid, "receive") and \
        udp_rx_queue(port, proc.pid) == 0


def udp_listening(port, pid):
    """True when a UDP socket of process pid's network namespace is bound to port."""
    for name in (f"/proc/{pid}/net/udp", f"/proc/{pid}/net/udp6"):
        try:
            with open(name) as f:
                next(f)
                if any(int(line.split()[1].rsplit(":", 1)[1], 16) == port for line in f):
                    return True
        except OSError:
            pass
    return False


def udp_no_ports():
    """The UDP datagrams this network namespace turned away for want of a listener."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("NoPorts")])


class Nfcapd:
    """nfcapd on loopback (or on host in the named network namespace netns, with port given);
    flows() stops it and returns nfdump's JSON records."""

    def __init__(self, host="127.0.0.1", port=None, netns=None):
        self.dir = tempfile.mkdtemp(prefix="nfcapd-")
        self.host = host
        self.port = port if port is not None else free_udp_port(host)
        args = ["nfcapd", "-w", self.dir, "-b", host, "-p", str(self.port), "-t", "3600"]
        if ":" in host:
            args.insert(1, "-6")
        if netns is not None:
            args = ["ip", "netns", "exec", netns, *args]  # which execs nfcapd: the same pid
        self.log = open(os.path.join(self.dir, "nfcapd.log"), "w+")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        ready = ((lambda: udp_bound(self.port, host)) if netns is None else
                 (lambda: udp_listening(self.port, self.proc.pid)))
        if not wait_for(ready, 10):
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("nfcapd did not start")

    @property
    def target(self):
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            # A stop drops what nfcapd has not read yet, and a datagram it holds but has not
            # stored (it checks its flag between the read and the decoding): stop it only once
            # it waits for the next one with nothing queued.
            if not wait_for(lambda: taken_in(self.proc, self.port), 60):
                raise AssertionError(f"nfcapd on port {self.port} did not take in its datagrams")
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def log_text(self):
        self.log.seek(0)
        return self.log.read()

    def flows(self):
        self.stop()
        files = [f for f in os.listdir(self.dir) if f.startswith("nfcapd.2")]
        recs = []
        for f in sorted(files):
            out = subprocess.run(["nfdump", "-r", os.path.join(self.dir, f), "-o", "json"],
                                 capture_output=True, env=dict(os.environ, TZ="UTC"), timeout=60)
            text = out.stdout.decode().strip()
            # A file without records reads "[", "No matching flows", "]": not JSON.
            if text and "No matching flows" not in text:
                recs.extend(json.loads(text))
        return recs

    def cleanup(self):
        try:
            self.stop()
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.log.close()
            shutil.rmtree(self.dir, ignore_errors=True)


# A NetFlow v5 datagram of one record from 0.0.0.0:9 to 0.0.0.0:9, which no test exports.
# nfacctd's core hands the records of a datagram to its print plugin only when a later datagram
# brings records of its own (or when it stops, racing the plugin's exit): this one pushes the
# test's records through, and rows() leaves its own out.
NFACCTD_NUDGE = (bytes.fromhex("0005 0001") + bytes(20)
                 + bytes(12) + bytes(4) + (1).to_bytes(4, "big") * 2 + bytes(8)
                 + (9).to_bytes(2, "big") * 2 + bytes([0, 0, 17, 0]) + bytes(8))
assert len(NFACCTD_NUDGE) == 24 + 48


class Nfacctd:
    """pmacct's nfacctd on loopback, printing every flow to a CSV file with the primitives of
    aggregate as its keys (the direction field, type 61, is a primitive of its own), its print
    plugin writing what it accounted every second; rows(n) waits for n rows in the file, stops it
    and returns them."""

    def __init__(self, aggregate):
        self.dir = tempfile.mkdtemp(prefix="nfacctd-")
        self.port = free_udp_port()
        prim = os.path.join(self.dir, "primitives.lst")
        with open(prim, "w") as f:
            f.write("name=direction field_type=61 len=1 semantics=u_int\n")
        self.out = os.path.join(self.dir, "flows.csv")
        conf = os.path.join(self.dir, "nfacctd.conf")
        with open(conf, "w") as f:
            f.write(f"""daemonize: false
nfacctd_ip: 127.0.0.1
nfacctd_port: {self.port}
aggregate_primitives: {prim}
plugins: print[p]
aggregate[p]: {aggregate}
print_output[p]: csv
print_output_file[p]: {self.out}
print_output_file_append[p]: true
print_refresh_time[p]: 1
""")
        self.log = open(os.path.join(self.dir, "nfacctd.log"), "w+")
        self.proc = subprocess.Popen(["nfacctd", "-f", conf], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        if not wait_for(lambda: udp_bound(self.port), 10):
            self.cleanup()
            raise RuntimeError("nfacctd did not start")

    @property
    def target(self):
        return f"127.0.0.1:{self.port}"

    def _written(self):
        import csv
        if not os.path.exists(self.out):
            return []
        with open(self.out) as f:
            return [r for r in csv.DictReader(f)
                    if r.get("SRC_IP") not in (None, "SRC_IP", "0.0.0.0")]

    def stop(self):
        interrupt(self.proc)

    def rows(self, expect, timeout=60):
        """The rows the print plugin wrote, once they are `expect` or more (or after timeout
        seconds: then the test compares what there is). The sender must be done."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            def written():
                if len(self._written()) >= expect or self.proc.poll() is not None:
                    return True
                s.sendto(NFACCTD_NUDGE, ("127.0.0.1", self.port))
                return False
            wait_for(written, timeout, step=0.2)
        self.stop()
        return self._written()

    def log_text(self):
        self.log.seek(0)
        return self.log.read()

    def cleanup(self):
        self.stop()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def tshark_decode(datagrams, port):
    """Decodes raw NetFlow datagrams with tshark's cflow dissector; returns a list of layer dicts
    per datagram (duplicate JSON keys become lists)."""
    tmp = tempfile.mkdtemp(prefix="tshark-")
    try:
        path = os.path.join(tmp, "nf.pcap")
        write_udp_pcap(path, datagrams, port)
        out = subprocess.run(["tshark", "-r", path, "-d", f"udp.port=={port},cflow", "-T", "json",
                              "-J", "cflow"], capture_output=True, timeout=120)
        if out.returncode != 0:
            raise RuntimeError(out.stderr.decode())

        def hook(pairs):
            # tshark repeats keys (one per record); a repeated key becomes a list of its values
            d, multi = {}, set()
            for k, v in pairs:
                if k not in d:
                    d[k] = v
                elif k in multi:
                    d[k].append(v)
                else:
                    d[k] = [d[k], v]
                    multi.add(k)
            return d

        pkts = json.loads(out.stdout.decode(), object_pairs_hook=hook)
        return [p["_source"]["layers"] for p in pkts]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def first_data_set(datagram, header_len, template_set_id):
    """The id of the first data set (v9 flowset, IPFIX set) of a datagram, after its templates."""
    at = header_len
    while at + 4 <= len(datagram):
        sid, length = struct.unpack_from("!HH", datagram, at)
        if sid != template_set_id:
            return sid
        at += max(length, 4)
    return None


def full_but_the_last_of_each(datagrams, kind, low, high):
    """Whether every datagram but the last of each kind (kind(d): v9 its family, IPFIX its
    template) is longer than low and none is longer than high: v9 and IPFIX fill a datagram per
    kind at once, and each kind's last one goes at the end, partly filled."""
    last = {kind(d): i for i, d in enumerate(datagrams)}
    return all(len(d) <= high and (i == last[kind(d)] or len(d) > low)
               for i, d in enumerate(datagrams))


def templates_as_scheduled(with_templates, interval, lanes):
    """Whether the templates came as -p interval says, for an exporter that fills `lanes`
    datagrams at once: in the first, and then due at the first begun after every interval
    datagrams; a datagram of another lane begun before may be finished before it, and so may
    those of the lanes that then begin with them too: never more than interval + 2 (lanes - 1)
    apart."""
    at = [i for i, w in enumerate(with_templates) if w]
    if not at or at[0] != 0:
        return False
    gaps = [b - a for a, b in zip(at, at[1:] + [len(with_templates)])]
    return max(gaps) <= interval + 2 * (lanes - 1)


def write_pfsync_pcap(path, frames=(), linktype=246):
    """Writes frames (bytes, each starting at the pfsync header) into a classic pcap file of the
    PFSYNC link type, without needing pfsyncgen; returns path."""
    import struct
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype))
        for i, fr in enumerate(frames):
            f.write(struct.pack("<IIII", 1700000000 + i, 0, len(fr), len(fr)) + fr)
    return path


def pcap_compile_error(expr, linktype=246, snaplen=61220):
    """libpcap's own explanation when it refuses to compile expr for that link type (asked
    through ctypes, so that a test can expect the daemon's message byte for byte)."""
    import ctypes
    import ctypes.util
    lib = ctypes.CDLL(ctypes.util.find_library("pcap"))
    lib.pcap_open_dead.restype = ctypes.c_void_p
    lib.pcap_open_dead.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.pcap_compile.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                 ctypes.c_uint]
    lib.pcap_geterr.restype = ctypes.c_char_p
    lib.pcap_geterr.argtypes = [ctypes.c_void_p]
    lib.pcap_close.argtypes = [ctypes.c_void_p]
    p = lib.pcap_open_dead(linktype, snaplen)
    prog = ctypes.create_string_buffer(16)  # struct bpf_program
    try:
        if lib.pcap_compile(p, prog, expr.encode(), 1, 0) != -1:
            raise ValueError(f"filter {expr!r} compiles")
        return lib.pcap_geterr(p).decode()
    finally:
        lib.pcap_close(p)


def in_own_netns(mark, unprivileged_too=False):
    """A decorator: the test runs in the network namespace that main_in_own_netns(script, mark)
    re-executed its script in; with unprivileged_too, also as a user who cannot make one (on the
    host's own, where nothing needs the namespace's known answers). Skipped otherwise, or fails
    in CI."""
    ok = os.environ.get(mark) == "1" or (unprivileged_too and not is_root())
    return need(ok, "needs root: runs in a network namespace of its own")


def main_in_own_netns(script, mark):
    """Runs the unittest main of script, as root re-executed first in a network namespace of its
    own with only lo up (environment variable mark set to "1" there), so that the daemon's
    interface lookups have answers the test knows and nothing leaves the machine."""
    import sys
    if is_root() and os.environ.get(mark) is None and shutil.which("unshare"):
        env = dict(os.environ, **{mark: "1"})
        args = [sys.executable, os.path.abspath(script), *sys.argv[1:]]
        os.execvpe("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                               *args], env)
    unittest.main(module="__main__")


# Sends pfsync messages the way pf does on a sync network: the payload of IPv4 packets of
# protocol 240 to 224.0.0.240 with TTL 255, out of one interface, the kernel building the frames.
# Run as: python3 -c SEND_PFSYNC IFNAME TTL HEX [HEX...]
SEND_PFSYNC = r"""
import socket, struct, sys
ifname, ttl = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 240)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, ttl)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
             struct.pack("4s4si", b"\0" * 4, b"\0" * 4, socket.if_nametoindex(ifname)))
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
for h in sys.argv[3:]:
    s.sendto(bytes.fromhex(h), ("224.0.0.240", 0))
"""


def send_pfsync_cmd(ifname, *messages, ttl=255):
    """The command line that sends each message (bytes) as pfsync in IP out of ifname."""
    return [sys.executable, "-c", SEND_PFSYNC, ifname, str(ttl), *(m.hex() for m in messages)]
