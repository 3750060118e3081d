// A trouble that lasts (a collector refusing datagrams, lookups without a socket): its warning
// is written at most once a minute, what was held back is counted, and one line says when it
// has ended.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "log.h"

class Trouble {
  public:
    static constexpr uint64_t interval_ms = 60000;

    // One occurrence at now_ms (a monotonic count): written when none was in the last minute.
    __attribute__((format(printf, 4, 5))) void note(uint64_t now_ms, int pri, const char *fmt,
                                                    ...) {
        if (warned_ && now_ms - last_ms_ < interval_ms) {
            held_++;
            return;
        }
        if (held_ > 0)
            logmsg(pri, "... %llu more in the last minute", static_cast<unsigned long long>(held_));
        held_ = 0;
        warned_ = true;
        last_ms_ = now_ms;
        va_list ap;
        va_start(ap, fmt);
        vlogmsg(pri, fmt, ap);
        va_end(ap);
    }
    bool warned() const { return warned_; }
    // The trouble is over: one line, if it was warned about, and the next one is written at once.
    __attribute__((format(printf, 3, 4))) void ended(int pri, const char *fmt, ...) {
        if (!warned_) return;
        if (held_ > 0)
            logmsg(pri, "... %llu more in the last minute", static_cast<unsigned long long>(held_));
        warned_ = false;
        held_ = 0;
        va_list ap;
        va_start(ap, fmt);
        vlogmsg(pri, fmt, ap);
        va_end(ap);
    }

  private:
    bool warned_ = false;
    uint64_t last_ms_ = 0;
    uint64_t held_ = 0;
};
