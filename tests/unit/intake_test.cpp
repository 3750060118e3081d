// Tests of the pfsync intake: the frame checks, the v9 and v1/v5 hand-over, counter splitting.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "tallyd.h"
#include "test_support.h"

namespace {

constexpr uint64_t M = 0xFFFFFFFF;

void fixed_clock(struct timeval *tv) { *tv = {1700000000, 250000}; }

void feed(const std::vector<uint8_t> &frame, size_t caplen) {
    pcap_pkthdr h{};
    h.caplen = static_cast<bpf_u_int32>(caplen);
    h.len = static_cast<bpf_u_int32>(frame.size());
    packet_cb(nullptr, &h, frame.data());
}
void feed(const std::vector<uint8_t> &frame) { feed(frame, frame.size()); }

std::vector<pfsync_state> states(size_t n) {
    std::vector<pfsync_state> v;
    for (size_t i = 0; i < n; i++)
        v.push_back(ts::make_state({}));
    return v;
}

// Records per datagram of v1/v5 datagrams.
std::vector<unsigned> record_counts(const std::vector<std::vector<uint8_t>> &dgrams) {
    std::vector<unsigned> v;
    for (const auto &d : dgrams)
        v.push_back(wire::load_be16(std::span<const uint8_t, 2>(&d[2], 2)));
    return v;
}

class Intake : public ::testing::Test {
  protected:
    ts::SocketPair pair;
    void SetUp() override {
        ASSERT_GE(pair.tx, 0);
        export_version = 5;
        direction = PF_INOUT;
        verbose_flag = 0;
        netflow_socket = pair.tx;
        flows_exported = 0;
        tallyd_clock = fixed_clock;
        start_time = {1699999000, 0};
    }
    void TearDown() override { netflow_socket = -1; }
};

// ---- Frame checks ---------------------------------------------------------------------------

struct FrameCase {
    const char *name;
    std::vector<uint8_t> frame;
    size_t caplen;
    std::vector<std::string> log;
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
        {"runt_header_19_bytes", ts::make_message({}), 19, {"Runt pfsync packet header"}, {}},
        {"empty_20_bytes", ts::make_message({}), 20, {"Empty pfsync packet"}, {}},
        // The count test comes before the action test: an empty insertion is logged too.
        {"empty_insertion", ts::make_message({}, 1), 20, {"Empty pfsync packet"}, {}},
        {"insertion_with_records", ts::make_message(states(2), 1), 500, {}, {}},
        {"update_with_records", ts::make_message(states(2), 2), 500, {}, {}},
        {"deletion_cut_at_499", del2, 499, {"Runt pfsync packet"}, {}},
        {"deletion_whole_500", del2, 500, {}, {4}},
        {"count_above_records", with_count(del2, 3), 500, {"Runt pfsync packet"}, {}},
        {"trailing_bytes_ignored", with_junk(del2, 10), 510, {}, {4}},
        // Live capture keeps 2020 bytes: a message of 9 records arrives short.
        {"nine_records_at_snaplen", del9, 2020, {"Runt pfsync packet"}, {}},
    };
}

class FrameChecks : public Intake, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameChecks, LogsAndExports) {
    const auto &c = GetParam();
    ts::LogCapture log;
    feed(c.frame, c.caplen);
    EXPECT_EQ(log.texts(), c.log);
    for (const auto &l : log.lines)
        EXPECT_EQ(l.pri, LOG_WARNING);
    EXPECT_EQ(record_counts(pair.drain()), c.datagrams);
}

INSTANTIATE_TEST_SUITE_P(Intake, FrameChecks, ::testing::ValuesIn(frame_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

// A version other than 3 ends the process through exit(), so atexit clean-up (the PID file)
// still runs. The frame's length and count do not matter once the version is wrong.
struct VersionCase {
    const char *name;
    std::vector<uint8_t> frame;
    const char *expect;
};
void PrintTo(const VersionCase &c, std::ostream *o) { *o << c.name; }

class BadVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(BadVersion, LogsAndExits) {
    const auto &c = GetParam();
    EXPECT_EXIT(
        {
            log_sink = [](int, const char *line) { std::fprintf(stderr, "%s\n", line); };
            std::atexit([] { std::fputs("clean-up ran\n", stderr); });
            feed(c.frame);
        },
        ::testing::ExitedWithCode(1), c.expect);
}

std::vector<uint8_t> link_layer_frame() {
    std::vector<uint8_t> f(60, 0);
    f[0] = 0x45; // an IPv4 header where the pfsync header should be
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Intake, BadVersion,
    ::testing::Values(VersionCase{"version_2_deletion",
                                  ts::make_message(states(1), PFSYNC_ACT_DEL, 2),
                                  "^Unsupported pfsync version 2, exiting\nclean-up ran\n$"},
                      VersionCase{"version_4_empty", ts::make_message({}, PFSYNC_ACT_DEL, 4),
                                  "^Unsupported pfsync version 4, exiting\nclean-up ran\n$"},
                      VersionCase{"not_pfsync", link_layer_frame(),
                                  "^Unsupported pfsync version 69, exiting\nclean-up ran\n$"}),
    [](const auto &p) { return std::string(p.param.name); });

// ---- Run-and-split hand-over (v1/v5) ---------------------------------------------------------

struct Call {
    const pfsync_state *ptr;
    unsigned n;
    std::vector<pfsync_state> states; // copies: chunks live only during the call
};
std::vector<Call> *calls = nullptr;
void record_call(const pfsync_state *st, unsigned n, uint32_t *flows_exp) {
    EXPECT_EQ(flows_exp, &flows_exported);
    calls->push_back({st, n, std::vector<pfsync_state>(st, st + n)});
}
std::vector<Call> pass(const std::vector<pfsync_state> &v) {
    std::vector<Call> out;
    calls = &out;
    pass_split_states(v.data(), static_cast<unsigned>(v.size()), record_call);
    return out;
}

using Counters = std::array<uint64_t, 4>; // packets[0], packets[1], bytes[0], bytes[1]

pfsync_state with_counters(const Counters &c) {
    ts::StateSpec s;
    s.pkts0 = c[0];
    s.pkts1 = c[1];
    s.bytes0 = c[2];
    s.bytes1 = c[3];
    return ts::make_state(s);
}

// A chunk's counters; fails the test unless every upper word is 0.
Counters chunk_counters(const pfsync_state &s) {
    const pf_counter *all[4] = {&s.packets[0], &s.packets[1], &s.bytes[0], &s.bytes[1]};
    Counters c{};
    for (size_t k = 0; k < 4; k++) {
        EXPECT_EQ(pf_word((*all[k])[0]), 0u) << "upper word of counter " << k;
        c[k] = pf_word((*all[k])[1]);
    }
    return c;
}

// The bytes of a record other than its eight counter words.
std::vector<uint8_t> without_counters(const pfsync_state &s) {
    auto b = wire::bytes_of(s);
    std::vector<uint8_t> v(b.begin(), b.end());
    v.erase(v.begin() + offsetof(pfsync_state, packets),
            v.begin() + offsetof(pfsync_state, creatorid));
    return v;
}

struct SplitCase {
    const char *name;
    Counters in;
    std::vector<Counters> chunks; // empty: check only the invariants
};
void PrintTo(const SplitCase &c, std::ostream *o) { *o << c.name; }

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, ChunksAddUpAndCarryPackets) {
    const auto &c = GetParam();
    const pfsync_state in = with_counters(c.in);
    const auto got = pass({in});
    ASSERT_GE(got.size(), 2u);
    std::vector<Counters> chunks;
    Counters sum{};
    for (const auto &call : got) {
        ASSERT_EQ(call.n, 1u);
        EXPECT_NE(call.ptr, &in) << "a split record travels as copies";
        EXPECT_EQ(without_counters(call.states[0]), without_counters(in));
        const Counters k = chunk_counters(call.states[0]);
        for (size_t i = 0; i < 4; i++) {
            EXPECT_LE(k[i], M);
            sum[i] += k[i];
        }
        // Bytes without packets would be lost: the exporters build flows from packets only.
        if (k[2] != 0) {
            EXPECT_NE(k[0], 0u);
        }
        if (k[3] != 0) {
            EXPECT_NE(k[1], 0u);
        }
        chunks.push_back(k);
    }
    EXPECT_EQ(sum, c.in);
    if (!c.chunks.empty()) {
        EXPECT_EQ(chunks, c.chunks);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Intake, Split,
    ::testing::Values(
        // 2^32 bytes: M + 1 would leave 1 byte without packets; even halves keep it.
        SplitCase{"bytes_2_pow_32",
                  {10, 20, 1ull << 32, 2000},
                  {{5, 20, 1ull << 31, 2000}, {5, 0, 1ull << 31, 0}}},
        SplitCase{"bytes_twice_max", {7, 0, 2 * M, 0}, {{4, 0, M, 0}, {3, 0, M, 0}}},
        // In steps of M the second chunk would carry 705,032,705 bytes and 0 packets.
        SplitCase{"five_billion_bytes",
                  {3000000, 0, 5000000000, 0},
                  {{1500000, 0, 2500000000, 0}, {1500000, 0, 2500000000, 0}}},
        // Each direction is spread over the chunks it needs; the other's later chunks are 0.
        SplitCase{"directions_need_different_counts",
                  {1000, 3, 3 * M, M + 1},
                  {{334, 2, M, 1ull << 31}, {333, 1, M, 1ull << 31}, {333, 0, M, 0}}},
        SplitCase{"packets_above_max", {(1ull << 32) + 5, 1, 300ull << 32, 64}, {}},
        SplitCase{"reverse_only",
                  {0, 4000000, 0, 6000000000},
                  {{0, 2000000, 0, 3000000000}, {0, 2000000, 0, 3000000000}}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(IntakeRuns, SplitRecordBetweenFittingOnes) {
    std::vector<pfsync_state> v = {with_counters({1, 1, 1, 1}),
                                   with_counters({10, 0, 5000000000, 0}),
                                   with_counters({2, 2, 2, 2}), with_counters({3, 3, 3, 3})};
    const auto got = pass(v);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].ptr, &v[0]); // the pending run, in place
    EXPECT_EQ(got[0].n, 1u);
    EXPECT_EQ(got[1].n, 1u); // the chunks
    EXPECT_EQ(got[2].n, 1u);
    EXPECT_EQ(chunk_counters(got[1].states[0]), (Counters{5, 0, 2500000000, 0}));
    EXPECT_EQ(chunk_counters(got[2].states[0]), (Counters{5, 0, 2500000000, 0}));
    EXPECT_EQ(got[3].ptr, &v[2]); // the records after it, together
    EXPECT_EQ(got[3].n, 2u);
}

TEST(IntakeRuns, RunsAroundSplitRecordsAtBothEnds) {
    std::vector<pfsync_state> v = {with_counters({10, 0, 2 * M, 0}), with_counters({1, 1, M, M}),
                                   with_counters({10, 0, 0, 1ull << 33})};
    const auto got = pass(v);
    ASSERT_EQ(got.size(), 2u + 1u + 3u);
    EXPECT_EQ(got[2].ptr, &v[1]); // a counter of exactly M fits: passed in place, unchanged
    EXPECT_EQ(got[2].n, 1u);
    for (size_t k : {0u, 1u, 3u, 4u, 5u})
        EXPECT_NE(got[k].ptr, &v[1]);
}

// A frame whose counters approach 2^64 (damaged or forged) would otherwise be split into about
// 2^32 chunks, one datagram each, and hold the capture for hours.
TEST(IntakeRuns, AbsurdCountersAreCappedAtTwoToTheTwentyChunks) {
    ts::LogCapture log;
    const uint64_t cap = (uint64_t{1} << 20) * M;
    unsigned chunks = 0;
    Counters sum{};
    static Counters *sum_p;
    static unsigned *chunks_p;
    sum_p = &sum;
    chunks_p = &chunks;
    const pfsync_state in = with_counters({~uint64_t{0}, 5, ~uint64_t{0}, 500});
    pass_split_states(&in, 1, [](const pfsync_state *st, unsigned n, uint32_t *) {
        ASSERT_EQ(n, 1u);
        const Counters k = chunk_counters(*st);
        for (size_t i = 0; i < 4; i++)
            (*sum_p)[i] += k[i];
        (*chunks_p)++;
    });
    EXPECT_EQ(chunks, 1u << 20);
    EXPECT_EQ(sum, (Counters{cap, 5, cap, 500}));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].pri, LOG_WARNING);
    EXPECT_EQ(log.lines[0].text, "pfsync state counters above 4503599626321920, capped");
}

TEST(IntakeRuns, FittingRecordsGoInOneCall) {
    std::vector<pfsync_state> v = states(5);
    const auto got = pass(v);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ptr, v.data());
    EXPECT_EQ(got[0].n, 5u);
}

// ---- packet_cb's two paths, through the real exporters ----------------------------------------

TEST_F(Intake, V5SplitsAndSendsEachCallOnItsOwn) {
    ts::StateSpec big;
    big.lan = "10.0.0.2";
    big.pkts0 = 3000000;
    big.bytes0 = 5000000000;
    feed(ts::make_message(
        {ts::make_state({}), ts::make_state(big), ts::make_state({}), ts::make_state({})}));
    const auto dgrams = pair.drain();
    // The first record, two chunks (the second without reverse packets), the last two records.
    EXPECT_EQ(record_counts(dgrams), (std::vector<unsigned>{2, 2, 1, 4}));
    uint64_t octets = 0;
    for (const auto &d : dgrams)
        for (size_t off = 24; off + 48 <= d.size(); off += 48)
            if (d[off] == 10 && d[off + 3] == 2) // source 10.0.0.2
                octets += wire::load_be32(std::span<const uint8_t, 4>(&d[off + 20], 4));
    EXPECT_EQ(octets, 5000000000u);
    EXPECT_EQ(flows_exported, 9u);
}

TEST_F(Intake, V9PassesTheMessageUnchangedInOneCall) {
    export_version = 9;
    ts::StateSpec big;
    big.bytes0 = 0x0000000100000005; // words 00 00 00 01 and 00 00 00 05
    feed(ts::make_message({ts::make_state({}), ts::make_state(big)}));
    const auto dgrams = pair.drain();
    ASSERT_FALSE(dgrams.empty());
    EXPECT_EQ(dgrams[0][1], 9);
    const uint8_t counter[8] = {0, 0, 0, 1, 0, 0, 0, 5};
    bool found = false;
    for (const auto &d : dgrams)
        found = found || std::search(d.begin(), d.end(), counter, counter + 8) != d.end();
    EXPECT_TRUE(found) << "the 64-bit counter reaches the v9 encoder unsplit";
    EXPECT_GT(flows_exported, 0u);
}

} // namespace
