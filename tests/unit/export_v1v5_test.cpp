// Tests of the export door and the NetFlow v1/v5 encoders: golden datagrams, the datagram
// procedure's boundaries, flow derivation, send failures, the debug trace and the clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <regex>
#include <sys/un.h>

#include "tallyd.h"
#include "test_support.h"
#include "zeq.h"

namespace {

void fixed_clock(struct timeval *tv) { *tv = {1700000000, 250000}; }

// 1700000000.25 s minus 1699999000 s: the uptime of every call below.
constexpr uint32_t UPTIME = 1000250;

class Export : public ::testing::Test {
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
        setenv("TZ", "UTC", 1);
        tzset();
        zeq_route_cache(false); // every lookup asks the kernel, so zeq_rt_sequence counts them
    }
    void TearDown() override {
        netflow_socket = -1;
        verbose_flag = 0;
        direction = PF_INOUT;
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

int run(const std::vector<pfsync_state> &v) {
    const auto n = static_cast<unsigned>(v.size());
    return export_version == 1 ? send_netflow_v1(v.data(), n, &flows_exported)
                               : send_netflow_v5(v.data(), n, &flows_exported);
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
    export_version = 1;
    EXPECT_EQ(run({ts::make_state(golden_spec())}), 2);
    std::vector<uint8_t> want = {
        0x00, 0x01,             // version 1
        0x00, 0x02,             // flows 2
        0x00, 0x0f, 0x43, 0x3a, // uptime_ms 1000250
        0x65, 0x53, 0xf1, 0x00, // time_sec 1700000000
        0x0e, 0xe6, 0xb2, 0x80, // time_nanosec 250000 us x 1000
    };
    const auto recs = golden_records(false);
    want.insert(want.end(), recs.begin(), recs.end());
    const auto got = pair.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want);
}

TEST_F(Export, GoldenV5) {
    flows_exported = 0x01020304;
    EXPECT_EQ(run({ts::make_state(golden_spec())}), 2);
    std::vector<uint8_t> want = {
        0x00, 0x05,             // version 5
        0x00, 0x02,             // flows 2
        0x00, 0x0f, 0x43, 0x3a, // uptime_ms 1000250
        0x65, 0x53, 0xf1, 0x00, // time_sec 1700000000
        0x0e, 0xe6, 0xb2, 0x80, // time_nanosec 250000 us x 1000
        0x01, 0x02, 0x03, 0x04, // flow_sequence: flows exported before
        0x00,                   // engine_type
        0x00,                   // engine_id
        0x00, 0x00,             // reserved1, reserved2
    };
    const auto recs = golden_records(true);
    want.insert(want.end(), recs.begin(), recs.end());
    const auto got = pair.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], want);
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
    uint32_t version;
    std::string kinds;
    std::vector<unsigned> datagrams; // records in each datagram, in order
};
void PrintTo(const ProcCase &c, std::ostream *o) { *o << c.name; }
std::string rep(char k, size_t n) { return std::string(n, k); }

class Procedure : public Export, public ::testing::WithParamInterface<ProcCase> {};

TEST_P(Procedure, DatagramBoundaries) {
    const auto &c = GetParam();
    export_version = c.version;
    verbose_flag = 1;
    flows_exported = 1000;
    ts::LogCapture log;
    const int result = run(states_of(c.kinds));
    const auto got = pair.drain();

    int want_result = 0;
    std::vector<unsigned> counts;
    std::vector<std::string> want_len_lines;
    const size_t hdr = c.version == 1 ? 16 : 24;
    uint32_t sequence = 1000;
    for (size_t i = 0; i < got.size(); i++) {
        const auto &d = got[i];
        counts.push_back(be16(d, 2));
        EXPECT_EQ(d.size(), hdr + 48 * be16(d, 2)) << "datagram " << i;
        EXPECT_EQ(be16(d, 0), c.version);
        // Every datagram of a call carries the call's times (uptime, seconds, nanoseconds).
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
        want_len_lines.push_back("Sending flow packet len = " + std::to_string(hdr + 48 * n));
    }
    EXPECT_EQ(counts, c.datagrams);
    EXPECT_EQ(result, want_result);
    EXPECT_EQ(lines_starting(log, "Sending flow packet len = "), want_len_lines);
    EXPECT_EQ(flows_exported, 1000u) << "the encoders only read the total";
}

INSTANTIATE_TEST_SUITE_P(
    Export, Procedure,
    ::testing::Values(ProcCase{"v1_12_two_way", 1, rep('B', 12), {24}},
                      ProcCase{"v1_13_two_way", 1, rep('B', 13), {24, 2}},
                      ProcCase{"v1_24_one_way", 1, rep('O', 24), {23, 1}},
                      // The full test runs before each state, also one that is skipped.
                      ProcCase{"v1_23_then_ipv6_only", 1, rep('O', 23) + "666", {23}},
                      ProcCase{"v1_ipv6_between", 1, rep('B', 11) + "66" + "B", {24}},
                      ProcCase{"v1_ipv6_at_the_full_test", 1, rep('O', 23) + "6" + "O", {23, 1}},
                      ProcCase{"v1_no_packets", 1, "ZZ6", {}},
                      ProcCase{"v5_15_two_way", 5, rep('B', 15), {30}},
                      ProcCase{"v5_16_two_way", 5, rep('B', 16), {30, 2}},
                      ProcCase{"v5_30_one_way", 5, rep('O', 30), {29, 1}},
                      ProcCase{"v5_ipv6_between", 5, rep('B', 14) + "666" + "B", {30}},
                      ProcCase{"v5_29_then_ipv6_only", 5, rep('O', 29) + "66", {29}},
                      ProcCase{"v5_no_packets", 5, "6Z", {}}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Export, FlowSequenceAcrossCalls) {
    const auto a = states_of("BB"), b = states_of("BBB");
    send_flow(a.data(), 2, &flows_exported); // first datagram after start-up
    flows_exported = 100;
    send_flow(a.data(), 2, &flows_exported);
    send_flow(b.data(), 3, &flows_exported);
    const auto got = pair.drain();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(be32(got[0], 16), 0u);
    EXPECT_EQ(be32(got[1], 16), 100u);
    EXPECT_EQ(be32(got[2], 16), 104u);
    EXPECT_EQ(flows_exported, 110u);
}

TEST_F(Export, RunningTotalIsPrintedUnsigned) {
    verbose_flag = 1;
    flows_exported = 0x7ffffffe;
    const auto a = states_of("BB");
    ts::LogCapture log;
    send_flow(a.data(), 2, &flows_exported);
    EXPECT_EQ(lines_starting(log, "flows_exported"),
              std::vector<std::string>{"flows_exported = 2147483650"});
    for (const auto &l : log.lines)
        EXPECT_EQ(l.pri, LOG_DEBUG);
}

TEST_F(Export, NoSocketStillLooksUpAndTraces) {
    netflow_socket = -1;
    verbose_flag = 1;
    ts::LogCapture log;
    const uint32_t before = zeq_rt_sequence();
    const auto v = states_of("B6Z");
    send_flow(v.data(), 3, &flows_exported);
    EXPECT_EQ(zeq_rt_sequence() - before, 4u) << "two lookups per selected IPv4 state";
    EXPECT_EQ(lines_starting(log, "IFACE ").size(), 2u);
    EXPECT_TRUE(lines_starting(log, "Sending").empty());
    EXPECT_TRUE(lines_starting(log, "flows_exported").empty());
    EXPECT_EQ(flows_exported, 0u);
    EXPECT_TRUE(pair.drain().empty());
}

TEST_F(Export, Ipv6OnlyRunDoesNothing) {
    verbose_flag = 1;
    ts::LogCapture log;
    const uint32_t before = zeq_rt_sequence();
    const auto v = states_of("666");
    send_flow(v.data(), 3, &flows_exported);
    EXPECT_EQ(zeq_rt_sequence(), before);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(pair.drain().empty());
}

TEST_F(Export, InvalidVersionExits) {
    export_version = 7;
    const auto v = states_of("B");
    EXPECT_EXIT(
        {
            log_sink = [](int pri, const char *line) {
                std::fprintf(stderr, "%d %s\n", pri, line);
            };
            send_flow(v.data(), 1, &flows_exported);
        },
        ::testing::ExitedWithCode(1), "^7 Invalid netflow version, exiting\n$");
}

// The v9 encoder gets every setting as an argument; its header shows the observation domain.
TEST_F(Export, DispatchesV9WithTheSettings) {
    export_version = 9;
    source_id = 0x0a0b0c0d;
    const auto v = states_of("B");
    send_flow(v.data(), 1, &flows_exported);
    source_id = 0;
    const auto got = pair.drain();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(be16(got[0], 0), 9);
    EXPECT_EQ(be32(got[0], 16), 0x0a0b0c0du);
    EXPECT_GT(flows_exported, 0u);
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
        // 4,294,968 s x 1000 wraps to 704 ms before the clamp.
        {"age_wraps_before_clamp",
         PF_INOUT,
         spec_with([](ts::StateSpec &s) {
             s.creation = 4294968;
             s.pkts1 = 0;
         }),
         {{"10.0.0.1", "127.0.0.2", 0x494a, 80, 0, 1, 10, 1000, UPTIME - 704, UPTIME, 6}}},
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
    direction = c.filter;
    for (uint32_t v : {1u, 5u}) {
        export_version = v;
        pfsync_state st = ts::make_state(c.spec);
        std::memset(st.lan.addr.addr8 + 4, 0xab, 12); // bytes after an IPv4 address change nothing
        const uint32_t before = zeq_rt_sequence();
        EXPECT_EQ(run({st}), static_cast<int>(c.want.size()));
        const bool picked = c.filter == PF_INOUT || c.filter == c.spec.dir;
        EXPECT_EQ(zeq_rt_sequence() - before, picked ? 2u : 0u);
        const auto got = pair.drain();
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
        for (int i = 0; i < room; i++)
            recv(rx, nullptr, 0, 0);
    }
    ~FullPeer() {
        close(tx);
        close(rx);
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
    uint32_t version;
    int room;
    std::string kinds;
    int result;
    std::vector<unsigned> delivered;
};
void PrintTo(const FailCase &c, std::ostream *o) { *o << c.name; }

class SendFailure : public Export, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SendFailure, CountsWhatWentOut) {
    const auto &c = GetParam();
    export_version = c.version;
    verbose_flag = 1;
    FullPeer peer(c.room);
    netflow_socket = peer.tx;
    const auto v = states_of(c.kinds);
    ts::LogCapture log;
    EXPECT_EQ(run(v), c.result);
    // The call ends at the failed send: nothing after it is exported or traced.
    const auto texts = log.texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "send: " + std::string(std::strerror(EAGAIN)));
    EXPECT_EQ(log.lines.back().pri, LOG_DEBUG);
    std::vector<unsigned> counts;
    for (const auto &d : peer.received())
        counts.push_back(be16(d, 2));
    EXPECT_EQ(counts, c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Export, SendFailure,
    ::testing::Values(FailCase{"v1_first_send_fails", 1, 0, rep('B', 3), -1, {}},
                      FailCase{"v5_first_send_fails", 5, 0, rep('B', 20), -1, {}},
                      FailCase{"v1_second_send_fails", 1, 1, rep('B', 13), 24, {24}},
                      FailCase{"v5_second_send_fails", 5, 1, rep('B', 16), 30, {30}},
                      FailCase{"v5_third_send_fails", 5, 2, rep('O', 90), 58, {29, 29}}),
    [](const auto &p) { return std::string(p.param.name); });

// The flows that reached the collector before a failure are counted, so the next datagram's
// sequence number follows them instead of repeating theirs.
TEST_F(Export, SequenceContinuesAfterPartlyFailedCall) {
    flows_exported = 100;
    {
        FullPeer peer(1);
        netflow_socket = peer.tx;
        const auto v = states_of(rep('B', 16));
        ts::LogCapture log;
        send_flow(v.data(), 16, &flows_exported);
        const auto got = peer.received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(be32(got[0], 16), 100u);
    }
    EXPECT_EQ(flows_exported, 130u);
    {
        FullPeer peer(0);
        netflow_socket = peer.tx;
        const auto v = states_of("B");
        ts::LogCapture log;
        send_flow(v.data(), 1, &flows_exported);
        EXPECT_EQ(flows_exported, 130u) << "a call that sent nothing adds nothing";
    }
    netflow_socket = pair.tx;
    const auto v = states_of("B");
    send_flow(v.data(), 1, &flows_exported);
    const auto got = pair.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(be32(got[0], 16), 130u);
}

// ---- Debug trace ------------------------------------------------------------------------------

time_t parse_time(const std::string &s) {
    struct tm tm = {};
    EXPECT_NE(strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << s;
    return timegm(&tm);
}

TEST_F(Export, TraceOfOneState) {
    verbose_flag = 1;
    ts::StateSpec s = golden_spec();
    s.ifname = "abcdefghijklmnopq"; // 16 bytes kept, no NUL
    s.bytes0 = 3000000000;          // shown unsigned, not as a negative number
    s.pkts0 = 2500000000;
    pfsync_state st = ts::make_state(s);
    st.rt_addr = ts::addr4("192.0.2.1");
    ts::LogCapture log;
    EXPECT_EQ(send_netflow_v5(&st, 1, &flows_exported), 2);
    const auto t = log.texts();
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t[0], "IFACE abcdefghijklmnop");
    EXPECT_EQ(t[1], "GWY 192.0.2.1");
    EXPECT_EQ(t[2], "FLOW proto 6 direction 2");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        t[3], m, std::regex("\tstart (\\S+)\\(940250\\) finish (\\S+)\\(1000250\\)")))
        << t[3];
    EXPECT_EQ(parse_time(m[2]) - parse_time(m[1]), 60);
    EXPECT_LE(std::abs(parse_time(m[2]) - std::time(nullptr)), 5);
    EXPECT_EQ(t[4], "\t10.0.0.1:18762 -> 127.0.0.2:80 3000000000 bytes 2500000000 packets");
    EXPECT_EQ(t[5], "\t127.0.0.2:80 -> 10.0.0.1:18762 2000 bytes 20 packets");
    EXPECT_EQ(t[6], "Sending flow packet len = 120") << "the datagram goes out after the trace";
    for (const auto &l : log.lines)
        EXPECT_EQ(l.pri, LOG_DEBUG);
}

TEST_F(Export, TraceWithoutFlowsAndWithoutPorts) {
    verbose_flag = 1;
    ts::StateSpec s = golden_spec();
    s.proto = 1;
    s.pkts0 = s.pkts1 = s.bytes0 = s.bytes1 = 0;
    s.creation = 4000000; // older than the exporter: starts at uptime 0
    s.dir = PF_IN;
    const pfsync_state st = ts::make_state(s);
    ts::LogCapture log;
    EXPECT_EQ(send_netflow_v1(&st, 1, &flows_exported), 0);
    const auto t = log.texts();
    ASSERT_EQ(t.size(), 6u);
    EXPECT_EQ(t[0], "IFACE em0");
    EXPECT_EQ(t[1], "GWY 0.0.0.0");
    EXPECT_EQ(t[2], "FLOW proto 1 direction 1");
    EXPECT_TRUE(std::regex_match(t[3], std::regex("\tstart \\S+\\(0\\) finish \\S+\\(1000250\\)")))
        << t[3];
    EXPECT_EQ(t[4], "\t127.0.0.2 -> 10.0.0.1 0 bytes 0 packets");
    EXPECT_EQ(t[5], "\t10.0.0.1 -> 127.0.0.2 0 bytes 0 packets");
    EXPECT_TRUE(pair.drain().empty());
}

// ---- Clock and address text -------------------------------------------------------------------

struct ClockCase {
    const char *name;
    struct timeval t1, t2;
    uint32_t want;
};
void PrintTo(const ClockCase &c, std::ostream *o) { *o << c.name; }

class Clock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(Clock, Milliseconds) {
    const auto &c = GetParam();
    EXPECT_EQ(timeval_sub_ms(&c.t1, &c.t2), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Export, Clock,
    ::testing::Values(ClockCase{"equal", {10, 500}, {10, 500}, 0},
                      ClockCase{"one_microsecond_rounds_down", {10, 0}, {9, 999999}, 0},
                      ClockCase{"borrow", {10, 1000}, {9, 2000}, 999},
                      ClockCase{"truncates", {12, 345999}, {10, 0}, 2345},
                      ClockCase{"earlier_wraps", {9, 0}, {10, 0}, 0xFFFFFFFFu - 999},
                      ClockCase{"past_2_pow_32_ms_wraps", {4294968, 0}, {0, 0}, 704}),
    [](const auto &p) { return std::string(p.param.name); });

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
