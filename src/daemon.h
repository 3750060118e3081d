// The daemon context: everything the capture loop works with, handed to libpcap's callback as
// its user pointer. Nothing else in the daemon is process-wide and mutable but the flags and
// self-pipe that the signal handlers reach (loop.cpp), the PID file's state, which the
// exit-time clean-up reads (pidfile.cpp), and the capture's compiled filter, kept for the life
// of the process (capture.cpp).
#pragma once

#include <csignal>
#include <memory>
#include <pcap/pcap.h>
#include <span>
#include <string>
#include <vector>

#include "exporter.h"
#include "instance.h"
#include "link.h"
#include "linkwatch.h"
#include "notify.h"
#include "ratelimit.h"
#include "rebinder.h"

struct Daemon {
    ExportEnv env;
    pcap_t *pcap = nullptr;
    const LinkType *link = nullptr;
    std::unique_ptr<Exporter> exporter;
    bool live = false;
    // A live capture on a named interface follows it by its link announcements: the name, the
    // state last announced, the hardware type it had at start-up, the index the capture is
    // bound to (0 while none; the rebinder binds it and says so), and whether the capture
    // passes frames again: bound to the interface that has the name now, and that one up.
    const char *follow = nullptr;
    LinkWatch link_watch;
    LinkState link_state;
    uint16_t link_type_at_start = 0;
    int link_bound = 0;
    bool link_up = true;
    Rebinder rebinder;
    // The frames the interface took while the capture was not on it, which the kernel hands no
    // capture socket: the last moments of a link going down, the first of one coming up (see
    // capture.cpp). A second packet socket, on every interface and never unhooked, counts the
    // interface's frames that the capture's filter takes; -1 once the capture is on another
    // interface than the one it counts.
    struct LinkCount {
        int fd = -1;
        uint64_t seen = 0;     // frames it counted
        uint64_t captured = 0; // frames the capture socket took meanwhile
        uint32_t last_recv = 0;
    } link_count;
    // Set by the intake when the capture must end (a pfsync version the daemon cannot read on
    // link type PFSYNC): the exit status.
    int fatal_status = -1;
    Trouble lookup_warning;           // lookups that could not ask the kernel
    uint64_t lookups_failed_seen = 0; // the lookup's counts at the last look
    uint64_t lookups_asked_seen = 0;
    // The warnings any sender can cause with every frame, each limited on its own (in the
    // registry of env, which tells what they held back).
    LimitedWarning runt_header{env.warnings, "Runt pfsync packet header"};
    LimitedWarning empty{env.warnings, "Empty pfsync packet"};
    LimitedWarning runt_records{env.warnings, "Runt pfsync packet"};
    // Warnings that name their sender: once a minute for each of the last senders heard, and
    // all of them together at most five a second.
    SenderWarning<16> version_warning{env.warnings, "Skipping pfsync of another version", 60000, 1};
    SenderWarning<16> ttl_warning{env.warnings, "Skipping pfsync with a TTL other than 255", 60000,
                                  1};
    StatsFile stats;         // live only
    std::vector<int> claims; // on the interface for each collector (claim_capture)
    Notifier notify;         // the service manager's socket, when it names one
    // The claims that other users held: logged once the log is open (claim_listen).
    std::vector<std::string> claims_skipped;
    // Each collector's next hop, watched by the interface lookup (src/nexthop.cpp).
    struct CollectorHop {
        int id = -1;
        uint64_t failures_seen = 0;
        Trouble trouble;
        // Its counts when its next hop last became another one (changes_seen: of which).
        uint64_t changes_seen = 0, datagrams_at = 0, flows_at = 0, lost_at = 0;
    };
    std::vector<CollectorHop> hops;
};

// Warns, at most once a minute, when interface lookups could not ask the kernel since the last
// look (their records carry index 0), and once when they can again.
void check_lookups(Daemon &d);

// From the start: the next hop of each collector watched. In the loop: each collector whose
// next hop stopped answering is warned about (at most once a minute) and its datagrams counted
// lost until it answers again, which is told once.
void watch_next_hops(Daemon &d);
void check_next_hops(Daemon &d);

// Writes the count of what the rate-limited warnings held back, for those whose burst is over
// (all of it when the daemon ends); true while some are still held (the loop then looks again
// within a second).
bool report_held_warnings(Daemon &d, bool all = false);

// The exporter of NetFlow version v (1, 5, 9, 10), nullptr for any other.
ExporterFactory find_exporter(int version);
// The name of version v, "NetFlow v5" or "IPFIX" ("?" for a version find_exporter refuses).
const char *exporter_name(int version);
// The versions -v takes, for -V: "1, 5, 9, 10 (IPFIX)".
std::string exporter_versions();

// One captured frame, stamped ts: the link step, the pfsync checks, the states to the exporter.
// wire_len is the frame's length before the capture cut it (0: not cut).
void handle_frame(Daemon &d, std::span<const uint8_t> frame, const timeval &ts,
                  size_t wire_len = 0);
// libpcap's callback; user is the Daemon.
void packet_cb(u_char *user, const struct pcap_pkthdr *phdr, const u_char *pkt);
