// SPDX-License-Identifier: BSD-2-Clause
// The exporters' one clock: unix time for the header seconds and the trace's dates, and the
// milliseconds since the exporter started (a monotonic count) for every uptime, every flow time
// and the minutes-based template refresh. A step of the system clock moves the first only.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

struct Now {
    timeval wall{};         // unix time
    uint64_t uptime_ms = 0; // milliseconds since the exporter started
};

class Clock {
  public:
    // Where live readings come from: unix time and a monotonic count of milliseconds.
    using Source = void (*)(timeval *wall, uint64_t *mono_ms);
    static void system_source(timeval *wall, uint64_t *mono_ms) {
        gettimeofday(wall, nullptr);
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        *mono_ms =
            static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }

    explicit Clock(Source src = system_source) : src_(src) {}

    // Live capture: the exporter starts now.
    void start_live() {
        replay_ = false;
        timeval wall{};
        src_(&wall, &origin_ms_);
        started_ = true;
    }
    // A capture file replayed in its own time: every reading is the time stamp of the frame in
    // hand, and the exporter started at the first frame's.
    void start_replay() {
        replay_ = true;
        started_ = false;
    }
    bool replay() const { return replay_; }

    // The reading for the frame stamped ts (the stamp is used only when replaying).
    Now read(const timeval &ts) {
        Now n;
        if (replay_) {
            const uint64_t ms = stamp_ms(ts);
            if (!started_) {
                // Just before the first frame: collectors take a v9 record whose uptimes are
                // both 0 for one without a time.
                origin_ms_ = ms - (ms > 0 ? 1 : 0);
                started_ = true;
            }
            n.wall = ts;
            // A capture whose stamps go backwards (merged files) stays at the origin.
            n.uptime_ms = ms > origin_ms_ ? ms - origin_ms_ : 0;
            return n;
        }
        uint64_t mono = 0;
        src_(&n.wall, &mono);
        if (!started_) {
            origin_ms_ = mono;
            started_ = true;
        }
        n.uptime_ms = mono > origin_ms_ ? mono - origin_ms_ : 0;
        return n;
    }

    // Milliseconds of the live source's monotonic count, whatever the mode: for limits on how
    // often something is logged, which follow real time even when a file is replayed.
    uint64_t mono_ms() const {
        timeval wall{};
        uint64_t mono = 0;
        src_(&wall, &mono);
        return mono;
    }

  private:
    static uint64_t stamp_ms(const timeval &ts) {
        const uint64_t sec = ts.tv_sec > 0 ? static_cast<uint64_t>(ts.tv_sec) : 0;
        const uint64_t usec = ts.tv_usec > 0 ? static_cast<uint64_t>(ts.tv_usec) : 0;
        return sec * 1000u + usec / 1000u;
    }
    Source src_;
    bool replay_ = false;
    bool started_ = false;
    uint64_t origin_ms_ = 0;
};
