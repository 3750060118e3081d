#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/): small, valid or nearly valid
inputs from which libFuzzer starts. Run it again after changing an input layout of a target."""

import os
import shutil
import socket
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
AF4, AF6 = 2, 28
IN, OUT = 1, 2


def host(af, addr, port):
    fam = socket.AF_INET if af == AF4 else socket.AF_INET6
    a = socket.inet_pton(fam, addr).ljust(16, b"\0")
    return a + struct.pack("!H", port) + b"\0" * 6


def counter(v):
    return struct.pack("!II", v >> 32, v & 0xFFFFFFFF)


def state(af=AF4, proto=6, dir=OUT, lan=None, ext=None, pkts=(10, 20), byts=(1000, 2000),
          creation=60, ifname=b"em0"):
    if lan is None:
        lan = ("10.0.0.1", 0x494A) if af == AF4 else ("2001:db8::1", 0x494A)
    if ext is None:
        ext = ("127.0.0.1", 80) if af == AF4 else ("::1", 80)
    b = struct.pack("!Q", 0x0102030405060708) + ifname.ljust(16, b"\0")
    b += host(af, *lan) + host(af, *lan) + host(af, *ext)
    b += b"\0" * 64  # src and dst peers
    b += b"\0" * 16  # rt_addr
    b += struct.pack("!IIIII", 0, 0, 0, creation, 30)
    b += counter(pkts[0]) + counter(pkts[1]) + counter(byts[0]) + counter(byts[1])
    b += struct.pack("!I", 0xCAFE)
    b += bytes([af, proto, dir, 0, 0, 0, 0, 0])
    assert len(b) == 240
    return b


def message(states, action=3, count=None, version=3):
    n = len(states) if count is None else count
    return bytes([version, 0, action, n]) + b"\0" * 16 + b"".join(states)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def packet_seeds():
    # settings byte: bits 0-1 version (1, 5, 9, 9), bit 2 verbose, bits 3-4 direction, bit 5
    # export through a socket (most seeds do; "v9-extra" and "v5-nosock" do not)
    SOCK = 32
    V1, V5, V9, VERB, DIN, DOUT = SOCK, 1 | SOCK, 2 | SOCK, 4, 8, 16
    s4 = state()
    s6 = state(af=AF6, dir=IN)
    big = state(pkts=(3000000, 7), byts=(5000000000, 8589934590))
    mixed = [state(dir=IN), big, state(proto=17), state(af=AF6), state(af=99), state(pkts=(0, 5))]
    t = "fuzz_packet"
    write(t, "runt-header", bytes([V5]) + b"\x03" * 19)
    write(t, "empty", bytes([V5]) + message([], count=0))
    write(t, "insert", bytes([V5]) + message([s4], action=1))
    write(t, "runt-records", bytes([V5]) + message([s4, s4])[:499])
    write(t, "v1-one", bytes([V1 | VERB]) + message([s4]))
    write(t, "v5-one", bytes([V5]) + message([s4]))
    write(t, "v5-verbose-mixed", bytes([V5 | VERB]) + message(mixed))
    write(t, "v5-split", bytes([V5 | VERB]) + message([s4, big, s4, s4]))
    write(t, "v5-in-only", bytes([V5 | DIN]) + message(mixed))
    write(t, "v9-one", bytes([V9 | VERB]) + message([s4]))
    write(t, "v9-v6", bytes([V9 | VERB]) + message([s6, s6]))
    write(t, "v9-mixed-out", bytes([V9 | VERB | DOUT]) + message(mixed))
    write(t, "v9-eight", bytes([V9 | VERB]) + message([s4, s6] * 4))
    write(t, "v9-extra", bytes([V9 & ~SOCK]) + message([s4]) + b"\xff" * 37)
    write(t, "v5-nosock", bytes([(V5 | VERB) & ~SOCK]) + message(mixed))
    write(t, "v1-many", bytes([V1]) + message([state(lan=("10.0.0.%d" % i, 1000 + i))
                                              for i in range(1, 17)]))
    # another pfsync version ends the capture; counters near 2^64 spend the frame's chunk budget
    write(t, "v2-fatal", bytes([V5]) + message([s4], version=2))
    huge = state(pkts=((1 << 64) - 1, 5), byts=((1 << 64) - 1, (1 << 63) + 7))
    write(t, "v5-absurd", bytes([V5]) + message([huge, s4, huge]))
    write(t, "v1-absurd-nosock", bytes([(V1 | VERB) & ~SOCK]) + message([huge, huge]))


def trace_seeds():
    # settings byte: bit 0 encoder verbose, bit 1 templates in every datagram, bits 2-3
    # direction; then the record count, the records, a 2-byte cut length (0: none) and
    # (offset, xor value) triples.
    t = "fuzz_v9_trace"
    s4 = state()
    s4in = state(dir=IN)
    s6 = state(af=AF6)
    big = state(af=AF6, byts=(1 << 40, 1 << 63))

    def seed(cfg, states, cut=0, muts=()):
        b = bytes([cfg, len(states)]) + b"".join(states) + struct.pack("!H", cut)
        for off, x in muts:
            b += struct.pack("!HB", off, x)
        return b

    write(t, "plain-v4", seed(2, [s4]))
    write(t, "plain-v6", seed(2, [s6, big]))
    write(t, "no-templates", seed(0, [s4, s4in, s6]))
    write(t, "many", seed(3, [s4, s4in, s6, big] * 4))
    write(t, "count-up", seed(2, [s4], muts=[(3, 0x40)]))
    write(t, "count-zero", seed(2, [s4], muts=[(2, 0), (3, 6)]))
    write(t, "flowset-len-zero", seed(2, [s4], muts=[(22, 0), (23, 212)]))
    write(t, "flowset-len-huge", seed(2, [s4], muts=[(234, 0xF0)]))
    write(t, "template-fields-huge", seed(2, [s4], muts=[(26, 0x7F)]))
    write(t, "unknown-tid", seed(2, [s4], muts=[(232, 0x10)]))
    write(t, "cut-header", seed(2, [s4], cut=11))
    write(t, "cut-template", seed(2, [s4], cut=100))
    write(t, "cut-record", seed(2, [s6], cut=260))


def cmdline_seeds():
    # first byte: even reads the text as a number, odd splits it as an -n argument
    t = "fuzz_cmdline"
    nums = ["0", "42", "-1", "  +17x", "\t\n-2147483648", "2147483647", "2147483648",
            "-99999999999999999999", "x", "", "5x", "0009", "- 1"]
    for i, n in enumerate(nums):
        write(t, "num-%02d" % i, b"\0" + n.encode())
    hosts = ["127.0.0.1:2055", "[::1]:9995", "2001:db8::1:999", "[2001:db8::1]:999", ":2055",
             "host:", "nocolon", "[]:1", "[:1", "a]:1", "[x]:", "::::", "[[::1]]:1",
             "localhost:netflow", "[::1]", "h:0", "h:65536", "h:99999", "h:065535",
             "[::1]:20:55"]
    for i, h in enumerate(hosts):
        write(t, "host-%02d" % i, b"\x01" + h.encode())


if __name__ == "__main__":
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    packet_seeds()
    trace_seeds()
    cmdline_seeds()
