// SPDX-License-Identifier: BSD-2-Clause
// What the NetFlow v1/v5 exporter (netflow_v1v5.cpp) keeps from one state to the next beyond its
// datagram: the budget of records a state may be split into, and the limit of its capped-counter
// warning. The export environment holds it, so that the daemon's context owns it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "warnings.h"

// The records that v1/v5 may send beyond each state's first chunk (two records at most): a
// token bucket over the exporter's clock. A state whose counters do not fit in 32 bits costs a
// chunk per 2^32 - 1 of its largest counter, so a single forged frame of 255 states with
// counters near 2^64 would otherwise be about 2^40 records. The burst, 24,576 chunks, lets one
// state of 2^46 bytes each way through whole (16,384 chunks beyond its first: a 100 Gb/s link
// filled for an hour and a half) and one of 2^45 besides; 8,192 chunks a second refill it, fully
// in three seconds. What a sender can forge is bounded by these: about 1,640 v5 datagrams for the
// first frame after a quiet spell, about 550 a second for a stream, beyond the states' own records.
// One bucket for every sender: a sender's address is whatever the frame says, so a bucket per
// sender would only multiply what a forger gets. The clock is the exporter's own
// (Now::uptime_ms): live the monotonic clock, replayed the capture's time stamps, so that a
// capture gives the same records however fast it is read, as it gave live.
class ChunkBudget {
  public:
    static constexpr uint64_t BURST = 3 * (uint64_t{1} << 13);
    static constexpr uint64_t PER_SECOND = uint64_t{1} << 13;

    constexpr ChunkBudget() = default;
    // Another size and refill, for tests and the fuzz targets.
    constexpr ChunkBudget(uint64_t burst, uint64_t per_second)
        : burst_(burst), per_second_(per_second), milli_(burst * 1000) {}

    // The chunks that may be spent at now_ms (milliseconds of the exporter's clock).
    uint64_t available(uint64_t now_ms) {
        if (now_ms > last_ms_) {
            // Thousandths of a chunk, so that a refill every millisecond adds up exactly.
            const uint64_t ms = now_ms - last_ms_;
            const uint64_t full = burst_ * 1000;
            if (per_second_ != 0)
                milli_ =
                    ms >= full / per_second_ ? full : std::min(full, milli_ + ms * per_second_);
        }
        last_ms_ = now_ms; // a clock that went back only starts the refill from there
        return milli_ / 1000;
    }
    void spend(uint64_t chunks) { milli_ -= std::min(milli_, chunks * 1000); }

  private:
    uint64_t burst_ = BURST;
    uint64_t per_second_ = PER_SECOND;
    uint64_t milli_ = BURST * 1000;
    uint64_t last_ms_ = 0;
};

struct V1V5State {
    explicit V1V5State(HeldWarnings &registry)
        : capped_log{registry, "pfsync state counters capped"} {}

    // A state's counters capped: a few lines a second at most, the rest told by the registry.
    LimitedWarning capped_log;
    // The chunks beyond each state's first that may still be sent.
    ChunkBudget chunk_budget;
};
