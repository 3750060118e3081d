#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""Checks the sink's v9 and IPFIX full-datagram packing on a few crafted datagram streams, so
that the bench never measures against a floor packed wrongly. Every record is zero but its
IPFIX flowDirection byte, which is all the packing looks at besides the template ids and
lengths.
    python3 bench/sink_check.py SINK_BINARY
Exit status 1 when a stream packs otherwise than expected."""

import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile

LENGTHS = {256: 50, 257: 62, 258: 74, 259: 110}  # data record lengths of the four templates


def template_set():
    body = b""
    for tid, length in LENGTHS.items():
        a = 4 if tid < 258 else 16
        fields = [(1, 8), (2, 8), (152, 8), (153, 8), (8, a), (12, a), (7, 2), (11, 2), (10, 2),
                  (14, 2), (4, 1), (61, 1)]
        if tid in (257, 259):
            fields += [(225, a), (226, a), (227, 2), (228, 2)]
        assert sum(n for _, n in fields) == length
        body += struct.pack("!HH", tid, len(fields))
        body += b"".join(struct.pack("!HH", f, n) for f, n in fields)
    return struct.pack("!HH", 2, 4 + len(body)) + body


def data_set(tid, directions):
    length, a = LENGTHS[tid], 4 if tid < 258 else 16
    records = b""
    for d in directions:
        r = bytearray(length)
        r[32 + 2 * a + 9] = d  # flowDirection
        records += bytes(r)
    pad = (4 - len(records) % 4) % 4  # the set's length counts its pad bytes
    return struct.pack("!HH", tid, 4 + len(records) + pad) + records + bytes(pad)


def message(*sets):
    body = b"".join(sets)
    return struct.pack("!HHIII", 10, 16 + len(body), 0, 0, 0) + body


T = template_set()
assert len(T) == 244
# name: (messages sent, {full message size: count}). A message per template starts at 16 bytes
# (260 with the template set); a record goes in while the bytes written + its room fit in 1452.
CASES = {
    # 23 records after the templates (264 + 50 k + 3 <= 1452), 28 a message after that, 21 in the
    # last; the IPv6 NAT records (room 7 + 110 + 3) in a message of their own (460); then three
    # records of 257 in theirs (16 + 4 + 186 bytes, 2 pad bytes).
    "runs, a message per template": (
        [message(T, data_set(256, [0, 1] * 50)), message(data_set(259, [1, 0, 1, 0])),
         message(data_set(257, [0, 0, 0]))],
        {1416: 1, 1420: 2, 1072: 1, 460: 1, 208: 1}),
    # A template set received puts the templates into the message begun after it.
    "templates again": (
        [message(T, data_set(256, [0] * 23)), message(data_set(256, [1] * 28)),
         message(T, data_set(256, [0]))],
        {1416: 1, 1420: 1, 316: 1}),
    # 23 fit after the templates, whatever the directions.
    "one direction": ([message(T, data_set(256, [0] * 24))], {1416: 1, 72: 1}),
    # Joining the open set needs no set header: the 23rd record of 257, in a message of its own,
    # fits (20 + 22 x 62 + 65); it would not with one (+ 72).
    "joining the open set": (
        [message(T, data_set(256, [0] * 23)), message(data_set(257, [0] * 23))],
        {1416: 1, 1448: 1}),
    # The two records of a state may be split: the 23rd goes in beside the templates, the 24th
    # opens the next message.
    "a state split over two messages": (
        [message(T, data_set(256, [0] * 21 + [1, 1, 0]))], {1416: 1, 72: 1}),
}


# v9: the four templates of 12 fields (a flowset of 4 + 4 x 52 bytes), records of 42 (IPv4) and
# 66 (IPv6) bytes; the egress templates with the counters in the ingress fields (-I) are 515
# and 7171.
V9_LENGTHS = {512: 42, 513: 42, 515: 42, 7168: 66, 7169: 66, 7171: 66}


def v9_template_flowset():
    body = b""
    for tid in (512, 513, 7168, 7169):
        a = 4 if tid < 7168 else 16
        fields = [(1, 8), (2, 8), (22, 4), (21, 4), (8 if a == 4 else 27, a),
                  (12 if a == 4 else 28, a), (7, 2), (11, 2), (10, 2), (14, 2), (4, 1), (61, 1)]
        assert sum(n for _, n in fields) == V9_LENGTHS[tid]
        body += struct.pack("!HH", tid, len(fields))
        body += b"".join(struct.pack("!HH", f, n) for f, n in fields)
    return struct.pack("!HH", 0, 4 + len(body)) + body


def v9_flowset(tid, records, length=None):
    body = 4 + records * (length or V9_LENGTHS[tid])
    padded = (body + 3) // 4 * 4  # the flowset's length counts its pad bytes
    return struct.pack("!HH", tid, padded) + bytes(padded - 4)


def v9_datagram(*flowsets):
    return struct.pack("!HHIIII", 9, 0, 0, 0, 0, 0) + b"".join(flowsets)


V9T = v9_template_flowset()
assert len(V9T) == 212
# name: (datagrams sent, {full datagram size: count}). A datagram per template starts at 24
# bytes with its flowset header (236 with the template flowset); a record goes in while the
# bytes written with it fit in 1472 (then pad bytes to a multiple of 4): 29 IPv4 records with
# the templates, 34 without; 18 IPv6 ones with them, 21 without.
V9_CASES = {
    # 100 IPv4 records: 29 after the templates (1454 + 2), 34 and 34 (1452), then 3 (150 + 2).
    "one template": ([v9_datagram(V9T, v9_flowset(512, 100))], {1456: 1, 1452: 2, 152: 1}),
    # Each template fills a datagram of its own, whatever the order the records come in: the
    # 22 IPv6 egress records between the IPv4 ones are 21 (1410 + 2) and 1; the 41 IPv4 ones
    # 29 with the templates and 12 (528).
    "a datagram per template": (
        [v9_datagram(V9T, v9_flowset(512, 1)), v9_datagram(v9_flowset(7169, 22)),
         v9_datagram(v9_flowset(512, 40))],
        {1456: 1, 528: 1, 1412: 1, 92: 1}),
    # A template flowset received puts the templates into the next datagram begun, in any
    # template: not into the open one the next record joins (2 records: 320), into 513's first.
    "templates again": (
        [v9_datagram(V9T, v9_flowset(512, 1)), v9_datagram(V9T, v9_flowset(512, 1)),
         v9_datagram(v9_flowset(513, 1))],
        {320: 1, 280: 1}),
    # Several flowsets in one received datagram (an older exporter's) go to their templates; -I's
    # egress ids are data; an id of no template of the exporter's is passed over.
    "mixed flowsets, -I ids, an unknown id": (
        [v9_datagram(V9T, v9_flowset(515, 35), v9_flowset(7171, 1), v9_flowset(600, 3, 42),
                     v9_flowset(7168, 1))],
        {1456: 1, 276: 1, 92: 2}),
}


def packed(sink, messages):
    with tempfile.TemporaryDirectory(prefix="sink-check-%d-" % os.getpid()) as tmp:
        full = os.path.join(tmp, "full.txt")
        p = subprocess.Popen([sink, "-f", full], stdout=subprocess.PIPE, text=True)
        try:
            port = int(p.stdout.readline().split("=")[1])
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                for m in messages:
                    s.sendto(m, ("127.0.0.1", port))  # queued at the sink when sendto returns
            p.send_signal(signal.SIGUSR1)  # it drains, then writes the list and exits
            p.wait(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        with open(full) as f:
            return {int(size): int(n) for size, n in (line.split() for line in f)}


def main():
    failed = 0
    for kind, cases in (("v9", V9_CASES), ("IPFIX", CASES)):
        for name, (messages, want) in cases.items():
            got = packed(sys.argv[1], messages)
            if got != want:
                failed += 1
                print("sink_check: %s, %s: full sizes %s, expected %s" % (kind, name, got, want))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
