// SPDX-License-Identifier: BSD-2-Clause
// The summary line, logged on request and when the daemon ends: every counter, key=value.
#include "summary.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <pcap/pcap.h>
#include <string>
#include <syslog.h>

#include "capture.h"
#include "daemon.h"
#include "log.h"

CounterSources counter_sources(const Daemon &d) {
    CaptureStats capture;
    struct pcap_stat ps {};
    if (d.live && d.pcap != nullptr && pcap_stats(d.pcap, &ps) == 0)
        capture.drops = uint64_t{ps.ps_drop} + ps.ps_ifdrop;
    return {d.env.counters, d.env.route.stats(), capture, d.env.collectors};
}

namespace {

void put(std::string &line, const char *key, uint64_t v) {
    char num[32];
    std::snprintf(num, sizeof num, "=%" PRIu64, v);
    line += ' ';
    line += key;
    line += num;
}

} // namespace

void log_summary(Daemon &d) {
    take_link_count(d);
    const CounterSources s = counter_sources(d);
    std::string line = "summary";
    for (const CounterRow &r : COUNTERS) {
        if (r.by_cause == nullptr) {
            put(line, r.name, counter_value(r, s));
            continue;
        }
        for (size_t k = 1; k < r.causes; k++)
            put(line, r.cause_name(k), (s.daemon.*r.by_cause)[k]);
    }
    logmsg(LOG_INFO, "%s", line.c_str());
    // With several collectors the sums above are followed by each one's own counts.
    if (d.env.collectors.size() > 1)
        for (const CollectorOut &o : d.env.collectors) {
            line = "collector ";
            line += o.label;
            for (const CounterRow &r : COUNTERS)
                if (r.collector != nullptr) put(line, r.name, o.counters.*r.collector);
            logmsg(LOG_INFO, "%s", line.c_str());
        }
}
