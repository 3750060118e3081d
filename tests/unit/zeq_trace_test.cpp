// SPDX-License-Identifier: BSD-2-Clause
// The NetFlow v9 datagram trace of the zeq module: its lines, and its bounded walk over datagrams
// whose count or flowset lengths lie.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "test_support.h"
#include "zeq.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr timeval NOW{1700000000, 500000}; // 2023-11-14T22:13:20 UTC
constexpr uint64_t UPTIME = 100500;

class Trace : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    bool in_netns() const { return std::getenv("TALLYD_NO_NETNS") == nullptr; }

    // The datagram a fresh v9 exporter at uptime makes of states (taken off a socket) and its
    // trace lines.
    Bytes encode(const std::vector<pfsync_state> &states, Lines *trace = nullptr,
                 uint64_t uptime = UPTIME) {
        ts::Exp x(9, uptime, NOW);
        x.env.settings.verbose = trace != nullptr;
        x.env.settings.source_id = 0x01020304;
        ts::LogCapture log;
        x.send(states);
        if (trace != nullptr) *trace = log.texts();
        auto out = x.drain();
        return out.empty() ? Bytes{} : out[0];
    }
};

// One inbound IPv4 state with packets one way: ext 198.51.100.7:80 to lan 127.0.0.1:18762.
pfsync_state example_state() {
    ts::StateSpec s;
    s.dir = PF_IN;
    s.lan = "127.0.0.1";
    s.pkts1 = 0;
    return ts::make_state(s);
}

Lines template_lines(int id, bool v6, bool egress) {
    Lines l = {"TID " + std::to_string(id) + " COUNT 12",
               egress ? "TYPE 23 LEN 8" : "TYPE 1 LEN 8",
               egress ? "TYPE 24 LEN 8" : "TYPE 2 LEN 8",
               "TYPE 22 LEN 4",
               "TYPE 21 LEN 4",
               v6 ? "TYPE 27 LEN 16" : "TYPE 8 LEN 4",
               v6 ? "TYPE 28 LEN 16" : "TYPE 12 LEN 4",
               "TYPE 7 LEN 2",
               "TYPE 11 LEN 2",
               "TYPE 10 LEN 2",
               "TYPE 14 LEN 2",
               "TYPE 4 LEN 1",
               "TYPE 61 LEN 1"};
    return l;
}

TEST_F(Trace, ExampleDatagramLineForLine) {
    Lines got;
    const Bytes d = encode({example_state()}, &got);
    ASSERT_EQ(d.size(), 280u);
    Lines want = {"Sending flow packet len = 280", "<PACKET> VER 9 COUNT 5",
                  "ID 16909060 UPTIME 100500 msecs", "EXPORT TIME 2023-11-14T22:13:20 SEQ 0",
                  "<FLOWSET> TID 0 LEN 212"};
    for (const auto &t : {template_lines(512, false, false), template_lines(513, false, true),
                          template_lines(7168, true, false), template_lines(7169, true, true)})
        want.insert(want.end(), t.begin(), t.end());
    const Lines tail = {"<FLOWSET> TID 512 LEN 48",
                        "<RECORD>",
                        "FLOW 198.51.100.7:80 -> 127.0.0.1:18762",
                        "DIRECTION 0 IP 4 PROTOCOL 6 IN 0 OUT 1",
                        "BYTES 1000 PACKETS 10",
                        "UPTIME START 40500 msecs FINISH 100500 msecs",
                        "flows_exported = 5"};
    want.insert(want.end(), tail.begin(), tail.end());
    ASSERT_EQ(want.size(), 64u); // the send line, the 62 of the trace, the flush's total
    if (!in_netns()) got[want.size() - 4] = want[want.size() - 4]; // indexes unknown there
    EXPECT_EQ(got, want);

    // The walk on its own gives the same 62 lines, all at LOG_DEBUG, and nothing when quiet.
    ts::LogCapture log;
    EXPECT_EQ(print_packet(d, 1), 0);
    EXPECT_EQ(log.lines.size(), 62u);
    for (const auto &l : log.lines)
        EXPECT_EQ(l.pri, LOG_DEBUG);
    log.lines.clear();
    EXPECT_EQ(print_packet(d, 0), 0);
    EXPECT_EQ(print_packet({}, 1), 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(Trace, Ipv6RecordAndLargeNumbersPrintInFull) {
    ts::StateSpec s;
    s.af = PFSYNC_AF_INET6;
    s.proto = 17;
    s.dir = PF_IN;
    s.lan = "::1";
    s.lan_port = 53;
    s.ext = "2001:db8::7";
    s.ext_port = 0x494a;
    s.pkts0 = 0x100000005;
    s.pkts1 = 0;
    s.bytes0 = 0x123456789abcdef0;
    // 2,200,000 s of uptime: every time above 2^31 ms, printed unsigned.
    Lines got;
    encode({ts::make_state(s)}, &got, 2200000000u);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got[2], "ID 16909060 UPTIME 2200000000 msecs");
    const Lines want = {"<FLOWSET> TID 7168 LEN 72",
                        "<RECORD>",
                        "FLOW 2001:db8::7:18762 -> ::1:53",
                        in_netns() ? "DIRECTION 0 IP 6 PROTOCOL 17 IN 0 OUT 1" : got[60],
                        "BYTES 1311768467463790320 PACKETS 4294967301",
                        "UPTIME START 2199940000 msecs FINISH 2200000000 msecs"};
    EXPECT_EQ(Lines(got.end() - 7, got.end() - 1), want);
}

TEST(TraceHelpers, SprintTimeAndNtoh64) {
    setenv("TZ", "UTC", 1);
    tzset();
    char buf[64];
    struct Case {
        uint32_t sec;
        const char *text;
    } cases[] = {{0, "1970-01-01T00:00:00"},
                 {1700000000, "2023-11-14T22:13:20"},
                 {0x80000000u, "2038-01-19T03:14:08"}, // past the signed 32-bit end
                 {0xffffffffu, "2106-02-07T06:28:15"}};
    for (const auto &c : cases) {
        EXPECT_EQ(sprint_time(buf, sizeof buf, c.sec), 19) << c.sec;
        EXPECT_STREQ(buf, c.text);
    }
    EXPECT_EQ(sprint_time(buf, 19, 0), 0); // no room for the NUL
    EXPECT_STREQ(buf, "");

    const uint8_t wire_order[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint64_t v;
    std::memcpy(&v, wire_order, sizeof v);
    EXPECT_EQ(ntoh64(v), 0x0102030405060708u);
}

// ---- Datagrams that lie about themselves -------------------------------------------------------

struct Broken {
    const char *name;
    void (*mutate)(Bytes &); // applied to the example datagram (280 bytes)
    const char *last;        // the line the walk ends with
    int result;
};

void set16(Bytes &d, size_t off, uint16_t v) {
    wire::store_be16(std::span(d).subspan(off).first<2>(), v);
}

const Broken BROKEN[] = {
    {"unknown flowset id", [](Bytes &d) { set16(d, 232, 600); }, "ERROR unknown TID", -1},
    {"zero flowset length",
     [](Bytes &d) {
         set16(d, 232, 0);
         set16(d, 234, 0);
     },
     "ERROR bad flowset length", -1},
    {"flowset length 2", [](Bytes &d) { set16(d, 234, 2); }, "ERROR bad flowset length", -1},
    {"flowset length past the end", [](Bytes &d) { set16(d, 234, 52); }, "ERROR bad flowset length",
     -1},
    {"template flowset past the end", [](Bytes &d) { set16(d, 22, 0xfffc); },
     "ERROR bad flowset length", -1},
    {"template longer than its flowset", [](Bytes &d) { set16(d, 26, 200); },
     "ERROR bad template length", -1},
    {"count beyond the records", [](Bytes &d) { set16(d, 2, 9); }, "ERROR short packet", -1},
    {"count 65535", [](Bytes &d) { set16(d, 2, 0xffff); }, "ERROR short packet", -1},
    {"cut in the header", [](Bytes &d) { d.resize(10); }, "ERROR short packet", -1},
    {"cut in a record", [](Bytes &d) { d.resize(260); }, "ERROR bad flowset length", -1},
    {"count 0", [](Bytes &d) { set16(d, 2, 0); }, "EXPORT TIME 2023-11-14T22:13:20 SEQ 0", 0},
    // fewer records than the count says, but the datagram ends: the walk stops there
    {"count below the records", [](Bytes &d) { set16(d, 2, 1); }, "TYPE 61 LEN 1", 0},
};

void PrintTo(const Broken &b, std::ostream *os) { *os << b.name; }

class BrokenTrace : public Trace, public ::testing::WithParamInterface<Broken> {};

TEST_P(BrokenTrace, WalkStaysInsideTheDatagram) {
    Bytes d = encode({example_state()});
    ASSERT_EQ(d.size(), 280u);
    GetParam().mutate(d);
    d.shrink_to_fit(); // an exact allocation, so a sanitizer sees any read past the end
    ts::LogCapture log;
    EXPECT_EQ(print_packet(d, 1), GetParam().result);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().text, GetParam().last);
    EXPECT_LE(log.lines.size(), 63u); // at most the whole walk and one ERROR line
}

INSTANTIATE_TEST_SUITE_P(Trace, BrokenTrace, ::testing::ValuesIn(BROKEN), [](const auto &tc) {
    std::string n;
    for (const char *c = tc.param.name; *c != '\0'; c++)
        if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
    return n;
});

TEST(TraceHelpers, TemplateRecordShorterThanItsFieldsIsRefused) {
    ts::LogCapture log;
    const uint8_t tpl[] = {0x02, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x08}; // 2 fields, 1 there
    EXPECT_EQ(print_template(tpl), -1);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(print_template(std::span(tpl).first(4)), -1);
    const uint8_t one[] = {0x02, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x08};
    EXPECT_EQ(print_template(one), 8);
    EXPECT_EQ(log.texts(), (Lines{"TID 512 COUNT 1", "TYPE 1 LEN 8"}));
}

} // namespace
