// SPDX-License-Identifier: BSD-2-Clause
// Tests of the exporter table and the NetFlow v1/v5 exporters: golden datagrams, datagram
// boundaries within a batch and across batches, flow derivation, counter splitting, send
// failures, the debug trace and the clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/un.h>
#include <tuple>

#include "flow.h"
#include "netflow_v1v5.h"
#include "test_support.h"
#include "zeq.h"

namespace {

// The exporter's uptime in every test below (the clock does not move unless a test moves it).
constexpr uint32_t UPTIME = 1000250;

constexpr uint64_t M = 0xFFFFFFFF;

class Export : public ::testing::Test {
  protected:
    std::unique_ptr<ts::Exp> x;
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // The exporter of version v, on the test clock at UPTIME.
    ts::Exp &make(int v) {
        x.reset();
        x = std::make_unique<ts::Exp>(v, UPTIME);
        InterfaceLookupTesting::set_cache(x->env.route,
                                          false); // every lookup asks the kernel, and is counted so
        EXPECT_GE(x->pair.tx, 0);
        return *x;
    }
};

uint16_t be16(const std::vector<uint8_t> &d, size_t off) {
    return wire::load_be16(std::span<const uint8_t, 2>(&d[off], 2));
}
uint32_t be32(const std::vector<uint8_t> &d, size_t off) {
    return wire::load_be32(std::span<const uint8_t, 4>(&d[off], 4));
}

// One record of a v1 or v5 datagram, the fields that vary.
struct Rec {
    std::string src, dst;
    uint16_t sport, dport, in, out;
    uint32_t packets, octets, start, finish;
    uint8_t proto;
    bool operator==(const Rec &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Rec &r) {
    return o << r.src << ":" << r.sport << " -> " << r.dst << ":" << r.dport << " if " << r.in
             << "/" << r.out << " " << r.packets << "p " << r.octets << "B " << r.start << "-"
             << r.finish << " proto " << int{r.proto};
}
std::string ip4(const std::vector<uint8_t> &d, size_t off) {
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &d[off], b, sizeof b);
    return b;
}
std::vector<Rec> records(const std::vector<uint8_t> &d) {
    const size_t hdr = be16(d, 0) == 1 ? 16 : 24;
    std::vector<Rec> v;
    for (size_t o = hdr; o + 48 <= d.size(); o += 48)
        v.push_back({ip4(d, o), ip4(d, o + 4), be16(d, o + 32), be16(d, o + 34), be16(d, o + 12),
                     be16(d, o + 14), be32(d, o + 16), be32(d, o + 20), be32(d, o + 24),
                     be32(d, o + 28), d[o + 38]});
    return v;
}

std::vector<std::string> lines_starting(const ts::LogCapture &log, const std::string &prefix) {
    std::vector<std::string> v;
    for (const auto &t : log.texts())
        if (t.rfind(prefix, 0) == 0) v.push_back(t);
    return v;
}

// An outbound TCP state from 10.0.0.1:0x494a to 127.0.0.2:80; in the test namespace the
// lookups give 0 for 10.0.0.1 and 1 (lo) for 127.0.0.2.
ts::StateSpec golden_spec() {
    ts::StateSpec s;
    s.ext = "127.0.0.2";
    s.pkts0 = 10;
    s.bytes0 = 1000;
    s.pkts1 = 20;
    s.bytes1 = 2000;
    s.creation = 60;
    return s;
}

// ---- Golden bytes ---------------------------------------------------------------------------

// The two records of the golden state; only the layout's tail differs between v1 and v5.
std::vector<uint8_t> golden_records(bool v5) {
    std::vector<uint8_t> r = {
        // forward flow: lan -> ext
        10,   0,    0,    1,    // src_ip 10.0.0.1
        127,  0,    0,    2,    // dest_ip 127.0.0.2
        0,    0,    0,    0,    // nexthop_ip
        0x00, 0x00,             // if_index_in: 10.0.0.1 has no route
        0x00, 0x01,             // if_index_out: 127.0.0.2 is on lo
        0x00, 0x00, 0x00, 0x0a, // flow_packets 10
        0x00, 0x00, 0x03, 0xe8, // flow_octets 1000
        0x00, 0x0e, 0x58, 0xda, // flow_start 940250 = uptime - 60 s
        0x00, 0x0f, 0x43, 0x3a, // flow_finish 1000250 = uptime
        0x49, 0x4a,             // src_port 0x494a
        0x00, 0x50,             // dest_port 80
    };
    const std::vector<uint8_t> tail1 = {
        0x00, 0x00,             // pad1
        0x06,                   // protocol TCP
        0x00,                   // tos
        0x00,                   // tcp_flags
        0x00, 0x00, 0x00,       // pad2, pad3, pad4
        0x00, 0x00, 0x00, 0x00, // reserved1
    };
    const std::vector<uint8_t> tail5 = {
        0x00,       // pad1
        0x00,       // tcp_flags
        0x06,       // protocol TCP
        0x00,       // tos
        0x00, 0x00, // src_as
        0x00, 0x00, // dest_as
        0x00,       // src_mask
        0x00,       // dst_mask
        0x00, 0x00, // pad2
    };
    const auto &tail = v5 ? tail5 : tail1;
    r.insert(r.end(), tail.begin(), tail.end());
    const std::vector<uint8_t> reverse = {
        // reverse flow: ext -> lan
        127,  0,    0,    2,    // src_ip 127.0.0.2
        10,   0,    0,    1,    // dest_ip 10.0.0.1
        0,    0,    0,    0,    // nexthop_ip
        0x00, 0x01,             // if_index_in: lo
        0x00, 0x00,             // if_index_out: none
        0x00, 0x00, 0x00, 0x14, // flow_packets 20
        0x00, 0x00, 0x07, 0xd0, // flow_octets 2000
        0x00, 0x0e, 0x58, 0xda, // flow_start 940250
        0x00, 0x0f, 0x43, 0x3a, // flow_finish 1000250
        0x00, 0x50,             // src_port 80
        0x49, 0x4a,             // dest_port 0x494a
    };
    r.insert(r.end(), reverse.begin(), reverse.end());
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

TEST_F(Export, GoldenV1) {
    auto &e = make(1);
    EXPECT_EQ(e.send({ts::make_state(golden_spec())}), 2);
    std::vector<uint8_t> want = {
        0x00, 0x01,             // version 1
        0x00, 0x02,             // flows 2
        0x00, 0x0f, 0x43, 0x3a, // uptime_ms 1000250
        0x65, 0x53, 0xf1, 0x00, // time_sec 1700000000
        0x0e, 0xe6, 0xb2, 0x80, // time_nanosec 250000 us x 1000
    };
    const auto recs = golden_records(false);
    want.insert(want.end(), recs.begin(), recs.end());
    const auto got = e.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want);
}

// The first datagram after start-up has flow_sequence 0; the next one counts the two records
// of the first and is otherwise the same bytes.
TEST_F(Export, GoldenV5) {
    auto &e = make(5);
    EXPECT_EQ(e.send({ts::make_state(golden_spec())}), 2);
    EXPECT_EQ(e.send({ts::make_state(golden_spec())}), 2);
    std::vector<uint8_t> want = {
        0x00, 0x05,             // version 5
        0x00, 0x02,             // flows 2
        0x00, 0x0f, 0x43, 0x3a, // uptime_ms 1000250
        0x65, 0x53, 0xf1, 0x00, // time_sec 1700000000
        0x0e, 0xe6, 0xb2, 0x80, // time_nanosec 250000 us x 1000
        0x00, 0x00, 0x00, 0x00, // flow_sequence: no records before
        0x00,                   // engine_type
        0x00,                   // engine_id
        0x00, 0x00,             // reserved1, reserved2
    };
    const auto recs = golden_records(true);
    want.insert(want.end(), recs.begin(), recs.end());
    const auto got = e.drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], want);
    want[19] = 0x02; // flow_sequence 2: the records of the first datagram
    EXPECT_EQ(got[1], want);
}

// -e tells exporters on one host apart at a collector: in v5 its low 8 bits are the engine id,
// and nothing else of the datagram changes; v1 has no such field.
TEST_F(Export, EngineIdIsTheLowByteOfE) {
    const auto datagram = [this](int version, int e_value) {
        auto &e = make(version);
        e.env.settings.source_id = e_value;
        EXPECT_EQ(e.send({ts::make_state(golden_spec())}), 2);
        const auto got = e.drain();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? std::vector<uint8_t>{} : got[0];
    };
    const auto v5 = datagram(5, 0), v1 = datagram(1, 0);
    ASSERT_GT(v5.size(), 22u);
    const std::pair<int, uint8_t> cases[] = {{3, 3}, {259, 3}, {0x0a0b0c0d, 0x0d}, {-1, 0xff}};
    for (const auto &[e_value, engine_id] : cases) {
        SCOPED_TRACE(e_value);
        auto want = v5;
        want[21] = engine_id; // engine_type (20) stays 0
        EXPECT_EQ(datagram(5, e_value), want);
        EXPECT_EQ(datagram(1, e_value), v1);
    }
}

// ---- The datagram procedure ------------------------------------------------------------------

// B: packets both ways, O: one way (direction 0 only), Z: no packets, 6: IPv6.
std::vector<pfsync_state> states_of(const std::string &kinds) {
    std::vector<pfsync_state> v;
    for (char k : kinds) {
        ts::StateSpec s;
        if (k == 'O') s.pkts1 = 0;
        if (k == 'Z') s.pkts0 = s.pkts1 = 0;
        if (k == '6') {
            s.af = PFSYNC_AF_INET6;
            s.lan = "2001:db8::1";
            s.ext = "2001:db8::2";
        }
        v.push_back(ts::make_state(s));
    }
    return v;
}

struct ProcCase {
    const char *name;
    int version;
    std::string kinds;
    std::vector<unsigned> datagrams; // records in each datagram, in order
};
void PrintTo(const ProcCase &c, std::ostream *o) { *o << c.name; }
std::string rep(char k, size_t n) { return std::string(n, k); }

class Procedure : public Export, public ::testing::WithParamInterface<ProcCase> {};

// One batch (every state added, then a flush): where its datagrams end.
TEST_P(Procedure, DatagramBoundaries) {
    const auto &c = GetParam();
    auto &e = make(c.version);
    e.env.settings.verbose = 1;
    ts::LogCapture log;
    const int result = e.send(states_of(c.kinds));
    const auto got = e.drain();

    int want_result = 0;
    std::vector<unsigned> counts;
    std::vector<std::string> want_len_lines;
    const size_t hdr = c.version == 1 ? 16 : 24;
    uint32_t sequence = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const auto &d = got[i];
        counts.push_back(be16(d, 2));
        EXPECT_EQ(d.size(), hdr + size_t{48} * be16(d, 2)) << "datagram " << i;
        EXPECT_EQ(be16(d, 0), c.version);
        // Every datagram of a batch carries the batch's times (uptime, seconds, nanoseconds).
        EXPECT_TRUE(std::equal(d.begin() + 4, d.begin() + 16, got[0].begin() + 4));
        for (const auto &r : records(d))
            EXPECT_EQ(r.finish, UPTIME);
        if (c.version == 5) {
            EXPECT_EQ(be32(d, 16), sequence) << "datagram " << i;
            sequence += be16(d, 2);
        }
    }
    for (unsigned n : c.datagrams) {
        want_result += static_cast<int>(n);
        want_len_lines.push_back("Sending flow packet len = " +
                                 std::to_string(hdr + size_t{48} * n));
    }
    EXPECT_EQ(counts, c.datagrams);
    EXPECT_EQ(result, want_result);
    EXPECT_EQ(e.env.counters.datagrams, c.datagrams.size());
    EXPECT_EQ(lines_starting(log, "Sending flow packet len = "), want_len_lines);
    // The running total, once per flush, when anything was sent.
    std::vector<std::string> want_total;
    if (want_result > 0) want_total.push_back("flows_exported = " + std::to_string(want_result));
    EXPECT_EQ(lines_starting(log, "flows_exported"), want_total);
}

INSTANTIATE_TEST_SUITE_P(
    Export, Procedure,
    ::testing::Values(ProcCase{"v1_12_two_way", 1, rep('B', 12), {24}},
                      ProcCase{"v1_13_two_way", 1, rep('B', 13), {24, 2}},
                      // Every slot is filled: a state whose records do not all fit goes on in
                      // the next datagram.
                      ProcCase{"v1_24_one_way", 1, rep('O', 24), {24}},
                      ProcCase{"v1_one_way_then_12_two_way", 1, "O" + rep('B', 12), {24, 1}},
                      // A state passed over takes no slot and sends nothing.
                      ProcCase{"v1_23_then_ipv6_only", 1, rep('O', 23) + "666", {23}},
                      ProcCase{"v1_ipv6_between", 1, rep('B', 11) + "66" + "B", {24}},
                      ProcCase{
                          "v1_ipv6_before_the_last_slot", 1, rep('O', 23) + "6" + "OO", {24, 1}},
                      ProcCase{"v1_no_packets", 1, "ZZ6", {}},
                      ProcCase{"v5_15_two_way", 5, rep('B', 15), {30}},
                      ProcCase{"v5_16_two_way", 5, rep('B', 16), {30, 2}},
                      ProcCase{"v5_30_one_way", 5, rep('O', 30), {30}},
                      ProcCase{"v5_one_way_then_15_two_way", 5, "O" + rep('B', 15), {30, 1}},
                      ProcCase{"v5_ipv6_between", 5, rep('B', 14) + "666" + "B", {30}},
                      ProcCase{"v5_29_then_ipv6_only", 5, rep('O', 29) + "66", {29}},
                      ProcCase{"v5_no_packets", 5, "6Z", {}}),
    [](const auto &p) { return std::string(p.param.name); });

// flow_sequence counts the records of every datagram before, whichever batch they were in.
TEST_F(Export, FlowSequenceAcrossBatches) {
    auto &e = make(5);
    EXPECT_EQ(e.send(states_of("BB")), 4); // the first datagram after start-up
    EXPECT_EQ(e.send(states_of("BB")), 4);
    EXPECT_EQ(e.send(states_of("BBB")), 6);
    const auto got = e.drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(be32(got[0], 16), 0u);
    EXPECT_EQ(be32(got[1], 16), 4u);
    EXPECT_EQ(be32(got[2], 16), 8u);
    EXPECT_EQ(e.env.counters.flows, 14u);
    EXPECT_EQ(e.env.counters.datagrams, 3u);
}

// The datagram stays open from one batch to the next: the states of several pfsync messages
// share it until it is full or flushed, and its header carries the clock of the batch in hand
// when it is sent, each record the clock of its own batch.
TEST_F(Export, BatchesShareADatagramUntilFlushed) {
    for (const int v : {1, 5}) {
        auto &e = make(v);
        const size_t slots = v == 1 ? NF1_MAXFLOWS : NF5_MAXFLOWS;
        const size_t hdr = v == 1 ? 16 : 24;
        e.add(states_of("BBB"));
        e.at(UPTIME + 1000);
        e.add(states_of("BB"));
        EXPECT_TRUE(e.drain().empty()) << "v" << v << ": nothing is sent before the flush";
        e.at(UPTIME + 2000);
        e.add(states_of("B"));
        e.exporter->flush();
        auto got = e.drain();
        ASSERT_EQ(got.size(), 1u) << "v" << v;
        EXPECT_EQ(be16(got[0], 2), 12u);
        EXPECT_EQ(be32(got[0], 4), UPTIME + 2000);
        std::vector<uint32_t> finish;
        for (const auto &r : records(got[0]))
            finish.push_back(r.finish);
        const std::vector<uint32_t> want = {UPTIME,        UPTIME,        UPTIME,
                                            UPTIME,        UPTIME,        UPTIME,
                                            UPTIME + 1000, UPTIME + 1000, UPTIME + 1000,
                                            UPTIME + 1000, UPTIME + 2000, UPTIME + 2000};
        EXPECT_EQ(finish, want) << "v" << v;

        // Batches of one state each fill a datagram to the same boundary as one batch does.
        for (size_t i = 0; i < slots / 2 + 1; i++)
            e.add(states_of("B"));
        got = e.drain();
        ASSERT_EQ(got.size(), 1u) << "v" << v;
        EXPECT_EQ(got[0].size(), hdr + 48 * slots);
        e.exporter->flush();
        got = e.drain();
        ASSERT_EQ(got.size(), 1u) << "v" << v;
        EXPECT_EQ(be16(got[0], 2), 2u);
        if (v == 5) {
            EXPECT_EQ(be32(got[0], 16), 12u + slots);
        }
    }
}

// The total is logged at a flush that follows a send, as it stands then.
TEST_F(Export, RunningTotalAtFlush) {
    auto &e = make(5);
    e.env.settings.verbose = 1;
    ts::LogCapture log;
    e.send(states_of("B"));
    e.exporter->flush(); // nothing sent since the last flush: no line
    e.send(states_of("BB"));
    EXPECT_EQ(lines_starting(log, "flows_exported"),
              (std::vector<std::string>{"flows_exported = 2", "flows_exported = 6"}));
    for (const auto &l : log.lines)
        EXPECT_EQ(l.pri, LOG_DEBUG);
}

TEST_F(Export, NoSocketStillLooksUpAndTraces) {
    auto &e = make(5);
    use_collector(e.env, -1, "127.0.0.1");
    e.env.settings.verbose = 1;
    ts::LogCapture log;
    const uint64_t before = e.env.route.stats().asked_kernel;
    EXPECT_EQ(e.send(states_of("B6Z")), 0);
    EXPECT_EQ(e.env.route.stats().asked_kernel - before, 4u)
        << "two lookups per selected IPv4 state";
    EXPECT_EQ(lines_starting(log, "IFACE ").size(), 2u);
    EXPECT_TRUE(lines_starting(log, "Sending").empty());
    EXPECT_TRUE(lines_starting(log, "flows_exported").empty());
    EXPECT_EQ(e.env.counters.skipped_af, 1u);
    EXPECT_EQ(e.env.counters.datagrams, 0u);
    EXPECT_TRUE(e.drain().empty());
}

TEST_F(Export, Ipv6OnlyRunDoesNothing) {
    auto &e = make(5);
    e.env.settings.verbose = 1;
    ts::LogCapture log;
    const uint64_t before = e.env.route.stats().asked_kernel;
    EXPECT_EQ(e.send(states_of("666")), 0);
    EXPECT_EQ(e.env.route.stats().asked_kernel, before);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(e.env.counters.skipped_af, 3u);
    EXPECT_TRUE(e.drain().empty());
}

// The table has exporters for 1, 5 and 9 and nothing for any other number, which start-up
// refuses; each one writes its own version.
TEST_F(Export, ExporterTable) {
    for (const int v : {0, 2, 7, 8, 11, -1})
        EXPECT_EQ(find_exporter(v), nullptr) << v;
    for (const int v : {1, 5, 9}) {
        ASSERT_NE(find_exporter(v), nullptr) << v;
        auto &e = make(v);
        EXPECT_EQ(e.send(states_of("B")), 2) << v;
        const auto got = e.drain();
        ASSERT_EQ(got.size(), v == 9 ? 2u : 1u) << v; // v9: a datagram per direction
        for (const auto &d : got)
            EXPECT_EQ(be16(d, 0), v);
    }
}

// The v9 exporter reads the same settings; its header shows the observation domain.
TEST_F(Export, V9TakesTheSettings) {
    auto &e = make(9);
    e.env.settings.source_id = 0x0a0b0c0d;
    EXPECT_EQ(e.send(states_of("B")), 2);
    const auto got = e.drain();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(be16(got[0], 0), 9);
    EXPECT_EQ(be32(got[0], 16), 0x0a0b0c0du);
}

// ---- Flow derivation --------------------------------------------------------------------------

struct FlowCase {
    const char *name;
    int filter;
    ts::StateSpec spec;
    std::vector<Rec> want;
};
void PrintTo(const FlowCase &c, std::ostream *o) { *o << c.name; }

ts::StateSpec spec_with(void (*change)(ts::StateSpec &)) {
    ts::StateSpec s = golden_spec();
    change(s);
    return s;
}

constexpr uint32_t START = UPTIME - 60000;

std::vector<FlowCase> flow_cases() {
    return {
        {"outbound_lan_to_ext",
         PF_INOUT,
         golden_spec(),
         {{"10.0.0.1", "127.0.0.2", 0x494a, 80, 0, 1, 10, 1000, START, UPTIME, 6},
          {"127.0.0.2", "10.0.0.1", 80, 0x494a, 1, 0, 20, 2000, START, UPTIME, 6}}},
        {"inbound_ext_to_lan",
         PF_INOUT,
         spec_with([](ts::StateSpec &s) { s.dir = PF_IN; }),
         {{"127.0.0.2", "10.0.0.1", 80, 0x494a, 1, 0, 10, 1000, START, UPTIME, 6},
          {"10.0.0.1", "127.0.0.2", 0x494a, 80, 0, 1, 20, 2000, START, UPTIME, 6}}},
        {"direction_0_is_inbound",
         PF_INOUT,
         spec_with([](ts::StateSpec &s) { s.dir = 0; }),
         {{"127.0.0.2", "10.0.0.1", 80, 0x494a, 1, 0, 10, 1000, START, UPTIME, 6},
          {"10.0.0.1", "127.0.0.2", 0x494a, 80, 0, 1, 20, 2000, START, UPTIME, 6}}},
        {"reverse_only",
         PF_INOUT,
         spec_with([](ts::StateSpec &s) { s.pkts0 = 0; }),
         {{"127.0.0.2", "10.0.0.1", 80, 0x494a, 1, 0, 20, 2000, START, UPTIME, 6}}},
        // Only the packet count decides; bytes alone make no flow.
        {"bytes_without_packets",
         PF_INOUT,
         spec_with([](ts::StateSpec &s) { s.pkts0 = s.pkts1 = 0; }),
         {}},
        {"older_than_the_exporter",
         PF_INOUT,
         spec_with([](ts::StateSpec &s) {
             s.creation = 5000;
             s.pkts1 = 0;
         }),
         {{"10.0.0.1", "127.0.0.2", 0x494a, 80, 0, 1, 10, 1000, 0, UPTIME, 6}}},
        // 4,294,968 s is more than 2^32 ms: the age must not wrap (to 704 ms) before the clamp.
        {"age_beyond_2_pow_32_ms_clamps",
         PF_INOUT,
         spec_with([](ts::StateSpec &s) {
             s.creation = 4294968;
             s.pkts1 = 0;
         }),
         {{"10.0.0.1", "127.0.0.2", 0x494a, 80, 0, 1, 10, 1000, 0, UPTIME, 6}}},
        {"icmp_ports_copied",
         PF_INOUT,
         spec_with([](ts::StateSpec &s) {
             s.proto = 1;
             s.lan_port = 0x0800;
             s.ext_port = 0;
             s.pkts1 = 0;
         }),
         {{"10.0.0.1", "127.0.0.2", 0x0800, 0, 0, 1, 10, 1000, START, UPTIME, 1}}},
        {"filter_in_skips_outbound", PF_IN, golden_spec(), {}},
        {"filter_out_keeps_outbound",
         PF_OUT,
         spec_with([](ts::StateSpec &s) { s.pkts1 = 0; }),
         {{"10.0.0.1", "127.0.0.2", 0x494a, 80, 0, 1, 10, 1000, START, UPTIME, 6}}},
        {"filter_out_skips_direction_0",
         PF_OUT,
         spec_with([](ts::StateSpec &s) { s.dir = 0; }),
         {}},
    };
}

class Derivation : public Export, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(Derivation, Records) {
    const auto &c = GetParam();
    for (const int v : {1, 5}) {
        auto &e = make(v);
        e.env.settings.direction = c.filter;
        pfsync_state st = ts::make_state(c.spec);
        std::memset(st.lan.addr.addr8 + 4, 0xab, 12); // bytes after an IPv4 address change nothing
        const uint64_t before = e.env.route.stats().asked_kernel;
        EXPECT_EQ(e.send({st}), static_cast<int>(c.want.size()));
        const bool picked = c.filter == PF_INOUT || c.filter == c.spec.dir;
        EXPECT_EQ(e.env.route.stats().asked_kernel - before, picked ? 2u : 0u);
        EXPECT_EQ(e.env.counters.skipped_direction, picked ? 0u : 1u);
        const auto got = e.drain();
        std::vector<Rec> recs;
        for (const auto &d : got) {
            const auto r = records(d);
            recs.insert(recs.end(), r.begin(), r.end());
        }
        EXPECT_EQ(recs, c.want) << "version " << v;
    }
}

INSTANTIATE_TEST_SUITE_P(Export, Derivation, ::testing::ValuesIn(flow_cases()),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- Counters beyond 32 bits ------------------------------------------------------------------

using Counters4 = std::array<uint64_t, 4>; // packets[0], packets[1], bytes[0], bytes[1]

pfsync_state with_counters(const Counters4 &c, ts::StateSpec s = golden_spec()) {
    s.pkts0 = c[0];
    s.pkts1 = c[1];
    s.bytes0 = c[2];
    s.bytes1 = c[3];
    return ts::make_state(s);
}

// A record's counters and whether it is the forward one (source 10.0.0.1, the lan host).
struct Part {
    bool forward;
    uint64_t packets, octets;
    bool operator==(const Part &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Part &p) {
    return o << (p.forward ? "fwd " : "rev ") << p.packets << "p " << p.octets << "B";
}
// The records a list of chunks becomes: each chunk its forward record, then its reverse one,
// each only when it has packets.
std::vector<Part> parts_of(const std::vector<Counters4> &chunks) {
    std::vector<Part> v;
    for (const auto &k : chunks) {
        if (k[0] != 0) v.push_back({true, k[0], k[2]});
        if (k[1] != 0) v.push_back({false, k[1], k[3]});
    }
    return v;
}
std::vector<Rec> all_records(const std::vector<std::vector<uint8_t>> &dgrams) {
    std::vector<Rec> v;
    for (const auto &d : dgrams) {
        const auto r = records(d);
        v.insert(v.end(), r.begin(), r.end());
    }
    return v;
}
// The records' counters; every other field must be that of the golden state's records.
std::vector<Part> parts(const std::vector<Rec> &recs) {
    std::vector<Part> v;
    for (const auto &r : recs) {
        const bool fwd = r.src == "10.0.0.1";
        const Rec like = fwd ? Rec{"10.0.0.1", "127.0.0.2", 0x494a, 80,     0, 1,
                                   r.packets,  r.octets,    START,  UPTIME, 6}
                             : Rec{"127.0.0.2", "10.0.0.1", 80,    0x494a, 1, 0,
                                   r.packets,   r.octets,   START, UPTIME, 6};
        EXPECT_EQ(r, like);
        v.push_back({fwd, r.packets, r.octets});
    }
    return v;
}

struct SplitCase {
    const char *name;
    Counters4 in;
    std::vector<Counters4> chunks; // empty: check only that the shares add up
};
void PrintTo(const SplitCase &c, std::ostream *o) { *o << c.name; }

class Split : public Export, public ::testing::WithParamInterface<SplitCase> {};

// The chunks of a record too large for 32-bit counters add up to its counters, and every chunk
// that carries bytes carries packets: the exporters build flows from packets only, so bytes
// without packets would be lost.
TEST_P(Split, ChunksAddUpAndCarryPackets) {
    const auto &c = GetParam();
    for (const int v : {1, 5}) {
        auto &e = make(v);
        e.send({with_counters(c.in)});
        const auto got = parts(all_records(e.drain()));
        Counters4 sum{};
        for (const auto &p : got) {
            sum[p.forward ? 0 : 1] += p.packets;
            sum[p.forward ? 2 : 3] += p.octets;
        }
        EXPECT_EQ(sum, c.in) << "v" << v;
        if (!c.chunks.empty()) {
            EXPECT_EQ(got, parts_of(c.chunks)) << "v" << v;
        }
        EXPECT_EQ(e.env.counters.flows, got.size());
        EXPECT_EQ(e.env.counters.capped, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Export, Split,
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
        // 301 chunks: more than one datagram of records.
        SplitCase{"packets_above_max", {(1ull << 32) + 5, 1, 300ull << 32, 64}, {}},
        SplitCase{"reverse_only",
                  {0, 4000000, 0, 6000000000},
                  {{0, 2000000, 0, 3000000000}, {0, 2000000, 0, 3000000000}}}),
    [](const auto &p) { return std::string(p.param.name); });

// The chunks go into the datagram of the states around them, in order.
TEST_F(Export, SplitRecordSharesTheDatagramOfItsNeighbours) {
    auto &e = make(5);
    e.send({with_counters({1, 1, 1, 1}), with_counters({10, 0, 5000000000, 0}),
            with_counters({2, 2, 2, 2}), with_counters({3, 3, 3, 3})});
    const auto got = e.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(parts(records(got[0])), parts_of({{1, 1, 1, 1},
                                                {5, 0, 2500000000, 0},
                                                {5, 0, 2500000000, 0},
                                                {2, 2, 2, 2},
                                                {3, 3, 3, 3}}));
}

TEST_F(Export, SplitRecordsAtBothEndsOfABatch) {
    auto &e = make(1);
    // A counter of exactly M fits and goes out unchanged; reverse bytes without reverse
    // packets make no record, split or not.
    e.send({with_counters({10, 0, 2 * M, 0}), with_counters({1, 1, M, M}),
            with_counters({10, 0, 0, 1ull << 33})});
    const auto got = e.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(parts(records(got[0])),
              parts_of({{5, 0, M, 0}, {5, 0, M, 0}, {1, 1, M, M}, {10, 0, 0, 0}}));
}

// A state whose counters approach 2^64 (damaged or forged) would otherwise be split into about
// 2^32 chunks, one record each: the chunks beyond a state's first come out of a budget of
// 24,576, and what it cannot pay for is capped (one chunk each once it is spent).
TEST_F(Export, AbsurdCountersAreCappedAtTheBudget) {
    auto &e = make(5);
    // Answers are kept, so that thousands of lookups of two addresses (neither of which the
    // kernel treats by its own value, as it does 127/8) stay cheap.
    InterfaceLookupTesting::set_cache(e.env.route, true);
    e.env.route.on_announce();
    ts::LogCapture log;
    const uint64_t chunks = ChunkBudget::BURST + 1;
    e.send({with_counters({~uint64_t{0}, 5, ~uint64_t{0}, 500}, ts::StateSpec{})});
    EXPECT_EQ(e.env.counters.capped, 1u);
    // One forward record per chunk, and the reverse one in the first chunk.
    EXPECT_EQ(e.env.counters.flows, chunks + 1);
    EXPECT_EQ(e.env.v1v5.chunk_budget.available(0), 0u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].pri, LOG_WARNING);
    EXPECT_EQ(log.lines[0].text, "pfsync state counters above 105557411209215, capped");
    EXPECT_EQ(chunks * M, 105557411209215u);
}

// A very large real state, 2^46 bytes each way (a 100 Gb/s link filled for an hour and a half),
// goes out whole from a full budget, and a frame of 255 large states after it as well.
TEST_F(Export, LargeRealStatesGoOutWhole) {
    auto &e = make(5);
    InterfaceLookupTesting::set_cache(e.env.route, true);
    e.env.route.on_announce();
    const uint64_t huge = uint64_t{1} << 46, large = uint64_t{1} << 36;
    std::vector<pfsync_state> frame(255, with_counters({large / 1000, large / 900, large, large}));
    e.send({with_counters({huge / 1400, huge / 1400, huge, huge}, ts::StateSpec{})});
    e.send(frame);
    EXPECT_EQ(e.env.counters.capped, 0u);
    // 2^46 / M rounds up to 16,385 chunks each way; 2^36 / M to 17.
    EXPECT_EQ(e.env.counters.flows, 2 * 16385u + 255 * 2 * 17u);
}

struct FatCase {
    const char *name;
    Counters4 in;
    std::vector<Counters4> chunks;
    const char *line; // the warning; nullptr: none, and nothing capped
};
void PrintTo(const FatCase &c, std::ostream *o) { *o << c.name; }

class Fat : public Export, public ::testing::WithParamInterface<FatCase> {};

// A record is made only with packets and carries at most M bytes, so a direction can carry no
// more than M bytes a packet. More (no real state: a packet is at most 65,535 bytes) is capped
// to that and counted, not spread over chunks without packets and lost.
TEST_P(Fat, BytesBeyondWhatThePacketsCarryAreCapped) {
    const auto &c = GetParam();
    for (const int v : {1, 5}) {
        auto &e = make(v);
        ts::LogCapture log;
        e.send({with_counters(c.in)});
        EXPECT_EQ(parts(all_records(e.drain())), parts_of(c.chunks)) << "v" << v;
        EXPECT_EQ(e.env.counters.capped, c.line != nullptr ? 1u : 0u) << "v" << v;
        EXPECT_EQ(log.texts(),
                  c.line != nullptr ? std::vector<std::string>{c.line} : std::vector<std::string>{})
            << "v" << v;
        // Only the chunks that went out were spent.
        EXPECT_EQ(ChunkBudget::BURST - e.env.v1v5.chunk_budget.available(e.env.now.uptime_ms),
                  c.chunks.size() - 1)
            << "v" << v;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Export, Fat,
    ::testing::Values(
        FatCase{"one_packet_ten_billion_bytes",
                {1, 0, 10000000000, 0},
                {{1, 0, M, 0}},
                "pfsync state counters above 4294967295, capped"},
        FatCase{"two_packets_three_records_of_bytes",
                {2, 0, 3 * M, 0},
                {{1, 0, M, 0}, {1, 0, M, 0}},
                "pfsync state counters above 8589934590, capped"},
        FatCase{"as_many_packets_as_records",
                {3, 0, 3 * M, 0},
                {{1, 0, M, 0}, {1, 0, M, 0}, {1, 0, M, 0}},
                nullptr},
        // The forward way is split as ever; the reverse one's single packet carries M.
        FatCase{"reverse_way_fat",
                {10, 1, 2 * M, 1ull << 33},
                {{5, 1, M, M}, {5, 0, M, 0}},
                "pfsync state counters above 4294967295, capped"},
        // A way without packets makes no record, split or not, and spends no chunk.
        FatCase{"reverse_way_without_packets",
                {10, 0, 2 * M, 1ull << 40},
                {{5, 0, M, 0}, {5, 0, M, 0}},
                nullptr}),
    [](const auto &p) { return std::string(p.param.name); });

// The budget refills over the exporter's clock, 8,192 chunks a second, up to its burst; here a
// small one of 40 and 1,000 a second.
TEST_F(Export, BudgetRefillsOverTheExportersClock) {
    auto &e = make(5);
    e.env.v1v5.chunk_budget = ChunkBudget(40, 1000);
    const Counters4 absurd = {~uint64_t{0}, 0, ~uint64_t{0}, 0};
    ts::LogCapture log;
    struct Step {
        uint64_t at_ms;
        uint64_t flows; // one forward record per chunk
    };
    const Step steps[] = {{0, 41}, {0, 1}, {10, 11}, {10, 1}, {15, 6}, {1000000, 41}, {999, 1}};
    uint64_t before = 0;
    for (const Step &st : steps) {
        SCOPED_TRACE(st.at_ms);
        e.at(st.at_ms);
        e.send({with_counters(absurd)});
        EXPECT_EQ(e.env.counters.flows - before, st.flows);
        before = e.env.counters.flows;
    }
    EXPECT_EQ(e.env.counters.capped, 7u);
}

TEST_F(Export, BudgetBoundsEveryStateAfterIt) {
    auto &e = make(5);
    const Counters4 absurd = {~uint64_t{0}, 0, ~uint64_t{0}, 0};
    e.env.now = e.env.clock.read({});
    e.env.v1v5.chunk_budget = ChunkBudget(39, 0); // with the first chunk, 40 for the first state
    ts::LogCapture log;
    for (int i = 0; i < 3; i++)
        e.exporter->add_state(with_counters(absurd));
    e.exporter->add_state(with_counters({1, 1, 1, 1})); // fits: costs no chunk
    e.exporter->add_state(with_counters({10, 0, 3 * M, 0}));
    e.exporter->flush();
    const auto got = parts(all_records(e.drain()));
    ASSERT_EQ(got.size(), 40u + 1 + 1 + 2 + 1);
    // 40 chunks of M for the first, then a single one each for the others.
    for (size_t i = 0; i < 40; i++)
        EXPECT_EQ(got[i], (Part{true, M, M})) << i;
    EXPECT_EQ(got[40], (Part{true, M, M}));
    EXPECT_EQ(got[41], (Part{true, M, M}));
    EXPECT_EQ(got[42], (Part{true, 1, 1}));
    EXPECT_EQ(got[43], (Part{false, 1, 1}));
    EXPECT_EQ(got[44], (Part{true, 10, M})) << "capped at one chunk: the budget is spent";
    EXPECT_EQ(e.env.counters.capped, 4u);
    EXPECT_EQ(log.lines.size(), 4u);
}

// Every datagram is filled to its last slot (v5 over IPv6: 29), record by record: a two-way
// state, or a chunk of a large one, whose records do not all fit has its first in the full
// datagram and the rest in the next, so that every datagram but the last is full. The records
// come out in order and whole, each chunk's counters as they were, flow_sequence counting every
// record before its datagram.
TEST_F(Export, EveryDatagramButTheLastIsFullAcrossSplitStates) {
    // One way for a record: the state's lan port, the way, packets and octets.
    using Key = std::tuple<uint16_t, bool, uint64_t, uint64_t>;
    std::vector<pfsync_state> states;
    std::vector<Key> want;
    const auto add = [&](uint16_t port, const Counters4 &c, const std::vector<Counters4> &chunks) {
        ts::StateSpec s = golden_spec();
        s.lan_port = port;
        s.pkts0 = c[0];
        s.pkts1 = c[1];
        s.bytes0 = c[2];
        s.bytes1 = c[3];
        states.push_back(ts::make_state(s));
        for (const auto &k : chunks) {
            if (k[0] != 0) want.emplace_back(port, true, k[0], k[2]);
            if (k[1] != 0) want.emplace_back(port, false, k[1], k[3]);
        }
    };
    // One record, then two-way states that put a state across the 24th slot (v1), then a state
    // of four chunks of two records from the 28th record on, across the 29th (between two
    // chunks) and the 30th (within one), then more two-way states.
    add(1000, {5, 0, 500, 0}, {{5, 0, 500, 0}});
    for (uint64_t i = 0; i < 13; i++)
        add(static_cast<uint16_t>(1001 + i), {1 + i, 2, 100, 200}, {{1 + i, 2, 100, 200}});
    add(2000, {8, 9, 4 * M, 4 * M - 1},
        {{2, 3, M, M}, {2, 2, M, M}, {2, 2, M, M}, {2, 2, M, M - 1}});
    for (uint64_t i = 0; i < 30; i++)
        add(static_cast<uint16_t>(3000 + i), {7, 1 + i, 700, 100}, {{7, 1 + i, 700, 100}});
    ASSERT_EQ(want.size(), 95u);

    struct Case {
        int version;
        bool over_ipv6;
        size_t slots;
    } const cases[] = {{1, false, 24}, {1, true, 24}, {5, false, 30}, {5, true, 29}};
    for (const Case &c : cases) {
        SCOPED_TRACE("v" + std::to_string(c.version) + (c.over_ipv6 ? " over IPv6" : ""));
        auto &e = make(c.version);
        e.env.over_ipv6 = c.over_ipv6;
        EXPECT_EQ(e.send(states), 95);
        const auto got = e.drain();
        ASSERT_EQ(got.size(), (95 + c.slots - 1) / c.slots);
        std::vector<Key> keys;
        uint32_t sequence = 0;
        for (size_t i = 0; i < got.size(); i++) {
            const size_t count = i + 1 < got.size() ? c.slots : 95 - i * c.slots;
            EXPECT_EQ(be16(got[i], 2), count) << "datagram " << i;
            if (c.version == 5) {
                EXPECT_EQ(be32(got[i], 16), sequence) << "datagram " << i;
            }
            sequence += be16(got[i], 2);
            for (const auto &r : records(got[i])) {
                const bool fwd = r.src == "10.0.0.1";
                keys.emplace_back(fwd ? r.sport : r.dport, fwd, r.packets, r.octets);
            }
        }
        EXPECT_EQ(keys, want);
        EXPECT_EQ(e.env.counters.flows, 95u);
        EXPECT_EQ(e.env.counters.capped, 0u);
    }
}

// ---- Send failures ------------------------------------------------------------------------------

// A datagram socket whose peer takes exactly `room` more datagrams: an AF_UNIX receiver that
// is not connected back has a queue of net.unix.max_dgram_qlen datagrams, and the non-blocking
// sender gets EAGAIN once it is full. Filled to the brim first, then `room` are read off.
struct FullPeer {
    int tx = -1, rx = -1;
    explicit FullPeer(int room) {
        rx = socket(AF_UNIX, SOCK_DGRAM, 0);
        tx = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string name = "tallyd-export-test-" + std::to_string(getpid());
        std::memcpy(a.sun_path + 1, name.data(), name.size()); // abstract name
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        int big = 4 << 20;
        setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        if (bind(rx, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            connect(tx, reinterpret_cast<sockaddr *>(&a), len) != 0)
            ADD_FAILURE() << "AF_UNIX pair: " << std::strerror(errno);
        const uint8_t filler[8] = {0xee};
        int n = 0;
        while (n < 10000 && send(tx, filler, sizeof filler, 0) == sizeof filler)
            n++;
        EXPECT_EQ(errno, EAGAIN);
        make_room(room);
    }
    ~FullPeer() {
        close(tx);
        close(rx);
    }
    // Reads n of the filler off, so that n more datagrams fit.
    void make_room(int n) const {
        for (int i = 0; i < n; i++)
            recv(rx, nullptr, 0, 0);
    }
    // The exporter's datagrams that reached the peer (the filler left out).
    std::vector<std::vector<uint8_t>> received() const {
        std::vector<std::vector<uint8_t>> out;
        for (;;) {
            std::vector<uint8_t> b(65536);
            const ssize_t r = recv(rx, b.data(), b.size(), MSG_DONTWAIT);
            if (r < 0) break;
            b.resize(static_cast<size_t>(r));
            if (b[0] != 0xee) out.push_back(std::move(b));
        }
        return out;
    }
};

struct FailCase {
    const char *name;
    int version;
    int room;
    std::string kinds;
    std::vector<unsigned> delivered; // records of the datagrams that arrived
    std::vector<unsigned> lost;      // and of those whose send failed
};
void PrintTo(const FailCase &c, std::ostream *o) { *o << c.name; }

class SendFailure : public Export, public ::testing::WithParamInterface<FailCase> {};

// A failed send loses its own datagram only: the states after it are traced and go into the
// next one. Each failure is logged at LOG_DEBUG; the operator is warned once a minute.
TEST_P(SendFailure, CountsWhatWentOutAndWhatWasLost) {
    const auto &c = GetParam();
    auto &e = make(c.version);
    e.env.settings.verbose = 1;
    FullPeer peer(c.room);
    use_collector(e.env, peer.tx, "127.0.0.1");
    const auto v = states_of(c.kinds);
    ts::LogCapture log;
    unsigned want_flows = 0, want_lost = 0;
    for (unsigned n : c.delivered)
        want_flows += n;
    for (unsigned n : c.lost)
        want_lost += n;
    EXPECT_EQ(e.send(v), static_cast<int>(want_flows));
    const Counters &k = e.env.counters;
    EXPECT_EQ(k.datagrams, c.delivered.size());
    EXPECT_EQ(k.send_failed, c.lost.size());
    EXPECT_EQ(k.flows_lost, want_lost);
    EXPECT_EQ(lines_starting(log, "IFACE ").size(), v.size()) << "every state is traced";
    const std::string err = std::strerror(EAGAIN);
    EXPECT_EQ(lines_starting(log, "send: " + err).size(), c.lost.size());
    std::vector<std::string> warnings;
    for (const auto &l : log.lines) {
        if (l.text.rfind("send: ", 0) == 0) {
            EXPECT_EQ(l.pri, LOG_DEBUG);
        }
        if (l.pri == LOG_WARNING) warnings.push_back(l.text);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{"Sending to 127.0.0.1 failed: " + err});
    std::vector<unsigned> counts;
    for (const auto &d : peer.received())
        counts.push_back(be16(d, 2));
    EXPECT_EQ(counts, c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Export, SendFailure,
    ::testing::Values(FailCase{"v1_first_send_fails", 1, 0, rep('B', 3), {}, {6}},
                      FailCase{"v5_first_send_fails", 5, 0, rep('B', 20), {}, {30, 10}},
                      FailCase{"v1_second_send_fails", 1, 1, rep('B', 13), {24}, {2}},
                      FailCase{"v5_second_send_fails", 5, 1, rep('B', 16), {30}, {2}},
                      FailCase{"v5_third_send_fails", 5, 2, rep('O', 93), {30, 30}, {30, 3}}),
    [](const auto &p) { return std::string(p.param.name); });

// A datagram that could not be sent still spends its flow_sequence numbers, so the collector
// sees the gap; the next datagram of the same batch goes out once the peer has room again.
TEST_F(Export, SequenceSkipsTheRecordsOfAFailedDatagram) {
    auto &e = make(5);
    FullPeer peer(0);
    use_collector(e.env, peer.tx, "127.0.0.1");
    ts::LogCapture log;
    const auto v = states_of(rep('B', 16));
    e.add({v.begin(), v.begin() + 15});
    EXPECT_EQ(e.env.counters.send_failed, 0u) << "15 two-way states fill 30 slots, still open";
    e.add({v[15]}); // the full datagram goes, and fails
    EXPECT_EQ(e.env.counters.send_failed, 1u);
    EXPECT_EQ(e.env.counters.flows_lost, 30u);
    peer.make_room(1);
    e.exporter->flush();
    auto got = peer.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(be16(got[0], 2), 2u);
    EXPECT_EQ(be32(got[0], 16), 30u);

    // Through a socket that works, the sequence goes on from there.
    use_collector(e.env, e.pair.tx, "127.0.0.1");
    EXPECT_EQ(e.send(states_of("B")), 2);
    got = e.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(be32(got[0], 16), 32u);
    EXPECT_EQ(e.env.counters.flows, 4u);
    EXPECT_EQ(e.env.counters.datagrams, 2u);
}

// ---- Debug trace ------------------------------------------------------------------------------

TEST_F(Export, TraceOfOneState) {
    auto &e = make(5);
    e.env.settings.verbose = 1;
    ts::StateSpec s = golden_spec();
    s.ifname = "abcdefghijklmnopq"; // 16 bytes kept, no NUL
    s.bytes0 = 3000000000;          // shown unsigned, not as a negative number
    s.pkts0 = 2500000000;
    pfsync_state st = ts::make_state(s);
    st.rt_addr = ts::addr4("192.0.2.1");
    ts::LogCapture log;
    EXPECT_EQ(e.send({st}), 2);
    const auto t = log.texts();
    ASSERT_EQ(t.size(), 8u);
    EXPECT_EQ(t[0], "IFACE abcdefghijklmnop");
    EXPECT_EQ(t[1], "GWY 192.0.2.1");
    EXPECT_EQ(t[2], "FLOW proto 6 direction 2");
    // The exporter's clock: the unix time of the frame in hand, and 60 s before it.
    EXPECT_EQ(t[3], "\tstart 2023-11-14T22:12:20(940250) finish 2023-11-14T22:13:20(1000250)");
    EXPECT_EQ(t[4], "\t10.0.0.1:18762 -> 127.0.0.2:80 3000000000 bytes 2500000000 packets");
    EXPECT_EQ(t[5], "\t127.0.0.2:80 -> 10.0.0.1:18762 2000 bytes 20 packets");
    EXPECT_EQ(t[6], "Sending flow packet len = 120") << "the datagram goes out after the trace";
    EXPECT_EQ(t[7], "flows_exported = 2");
    for (const auto &l : log.lines)
        EXPECT_EQ(l.pri, LOG_DEBUG);
}

// A state above 2^32 goes out in chunks; its trace shows the 64-bit totals once, not their low
// 32 bits (4294967296 packets would read as 0).
TEST_F(Export, TraceOfASplitStateShowsItsTotals) {
    auto &e = make(5);
    e.env.settings.verbose = 1;
    ts::StateSpec s = golden_spec();
    s.pkts0 = 4294967296;
    s.bytes0 = 21474836480 + 7;
    ts::LogCapture log;
    EXPECT_EQ(e.send({ts::make_state(s)}), 7) << "six chunks one way, one record the other";
    const auto t = log.texts();
    ASSERT_GE(t.size(), 6u);
    EXPECT_EQ(t[4], "\t10.0.0.1:18762 -> 127.0.0.2:80 21474836487 bytes 4294967296 packets");
    EXPECT_EQ(t[5], "\t127.0.0.2:80 -> 10.0.0.1:18762 2000 bytes 20 packets");
}

TEST_F(Export, TraceWithoutFlowsAndWithoutPorts) {
    auto &e = make(1);
    e.env.settings.verbose = 1;
    ts::StateSpec s = golden_spec();
    s.proto = 1;
    s.pkts0 = s.pkts1 = s.bytes0 = s.bytes1 = 0;
    s.creation = 4000000; // older than the exporter: starts at uptime 0
    s.dir = PF_IN;
    const pfsync_state st = ts::make_state(s);
    ts::LogCapture log;
    EXPECT_EQ(e.send({st}), 0);
    const auto t = log.texts();
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0], "IFACE em0");
    EXPECT_EQ(t[1], "GWY 0.0.0.0");
    EXPECT_EQ(t[2], "FLOW proto 1 direction 1");
    // The start is the exporter's, 1000.25 s before the frame.
    EXPECT_EQ(t[3], "\tstart 2023-11-14T21:56:40(0) finish 2023-11-14T22:13:20(1000250)");
    EXPECT_EQ(t[4], "\t127.0.0.2 -> 10.0.0.1 0 bytes 0 packets");
    EXPECT_EQ(t[5], "\t10.0.0.1 -> 127.0.0.2 0 bytes 0 packets");
    EXPECT_TRUE(e.drain().empty());
}

// ---- Clock and address text -------------------------------------------------------------------

// A capture file replayed in its own time: the uptime of a frame is its stamp less the first
// frame's, in whole milliseconds of each stamp, in 64 bits, never below 0.
struct ReplayCase {
    const char *name;
    timeval first, later;
    uint64_t want;
};
void PrintTo(const ReplayCase &c, std::ostream *o) { *o << c.name; }

class Replay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(Replay, UptimeOfALaterFrame) {
    const auto &c = GetParam();
    Clock clk(ts::TestClock::source);
    clk.start_replay();
    EXPECT_TRUE(clk.replay());
    // The exporter starts 1 ms before the first frame (none at time 0 can be earlier).
    const bool at_zero = c.first.tv_sec == 0 && c.first.tv_usec < 1000;
    EXPECT_EQ(clk.read(c.first).uptime_ms, at_zero ? 0u : 1u);
    const Now n = clk.read(c.later);
    EXPECT_EQ(n.uptime_ms, c.want);
    EXPECT_EQ(n.wall.tv_sec, c.later.tv_sec) << "the wall time is the frame's stamp";
    EXPECT_EQ(n.wall.tv_usec, c.later.tv_usec);
}

INSTANTIATE_TEST_SUITE_P(
    Export, Replay,
    ::testing::Values(ReplayCase{"equal", {10, 500}, {10, 500}, 1},
                      ReplayCase{"one_microsecond_across_a_millisecond", {9, 999999}, {10, 0}, 2},
                      ReplayCase{"within_a_millisecond", {10, 1000}, {10, 1999}, 1},
                      ReplayCase{"borrow", {9, 2000}, {10, 1000}, 1000},
                      ReplayCase{"truncates", {10, 0}, {12, 345999}, 2346},
                      ReplayCase{"earlier_stays_at_the_origin", {10, 0}, {9, 0}, 0},
                      ReplayCase{
                          "past_2_pow_32_ms_does_not_wrap", {0, 0}, {4294968, 0}, 4294968000u}),
    [](const auto &p) { return std::string(p.param.name); });

// A live clock counts from its start on the monotonic source; the unix time comes along and
// moves nothing. A count below the start (it cannot happen, but) reads as 0.
TEST(LiveClock, UptimeFollowsTheMonotonicCount) {
    ts::TestClock::mono_ms = 5000;
    ts::TestClock::wall = {1700000000, 0};
    Clock clk(ts::TestClock::source);
    clk.start_live();
    EXPECT_FALSE(clk.replay());
    const timeval ignored{1, 0};
    EXPECT_EQ(clk.read(ignored).uptime_ms, 0u);
    ts::TestClock::mono_ms = 5000 + 4294968000u;
    ts::TestClock::wall = {1600000000, 0}; // the system clock stepped back
    const Now n = clk.read(ignored);
    EXPECT_EQ(n.uptime_ms, 4294968000u);
    EXPECT_EQ(n.wall.tv_sec, 1600000000);
    EXPECT_EQ(clk.mono_ms(), 5000 + 4294968000u);
    ts::TestClock::mono_ms = 4000;
    EXPECT_EQ(clk.read(ignored).uptime_ms, 0u);
}

TEST(FormatPfHost, Texts) {
    pf_state_host h{};
    char buf[64];
    h.addr = ts::addr4("10.0.0.1");
    std::memset(h.addr.addr8 + 4, 0xff, 12);
    format_pf_host(buf, sizeof buf, &h, PFSYNC_AF_INET);
    EXPECT_STREQ(buf, "10.0.0.1");
    h.addr = ts::addr6("2001:db8::1");
    format_pf_host(buf, sizeof buf, &h, PFSYNC_AF_INET6);
    EXPECT_STREQ(buf, "2001:db8::1");
    format_pf_host(buf, sizeof buf, &h, AF_INET6); // the host's 10 is not the wire's 28
    EXPECT_STREQ(buf, "Unsupported address family");
    format_pf_host(buf, 5, &h, 99);
    EXPECT_STREQ(buf, "Unsu");
    h.addr = ts::addr4("10.0.0.1");
    format_pf_host(buf, 8, &h, PFSYNC_AF_INET); // too small: the error text, cut and ended
    EXPECT_EQ(std::string(buf), std::string(std::strerror(ENOSPC)).substr(0, 7));
}

} // namespace
