// SPDX-License-Identifier: BSD-2-Clause
// Tests of the pfsync intake: the frame checks and their counters, the fatal version on link
// type PFSYNC, and the hand-over of every state of a frame to the exporter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_support.h"

namespace {

constexpr uint64_t UPTIME = 1000250;

std::vector<pfsync_state> states(size_t n) {
    std::vector<pfsync_state> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(ts::make_state({}));
    return v;
}

// Records per datagram of v1/v5 datagrams.
std::vector<unsigned> record_counts(const std::vector<std::vector<uint8_t>> &dgrams) {
    std::vector<unsigned> v;
    v.reserve(dgrams.size());
    for (const auto &d : dgrams)
        v.push_back(wire::load_be16(std::span<const uint8_t, 2>(&d[2], 2)));
    return v;
}

// A daemon on link type PFSYNC exporting to a loopback pair, on the test clock.
class Intake : public ::testing::Test {
  protected:
    ts::SocketPair pair;
    Daemon d;
    void SetUp() override {
        ASSERT_GE(pair.tx, 0);
        d.link = find_link_type(LINKTYPE_PFSYNC);
        ASSERT_NE(d.link, nullptr);
        d.pcap = pcap_open_dead(LINKTYPE_PFSYNC, 65535);
        ASSERT_NE(d.pcap, nullptr);
        use_collector(d.env, pair.tx, "127.0.0.1");
        ts::use_test_clock(d.env, ts::Exp::WALL, UPTIME);
        use_version(5);
    }
    void TearDown() override { pcap_close(d.pcap); }
    void use_version(int v) { d.exporter = find_exporter(v)(d.env); }
    // One frame of which caplen bytes were captured.
    void feed(const std::vector<uint8_t> &frame, size_t caplen) {
        handle_frame(d, std::span<const uint8_t>(frame.data(), caplen), timeval{});
    }
    void feed(const std::vector<uint8_t> &frame) { feed(frame, frame.size()); }
    // What the loop does once it has nothing more in hand.
    std::vector<std::vector<uint8_t>> flush() {
        d.exporter->flush();
        return pair.drain();
    }
};

// ---- Frame checks ---------------------------------------------------------------------------

struct FrameCase {
    const char *name;
    std::vector<uint8_t> frame;
    size_t caplen;
    std::vector<std::string> log;
    uint64_t Counters::*counter;     // the one that counts the frame
    std::vector<unsigned> datagrams; // records in each v5 datagram sent
};
void PrintTo(const FrameCase &c, std::ostream *o) { *o << c.name; }

std::vector<uint8_t> with_count(std::vector<uint8_t> m, uint8_t count) {
    m[3] = count;
    return m;
}
std::vector<uint8_t> with_junk(std::vector<uint8_t> m, size_t n) {
    m.insert(m.end(), n, 0xee);
    return m;
}

std::vector<FrameCase> frame_cases() {
    const auto del2 = ts::make_message(states(2));
    const auto del9 = ts::make_message(states(9));
    return {
        {"runt_header_19_bytes",
         ts::make_message({}),
         19,
         {"Runt pfsync packet header"},
         &Counters::runt_header,
         {}},
        {"empty_20_bytes", ts::make_message({}), 20, {"Empty pfsync packet"}, &Counters::empty, {}},
        // The count test comes before the action test: an empty insertion is logged too.
        {"empty_insertion",
         ts::make_message({}, 1),
         20,
         {"Empty pfsync packet"},
         &Counters::empty,
         {}},
        {"insertion_with_records",
         ts::make_message(states(2), 1),
         500,
         {},
         &Counters::not_deletion,
         {}},
        {"update_with_records",
         ts::make_message(states(2), 2),
         500,
         {},
         &Counters::not_deletion,
         {}},
        {"deletion_cut_at_499", del2, 499, {"Runt pfsync packet"}, &Counters::runt_records, {}},
        {"deletion_whole_500", del2, 500, {}, &Counters::messages, {4}},
        {"count_above_records",
         with_count(del2, 3),
         500,
         {"Runt pfsync packet"},
         &Counters::runt_records,
         {}},
        {"trailing_bytes_ignored", with_junk(del2, 10), 510, {}, &Counters::messages, {4}},
        // Live capture keeps 2020 bytes: a message of 9 records arrives short.
        {"nine_records_at_snaplen",
         del9,
         2020,
         {"Runt pfsync packet"},
         &Counters::runt_records,
         {}},
    };
}

class FrameChecks : public Intake, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameChecks, LogsCountsAndExports) {
    const auto &c = GetParam();
    ts::LogCapture log;
    feed(c.frame, c.caplen);
    EXPECT_EQ(log.texts(), c.log);
    for (const auto &l : log.lines)
        EXPECT_EQ(l.pri, LOG_WARNING);
    EXPECT_TRUE(pair.drain().empty()) << "the intake leaves the datagram open";
    EXPECT_EQ(record_counts(flush()), c.datagrams);
    const Counters &k = d.env.counters;
    EXPECT_EQ(k.frames, 1u);
    EXPECT_EQ(k.*c.counter, 1u);
    uint64_t all =
        k.runt_header + k.empty + k.not_deletion + k.runt_records + k.messages + k.other_version;
    EXPECT_EQ(all, 1u) << "one cause per frame";
    EXPECT_EQ(k.states, c.counter == &Counters::messages ? 2u : 0u);
    EXPECT_EQ(d.fatal_status, -1);
}

INSTANTIATE_TEST_SUITE_P(Intake, FrameChecks, ::testing::ValuesIn(frame_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

// On link type PFSYNC a version other than 3 means a capture the daemon cannot read: the loop
// is asked to end with status 1 (so that the daemon's clean-up runs), and nothing is exported.
// The frame's length and count do not matter once the version is wrong.
struct VersionCase {
    const char *name;
    std::vector<uint8_t> frame;
    const char *line;
};
void PrintTo(const VersionCase &c, std::ostream *o) { *o << c.name; }

class BadVersion : public Intake, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(BadVersion, LogsAndEndsTheCapture) {
    const auto &c = GetParam();
    ts::LogCapture log;
    feed(c.frame);
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
    EXPECT_EQ(log.lines[0].pri, LOG_WARNING);
    EXPECT_EQ(d.fatal_status, 1);
    EXPECT_EQ(d.env.counters.other_version, 1u);
    EXPECT_EQ(d.env.counters.states, 0u);
    EXPECT_TRUE(flush().empty());
}

// Through libpcap's own loop over a capture file: the frame after the bad one is not read.
TEST_P(BadVersion, TheLoopStopsAtTheFrame) {
    const auto &c = GetParam();
    char path[] = "/tmp/tallyd-intake-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    pcap_dumper_t *dump = pcap_dump_open(d.pcap, path);
    ASSERT_NE(dump, nullptr) << pcap_geterr(d.pcap);
    const auto good = ts::make_message(states(1));
    for (const auto *f : {&good, &c.frame, &good}) {
        pcap_pkthdr h{};
        h.caplen = h.len = static_cast<bpf_u_int32>(f->size());
        pcap_dump(reinterpret_cast<u_char *>(dump), &h, f->data());
    }
    pcap_dump_close(dump);
    char ebuf[PCAP_ERRBUF_SIZE];
    pcap_t *file = pcap_open_offline(path, ebuf);
    unlink(path);
    ASSERT_NE(file, nullptr) << ebuf;
    pcap_close(d.pcap);
    d.pcap = file;
    ts::LogCapture log;
    EXPECT_EQ(pcap_loop(file, -1, packet_cb, reinterpret_cast<u_char *>(&d)), PCAP_ERROR_BREAK);
    EXPECT_EQ(d.env.counters.frames, 2u);
    EXPECT_EQ(d.env.counters.states, 1u);
    EXPECT_EQ(d.fatal_status, 1);
}

std::vector<uint8_t> link_layer_frame() {
    std::vector<uint8_t> f(60, 0);
    f[0] = 0x45; // an IPv4 header where the pfsync header should be
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Intake, BadVersion,
    ::testing::Values(
        VersionCase{"version_2_deletion", ts::make_message(states(1), PFSYNC_ACT_DEL, 2),
                    "Unsupported pfsync version 2, exiting"},
        VersionCase{"version_4_empty", ts::make_message({}, PFSYNC_ACT_DEL, 4),
                    "Unsupported pfsync version 4, exiting"},
        VersionCase{"not_pfsync", link_layer_frame(), "Unsupported pfsync version 69, exiting"}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- States to the exporter -------------------------------------------------------------------

// A split record's chunks go into the datagram of the records around it, and the bytes add up.
TEST_F(Intake, V5SplitRecordSharesTheDatagramOfItsNeighbours) {
    ts::StateSpec big;
    big.lan = "10.0.0.2";
    big.pkts0 = 3000000;
    big.bytes0 = 5000000000;
    feed(ts::make_message(
        {ts::make_state({}), ts::make_state(big), ts::make_state({}), ts::make_state({})}));
    const auto dgrams = flush();
    // The first record, two chunks (the second without reverse packets), the last two records.
    EXPECT_EQ(record_counts(dgrams), (std::vector<unsigned>{2 + 2 + 1 + 4}));
    uint64_t octets = 0;
    for (const auto &dg : dgrams)
        for (size_t off = 24; off + 48 <= dg.size(); off += 48)
            if (dg[off] == 10 && dg[off + 3] == 2) // source 10.0.0.2
                octets += wire::load_be32(std::span<const uint8_t, 4>(&dg[off + 20], 4));
    EXPECT_EQ(octets, 5000000000u);
    EXPECT_EQ(d.env.counters.flows, 9u);
    EXPECT_EQ(d.env.counters.states, 4u);
}

TEST_F(Intake, V9TakesTheCountersUnsplit) {
    use_version(9);
    ts::StateSpec big;
    big.bytes0 = 0x0000000100000005; // words 00 00 00 01 and 00 00 00 05
    feed(ts::make_message({ts::make_state({}), ts::make_state(big)}));
    const auto dgrams = flush();
    ASSERT_EQ(dgrams.size(), 2u); // a datagram per direction
    EXPECT_EQ(dgrams[0][1], 9);
    const uint8_t counter[8] = {0, 0, 0, 1, 0, 0, 0, 5};
    EXPECT_TRUE(std::any_of(dgrams.begin(), dgrams.end(), [&](const auto &dg) {
        return std::search(dg.begin(), dg.end(), counter, counter + 8) != dg.end();
    })) << "the 64-bit counter reaches the v9 exporter unsplit";
    EXPECT_EQ(d.env.counters.flows, 4u);
}

// The states of several messages fill one datagram until the loop flushes it; each frame reads
// the clock once, and its records carry that reading.
TEST_F(Intake, MessagesFillOneDatagram) {
    for (uint64_t i = 0; i < 3; i++) {
        ts::TestClock::mono_ms = UPTIME + 1000 * i;
        feed(ts::make_message(states(2)));
    }
    EXPECT_EQ(ts::TestClock::reads, 3);
    const auto dgrams = flush();
    ASSERT_EQ(record_counts(dgrams), std::vector<unsigned>{12});
    const auto &dg = dgrams[0];
    for (size_t r = 0; r < 12; r++)
        EXPECT_EQ(wire::load_be32(std::span<const uint8_t, 4>(&dg[24 + 48 * r + 28], 4)),
                  UPTIME + 1000 * (r / 4))
            << "record " << r;
    EXPECT_EQ(d.env.counters.messages, 3u);
}

// Frames that are passed over do not read the clock, apart from a warning's look at it for its
// rate limit.
TEST_F(Intake, OnlyDeletionsReadTheClock) {
    feed(ts::make_message(states(2), 1));
    EXPECT_EQ(ts::TestClock::reads, 0);
    feed(ts::make_message(states(2)), 499);
    feed(ts::make_message({}));
    EXPECT_EQ(ts::TestClock::reads, 2);
}

// The chunk budget is the daemon's, not a frame's: a frame of absurd counters spends it, and a
// frame at the same moment after it gets one chunk a state.
TEST_F(Intake, ChunkBudgetIsSharedByTheFrames) {
    InterfaceLookupTesting::set_cache(
        d.env.route, true); // a million lookups of the same two addresses: keep answers
    d.env.route.on_announce();
    ts::StateSpec absurd;
    absurd.pkts0 = absurd.bytes0 = ~uint64_t{0};
    absurd.pkts1 = 0;
    ts::LogCapture log;
    feed(ts::make_message({ts::make_state(absurd), ts::make_state(absurd)}));
    feed(ts::make_message({ts::make_state(absurd)}));
    flush();
    // The burst and a first chunk for the first state, one chunk for each after it.
    EXPECT_EQ(d.env.counters.flows, ChunkBudget::BURST + 1 + 2);
    EXPECT_EQ(d.env.counters.capped, 3u);
}

// ---- Warnings that name their sender ----------------------------------------------------------

// pfsync in a bare IPv4 packet (link type RAW) from `src` with `ttl`.
std::vector<uint8_t> in_ip(const std::vector<uint8_t> &msg, uint8_t src_last, uint8_t ttl = 255) {
    const uint8_t header[20] = {0x45, 0, 0,   0, 0, 0,        0,   0, ttl, 240,
                                0,    0, 192, 0, 2, src_last, 224, 0, 0,   240};
    std::vector<uint8_t> f(sizeof header + msg.size());
    std::copy(std::begin(header), std::end(header), f.begin());
    std::copy(msg.begin(), msg.end(), f.begin() + sizeof header);
    f[2] = static_cast<uint8_t>(f.size() >> 8);
    f[3] = static_cast<uint8_t>(f.size());
    return f;
}

// Once a minute for each sender, so that one firewall's warning does not hide another's, and
// at most five a second for all together (a flood of forged senders); what the limits held back
// is counted in the line before the next one of the same sender, or of all once the flood ends.
TEST_F(Intake, VersionAndTtlWarningsAreLimitedPerSender) {
    d.link = find_link_type(DLT_RAW);
    const auto v6 = ts::make_message(states(1), PFSYNC_ACT_DEL, 6);
    const auto v3 = ts::make_message(states(1));
    struct Step {
        uint64_t at_ms;
        std::vector<uint8_t> frame;
        std::vector<std::string> lines;
    } steps[] = {
        {1000,
         in_ip(v6, 1),
         {"Skipping pfsync version 6 from 192.0.2.1 (only version 3 is read, see CAVEATS in "
          "tallyd(8))"}},
        {1010, in_ip(v6, 1), {}},
        {1020,
         in_ip(v6, 7),
         {"Skipping pfsync version 6 from 192.0.2.7 (only version 3 is read, see CAVEATS in "
          "tallyd(8))"}},
        {1030, in_ip(v3, 1, 64), {"Skipping pfsync from 192.0.2.1 with TTL 64"}},
        {1040, in_ip(v3, 1, 64), {}},
        {1050, in_ip(v3, 9, 1), {"Skipping pfsync from 192.0.2.9 with TTL 1"}},
        {30000, in_ip(v6, 1), {}},
        {61500,
         in_ip(v6, 1),
         {"Skipping pfsync version 6 from 192.0.2.1 (only version 3 is read, see CAVEATS in "
          "tallyd(8)): 2 more in the last 61 s",
          "Skipping pfsync version 6 from 192.0.2.1 (only version 3 is read, see CAVEATS in "
          "tallyd(8))"}},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE("at " + std::to_string(st.at_ms));
        ts::TestClock::mono_ms = st.at_ms;
        ts::LogCapture log;
        feed(st.frame);
        EXPECT_EQ(log.texts(), st.lines);
        for (const auto &l : log.lines)
            EXPECT_EQ(l.pri, LOG_WARNING);
    }
    EXPECT_EQ(d.env.counters.other_version, 5u);
    EXPECT_EQ(d.env.counters.link_skipped[static_cast<size_t>(LinkSkip::ttl)], 3u);

    // 40 forged senders in one second: five lines, the rest counted once the flood is over.
    ts::LogCapture log;
    for (uint8_t i = 0; i < 40; i++) {
        ts::TestClock::mono_ms = 70000 + i;
        feed(in_ip(v3, static_cast<uint8_t>(100 + i), 64));
    }
    EXPECT_EQ(log.lines.size(), 5u);
    ts::TestClock::mono_ms = 71100;
    EXPECT_FALSE(report_held_warnings(d));
    ASSERT_EQ(log.lines.size(), 6u);
    EXPECT_EQ(log.lines[5].text,
              "Skipping pfsync with a TTL other than 255: 35 more in the last 2 s");
}

// ---- What the rate-limited warnings held back ------------------------------------------------

class HeldCounts;
struct HeldCase {
    const char *name;
    const char *text; // the warning's, in the registry
    int pri;
    void (*occur)(HeldCounts &t, uint8_t i); // the i-th of seven occurrences
    unsigned long long held;                 // of them, held back
};
void PrintTo(const HeldCase &c, std::ostream *o) { *o << c.name; }

class HeldCounts : public Intake, public ::testing::WithParamInterface<HeldCase> {
  public:
    // A collector socket that was never connected: every send to it fails.
    int unconnected = socket(AF_INET, SOCK_DGRAM, 0);
    ~HeldCounts() override { close(unconnected); }
    using Intake::d;
    using Intake::feed;
    using Intake::flush;
};

std::vector<HeldCase> held_cases() {
    return {
        {"runt_header", "Runt pfsync packet header", LOG_WARNING,
         [](HeldCounts &t, uint8_t) { t.feed(ts::make_message({}), 19); }, 2},
        {"empty", "Empty pfsync packet", LOG_WARNING,
         [](HeldCounts &t, uint8_t) { t.feed(ts::make_message({})); }, 2},
        {"runt_records", "Runt pfsync packet", LOG_WARNING,
         [](HeldCounts &t, uint8_t) { t.feed(ts::make_message(states(2)), 499); }, 2},
        // Four senders, the first three twice: what their own limits held back, told at the end.
        {"other_version", "Skipping pfsync of another version", LOG_WARNING,
         [](HeldCounts &t, uint8_t i) {
             t.d.link = find_link_type(DLT_RAW);
             t.feed(in_ip(ts::make_message(states(1), PFSYNC_ACT_DEL, 6),
                          static_cast<uint8_t>(1 + i % 4)));
         },
         3},
        // Seven senders: what the limit of all of them held back.
        {"ttl", "Skipping pfsync with a TTL other than 255", LOG_WARNING,
         [](HeldCounts &t, uint8_t i) {
             t.d.link = find_link_type(DLT_RAW);
             t.feed(in_ip(ts::make_message(states(1)), static_cast<uint8_t>(1 + i), 64));
         },
         2},
        // One packet and 10^10 bytes: capped to what the packet's record carries.
        {"capped", "pfsync state counters capped", LOG_WARNING,
         [](HeldCounts &t, uint8_t) {
             ts::StateSpec fat;
             fat.pkts0 = 1;
             fat.bytes0 = 10000000000;
             t.feed(ts::make_message({ts::make_state(fat)}));
         },
         2},
        {"send", SEND_FAILED_TEXT, LOG_DEBUG,
         [](HeldCounts &t, uint8_t) {
             use_collector(t.d.env, t.unconnected, "127.0.0.1:9");
             t.feed(ts::make_message(states(1)));
             t.flush();
         },
         2},
    };
}

// Seven occurrences in one moment: five lines, two held back (or what the sender limits held),
// and that count told as the daemon ends, whichever warning it is.
TEST_P(HeldCounts, ToldAtTheEnd) {
    const auto &c = GetParam();
    ASSERT_GE(unconnected, 0);
    ts::TestClock::mono_ms = 5000;
    {
        ts::LogCapture log;
        for (uint8_t i = 0; i < 7; i++)
            c.occur(*this, i);
    }
    ts::TestClock::mono_ms = 5400;
    ts::LogCapture log;
    // Within the burst's second the periodic check tells nothing; it looks again while a limit
    // whose burst ends holds some (a sender's own count waits for that sender's next line).
    EXPECT_EQ(report_held_warnings(d), std::string(c.name) != "other_version");
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(report_held_warnings(d, true));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text,
              std::string(c.text) + ": " + std::to_string(c.held) + " more in the last 1 s");
    EXPECT_EQ(log.lines[0].pri, c.pri);
    // Told once.
    EXPECT_FALSE(report_held_warnings(d, true));
    EXPECT_EQ(log.lines.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Intake, HeldCounts, ::testing::ValuesIn(held_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

// The table above has a row for every warning of the registry, the exporter's included (the
// lasting troubles, whose text is their last line, are the trouble test's: ratelimit_test).
TEST_F(Intake, EveryRateLimitedWarningIsInTheTable) {
    const auto cases = held_cases();
    for (const RegisteredWarning *w : d.env.warnings.warnings())
        EXPECT_TRUE(w->lasting() || std::any_of(cases.begin(), cases.end(),
                                                [&](const HeldCase &c) {
                                                    return c.text == std::string(w->text());
                                                }))
            << w->text();
}

// A message in IPv4 cut short by a capture file's snapshot length: a runt message, warned and
// counted as such; the same bytes with a length on the wire no longer than them are a header
// that lies about its total length.
TEST_F(Intake, MessageCutByTheCaptureIsARuntNotABadHeader) {
    d.link = find_link_type(DLT_RAW);
    const auto frame = in_ip(ts::make_message(states(2)), 1);
    struct Case {
        const char *name;
        size_t caplen, wire_len;
        const char *line;
        uint64_t Counters::*counter;
    } cases[] = {
        {"cut in the records", 20 + PFSYNC_HDRLEN + 300, frame.size(), "Runt pfsync packet",
         &Counters::runt_records},
        {"cut in the header", 20 + 10, frame.size(), "Runt pfsync packet header",
         &Counters::runt_header},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        d.env.counters = {};
        static_cast<LogLimit &>(d.intake.runt_records) = {};
        static_cast<LogLimit &>(d.intake.runt_header) = {};
        ts::LogCapture log;
        handle_frame(d, std::span<const uint8_t>(frame.data(), c.caplen), timeval{}, c.wire_len);
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
        EXPECT_EQ(d.env.counters.*c.counter, 1u);
        EXPECT_EQ(d.env.counters.link_skipped[static_cast<size_t>(LinkSkip::bad_ip_header)], 0u);
        // Not cut by the capture: the IPv4 total length is beyond the packet.
        d.env.counters = {};
        handle_frame(d, std::span<const uint8_t>(frame.data(), c.caplen), timeval{}, c.caplen);
        EXPECT_EQ(d.env.counters.link_skipped[static_cast<size_t>(LinkSkip::bad_ip_header)], 1u);
        EXPECT_EQ(d.env.counters.*c.counter, 0u);
    }
    EXPECT_TRUE(flush().empty());
}

} // namespace
