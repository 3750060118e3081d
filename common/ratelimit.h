// SPDX-License-Identifier: BSD-2-Clause
// A limit on how often one warning is written, for warnings that a sender can cause with every
// frame: the first is always written, then at most `burst` in each period; the rest are counted,
// and the count is written in one line before the next occurrence that the limit lets through,
// or by the caller's periodic check once the burst is over. No allocation and no clock of its
// own: the caller passes the time in milliseconds of a monotonic clock.
//
//     if (runt_limit.allow(now)) {
//         if (auto s = runt_limit.take_suppressed(now); s.count != 0)
//             logmsg(LOG_WARNING, SUPPRESSED_FORMAT, "Runt pfsync packet", s.count, s.seconds);
//         logmsg(LOG_WARNING, "Runt pfsync packet");
//     }
#pragma once

#include <cstdint>

// The line for what a limit held back: the warning's text, the count and the seconds they
// came in, e.g. "Runt pfsync packet: 1234 more in the last 60 s".
inline constexpr const char *SUPPRESSED_FORMAT = "%s: %llu more in the last %lld s";

class LogLimit {
  public:
    struct Suppressed {
        unsigned long long count; // occurrences held back since the last take
        long long seconds;        // from the first of them to now, rounded up; 0 when none
    };

    // The per-frame warnings: five a second.
    constexpr LogLimit() : LogLimit(1000, 5) {}
    // For instance LogLimit(60000, 1) for a warning written at most once a minute.
    constexpr LogLimit(int64_t period_ms, uint32_t burst) : period_(period_ms), burst_(burst) {}

    // True when this occurrence is to be written; otherwise it is counted.
    bool allow(int64_t now_ms) {
        if (!started_ || now_ms - window_start_ >= period_) {
            started_ = true;
            window_start_ = now_ms;
            written_ = 0;
        }
        if (written_ < burst_) {
            written_++;
            return true;
        }
        if (held_ == 0) first_held_ = now_ms;
        held_++;
        return false;
    }

    // What was held back since the last call, which starts the count again.
    Suppressed take_suppressed(int64_t now_ms) {
        Suppressed s{held_, 0};
        if (held_ != 0) {
            int64_t ms = now_ms - first_held_;
            s.seconds = ms <= 0 ? 1 : (ms + 999) / 1000;
        }
        held_ = 0;
        return s;
    }

    // True when occurrences were held back and a whole period has passed since the window they
    // fell in: the burst is over, and a periodic check writes their count (take_suppressed).
    bool quiet(int64_t now_ms) const { return held_ != 0 && now_ms - window_start_ >= period_; }
    // Occurrences held back and not yet taken.
    unsigned long long held() const { return held_; }

  private:
    int64_t period_;
    uint32_t burst_;
    int64_t window_start_ = 0;
    int64_t first_held_ = 0;
    uint32_t written_ = 0;
    unsigned long long held_ = 0;
    bool started_ = false;
};

// One LogLimit per sender, for the few senders heard last: a warning that names its sender is
// limited for each on its own, so that one chatty firewall does not hide another. A sender not
// in the table takes the place of the one heard longest ago (its count held back is kept for
// take_suppressed).
template <unsigned N> class PerSender {
  public:
    constexpr PerSender(int64_t period_ms, uint32_t burst) : period_(period_ms), burst_(burst) {}

    // The limit of sender addr (an IPv4 address as one number), heard at now_ms.
    LogLimit &of(uint32_t addr, int64_t now_ms) {
        Entry *slot = &e_[0];
        for (Entry &e : e_) {
            if (e.used && e.addr == addr) {
                e.heard = now_ms;
                return e.limit;
            }
            if (slot->used && (!e.used || e.heard < slot->heard)) slot = &e;
        }
        if (slot->used) {
            if (auto s = slot->limit.take_suppressed(now_ms); s.count != 0) {
                if (gone_held_ == 0 || now_ms - s.seconds * 1000 < gone_since_)
                    gone_since_ = now_ms - s.seconds * 1000;
                gone_held_ += s.count;
            }
        }
        *slot = Entry{addr, now_ms, LogLimit(period_, burst_), true};
        return slot->limit;
    }
    // What every sender's limit held back, those that lost their place included, taken: the
    // counts added up, over the longest time.
    LogLimit::Suppressed take_suppressed(int64_t now_ms) {
        LogLimit::Suppressed sum{gone_held_, 0};
        if (gone_held_ != 0) sum.seconds = (now_ms - gone_since_ + 999) / 1000;
        gone_held_ = 0;
        for (Entry &e : e_) {
            const auto s = e.limit.take_suppressed(now_ms);
            sum.count += s.count;
            if (s.seconds > sum.seconds) sum.seconds = s.seconds;
        }
        return sum;
    }

  private:
    struct Entry {
        uint32_t addr = 0;
        int64_t heard = 0;
        LogLimit limit;
        bool used = false;
    };
    int64_t period_;
    uint32_t burst_;
    Entry e_[N];
    unsigned long long gone_held_ = 0; // held back by the limits of senders that lost their place
    int64_t gone_since_ = 0;           // since when, at the latest
};
