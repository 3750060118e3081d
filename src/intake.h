// SPDX-License-Identifier: BSD-2-Clause
// pfsync intake: from a captured frame to the exporter (src/intake.cpp), and the warnings it
// gives on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pcap/pcap.h>
#include <span>
#include <sys/time.h>

#include "ratelimit.h"
#include "trouble.h"
#include "warnings.h"

struct Daemon;

// What the intake keeps between frames: its warnings, and the interface lookup's counts at its
// last look. The warnings are in the registry the daemon's export environment holds, which
// tells what they held back.
struct IntakeState {
    explicit IntakeState(HeldWarnings &registry)
        : runt_header{registry, "Runt pfsync packet header"},
          empty{registry, "Empty pfsync packet"}, runt_records{registry, "Runt pfsync packet"},
          version_warning{registry, "Skipping pfsync of another version", 60000, 1},
          ttl_warning{registry, "Skipping pfsync with a TTL other than 255", 60000, 1} {
        lookup_warning.join(registry);
    }

    // The warnings any sender can cause with every frame, each limited on its own.
    LimitedWarning runt_header;
    LimitedWarning empty;
    LimitedWarning runt_records;
    // Warnings that name their sender: once a minute for each of the last senders heard, and
    // all of them together at most five a second.
    SenderWarning<16> version_warning;
    SenderWarning<16> ttl_warning;
    Trouble lookup_warning;           // lookups that could not ask the kernel
    uint64_t lookups_failed_seen = 0; // the lookup's counts at the last look
    uint64_t lookups_asked_seen = 0;
};

// One captured frame, stamped ts: the link step, the pfsync checks, the states to the exporter.
// wire_len is the frame's length before the capture cut it (0: not cut).
void handle_frame(Daemon &d, std::span<const uint8_t> frame, const timeval &ts,
                  size_t wire_len = 0);
// libpcap's callback; user is the Daemon.
void packet_cb(u_char *user, const struct pcap_pkthdr *phdr, const u_char *pkt);

// Warns, at most once a minute, when interface lookups could not ask the kernel since the last
// look (their records carry index 0), and once when they can again.
void check_lookups(Daemon &d);

// Writes the count of what the rate-limited warnings held back, for those whose burst is over
// (all of it when the daemon ends); true while some are still held (the loop then looks again
// within a second).
bool report_held_warnings(Daemon &d, bool all = false);
