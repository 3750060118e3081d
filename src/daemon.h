// The daemon context: everything the capture loop works with, handed to libpcap's callback as
// its user pointer. Nothing else in the daemon is process-wide and mutable, apart from what the
// signal handlers must reach.
#pragma once

#include <csignal>
#include <memory>
#include <pcap/pcap.h>
#include <span>
#include <string>

#include "exporter.h"
#include "link.h"
#include "ratelimit.h"

struct Daemon {
    ExportEnv env;
    pcap_t *pcap = nullptr;
    const LinkType *link = nullptr;
    std::unique_ptr<Exporter> exporter;
    bool live = false;
    // Set by the intake when the capture must end (a pfsync version the daemon cannot read on
    // link type PFSYNC): the exit status.
    int fatal_status = -1;
    Trouble version_warning;          // pfsync of another version on the sync network
    Trouble lookup_warning;           // lookups that could not ask the kernel
    uint64_t lookups_failed_seen = 0; // the lookup's counts at the last look
    uint64_t lookups_asked_seen = 0;
    // The warnings any sender can cause with every frame, each limited on its own.
    struct FrameWarning {
        const char *text;
        LogLimit limit;
    };
    FrameWarning runt_header{"Runt pfsync packet header", {}};
    FrameWarning empty{"Empty pfsync packet", {}};
    FrameWarning runt_records{"Runt pfsync packet", {}};
};

// Warns, at most once a minute, when interface lookups could not ask the kernel since the last
// look (their records carry index 0), and once when they can again.
void check_lookups(Daemon &d);

// Writes the count of frame warnings held back, for those whose burst is over (all of them when
// the daemon ends); true while some are still held (the loop then looks again within a second).
bool report_held_warnings(Daemon &d, bool all = false);

// The exporter of NetFlow version v (1, 5, 9, 10), nullptr for any other.
exporter_factory find_exporter(int version);
// The versions -v takes, for -V: "1, 5, 9, 10 (IPFIX)".
std::string exporter_versions();

// One captured frame, stamped ts: the link step, the pfsync checks, the states to the exporter.
void handle_frame(Daemon &d, std::span<const uint8_t> frame, const timeval &ts);
// libpcap's callback; user is the Daemon.
void packet_cb(u_char *user, const struct pcap_pkthdr *phdr, const u_char *pkt);
