// SPDX-License-Identifier: BSD-2-Clause
// LogLimit against tables of occurrence times: which are written, what is counted, and the
// line that reports the count; the registry of warnings that tells those counts.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "ratelimit.h"
#include "test_support.h"
#include "trouble.h"
#include "warnings.h"

namespace {

// An occurrence at `at` ms, or (take) the count asked for then.
struct Step {
    int64_t at;
    bool take;
    bool written;            // occurrence: let through
    unsigned long long held; // take: the count
    long long seconds;       // take: its span
};
Step occur(int64_t at, bool written) { return {at, false, written, 0, 0}; }
Step take(int64_t at, unsigned long long held, long long seconds) {
    return {at, true, false, held, seconds};
}

void run(LogLimit lim, const std::vector<Step> &steps) {
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at) + " ms");
        if (s.take) {
            LogLimit::Suppressed got = lim.take_suppressed(s.at);
            EXPECT_EQ(got.count, s.held);
            EXPECT_EQ(got.seconds, s.seconds);
        } else {
            EXPECT_EQ(lim.allow(s.at), s.written);
        }
    }
}

TEST(LogLimit, FivePerSecondThenCounted) {
    std::vector<Step> steps;
    // A flood of one occurrence a millisecond: the first five of each second are written.
    for (int64_t t = 5000; t < 5010; t++)
        steps.push_back(occur(t, t < 5005));
    steps.push_back(take(5010, 5, 1));
    steps.push_back(take(5011, 0, 0)); // the take started the count again
    for (int64_t t = 5500; t < 5503; t++)
        steps.push_back(occur(t, false)); // same second: still held back
    steps.push_back(occur(6000, true));   // a new second
    steps.push_back(take(6000, 3, 1));
    run(LogLimit(), steps);
}

TEST(LogLimit, OnceAMinute) {
    run(LogLimit(60000, 1), {
                                occur(0, true), // the first is always written
                                occur(1, false),
                                occur(30000, false),
                                occur(59999, false),
                                occur(60000, true),
                                take(60000, 3, 60),
                                occur(200000, true), // a quiet spell: written at once
                                take(200000, 0, 0),
                            });
}

TEST(LogLimit, QuietTellsWhenTheBurstIsOverAndItsCountIsDue) {
    LogLimit lim(1000, 2);
    EXPECT_FALSE(lim.quiet(0));
    EXPECT_TRUE(lim.allow(100));
    EXPECT_TRUE(lim.allow(200));
    EXPECT_FALSE(lim.quiet(300)); // nothing held back yet
    EXPECT_FALSE(lim.allow(300));
    EXPECT_FALSE(lim.allow(400));
    EXPECT_FALSE(lim.quiet(1099)); // the window of the burst is still open
    EXPECT_TRUE(lim.quiet(1100));
    LogLimit::Suppressed s = lim.take_suppressed(1100);
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(s.seconds, 1);
    EXPECT_FALSE(lim.quiet(1100));
}

TEST(LogLimit, LineOfTheCount) {
    char line[128];
    std::snprintf(line, sizeof line, SUPPRESSED_FORMAT, "Runt pfsync packet", 1234ULL, 60LL);
    EXPECT_STREQ(line, "Runt pfsync packet: 1234 more in the last 60 s");
}

// Each sender has its own limit; a sender new to a full table takes the place of the one heard
// longest ago, which starts afresh when it comes back.
TEST(PerSender, EachSenderItsOwnLimitTheOldestMakesRoom) {
    PerSender<2> t(60000, 1);
    EXPECT_TRUE(t.of(1, 0).allow(0));
    EXPECT_TRUE(t.of(2, 10).allow(10)); // another sender: not held back by the first
    EXPECT_FALSE(t.of(1, 20).allow(20));
    EXPECT_EQ(t.of(1, 30).held(), 1u);   // the same entry (and 1 is now heard after 2)
    EXPECT_TRUE(t.of(3, 40).allow(40));  // takes 2's place
    EXPECT_FALSE(t.of(1, 50).allow(50)); // 1 kept its entry
    EXPECT_TRUE(t.of(2, 60).allow(60));  // 2 starts afresh, in 3's place
    EXPECT_TRUE(t.of(1, 60000).allow(60000));
}

// What the senders' limits held back adds up, that of a sender which lost its place too, over
// the longest time any of it was held.
TEST(PerSender, TakesWhatEverySenderHeldBack) {
    PerSender<2> t(60000, 1);
    for (int64_t at : {0, 100, 200})
        t.of(1, at).allow(at); // 1 written, 2 held since 100
    t.of(2, 1000).allow(1000);
    t.of(2, 1500).allow(1500); // 1 held
    t.of(3, 2000).allow(2000); // takes 1's place
    const auto s = t.take_suppressed(5000);
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.seconds, 5); // from 100 (1's), rounded up
    EXPECT_EQ(t.take_suppressed(5000).count, 0u);
}

// A warning lives in its registry for as long as it does: one gone (a unit that made its own)
// is told no more, and one assigned another's (renewed) stays where it was made.
TEST(HeldWarnings, AWarningIsInItsRegistryForItsLife) {
    HeldWarnings r;
    LimitedWarning a{r, "a", LOG_WARNING, LogLimit(1000, 1)};
    {
        LimitedWarning b{r, "b", LOG_WARNING, LogLimit(1000, 1)};
        EXPECT_EQ(r.warnings().size(), 2u);
        b.warn(0);
        b.warn(0);
        EXPECT_TRUE(r.pending());
    }
    ASSERT_EQ(r.warnings().size(), 1u);
    EXPECT_EQ(r.warnings()[0], &a);
    EXPECT_FALSE(r.pending());
    HeldWarnings other;
    LimitedWarning fresh{other, "a", LOG_WARNING, LogLimit(1000, 1)};
    ts::LogCapture log;
    a.warn(0);
    a.warn(0);
    a = fresh; // its limit renewed: nothing held any more
    EXPECT_FALSE(r.pending());
    EXPECT_FALSE(r.report(5000, true));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"a"});
    EXPECT_EQ(r.warnings().size(), 1u);
    EXPECT_EQ(other.warnings().size(), 1u);
}

// A trouble still on as the daemon ends (a collector refusing all along): what its limit held
// back is told then, under its last line, once; one that ended told it at its end. Its place in
// the registry survives its moves (a vector of collectors growing); a copy is not registered.
TEST(HeldWarnings, ALastingTroubleStillOnIsToldAtTheEnd) {
    HeldWarnings r;
    std::vector<Trouble> troubles(1);
    troubles[0].join(r);
    ts::LogCapture log;
    troubles[0].note(0, LOG_WARNING, "Collector %s: %s", "c:9 (127.0.0.1)", "Connection refused");
    for (uint64_t at : {uint64_t{1000}, uint64_t{2000}, uint64_t{3500}})
        troubles[0].note(at, LOG_WARNING, "Collector %s: %s", "c:9 (127.0.0.1)",
                         "Connection refused");
    troubles.resize(64); // moved
    Trouble copy = troubles[0];
    EXPECT_EQ(r.warnings().size(), 1u);
    EXPECT_FALSE(r.pending()); // told only at the end
    EXPECT_FALSE(r.report(4000, false));
    EXPECT_FALSE(r.report(4000, true));
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{"Collector c:9 (127.0.0.1): Connection refused",
                                        "Collector c:9 (127.0.0.1): Connection refused: 3 more in "
                                        "the last 3 s"}));
    EXPECT_FALSE(r.report(5000, true)); // once
    EXPECT_EQ(log.texts().size(), 2u);
    // Ended: its own line tells what was held back, and the end of the daemon nothing more.
    troubles[0].note(6000, LOG_WARNING, "x");
    troubles[0].ended(7000, LOG_INFO, "back");
    EXPECT_FALSE(r.report(8000, true));
    const std::vector<std::string> texts = log.texts();
    const std::vector<std::string> end(texts.begin() + 2, texts.end());
    EXPECT_EQ(end, (std::vector<std::string>{"back", "before that, the same warning: 1 more in "
                                                     "the last 1 s"}));
}

} // namespace
