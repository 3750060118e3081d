// SPDX-License-Identifier: BSD-2-Clause
// The warnings whose lines a limit can hold back (LogLimit), in one registry: each is made in
// the registry it belongs to, so that what its limit held back is told, in the line
// "TEXT: N more in the last S s", once its burst is over and, as the daemon ends, all of it.
// There is no list of them to keep beside their definitions: a warning that is not in the
// registry cannot be made.
//
//     HeldWarnings warnings;
//     LimitedWarning runt{warnings, "Runt pfsync packet"};
//     runt.warn(now);                     // "Runt pfsync packet", a few a second at most
//     warnings.report(now, true);          // "Runt pfsync packet: 1234 more in the last 3 s"
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "log.h"
#include "ratelimit.h"

class HeldWarnings;

// One warning of a registry: the text its held-back count is told under, and its priority.
// Registered by its address for its whole life, so it is not copied; assigned another's, it
// takes that one's text, priority and limits and stays in its own registry.
class RegisteredWarning {
  public:
    RegisteredWarning(HeldWarnings &registry, const char *text, int pri);
    virtual ~RegisteredWarning();
    RegisteredWarning(const RegisteredWarning &) = delete;
    // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): two scalars, copied onto themselves
    RegisteredWarning &operator=(const RegisteredWarning &o) {
        text_ = o.text_;
        pri_ = o.pri_;
        return *this;
    }

    const char *text() const { return text_; }
    int pri() const { return pri_; }
    // Whether occurrences are held back that a periodic check is to tell once their burst is
    // over (the daemon's loop then looks again within a second).
    virtual bool pending() const = 0;
    // What was held back, taken: of the limits whose burst is over at now_ms, or, with `all`,
    // of every one.
    virtual LogLimit::Suppressed take_held(int64_t now_ms, bool all) = 0;
    // A trouble that lasts (common/trouble.h): its text is the last line it wrote, and what it
    // held back is told when it ends or, still on, as the daemon ends.
    virtual bool lasting() const { return false; }

  private:
    HeldWarnings &registry_;
    const char *text_;
    int pri_;
};

class HeldWarnings {
  public:
    HeldWarnings() = default;
    HeldWarnings(const HeldWarnings &) = delete;
    HeldWarnings &operator=(const HeldWarnings &) = delete;

    bool pending() const {
        return std::any_of(list_.begin(), list_.end(),
                           [](const RegisteredWarning *w) { return w->pending(); });
    }
    // Writes the count held back of every warning whose burst is over at now_ms, or, with
    // `all` (as the daemon ends), of every warning that held any back; true while some are
    // still pending.
    bool report(int64_t now_ms, bool all) {
        bool still = false;
        for (RegisteredWarning *w : list_) {
            if (const auto s = w->take_held(now_ms, all); s.count != 0)
                logmsg(w->pri(), SUPPRESSED_FORMAT, w->text(), s.count, s.seconds);
            still = still || w->pending();
        }
        return still;
    }
    // Every warning of the registry, in the order they were made.
    std::span<RegisteredWarning *const> warnings() const { return list_; }

  private:
    friend class RegisteredWarning;
    std::vector<RegisteredWarning *> list_;
};

inline RegisteredWarning::RegisteredWarning(HeldWarnings &registry, const char *text, int pri)
    : registry_(registry), text_(text), pri_(pri) {
    registry_.list_.push_back(this);
}
inline RegisteredWarning::~RegisteredWarning() {
    auto &l = registry_.list_;
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

// A warning under one limit (five a second unless told otherwise). It is the limit too, for a
// line made of more than the text: allow() it, then take_suppressed() and write the count
// under text() before the line.
class LimitedWarning final : public RegisteredWarning, public LogLimit {
  public:
    LimitedWarning(HeldWarnings &registry, const char *text, int pri = LOG_WARNING,
                   LogLimit limit = {})
        : RegisteredWarning(registry, text, pri), LogLimit(limit) {}

    // The line that is the text alone, when the limit lets it through, after the count of
    // those held back before it.
    void warn(int64_t now_ms) {
        if (!allow(now_ms)) return;
        if (auto s = take_suppressed(now_ms); s.count != 0)
            logmsg(pri(), SUPPRESSED_FORMAT, text(), s.count, s.seconds);
        logmsg(pri(), "%s", text());
    }

    bool pending() const override { return held() != 0; }
    Suppressed take_held(int64_t now_ms, bool all) override {
        if (quiet(now_ms) || (all && held() != 0)) return take_suppressed(now_ms);
        return {0, 0};
    }
};

// A warning that names its sender: limited for each of the last N senders heard on its own
// (`senders`: at most `burst` lines in each period), and for all of them together (`all`, five a
// second: a flood of forged addresses). What `all`
// held back is told once its burst is over; what a sender's own limit held back is told in the
// line before that sender's next one, or, as the daemon ends, added to the count under the text.
template <unsigned N> class SenderWarning final : public RegisteredWarning {
  public:
    SenderWarning(HeldWarnings &registry, const char *text, int64_t period_ms, uint32_t burst)
        : RegisteredWarning(registry, text, LOG_WARNING), senders(period_ms, burst) {}

    PerSender<N> senders;
    LogLimit all;

    bool pending() const override { return all.held() != 0; }
    LogLimit::Suppressed take_held(int64_t now_ms, bool everything) override {
        LogLimit::Suppressed s{0, 0};
        if (all.quiet(now_ms) || (everything && all.held() != 0)) s = all.take_suppressed(now_ms);
        if (everything) {
            const auto each = senders.take_suppressed(now_ms);
            s.count += each.count;
            s.seconds = std::max(s.seconds, each.seconds);
        }
        return s;
    }
};
