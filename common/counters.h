// SPDX-License-Identifier: BSD-2-Clause
// What the daemon has done since it started. Each member is written by its row of COUNTERS
// (src/counter_table.h): in the summary line and the stats file.
#pragma once

#include <cstdint>

struct Counters {
    uint64_t frames = 0;            // frames read from the capture
    uint64_t link_skipped[8] = {};  // frames of the sync network that carry no pfsync, by cause
    uint64_t other_version = 0;     // pfsync messages of another version, skipped
    uint64_t runt_header = 0;       // shorter than a pfsync header
    uint64_t empty = 0;             // a header that announces no records
    uint64_t not_deletion = 0;      // messages of another action
    uint64_t runt_records = 0;      // records announced beyond the captured bytes
    uint64_t messages = 0;          // deletion messages taken
    uint64_t states = 0;            // state records in them
    uint64_t skipped_af = 0;        // states of an address family the version cannot carry
    uint64_t skipped_direction = 0; // states the -S setting leaves out
    uint64_t skipped_silent = 0;    // states without a packet either way
    uint64_t capped = 0;            // states whose counters were capped for the 32-bit versions
    uint64_t flows = 0;             // flow records in datagrams sent
    uint64_t datagrams = 0;         // datagrams sent
    uint64_t send_failed = 0;       // datagrams whose send failed
    uint64_t flows_lost = 0;        // flow records in those
    uint64_t pending_errors = 0;    // socket errors (ICMP answers) read, or taken by a send
    uint64_t link_down = 0;         // the capture interface went down, lost carrier or was deleted
    uint64_t link_up = 0;           // it came back: up and running, and captured again
    uint64_t no_next_hop = 0;       // datagrams sent while a collector's next hop did not answer
    uint64_t link_missed = 0;       // frames the capture interface took but not the capture
};
