// The summary line, logged on request and when the daemon ends: every counter, key=value.
#include "summary.h"

#include <cstdint>
#include <cstdio>
#include <pcap/pcap.h>
#include <syslog.h>

#include "capture.h"
#include "daemon.h"
#include "log.h"

void log_summary(Daemon &d) {
    take_link_count(d);
    const Counters &c = d.env.counters;
    const RouteStats &route = d.env.route.stats();
    uint64_t drops = 0;
    struct pcap_stat ps {};
    if (d.live && pcap_stats(d.pcap, &ps) == 0) drops = uint64_t{ps.ps_drop} + ps.ps_ifdrop;
    char link_skips[256] = "";
    size_t used = 0;
    for (size_t k = 1; k < static_cast<size_t>(LinkSkip::count_); k++) {
        const int n = std::snprintf(link_skips + used, sizeof link_skips - used, " %s=%llu",
                                    link_skip_name(static_cast<LinkSkip>(k)),
                                    static_cast<unsigned long long>(c.link_skipped[k]));
        if (n < 0 || static_cast<size_t>(n) >= sizeof link_skips - used) break;
        used += static_cast<size_t>(n);
    }
    using ull = unsigned long long;
    uint64_t template_datagrams = 0; // kept per collector only
    for (const CollectorOut &o : d.env.collectors)
        template_datagrams += o.counters.template_datagrams;
    logmsg(LOG_INFO,
           "summary frames=%llu%s other_version=%llu runt_header=%llu empty=%llu "
           "not_deletion=%llu runt_records=%llu messages=%llu states=%llu skipped_af=%llu "
           "skipped_direction=%llu skipped_silent=%llu capped=%llu flows=%llu datagrams=%llu "
           "template_datagrams=%llu send_failed=%llu flows_lost=%llu pending_errors=%llu "
           "lookups_kernel=%llu lookups_kept=%llu lookups_failed=%llu drops=%llu lookups_map=%llu "
           "lookups_unmapped=%llu link_down=%llu link_up=%llu no_next_hop=%llu link_missed=%llu",
           ull{c.frames}, link_skips, ull{c.other_version}, ull{c.runt_header}, ull{c.empty},
           ull{c.not_deletion}, ull{c.runt_records}, ull{c.messages}, ull{c.states},
           ull{c.skipped_af}, ull{c.skipped_direction}, ull{c.skipped_silent}, ull{c.capped},
           ull{c.flows}, ull{c.datagrams}, ull{template_datagrams}, ull{c.send_failed},
           ull{c.flows_lost}, ull{c.pending_errors}, ull{route.asked_kernel},
           ull{route.answered_kept}, ull{route.no_socket}, ull{drops}, ull{route.answered_map},
           ull{route.map_uncovered}, ull{c.link_down}, ull{c.link_up}, ull{c.no_next_hop},
           ull{c.link_missed});
    // With several collectors the sums above are followed by each one's own counts.
    if (d.env.collectors.size() > 1)
        for (const CollectorOut &o : d.env.collectors)
            logmsg(LOG_INFO,
                   "collector %s flows=%llu datagrams=%llu template_datagrams=%llu "
                   "send_failed=%llu flows_lost=%llu pending_errors=%llu no_next_hop=%llu",
                   o.label, ull{o.counters.flows}, ull{o.counters.datagrams},
                   ull{o.counters.template_datagrams}, ull{o.counters.send_failed},
                   ull{o.counters.flows_lost}, ull{o.counters.pending_errors},
                   ull{o.counters.no_next_hop});
}
