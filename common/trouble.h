// SPDX-License-Identifier: BSD-2-Clause
// A trouble that lasts (a collector refusing datagrams, lookups without a socket): its warning
// is written at most once a minute, what was held back is counted, and one line says when it
// has ended.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>

#include "log.h"
#include "ratelimit.h"
#include "warnings.h"

class Trouble {
  public:
    Trouble() = default;
    // A copy takes the other's state, not its place in a registry.
    Trouble(const Trouble &o) : s_(std::make_unique<State>(*o.s_)) {}
    Trouble &operator=(const Trouble &o) {
        if (this != &o) *s_ = *o.s_;
        return *this;
    }
    Trouble(Trouble &&) = default;
    Trouble &operator=(Trouble &&) = default;
    ~Trouble() = default;

    // In the registry of warnings, so that what its limit holds back when the daemon ends, the
    // trouble still on, is told too (under the last line written). Once, at start-up.
    void join(HeldWarnings &registry) { entry_ = std::make_unique<Entry>(registry, *s_); }

    // One occurrence at now_ms (a monotonic count): written when none was in the last minute.
    __attribute__((format(printf, 4, 5))) void note(uint64_t now_ms, int pri, const char *fmt,
                                                    ...) {
        const auto now = static_cast<int64_t>(now_ms);
        if (!s_->limit.allow(now)) return;
        va_list ap;
        va_start(ap, fmt);
        held(now, pri, fmt, ap);
        va_end(ap);
        s_->warned = true;
    }
    bool warned() const { return s_->warned; }
    // The trouble is over: one line, if it was warned about; the next one is written at once.
    __attribute__((format(printf, 4, 5))) void ended(uint64_t now_ms, int pri, const char *fmt,
                                                     ...) {
        if (!s_->warned) return;
        va_list ap;
        va_start(ap, fmt);
        vlogmsg(pri, fmt, ap);
        va_end(ap);
        const auto now = static_cast<int64_t>(now_ms);
        if (auto s = s_->limit.take_suppressed(now); s.count != 0)
            logmsg(pri, SUPPRESSED_FORMAT, "before that, the same warning", s.count, s.seconds);
        s_->warned = false;
        s_->limit = LogLimit(60000, 1);
    }

  private:
    struct State {
        LogLimit limit{60000, 1};
        bool warned = false;
        char line[512] = ""; // the last line written
    };
    // Its place in a registry: told only as the daemon ends (the end of the trouble tells what
    // was held back before that).
    class Entry final : public RegisteredWarning {
      public:
        Entry(HeldWarnings &registry, State &s)
            : RegisteredWarning(registry, s.line, LOG_WARNING), s_(s) {}
        bool pending() const override { return false; }
        bool lasting() const override { return true; }
        LogLimit::Suppressed take_held(int64_t now_ms, bool all) override {
            if (!all || !s_.warned || s_.limit.held() == 0) return {0, 0};
            return s_.limit.take_suppressed(now_ms);
        }

      private:
        State &s_;
    };

    // Writes the line, after the count of those held back since the last one.
    __attribute__((format(printf, 4, 0))) void held(int64_t now, int pri, const char *fmt,
                                                    va_list ap) {
        std::vsnprintf(s_->line, sizeof s_->line, fmt, ap);
        if (auto s = s_->limit.take_suppressed(now); s.count != 0)
            logmsg(pri, SUPPRESSED_FORMAT, s_->line, s.count, s.seconds);
        logmsg(pri, "%s", s_->line);
    }

    // On the heap, so that a registry's pointer to it survives the trouble's moves (a vector of
    // collectors growing).
    std::unique_ptr<State> s_ = std::make_unique<State>();
    std::unique_ptr<Entry> entry_;
};
