// SPDX-License-Identifier: BSD-2-Clause
// Every counter the daemon writes, in the order written: the summary line, the per-collector
// lines and the stats file are all written from COUNTERS. A counter is its member (in Counters,
// CollectorCounters or RouteStats, where the code counts it) and one row here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "counters.h"
#include "exporter.h"
#include "link.h"
#include "route.h"

// What the capture keeps for itself (libpcap's counts), read when the counters are written.
struct CaptureStats {
    uint64_t drops = 0; // frames the kernel dropped before the capture read them
};

using CauseCounts = decltype(Counters::link_skipped);

// One counter. Exactly one of daemon, collector, route, capture and by_cause says where its
// value is.
struct CounterRow {
    const char *name; // the summary's key; tallyd_NAME_total in the stats file
    const char *help; // the stats file's HELP text
    uint64_t Counters::*daemon = nullptr;
    // Each collector's own: a sample labelled collector="NAME" each in the stats file, a key of
    // each collector's line; the summary line has the total, the daemon's own (total) or, when
    // it keeps none, the sum over the collectors.
    uint64_t CollectorCounters::*collector = nullptr;
    uint64_t Counters::*total = nullptr;
    uint64_t RouteStats::*route = nullptr;
    uint64_t CaptureStats::*capture = nullptr;
    // One count per cause, 1 to causes - 1 (0 is no cause and never written): a sample labelled
    // cause_label="CAUSE" each in the stats file, CAUSE=N in the summary.
    CauseCounts Counters::*by_cause = nullptr;
    const char *cause_label = nullptr;
    const char *(*cause_name)(size_t) = nullptr;
    size_t causes = 0;
};

inline const char *link_skip_cause(size_t k) { return link_skip_name(static_cast<LinkSkip>(k)); }

inline constexpr CounterRow COUNTERS[] = {
    {.name = "frames", .help = "Frames read from the capture.", .daemon = &Counters::frames},
    {.name = "link_skipped",
     .help = "Frames of the sync network that carry no pfsync, by cause.",
     .by_cause = &Counters::link_skipped,
     .cause_label = "cause",
     .cause_name = link_skip_cause,
     .causes = LINK_SKIP_COUNT},
    {.name = "other_version",
     .help = "pfsync messages of another version, skipped.",
     .daemon = &Counters::other_version},
    {.name = "runt_header",
     .help = "Messages shorter than a pfsync header.",
     .daemon = &Counters::runt_header},
    {.name = "empty", .help = "Messages that announce no records.", .daemon = &Counters::empty},
    {.name = "not_deletion",
     .help = "Messages of another action than a deletion.",
     .daemon = &Counters::not_deletion},
    {.name = "runt_records",
     .help = "Messages that announce records beyond the captured bytes.",
     .daemon = &Counters::runt_records},
    {.name = "messages", .help = "Deletion messages taken.", .daemon = &Counters::messages},
    {.name = "states", .help = "State records in them.", .daemon = &Counters::states},
    {.name = "skipped_af",
     .help = "States of an address family the export version cannot carry.",
     .daemon = &Counters::skipped_af},
    {.name = "skipped_direction",
     .help = "States the -S setting leaves out.",
     .daemon = &Counters::skipped_direction},
    {.name = "skipped_silent",
     .help = "States without a packet either way.",
     .daemon = &Counters::skipped_silent},
    {.name = "capped",
     .help = "States whose counters were capped for the 32-bit versions.",
     .daemon = &Counters::capped},
    {.name = "flows",
     .help = "Flow records in datagrams sent.",
     .collector = &CollectorCounters::flows,
     .total = &Counters::flows},
    {.name = "datagrams",
     .help = "Datagrams sent.",
     .collector = &CollectorCounters::datagrams,
     .total = &Counters::datagrams},
    {.name = "template_datagrams",
     .help = "Datagrams sent with the templates (v9, IPFIX).",
     .collector = &CollectorCounters::template_datagrams},
    {.name = "send_failed",
     .help = "Datagrams whose send failed.",
     .collector = &CollectorCounters::send_failed,
     .total = &Counters::send_failed},
    {.name = "flows_lost",
     .help = "Flow records lost: in failed sends, sent while the collector refused or while its "
             "next hop did not answer.",
     .collector = &CollectorCounters::flows_lost,
     .total = &Counters::flows_lost},
    {.name = "pending_errors",
     .help = "Socket errors (ICMP answers) read from the export socket.",
     .collector = &CollectorCounters::pending_errors,
     .total = &Counters::pending_errors},
    {.name = "lookups_kernel",
     .help = "Interface lookups answered by the kernel.",
     .route = &RouteStats::asked_kernel},
    {.name = "lookups_kept",
     .help = "Interface lookups answered from kept answers.",
     .route = &RouteStats::answered_kept},
    {.name = "lookups_failed",
     .help = "Interface lookups that could not ask the kernel.",
     .route = &RouteStats::no_socket},
    {.name = "drops",
     .help = "Frames the kernel dropped before the capture read them.",
     .capture = &CaptureStats::drops},
    {.name = "lookups_map",
     .help = "Interface lookups answered by a line of the interface map.",
     .route = &RouteStats::answered_map},
    {.name = "lookups_unmapped",
     .help = "Interface lookups that no line of the interface map covered.",
     .route = &RouteStats::map_uncovered},
    {.name = "link_down",
     .help = "Times the capture interface went down or away.",
     .daemon = &Counters::link_down},
    {.name = "link_up",
     .help = "Times the capture interface came back and was captured again.",
     .daemon = &Counters::link_up},
    {.name = "no_next_hop",
     .help = "Datagrams sent while the next hop did not answer (their flows lost).",
     .collector = &CollectorCounters::no_next_hop,
     .total = &Counters::no_next_hop},
    {.name = "link_missed",
     .help = "Frames the capture interface took while its capture was off it.",
     .daemon = &Counters::link_missed},
};

constexpr bool counter_rows_sound() {
    for (const CounterRow &r : COUNTERS) {
        const int where = (r.daemon != nullptr) + (r.collector != nullptr) + (r.route != nullptr) +
                          (r.capture != nullptr) + (r.by_cause != nullptr);
        if (where != 1 || (r.total != nullptr && r.collector == nullptr)) return false;
        if (r.by_cause != nullptr &&
            (r.cause_label == nullptr || r.causes > sizeof(CauseCounts) / sizeof(uint64_t)))
            return false;
    }
    return true;
}
static_assert(counter_rows_sound(), "each counter row names one place for its value");

// What the counters are read from at one writing.
struct CounterSources {
    const Counters &daemon;
    const RouteStats &route;
    CaptureStats capture;
    std::span<const CollectorOut> collectors;
};

// A row's one value: for a collector's counter, the summary's total; not for one by cause.
inline uint64_t counter_value(const CounterRow &r, const CounterSources &s) {
    if (r.daemon != nullptr) return s.daemon.*r.daemon;
    if (r.route != nullptr) return s.route.*r.route;
    if (r.capture != nullptr) return s.capture.*r.capture;
    if (r.total != nullptr) return s.daemon.*r.total;
    uint64_t sum = 0;
    if (r.collector != nullptr)
        for (const CollectorOut &o : s.collectors)
            sum += o.counters.*r.collector;
    return sum;
}
