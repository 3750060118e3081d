// SPDX-License-Identifier: BSD-2-Clause
// The next hop of each collector, watched by the interface lookup (src/nexthop.cpp): a collector
// behind a next hop that does not answer takes every datagram without an error and receives
// none of them.
#pragma once

#include <cstdint>
#include <vector>

#include "trouble.h"

struct Daemon;

// What is kept of each collector's next hop between looks, in the order of the collectors.
struct NextHopWatch {
    struct Hop {
        int id = -1; // the interface lookup's number for it; -1: not watched
        uint64_t failures_seen = 0;
        Trouble trouble;
        // Its counts when its next hop last became another one (changes_seen: of which).
        uint64_t changes_seen = 0, datagrams_at = 0, flows_at = 0, lost_at = 0;
    };
    std::vector<Hop> hops;
};

// From the start: the next hop of each collector watched. In the loop: each collector whose
// next hop stopped answering is warned about (at most once a minute) and its datagrams counted
// lost until it answers again, which is told once.
void watch_next_hops(Daemon &d);
void check_next_hops(Daemon &d);
