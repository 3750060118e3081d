// SPDX-License-Identifier: BSD-2-Clause
// The next hop of each collector: a collector behind a next hop that does not answer (its
// neighbour entry failed) takes every datagram without an error and receives none of them.
#include "nexthop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

#include "daemon.h"
#include "log.h"
#include "wire.h"

void watch_next_hops(Daemon &d) {
    d.next_hops.hops.resize(d.env.collectors.size());
    for (NextHopWatch::Hop &h : d.next_hops.hops)
        h.trouble.join(d.env.warnings);
    for (size_t k = 0; k < d.env.collectors.size(); k++) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): sockets take a sockaddr
        if (getpeername(d.env.collectors[k].sock, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
            continue;
        if (ss.ss_family == AF_INET) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): its family's sockaddr
            const auto &a = reinterpret_cast<const sockaddr_in &>(ss);
            d.next_hops.hops[k].id =
                d.env.route.watch_next_hop(wire::bytes_of(a.sin_addr).data(), true);
        } else if (ss.ss_family == AF_INET6) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): its family's sockaddr
            const auto &a = reinterpret_cast<const sockaddr_in6 &>(ss);
            d.next_hops.hops[k].id = d.env.route.watch_next_hop(a.sin6_addr.s6_addr, false);
        }
    }
}

void check_next_hops(Daemon &d) {
    for (size_t k = 0; k < d.next_hops.hops.size(); k++) {
        NextHopWatch::Hop &w = d.next_hops.hops[k];
        if (w.id < 0) continue;
        CollectorOut &c = d.env.collectors[k];
        const NextHop &h = d.env.route.next_hop(w.id);
        const uint64_t now = d.env.clock.mono_ms();
        if (h.changes != w.changes_seen) {
            w.changes_seen = h.changes;
            w.datagrams_at = c.counters.datagrams;
            w.flows_at = c.counters.flows;
            w.lost_at = c.counters.flows_lost;
        }
        // A next hop that never answered: all that went to it since it became the next hop was
        // held for its answer and dropped with the failure (one that answered before may have
        // taken what went out until it stopped, which nothing tells).
        if (h.silent && !c.next_hop_silent && !h.answered) {
            const uint64_t datagrams = c.counters.datagrams - w.datagrams_at;
            // Less what a refusal (the failure's "no route to host") has counted lost already;
            // what waits to be proven lost is counted here, once.
            const uint64_t lost = c.counters.flows_lost - w.lost_at;
            const uint64_t sent = c.counters.flows - w.flows_at;
            const uint64_t flows = sent > lost ? sent - lost : 0;
            c.unproven = 0;
            c.counters.no_next_hop += datagrams;
            c.counters.flows_lost += flows;
            d.env.counters.no_next_hop += datagrams;
            d.env.counters.flows_lost += flows;
        }
        if (h.silent && h.failures != w.failures_seen) {
            char addr[INET6_ADDRSTRLEN] = "";
            inet_ntop(h.v4 ? AF_INET : AF_INET6, h.addr, addr, sizeof addr);
            w.trouble.note(now, LOG_WARNING,
                           "Collector %s: no answer from its next hop %s (its neighbour entry "
                           "failed): datagrams to it are lost",
                           c.label, addr);
        } else if (!h.silent && c.next_hop_silent) {
            w.trouble.ended(now, LOG_INFO, "Collector %s: its next hop answers again", c.label);
        }
        w.failures_seen = h.failures;
        c.next_hop_silent = h.silent;
    }
}
