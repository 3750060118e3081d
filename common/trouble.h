// SPDX-License-Identifier: BSD-2-Clause
// A trouble that lasts (a collector refusing datagrams, lookups without a socket): its warning
// is written at most once a minute, what was held back is counted, and one line says when it
// has ended.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "log.h"
#include "ratelimit.h"

class Trouble {
  public:
    // One occurrence at now_ms (a monotonic count): written when none was in the last minute.
    __attribute__((format(printf, 4, 5))) void note(uint64_t now_ms, int pri, const char *fmt,
                                                    ...) {
        const auto now = static_cast<int64_t>(now_ms);
        if (!limit_.allow(now)) return;
        va_list ap;
        va_start(ap, fmt);
        held(now, pri, fmt, ap);
        va_end(ap);
        warned_ = true;
    }
    bool warned() const { return warned_; }
    // The trouble is over: one line, if it was warned about; the next one is written at once.
    __attribute__((format(printf, 4, 5))) void ended(uint64_t now_ms, int pri, const char *fmt,
                                                     ...) {
        if (!warned_) return;
        va_list ap;
        va_start(ap, fmt);
        vlogmsg(pri, fmt, ap);
        va_end(ap);
        const auto now = static_cast<int64_t>(now_ms);
        if (auto s = limit_.take_suppressed(now); s.count != 0)
            logmsg(pri, SUPPRESSED_FORMAT, "before that, the same warning", s.count, s.seconds);
        warned_ = false;
        limit_ = LogLimit(60000, 1);
    }

  private:
    // Writes the line, after the count of those held back since the last one.
    __attribute__((format(printf, 4, 0))) void held(int64_t now, int pri, const char *fmt,
                                                    va_list ap) {
        char line[512];
        std::vsnprintf(line, sizeof line, fmt, ap);
        if (auto s = limit_.take_suppressed(now); s.count != 0)
            logmsg(pri, SUPPRESSED_FORMAT, line, s.count, s.seconds);
        logmsg(pri, "%s", line);
    }

    LogLimit limit_{60000, 1};
    bool warned_ = false;
};
