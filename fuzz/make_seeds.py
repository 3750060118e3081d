#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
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
          creation=60, ifname=b"em0", gwy=None):
    if lan is None:
        lan = ("10.0.0.1", 0x494A) if af == AF4 else ("2001:db8::1", 0x494A)
    if ext is None:
        ext = ("127.0.0.1", 80) if af == AF4 else ("::1", 80)
    if gwy is None:
        gwy = lan  # not translated
    b = struct.pack("!Q", 0x0102030405060708) + ifname.ljust(16, b"\0")
    b += host(af, *lan) + host(af, *gwy) + host(af, *ext)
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


def ip4(payload, ttl=255, off=0, proto=240, ihl=5, total=None, vers=4):
    """The IPv4 header pf puts around a message (options of zeros when ihl > 5)."""
    hlen = ihl * 4 if ihl >= 5 else 20
    if total is None:
        total = hlen + len(payload)
    h = struct.pack("!BBHHHBBH4s4s", vers << 4 | ihl, 0, total, 1, off, ttl, proto, 0,
                    socket.inet_aton("192.0.2.1"), socket.inet_aton("224.0.0.240"))
    return h + b"\0" * (hlen - 20) + payload


def eth(ip, tags=(), etype=0x0800):
    b = bytes.fromhex("01005e0000f0") + bytes.fromhex("020000000001")
    for tpid, vid in tags:
        b += struct.pack("!HH", tpid, vid)
    return b + struct.pack("!H", etype) + ip


def sll(ip, etype=0x0800):
    return struct.pack("!HHH", 0, 1, 6) + bytes.fromhex("0200000000010000") + \
        struct.pack("!H", etype) + ip


def sll2(ip, etype=0x0800):
    return struct.pack("!HHIHBB", etype, 0, 2, 1, 0, 6) + bytes.fromhex("0200000000010000") + ip


def null(ip, family=2, order="<"):
    return struct.pack(order + "I", family) + ip


# Link byte values: the link table's order in fuzz_packet.
PFSYNC, EN10MB, SLL, SLL2, RAW, IPV4, NULL, LOOP = range(8)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def packet_seeds():
    # settings byte: bits 0-1 version (1, 5, 9, 10), bit 2 verbose, bits 3-4 direction, bit 5
    # export through a socket (most seeds do; "v9-extra" and "v5-nosock" do not), bit 6 a link
    # byte follows (its bits 0-2 the link type; otherwise PFSYNC), bit 7 with bits 3-4 both set
    # the lookups ask the kernel (the "kernel-" seeds; otherwise a map answers them)
    SOCK, LINK, KERNEL = 32, 64, 128 | 24
    V1, V5, V9, V10, VERB, DIN, DOUT = SOCK, 1 | SOCK, 2 | SOCK, 3 | SOCK, 4, 8, 16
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
    # the first state spends the frame's whole budget of 128 chunks uncapped (both ways need
    # 128 records of at most 2^32 - 1), the next ones are capped to one chunk each
    m = 0xFFFFFFFF
    budget = state(pkts=(128 * m, 128 * m), byts=(128 * m, 1))
    over = state(pkts=(2 * m, 3), byts=(5, 1 << 40))
    write(t, "v5-budget-then-cap", bytes([V5]) + message([budget, over, s4, over]))
    nat4 = state(gwy=("198.51.100.7", 0x1234))
    nat6 = state(af=AF6, dir=IN, gwy=("2001:db8::99", 0x4321))
    write(t, "v10-one", bytes([V10 | VERB]) + message([s4]))
    write(t, "v10-nat", bytes([V10 | VERB]) + message([nat4, s6, nat6, s4]))
    write(t, "v10-mixed-in", bytes([V10 | VERB | DIN]) + message(mixed + [nat4]))
    write(t, "v10-many", bytes([V10]) + message([state(lan=("10.0.0.%d" % i, 1000 + i))
                                                for i in range(1, 17)]))
    write(t, "v10-nosock", bytes([(V10 | VERB) & ~SOCK]) + message([nat6, big]))
    write(t, "v10-absurd", bytes([V10 | VERB]) + message([huge, budget]))
    write(t, "kernel-v5-mixed", bytes([V5 | VERB | KERNEL]) + message(mixed + [nat6]))
    write(t, "kernel-v9-nat", bytes([V9 | KERNEL]) + message([nat4, s6, nat6, s4]))

    # Every link type carrying a small deletion message, then frames its link step skips.
    def framed(name, cfg, link, frame):
        write(t, name, bytes([cfg | LINK, link]) + frame)

    one = message([s4])
    two = message([s4, nat6])
    framed("pfsync-link-v10", V10 | VERB, PFSYNC, two)
    framed("en10mb-v9", V9 | VERB, EN10MB, eth(ip4(two)))
    framed("en10mb-vlan-v5", V5, EN10MB, eth(ip4(one), tags=[(0x8100, 5)]))
    framed("en10mb-qinq-v10", V10 | VERB, EN10MB,
           eth(ip4(two), tags=[(0x88A8, 100), (0x8100, 5)]))
    framed("en10mb-9100-v1", V1, EN10MB, eth(ip4(one), tags=[(0x9100, 7)]))
    framed("en10mb-ipopts-v5", V5 | VERB, EN10MB, eth(ip4(one, ihl=6)))
    framed("en10mb-padding-v9", V9, EN10MB, eth(ip4(message([], count=0))) + b"\0" * 20)
    framed("sll-v5", V5 | VERB, SLL, sll(ip4(two)))
    framed("sll2-v10", V10 | VERB, SLL2, sll2(ip4(two)))
    framed("raw-v1", V1 | VERB, RAW, ip4(two))
    framed("ipv4-v5", V5, IPV4, ip4(one))
    framed("null-le-v10", V10, NULL, null(ip4(one)))
    framed("null-be-v9", V9 | VERB, NULL, null(ip4(one), order=">"))
    framed("loop-v5", V5 | VERB, LOOP, null(ip4(two), order=">"))
    framed("sll2-absurd-v1", V1, SLL2, sll2(ip4(message([huge, over]))))
    framed("kernel-sll2-v10", V10 | VERB | KERNEL, SLL2, sll2(ip4(two)))
    # the longest frame: 255 states behind two tags and an IPv4 header of 40 bytes of options
    full = message([state(af=AF6, lan=("2001:db8::%x" % i, 1000 + i)) if i % 5 == 0 else
                    state(lan=("10.0.%d.%d" % (i >> 4, i & 15), 1000 + i)) for i in range(255)])
    framed("en10mb-qinq-full-v10", V10, EN10MB,
           eth(ip4(full, ihl=15), tags=[(0x88A8, 100), (0x8100, 5)]))
    # another pfsync version inside IPv4 is skipped, and the capture goes on
    framed("en10mb-pfsync-v2", V5, EN10MB, eth(ip4(message([s4], version=2))))
    # damaged: what pf never sends, and frames that are cut or not IPv4
    framed("en10mb-ttl64", V5, EN10MB, eth(ip4(one, ttl=64)))
    framed("en10mb-mf", V9, EN10MB, eth(ip4(one, off=0x2000)))
    framed("raw-fragment-offset", V10, RAW, ip4(one, off=0x0010))
    framed("ipv4-short-ihl", V5, IPV4, ip4(one, ihl=4))
    framed("ipv4-ihl-beyond", V5, IPV4, ip4(b"", ihl=15)[:40])
    framed("ipv4-version6", V5, IPV4, ip4(one, vers=6))
    framed("sll-total-beyond", V5, SLL, sll(ip4(one, total=2000)))
    framed("sll2-total-short", V9, SLL2, sll2(ip4(one, total=19)))
    framed("en10mb-proto6", V5, EN10MB, eth(ip4(one, proto=6)))
    framed("en10mb-arp", V5, EN10MB, eth(b"\0" * 28, etype=0x0806))
    framed("en10mb-three-tags", V5, EN10MB,
           eth(ip4(one), tags=[(0x88A8, 1), (0x8100, 2), (0x8100, 3)]))
    framed("en10mb-tag-runt", V5, EN10MB, eth(b"", tags=[(0x8100, 5)])[:16])
    framed("en10mb-runt", V5, EN10MB, bytes(13))
    framed("sll-runt", V5, SLL, sll(b"")[:15])
    framed("sll2-ipv6", V5, SLL2, sll2(b"\x60" + bytes(39), etype=0x86DD))
    framed("raw-ipv6", V5, RAW, b"\x60" + bytes(39))
    framed("null-family24", V5, NULL, null(b"\x60" + bytes(39), family=24))
    framed("loop-host-order", V5, LOOP, null(ip4(one)))
    framed("ipv4-cut-header", V5, IPV4, ip4(one)[:19])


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


def ipfix_trace_seeds():
    # settings byte: bit 0 encoder verbose, bit 1 templates in every message, bits 2-3
    # direction, bit 4 the cut message's length field set to the cut; then the record count, the
    # records, a 2-byte cut length (0: none) and (offset, xor value) triples. One IPv4 state of
    # two records makes a 364-byte message: the template set at 16 (244 bytes: the first
    # template's field count at 22), the data set at 260 (length 104 at 262).
    t = "fuzz_ipfix_trace"
    s4 = state()
    s4in = state(dir=IN)
    s6 = state(af=AF6)
    big = state(af=AF6, byts=(1 << 40, 1 << 63))
    nat4 = state(gwy=("198.51.100.7", 0x1234))
    nat6 = state(af=AF6, dir=IN, gwy=("2001:db8::99", 0x4321))
    FIX = 16

    def seed(cfg, states, cut=0, muts=()):
        b = bytes([cfg, len(states)]) + b"".join(states) + struct.pack("!H", cut)
        for off, x in muts:
            b += struct.pack("!HB", off, x)
        return b

    write(t, "plain-v4", seed(2, [s4]))
    write(t, "plain-v6", seed(3, [s6, big]))
    write(t, "nat", seed(3, [nat4, nat6, s4, nat4]))
    write(t, "no-templates", seed(0, [s4, s4in, s6, nat6] * 5))
    write(t, "many-in", seed(2 | 4, [s4, s4in, s6, big, nat4, nat6] * 4))
    write(t, "set-id-unknown", seed(2, [s4], muts=[(260, 0x10)]))
    write(t, "set-id-template", seed(2, [s4], muts=[(260, 0x01), (261, 0x02)]))
    write(t, "set-len-zero", seed(2, [s4], muts=[(263, 0x68)]))
    write(t, "set-len-two", seed(2, [s4], muts=[(263, 0x6A)]))
    write(t, "set-len-huge", seed(2, [s4], muts=[(262, 0xF0)]))
    write(t, "template-set-len-huge", seed(2, [s4], muts=[(18, 0xF0)]))
    write(t, "template-fields-huge", seed(2, [s4], muts=[(22, 0x7F)]))
    write(t, "message-len-off", seed(2, [s4], muts=[(3, 0x01)]))
    write(t, "cut-header", seed(2, [s4], cut=10))
    write(t, "cut-header-fixed", seed(2 | FIX, [s4], cut=10))
    write(t, "cut-template-fixed", seed(2 | FIX, [s4], cut=100))
    write(t, "cut-set-header-fixed", seed(2 | FIX, [s4], cut=262))
    write(t, "cut-record-fixed", seed(2 | FIX, [nat6], cut=300))
    write(t, "cut-record", seed(2, [s6], cut=300))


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


def ifmap_seeds():
    # the text of an interface map file
    t = "fuzz_ifmap"
    maps = [
        "0.0.0.0/0 1\n10.0.0.0/24 2\n10.0.0.1 3\n::/0 1\n2001:db8:1::/64 2\n",
        "# comment\n\n10/8\t2 # inside\r\n10.1/16 3\n10.1.2/24 4\n10.1.2.255 5\n",
        "255.255.255.255/32 9\n255.0.0.0/8 8\n0.0.0.0/1 7\n128.0.0.0/1 6\n",
        "ffff::/16 1\nffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 2\n::/1 3\n:: 4\n",
        "::ffff:10.0.0.0/104 1\n2001:db8::/32 65535\n2001:db8::/48 0\n",
        "10.0.0.0/33 1\n", "10.0.0.1/24 2\n", "10.0.0.0/8 2\n10/8 3\n", "10.0.0.0/8\n",
        "10.0.0.0/8 65536\n", "10.0.0.0/8 2 em1\n", "010.0.0.0/8 1\n", "fe80::1%em0 1\n",
    ]
    for i, m in enumerate(maps):
        write(t, "map-%02d" % i, m.encode())
    with open(os.path.join(HERE, "..", "examples", "ifmap.txt"), "rb") as f:
        write(t, "example", f.read())


if __name__ == "__main__":
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    packet_seeds()
    trace_seeds()
    ipfix_trace_seeds()
    cmdline_seeds()
    ifmap_seeds()
