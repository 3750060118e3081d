# SPDX-License-Identifier: BSD-2-Clause
"""The command line: every refusal with its exact standard error and exit status, the usage
text byte for byte with the current settings in it, and arguments that get past parsing."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import support  # noqa: E402


def usage(v=5, m=30, p=1000, e=0):
    """The usage text as the daemon must print it, with the settings read so far."""
    return ("Usage: tallyd [options] [bpf_program]\n"
            "ZEQ compile options : 64 Bits Counters, Internet Protocol Version 6, Egress Templates\n"
            "  -i interface    Specify interface to listen on (default pfsync0)\n"
            "  -n host:port    Send NetFlow datagrams to host on port (mandatory)\n"
            "  -r pcap_file    Specify packet capture file to read\n"
            "  -S direction    Generation flows for \"in\" or \"out\" bound states (default any)\n"
            "  -d              Don't daemonise\n"
            "  -D              Debug mode: don't daemonise + verbosity\n"
            f"  -v              NetFlow export packet version (default {v})\n"
            "  -m              Specify the number of minutes to periodly refresh V9 templates"
            f" (default {m}) \n"
            "  -p              Specify the number of export packets to periodly refresh V9"
            f" templates (default {p}) \n"
            "  -e              Specify the identity of the Exporter Observation Domain."
            f" (default {e}) \n"
            "  -I              V9 egress records carry their counters in IN_BYTES and IN_PKTS\n"
            "  -M map_file     Take interface indexes from map_file, not the routing table\n"
            "  -Z user         Run as user once start-up is over (default tallyd)\n"
            "  -U              One send per datagram (no segmented sends)\n"
            "  -h              Display this help\n"
            "  -V              Display the version and build properties\n"
            "\n")


def read_as(opt, arg, n, what="is not wholly a number"):
    """The warning on a number argument that is taken all the same."""
    return f"Option -{opt} '{arg}' {what}: read as {n}\n"


def ignored(opt, arg, setting, least):
    """The warning on a number that is ignored."""
    return f"Option -{opt} '{arg}' is ignored: {setting} must be {least} or more\n"


def project_version():
    """The version, as CMakeLists.txt's project() gives it (the one place it is set)."""
    with open(os.path.join(support.SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"^project\(tallyd VERSION (\S+)", f.read(), re.M)[1]


VERSION = project_version()
TALLYD_V = (f"tallyd {VERSION}\n"
            "pfsync version: 3\n"
            "export versions (-v): 1, 5, 9, 10 (IPFIX)\n"
            "link types: PFSYNC, EN10MB, LINUX_SLL, LINUX_SLL2, RAW, IPV4, NULL, LOOP\n"
            "sandbox: seccomp system-call allow-list, Landlock where the kernel has it, no"
            " capabilities, no new privileges\n")
PFSYNCGEN_V = (f"pfsyncgen {VERSION}\n"
               "pfsync version: 3\n"
               "links (--link): pfsync, ethernet, vlan, sll, sll2, raw, ipv4, null\n")


# argv[0] as the daemon sees it: glibc's getopt names it in its own diagnostics.
ARGV0 = support.TALLYD if support.WRAPPER else "tallyd"
SOURCE_TWICE = "Packet source already specified.\n\n" + usage()
BAD_N = "Invalid -n argument.\n" + usage()
BAD_V = "Invalid NetFlow version\n"
BAD_OPT = "Invalid commandline option.\n"
INT_MAX, INT_MIN = 2**31 - 1, -2**31


def gai_text(host, port):
    try:
        socket.getaddrinfo(host, port, 0, socket.SOCK_DGRAM)
    except socket.gaierror as err:
        return err.strerror
    raise AssertionError(f"{host}:{port} resolves")


# (name, argv, expected standard error, exit status). CAPFILE stands for a small capture file.
# Nothing goes to standard output but the version and --help (VERSION_CASES).
CAPFILE = object()
CASES = [
    ("help", ["-h"], usage(), 0),
    # the usage text shows the options read before it, and nothing read after it
    ("version_then_help", ["-v", "9", "-h"], usage(v=9), 0),
    ("help_then_version", ["-h", "-v", "9"], usage(), 0),
    ("minutes_in_usage", ["-m", "5", "-h"], usage(m=5), 0),
    ("minutes_zero", ["-m", "0", "-h"], usage(m=0), 0),
    # numbers are read as atoi reads them; text that is not wholly a number, a value out of
    # range and a value ignored each get one line, and parsing goes on
    ("minutes_negative_ignored", ["-m", "-1", "-h"], ignored("m", "-1", "minutes", 0) + usage(),
     0),
    ("packets_set", ["-p", "7", "-h"], usage(p=7), 0),
    ("packets_zero_ignored", ["-p", "0", "-h"], ignored("p", "0", "packets", 1) + usage(), 0),
    ("packets_negative_ignored", ["-p", "-5", "-h"], ignored("p", "-5", "packets", 1) + usage(),
     0),
    ("packets_text_ignored", ["-p", "abc", "-h"],
     "Option -p 'abc' is not wholly a number (read as 0) and is ignored: packets must be 1 or"
     " more\n" + usage(), 0),
    ("source_id_text_is_zero", ["-e", "9", "-e", "x", "-h"], read_as("e", "x", 0) + usage(e=0),
     0),
    ("source_id_negative", ["-e", "-1", "-h"], usage(e=-1), 0),
    ("atoi_grammar", ["-e", " \t+12abc", "-m", "3.9", "-h"],
     read_as("e", " \t+12abc", 12) + read_as("m", "3.9", 3) + usage(m=3, e=12), 0),
    ("version_trailing_text", ["-v", "1x", "-h"], read_as("v", "1x", 1) + usage(v=1), 0),
    ("signs_and_zeros_are_numbers", ["-v", "+09", "-m", "-0", "-e", "-0002147483648", "-h"],
     usage(v=9, m=0, e=INT_MIN), 0),
    ("one_send_each_takes_no_argument", ["-U", "-v", "9", "-h"], usage(v=9), 0),
    ("one_send_each_with_an_argument_is_a_filter", ["-r", CAPFILE, "-U", "x"],
     'pcap_compile("x"): %s\n' % support.pcap_compile_error("x"), 1),
    ("all_settings", ["-v", "9", "-m", "0", "-p", "1", "-e", "42", "-h"],
     usage(v=9, m=0, p=1, e=42), 0),
    # out-of-range numbers saturate instead of wrapping round
    ("packets_huge", ["-p", "99999999999", "-h"],
     read_as("p", "99999999999", INT_MAX, "is out of range") + usage(p=INT_MAX), 0),
    ("source_id_largest", ["-e", "2147483647", "-h"], usage(e=INT_MAX), 0),
    ("source_id_huge", ["-e", "2147483648", "-h"],
     read_as("e", "2147483648", INT_MAX, "is out of range") + usage(e=INT_MAX), 0),
    ("source_id_tiny", ["-e", "-99999999999", "-h"],
     read_as("e", "-99999999999", INT_MIN, "is out of range") + usage(e=INT_MIN), 0),
    ("minutes_tiny_ignored", ["-m", "-99999999999", "-h"],
     "Option -m '-99999999999' is out of range (read as -2147483648) and is ignored: minutes"
     " must be 0 or more\n" + usage(), 0),
    ("version_wraps_to_5", ["-v", "4294967301"], BAD_V, 1),
    ("version_wraps_to_1", ["-v", "-4294967295"], BAD_V, 1),
    ("version_7", ["-v", "7"], BAD_V, 1),
    ("version_text", ["-v", "x"], BAD_V, 1),
    ("version_trailing_text_refused", ["-v", "7x"], BAD_V, 1),
    ("version_refused_before_help", ["-v", "7", "-h"], BAD_V, 1),
    # -S: letters in any case; anything else is the usage text with status 0
    ("direction_in", ["-S", "IN", "-v", "7"], BAD_V, 1),
    ("direction_out", ["-S", "Out", "-v", "7"], BAD_V, 1),
    ("direction_any", ["-S", "ANY", "-v", "7"], BAD_V, 1),
    ("direction_both", ["-S", "both"], usage(), 0),
    ("direction_both_stops_parsing", ["-v", "9", "-S", "both", "-v", "7"], usage(v=9), 0),
    # one packet source
    ("interface_then_file", ["-i", "em0", "-r", "dump.pcap"], SOURCE_TWICE, 1),
    ("file_then_interface", ["-r", "dump.pcap", "-i", "em0"], SOURCE_TWICE, 1),
    ("interface_twice", ["-i", "em0", "-i", "em1"], SOURCE_TWICE, 1),
    # the collector
    ("n_without_colon", ["-n", "192.0.2.1"], BAD_N, 1),
    ("n_trailing_colon", ["-n", "192.0.2.1:"], BAD_N, 1),
    ("n_empty_host", ["-n", ":2055"], BAD_N, 1),
    ("n_empty_brackets", ["-n", "[]:2055"], BAD_N, 1),
    # a datagram's facts hold which collectors get it whole in a 64-bit mask
    ("n_65_collectors", [w for k in range(65) for w in ("-n", f"127.0.0.1:{2000 + k}")],
     "Too many collectors: at most 64 -n options.\n" + usage(), 1),
    ("n_accepted", ["-n", "127.0.0.1:2055", "-v", "7"], BAD_V, 1),
    ("n_unknown_service", ["-n", "127.0.0.1:no-such-service"],
     "Address lookup failed: %s\n" % gai_text("127.0.0.1", "no-such-service"), 1),
    ("n_same_address", ["-r", CAPFILE, "-n", "127.0.0.1:2055", "-n", "127.0.0.1:02055"],
     "Collectors 127.0.0.1:2055 and 127.0.0.1:02055 are the same address, 127.0.0.1:2055\n", 1),
    ("n_first_fails_first", ["-n", "127.0.0.1:no-such-service", "-n", "127.0.0.1:2055"],
     "Address lookup failed: %s\n" % gai_text("127.0.0.1", "no-such-service"), 1),
    # the interface map is read once the options are, before the capture is opened
    ("map_no_such_file", ["-M", "/nonexistent/ifmap.txt", "-r", "dump.pcap"],
     "/nonexistent/ifmap.txt: No such file or directory\n", 1),
    ("map_is_a_directory", ["-M", "/", "-r", "dump.pcap"], "/: Is a directory\n", 1),
    ("map_missing_argument", ["-M"],
     f"{ARGV0}: option requires an argument -- 'M'\n" + BAD_OPT + usage(), 1),
    # the option parser's own diagnostic comes first
    ("unknown_option", ["-x"], f"{ARGV0}: invalid option -- 'x'\n" + BAD_OPT + usage(), 1),
    # --help and --version alone are long words; getopt reads any other as options '-', ...
    ("long_word_other", ["--he"], f"{ARGV0}: invalid option -- '-'\n" + BAD_OPT + usage(), 1),
    ("long_word_in_a_cluster", ["-d--help"],
     f"{ARGV0}: invalid option -- '-'\n" + BAD_OPT + usage(), 1),
    ("long_word_as_argument", ["-n", "--help"], BAD_N, 1),
    ("missing_argument", ["-v", "9", "-n"],
     f"{ARGV0}: option requires an argument -- 'n'\n" + BAD_OPT + usage(v=9), 1),
    # filter words: joined by single spaces, never read as options once a word is not one
    ("filter_keeps_option_words", ["-r", CAPFILE, "-n", "127.0.0.1:2055", "tcp", "-d", "port", "80"],
     'pcap_compile("tcp -d port 80"): %s\n' % support.pcap_compile_error("tcp -d port 80"), 1),
    ("filter_after_double_dash", ["-r", CAPFILE, "--", "-x"],
     'pcap_compile("-x"): %s\n' % support.pcap_compile_error("-x"), 1),
    ("filter_word_help", ["-r", CAPFILE, "--", "--help"],
     'pcap_compile("--help"): %s\n' % support.pcap_compile_error("--help"), 1),
    ("filter_words_then_version", ["-r", CAPFILE, "tcp", "--version"],
     'pcap_compile("tcp --version"): %s\n' % support.pcap_compile_error("tcp --version"), 1),
]


# (name, program, argv, expected standard output, expected standard error): exit status 0.
VERSION_CASES = [
    ("tallyd_version", support.TALLYD, ["-V"], TALLYD_V, ""),
    ("tallyd_version_after_settings", support.TALLYD, ["-v", "9", "-m", "5", "-V"], TALLYD_V, ""),
    ("tallyd_version_ends_the_options", support.TALLYD, ["-V", "-x"], TALLYD_V, ""),
    ("tallyd_help_first", support.TALLYD, ["-h", "-V"], "", usage()),
    # the long words: what -h and -V print, on standard output
    ("tallyd_long_version", support.TALLYD, ["--version"], TALLYD_V, ""),
    ("tallyd_long_help", support.TALLYD, ["--help"], usage(), ""),
    ("tallyd_long_help_after_settings", support.TALLYD, ["-dv", "9", "-m", "-1", "--help", "-x"],
     usage(v=9), ignored("m", "-1", "minutes", 0)),
    ("tallyd_long_version_after_cluster", support.TALLYD, ["-dD", "--version", "--help"],
     TALLYD_V, ""),
    ("pfsyncgen_version", support.PFSYNCGEN, ["--version"], PFSYNCGEN_V, ""),
]


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tallyd-cli-")
        cls.capfile = support.write_pfsync_pcap(os.path.join(cls.tmp, "empty.pcap"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_tallyd(self, argv, prefix=()):
        argv = [self.capfile if a is CAPFILE else a for a in argv]
        env = dict(os.environ, TZ="UTC")
        if prefix:
            # LeakSanitizer cannot run under ptrace; the leak check belongs to the other runs.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                         "detect_leaks=0"]))
        if support.WRAPPER or prefix:
            cmd = [*prefix, *support.WRAPPER, support.TALLYD, *argv]
            return subprocess.run(cmd, capture_output=True, timeout=60, env=env)
        return subprocess.run([ARGV0, *argv], executable=support.TALLYD, capture_output=True,
                              timeout=60, env=env)

    def test_cases(self):
        for name, argv, stderr, status in CASES:
            with self.subTest(name):
                r = self.run_tallyd(argv)
                self.assertEqual(r.stderr.decode(), stderr)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.returncode, status)

    def test_version(self):
        for name, program, argv, stdout, stderr in VERSION_CASES:
            with self.subTest(name):
                if program == support.TALLYD:
                    r = self.run_tallyd(argv)
                else:
                    r = subprocess.run([program, *argv], capture_output=True, timeout=60)
                self.assertEqual((r.stdout.decode(), r.stderr.decode(), r.returncode),
                                 (stdout, stderr, 0))

    def test_collector_forms_get_through(self):
        """Each -n form reaches a connect to the host and port it names; every -n is
        connected, in order. -r alone keeps the daemon in the foreground to the end of the
        file."""
        if shutil.which("strace") is None:
            if support.IN_CI:
                self.fail("missing strace")
            self.skipTest("missing strace")
        v6 = ('sin6_port=htons(999)', 'inet_pton(AF_INET6, "::1"')
        cases = [
            (["-n", "[::1]:999"], [v6]),
            (["-n", "::1:999"], [v6]),
            (["-n", "[::1]:999", "-n", "127.0.0.1:998"],
             [v6, ('sin_port=htons(998)', 'inet_addr("127.0.0.1")')]),
            (["-n", "127.0.0.1:domain"], [('sin_port=htons(53)', 'inet_addr("127.0.0.1")')]),
        ]
        for argv, want in cases:
            with self.subTest(argv):
                trace = os.path.join(self.tmp, "connect.trace")
                r = self.run_tallyd(["-r", CAPFILE, *argv],
                                    prefix=["strace", "-f", "-qq", "-e", "trace=connect", "-o",
                                            trace])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(support.log_lines(r.stderr), ["Exiting on pcap EOF"])
                with open(trace) as f:
                    inet = [ln for ln in f if "AF_INET" in ln]
                self.assertEqual(len(inet), len(want), inet)
                for line, (port, addr) in zip(inet, want):
                    self.assertIn(port, line)
                    self.assertIn(addr, line)

    def test_settings_get_through(self):
        """Accepted settings let the run go on to the end of the capture."""
        r = self.run_tallyd(["-r", CAPFILE, "-n", "127.0.0.1:2055", "-S", "out", "-v", "9",
                             "-m", "0", "-p", "1", "-e", "-3"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr.decode(),
                         r"^tallyd\[\d+\]: tallyd reading [^\n]*\n"
                         r"tallyd\[\d+\]: Exiting on pcap EOF\ntallyd\[\d+\]: summary frames=\d+ [^\n]*\n$")


if __name__ == "__main__":
    unittest.main()
