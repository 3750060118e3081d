// SPDX-License-Identifier: BSD-2-Clause
// pfsync intake: from a captured frame to the exporter. The link step finds the pfsync message,
// the pfsync checks keep deletion messages, and their state records go to the exporter.
#include "intake.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "daemon.h"
#include "log.h"

// Every skip cause has its counter.
static_assert(LINK_SKIP_COUNT <= sizeof(Counters::link_skipped) / sizeof(uint64_t));

namespace {

// At most a few a second: a flood of bad frames must not stall the capture on the log.
void warn(Daemon &d, LimitedWarning &w) { w.warn(static_cast<int64_t>(d.env.clock.mono_ms())); }

// Once a minute per sender, within the overall limit; the line names the sender (its address
// is put in for the %s that the format must hold first).
__attribute__((format(printf, 4, 5))) void
warn_sender(Daemon &d, SenderWarning<16> &w, const uint8_t (&sender)[4], const char *fmt, ...) {
    const auto now = static_cast<int64_t>(d.env.clock.mono_ms());
    const uint32_t addr = uint32_t{sender[0]} << 24 | uint32_t{sender[1]} << 16 |
                          uint32_t{sender[2]} << 8 | sender[3];
    LogLimit &mine = w.senders.of(addr, now);
    if (!mine.allow(now) || !w.all.allow(now)) return;
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (auto s = w.all.take_suppressed(now); s.count != 0)
        logmsg(LOG_WARNING, SUPPRESSED_FORMAT, w.text(), s.count, s.seconds);
    if (auto s = mine.take_suppressed(now); s.count != 0)
        logmsg(LOG_WARNING, SUPPRESSED_FORMAT, line, s.count, s.seconds);
    logmsg(LOG_WARNING, "%s", line);
}

void take_message(Daemon &d, std::span<const uint8_t> msg, const LinkFrame &lf, const timeval &ts) {
    Counters &c = d.env.counters;
    if (msg.size() < PFSYNC_HDRLEN) {
        c.runt_header++;
        warn(d, d.intake.runt_header);
        return;
    }
    pfsync_header ph;
    std::memcpy(&ph, msg.data(), sizeof ph);
    if (ph.version != PFSYNC_VERSION) {
        c.other_version++;
        if (!d.link->in_ip) {
            // Link type PFSYNC carries nothing but pfsync: a capture of another version.
            logmsg(LOG_WARNING, "Unsupported pfsync version %d, exiting", ph.version);
            d.fatal_status = 1;
            pcap_breakloop(d.pcap);
            return;
        }
        // On a shared segment anyone can send this; it must not stop the daemon. From version 4
        // on a deletion carries no counters: the manual's CAVEATS say so.
        char sender[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, lf.sender, sender, sizeof sender) == nullptr) sender[0] = '\0';
        warn_sender(
            d, d.intake.version_warning, lf.sender,
            "Skipping pfsync version %d from %s (only version 3 is read, see CAVEATS in tallyd(8))",
            ph.version, sender);
        return;
    }
    if (ph.count == 0) {
        c.empty++;
        warn(d, d.intake.empty);
        return;
    }
    if (ph.action != PFSYNC_ACT_DEL) {
        c.not_deletion++;
        return;
    }
    if (msg.size() < PFSYNC_HDRLEN + PFSYNC_STATELEN * ph.count) {
        c.runt_records++;
        warn(d, d.intake.runt_records);
        return;
    }
    c.messages++;
    d.env.now = d.env.clock.read(ts);
    // pfsync_state is made of byte arrays only (alignment 1, no padding, the wire's offsets),
    // so the records are read in place in the captured bytes; the length was checked above.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): byte arrays, read in place
    const auto *st = reinterpret_cast<const pfsync_state *>(msg.data() + PFSYNC_HDRLEN);
    for (unsigned i = 0; i < ph.count && !d.env.stopping(); i++) {
        c.states++;
        d.exporter->add_state(st[i]);
    }
    // The datagram stays open for the next message's states: the loop sends it once it has
    // nothing more in hand.
}

} // namespace

void check_lookups(Daemon &d) {
    const uint64_t failed = d.env.route.stats().no_socket;
    if (failed != d.intake.lookups_failed_seen) {
        d.intake.lookup_warning.note(d.env.clock.mono_ms(), LOG_WARNING,
                                     "Interface lookups could not ask the kernel (%llu so far): "
                                     "records carry interface index 0",
                                     static_cast<unsigned long long>(failed));
        d.intake.lookups_failed_seen = failed;
        d.intake.lookups_asked_seen = d.env.route.stats().asked_kernel;
    } else if (d.intake.lookup_warning.warned() &&
               d.env.route.stats().asked_kernel != d.intake.lookups_asked_seen) {
        d.intake.lookup_warning.ended(d.env.clock.mono_ms(), LOG_INFO,
                                      "Interface lookups ask the kernel again");
    }
}

bool report_held_warnings(Daemon &d, bool all) {
    // The common case, nothing held: no clock reading.
    if (!all && !d.env.warnings.pending()) return false;
    return d.env.warnings.report(static_cast<int64_t>(d.env.clock.mono_ms()), all);
}

void handle_frame(Daemon &d, std::span<const uint8_t> frame, const timeval &ts, size_t wire_len) {
    d.env.counters.frames++;
    const LinkFrame lf = d.link->decode(frame);
    // A message the capture cut short is a runt message, told as such, not a bad IPv4 header.
    if (lf.cut && wire_len > frame.size()) {
        take_message(d, lf.message, lf, ts);
        return;
    }
    if (lf.skip != LinkSkip::none) {
        d.env.counters.link_skipped[static_cast<size_t>(lf.skip)]++;
        // The commonest mistake on a sync network: a router between the firewall and here.
        if (lf.skip == LinkSkip::ttl) {
            char sender[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, lf.sender, sender, sizeof sender) == nullptr) sender[0] = '\0';
            warn_sender(d, d.intake.ttl_warning, lf.sender, "Skipping pfsync from %s with TTL %u",
                        sender, static_cast<unsigned>(lf.ttl));
        }
        return;
    }
    take_message(d, lf.message, lf, ts);
}

void packet_cb(u_char *user, const struct pcap_pkthdr *phdr, const u_char *pkt) {
    // libpcap hands its user pointer back as u_char *: the one cast its callback forces.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): pcap's user pointer
    Daemon &d = *reinterpret_cast<Daemon *>(user);
    handle_frame(d, std::span<const uint8_t>(pkt, phdr->caplen), phdr->ts, phdr->len);
}
