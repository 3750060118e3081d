// SPDX-License-Identifier: BSD-2-Clause
// NetFlow v9 datagrams of the zeq module: templates, records, flowsets, room, refresh, sending.
// Runs where 127.0.0.0/8 is routed through lo (index 1) and every other address through nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "zeq.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The exporter's clock in every test: unix time 1700000000.5, uptime 100500 ms.
constexpr timeval NOW{1700000000, 500000};
constexpr uint64_t UPTIME = 100500;

struct Opts {
    int direction = PF_INOUT;
    int verbose = 0;
    int minutes = 30;
    int packets = 1000;
    int source_id = 0x01020304;
    bool egress_in = false;
};

uint16_t be16(const Bytes &b, size_t off) {
    return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}
uint32_t be32(const Bytes &b, size_t off) {
    return uint32_t{be16(b, off)} << 16 | be16(b, off + 2);
}

// ---- A strict reader of what the encoder sent -------------------------------------------------
struct Flowset {
    uint16_t id = 0;
    uint16_t length = 0;
    size_t offset = 0;           // of its header in the datagram
    std::vector<size_t> records; // offsets of its records in the datagram
};
struct Parsed {
    std::string error; // empty when the datagram is well formed
    uint16_t count = 0;
    uint32_t uptime = 0, secs = 0, sequence = 0, source = 0;
    std::vector<Flowset> flowsets;
    size_t data_records = 0;
    bool has_templates() const { return !flowsets.empty() && flowsets[0].id == 0; }
};

size_t record_length(uint16_t id) {
    switch (id) {
    case 0:
        return 52;
    case 512:
    case 513:
    case 515:
        return 42;
    case 7168:
    case 7169:
    case 7171:
        return 66;
    default:
        return 0;
    }
}

// Checks everything the collectors rely on: version, lengths in multiples of 4 that add up to
// the datagram, records of the flowset's template back to back, zero pad bytes shorter than a
// record, the count equal to the records, and at least one data record.
Parsed parse(const Bytes &d) {
    Parsed p;
    if (d.size() < 20 || d.size() > ZEQ_MAX_PACKET)
        return p.error = "size " + std::to_string(d.size()), p;
    if (be16(d, 0) != 9) return p.error = "version", p;
    p.count = be16(d, 2);
    p.uptime = be32(d, 4);
    p.secs = be32(d, 8);
    p.sequence = be32(d, 12);
    p.source = be32(d, 16);
    size_t off = 20, records = 0;
    while (off < d.size()) {
        if (d.size() - off < 4) return p.error = "truncated flowset header", p;
        Flowset f;
        f.offset = off;
        f.id = be16(d, off);
        f.length = be16(d, off + 2);
        const size_t rl = record_length(f.id);
        if (rl == 0) return p.error = "flowset id " + std::to_string(f.id), p;
        if (f.length < 4 || f.length % 4 != 0 || off + f.length > d.size())
            return p.error = "flowset length " + std::to_string(f.length), p;
        if (f.id == 0 && off != 20) return p.error = "templates not first", p;
        size_t r = off + 4;
        for (; r + rl <= off + f.length; r += rl)
            f.records.push_back(r);
        for (; r < off + f.length; r++)
            if (d[r] != 0) return p.error = "non-zero pad", p;
        if (f.records.empty()) return p.error = "empty flowset", p;
        if (off + f.length - (f.records.back() + rl) >= 4) return p.error = "pad too long", p;
        if (f.id != 0) p.data_records += f.records.size();
        records += f.records.size();
        off += f.length;
        p.flowsets.push_back(f);
    }
    if (records != p.count) return p.error = "count " + std::to_string(p.count), p;
    if (p.data_records == 0) return p.error = "no data record", p;
    return p;
}

// (flowset id, records) of every flowset, for comparing layouts at a glance.
std::vector<std::pair<int, int>> shape(const Parsed &p) {
    std::vector<std::pair<int, int>> s;
    for (const auto &f : p.flowsets)
        s.emplace_back(f.id, static_cast<int>(f.records.size()));
    return s;
}

std::string hex(const Bytes &b, size_t off, size_t n) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(t, sizeof t, "%02x", b[off + i]);
        s += t;
    }
    return s;
}

class V9 : public ::testing::Test {
  protected:
    ts::Exp x{9, UPTIME, NOW};
    void SetUp() override { ASSERT_GE(x.pair.tx, 0); }
    bool in_netns() const { return std::getenv("TALLYD_NO_NETNS") == nullptr; }
    // A fresh exporter, as after start-up: sequence 0, templates due.
    void reset() { x.restart(); }
    void apply(const Opts &o) {
        Settings &cs = x.env.settings;
        cs.direction = o.direction;
        cs.verbose = o.verbose;
        cs.refresh_minutes = o.minutes;
        cs.refresh_packets = o.packets;
        cs.source_id = o.source_id;
        cs.egress_in = o.egress_in;
    }
    // One batch through the export socket sock: the data records in datagrams sent.
    int v9(const std::vector<pfsync_state> &states, int sock, const Opts &o = {}) {
        apply(o);
        // -1: no collector at all
        if (sock == -1)
            use_collector(x.env, -1, "");
        else
            x.env.collectors[0].sock = sock;
        const int r = x.send(states);
        if (sock == -1)
            use_collector(x.env, x.pair.tx, "127.0.0.1");
        else
            x.env.collectors[0].sock = x.pair.tx;
        return r;
    }
    // One batch (every state added, then a flush) and the datagrams that went out.
    std::vector<Bytes> run(const std::vector<pfsync_state> &states, const Opts &o = {},
                           int *result = nullptr) {
        const int r = v9(states, x.pair.tx, o);
        if (result != nullptr) *result = r;
        return x.drain();
    }
};

pfsync_state inbound4(uint64_t p0 = 10, uint64_t p1 = 20) {
    ts::StateSpec s;
    s.dir = PF_IN;
    s.lan = "127.0.0.1";
    s.pkts0 = p0;
    s.pkts1 = p1;
    return ts::make_state(s);
}
pfsync_state outbound4(uint64_t p0 = 10, uint64_t p1 = 20) {
    ts::StateSpec s;
    s.dir = PF_OUT;
    s.lan = "127.0.0.1";
    s.pkts0 = p0;
    s.pkts1 = p1;
    return ts::make_state(s);
}
pfsync_state inbound6(uint64_t p0 = 10, uint64_t p1 = 20) {
    ts::StateSpec s;
    s.af = PFSYNC_AF_INET6;
    s.proto = 17;
    s.dir = PF_IN;
    s.lan = "::1";
    s.lan_port = 53;
    s.ext = "2001:db8::7";
    s.ext_port = 0x494a;
    s.pkts0 = p0;
    s.pkts1 = p1;
    return ts::make_state(s);
}

// ---- Templates ---------------------------------------------------------------------------------

TEST(Templates, CopyTemplateWritesTheIpv4IngressRecordAndNothingMore) {
    const Bytes want = {
        0x02, 0x00, 0x00, 0x0c, // template id 512, 12 fields
        0x00, 0x01, 0x00, 0x08, // IN_BYTES, 8
        0x00, 0x02, 0x00, 0x08, // IN_PKTS, 8
        0x00, 0x16, 0x00, 0x04, // FIRST_SWITCHED, 4
        0x00, 0x15, 0x00, 0x04, // LAST_SWITCHED, 4
        0x00, 0x08, 0x00, 0x04, // IPV4_SRC_ADDR, 4
        0x00, 0x0c, 0x00, 0x04, // IPV4_DST_ADDR, 4
        0x00, 0x07, 0x00, 0x02, // L4_SRC_PORT, 2
        0x00, 0x0b, 0x00, 0x02, // L4_DST_PORT, 2
        0x00, 0x0a, 0x00, 0x02, // INPUT_SNMP, 2
        0x00, 0x0e, 0x00, 0x02, // OUTPUT_SNMP, 2
        0x00, 0x04, 0x00, 0x01, // PROTOCOL, 1
        0x00, 0x3d, 0x00, 0x01, // DIRECTION, 1
    };
    Bytes buf(60, 0xee);
    EXPECT_EQ(copy_template(buf.data(), ZEQ_IPV4_INGRESS.data(), 52), 52);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 52), want);
    EXPECT_EQ(Bytes(buf.begin() + 52, buf.end()), Bytes(8, 0xee));

    copy_template(buf.data(), ZEQ_IPV6_EGRESS.data(), 52);
    EXPECT_EQ(hex(buf, 0, 12), "1c01000c0017000800180008");
    copy_template(buf.data(), ZEQ_IPV6_INGRESS.data(), 52);
    EXPECT_EQ(hex(buf, 0, 2), "1c00");
}

TEST_F(V9, FirstDatagramCarriesTheTemplateFlowset) {
    const auto out = run({inbound4(10, 0)});
    ASSERT_EQ(out.size(), 1u);
    const Bytes &d = out[0];
    ASSERT_GE(d.size(), 232u);
    const Bytes want = {
        0x00, 0x00, 0x00, 0xd4, // flowset id 0 (templates), length 212
        // IPv4 ingress
        0x02, 0x00, 0x00, 0x0c, // id 512, 12 fields
        0x00, 0x01, 0x00, 0x08, // IN_BYTES, 8
        0x00, 0x02, 0x00, 0x08, // IN_PKTS, 8
        0x00, 0x16, 0x00, 0x04, // FIRST_SWITCHED, 4
        0x00, 0x15, 0x00, 0x04, // LAST_SWITCHED, 4
        0x00, 0x08, 0x00, 0x04, // IPV4_SRC_ADDR, 4
        0x00, 0x0c, 0x00, 0x04, // IPV4_DST_ADDR, 4
        0x00, 0x07, 0x00, 0x02, // L4_SRC_PORT, 2
        0x00, 0x0b, 0x00, 0x02, // L4_DST_PORT, 2
        0x00, 0x0a, 0x00, 0x02, // INPUT_SNMP, 2
        0x00, 0x0e, 0x00, 0x02, // OUTPUT_SNMP, 2
        0x00, 0x04, 0x00, 0x01, // PROTOCOL, 1
        0x00, 0x3d, 0x00, 0x01, // DIRECTION, 1
        // IPv4 egress
        0x02, 0x01, 0x00, 0x0c, // id 513, 12 fields
        0x00, 0x17, 0x00, 0x08, // OUT_BYTES, 8
        0x00, 0x18, 0x00, 0x08, // OUT_PKTS, 8
        0x00, 0x16, 0x00, 0x04, // FIRST_SWITCHED, 4
        0x00, 0x15, 0x00, 0x04, // LAST_SWITCHED, 4
        0x00, 0x08, 0x00, 0x04, // IPV4_SRC_ADDR, 4
        0x00, 0x0c, 0x00, 0x04, // IPV4_DST_ADDR, 4
        0x00, 0x07, 0x00, 0x02, // L4_SRC_PORT, 2
        0x00, 0x0b, 0x00, 0x02, // L4_DST_PORT, 2
        0x00, 0x0a, 0x00, 0x02, // INPUT_SNMP, 2
        0x00, 0x0e, 0x00, 0x02, // OUTPUT_SNMP, 2
        0x00, 0x04, 0x00, 0x01, // PROTOCOL, 1
        0x00, 0x3d, 0x00, 0x01, // DIRECTION, 1
        // IPv6 ingress
        0x1c, 0x00, 0x00, 0x0c, // id 7168, 12 fields
        0x00, 0x01, 0x00, 0x08, // IN_BYTES, 8
        0x00, 0x02, 0x00, 0x08, // IN_PKTS, 8
        0x00, 0x16, 0x00, 0x04, // FIRST_SWITCHED, 4
        0x00, 0x15, 0x00, 0x04, // LAST_SWITCHED, 4
        0x00, 0x1b, 0x00, 0x10, // IPV6_SRC_ADDR, 16
        0x00, 0x1c, 0x00, 0x10, // IPV6_DST_ADDR, 16
        0x00, 0x07, 0x00, 0x02, // L4_SRC_PORT, 2
        0x00, 0x0b, 0x00, 0x02, // L4_DST_PORT, 2
        0x00, 0x0a, 0x00, 0x02, // INPUT_SNMP, 2
        0x00, 0x0e, 0x00, 0x02, // OUTPUT_SNMP, 2
        0x00, 0x04, 0x00, 0x01, // PROTOCOL, 1
        0x00, 0x3d, 0x00, 0x01, // DIRECTION, 1
        // IPv6 egress
        0x1c, 0x01, 0x00, 0x0c, // id 7169, 12 fields
        0x00, 0x17, 0x00, 0x08, // OUT_BYTES, 8
        0x00, 0x18, 0x00, 0x08, // OUT_PKTS, 8
        0x00, 0x16, 0x00, 0x04, // FIRST_SWITCHED, 4
        0x00, 0x15, 0x00, 0x04, // LAST_SWITCHED, 4
        0x00, 0x1b, 0x00, 0x10, // IPV6_SRC_ADDR, 16
        0x00, 0x1c, 0x00, 0x10, // IPV6_DST_ADDR, 16
        0x00, 0x07, 0x00, 0x02, // L4_SRC_PORT, 2
        0x00, 0x0b, 0x00, 0x02, // L4_DST_PORT, 2
        0x00, 0x0a, 0x00, 0x02, // INPUT_SNMP, 2
        0x00, 0x0e, 0x00, 0x02, // OUTPUT_SNMP, 2
        0x00, 0x04, 0x00, 0x01, // PROTOCOL, 1
        0x00, 0x3d, 0x00, 0x01, // DIRECTION, 1
    };
    EXPECT_EQ(Bytes(d.begin() + 20, d.begin() + 232), want);
    const Parsed p = parse(d);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.count, 5); // four templates and one data record
    EXPECT_EQ(p.flowsets[1].offset, 232u);
}

// -I: the egress templates carry the counters in IN_BYTES/IN_PKTS under ids of their own (a
// collector that kept the default's 513/7169 from before a restart must not read these records
// with them); every other field, and the records, stay as they are.
TEST_F(V9, IngressCounterFieldsForEgressUnderTemplatesOfTheirOwn) {
    // (id, field types) of each template record in the template flowset.
    const auto templates = [](const Bytes &d) {
        std::vector<std::pair<int, std::vector<int>>> out;
        for (size_t off = 24; off + 52 <= 232; off += 52) {
            std::vector<int> types;
            for (size_t f = 0; f < be16(d, off + 2); f++)
                types.push_back(be16(d, off + 4 + 4 * f));
            out.emplace_back(be16(d, off), types);
        }
        return out;
    };
    const std::vector<int> in = {1, 2, 22, 21, 8, 12, 7, 11, 10, 14, 4, 61};
    const std::vector<int> in6 = {1, 2, 22, 21, 27, 28, 7, 11, 10, 14, 4, 61};
    auto out4 = [](std::vector<int> t) { return t[0] = 23, t[1] = 24, t; };
    const std::vector<pfsync_state> three = {inbound4(), inbound4(), inbound4(10, 0)};
    struct Case {
        bool egress_in;
        std::vector<std::pair<int, std::vector<int>>> templates;
        int egress_id;
    } cases[] = {
        {false, {{512, in}, {513, out4(in)}, {7168, in6}, {7169, out4(in6)}}, 513},
        {true, {{512, in}, {515, in}, {7168, in6}, {7171, in6}}, 515},
    };
    std::vector<Bytes> records;
    for (const Case &c : cases) {
        reset();
        Opts o;
        o.egress_in = c.egress_in;
        const auto out = run(three, o);
        ASSERT_EQ(out.size(), 2u) << c.egress_in; // one datagram per template
        const Parsed ing = parse(out[0]), eg = parse(out[1]);
        ASSERT_EQ(ing.error, "");
        ASSERT_EQ(eg.error, "");
        EXPECT_EQ(templates(out[0]), c.templates) << c.egress_in;
        EXPECT_EQ(templates(out[1]), c.templates) << c.egress_in;
        EXPECT_EQ(shape(ing), (std::vector<std::pair<int, int>>{{0, 4}, {512, 3}})) << c.egress_in;
        EXPECT_EQ(shape(eg), (std::vector<std::pair<int, int>>{{0, 4}, {c.egress_id, 2}}))
            << c.egress_in;
        records.emplace_back(out[1].begin() + 232, out[1].end());
    }
    // The same egress bytes after the templates, but for the flowset's id, 513 against 515.
    Bytes a = records[0], b = records[1];
    ASSERT_EQ(a.size(), b.size());
    a[1] = b[1];
    EXPECT_EQ(a, b);
}

// ---- Header and records, byte for byte ----------------------------------------------------------

TEST_F(V9, Ipv4RecordAndHeaderGoldenBytes) {
    ts::StateSpec s; // outbound: source is lan, destination ext
    s.lan = "127.0.0.1";
    s.pkts0 = 0x100000005; // upper word 1, lower word 5
    s.pkts1 = 0;
    s.bytes0 = 0x0102030405060708;
    s.bytes1 = 77; // no packets that way: no record
    const auto out = run({ts::make_state(s)});
    ASSERT_EQ(out.size(), 1u);
    const Bytes &d = out[0];
    const Bytes want = {
        0x00, 0x09,             // version 9
        0x00, 0x05,             // count: 4 templates + 1 record
        0x00, 0x01, 0x88, 0x94, // uptime 100500 ms
        0x65, 0x53, 0xf1, 0x00, // time 1700000000
        0x00, 0x00, 0x00, 0x00, // export sequence 0
        0x01, 0x02, 0x03, 0x04, // source id
    };
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 20), want);
    ASSERT_EQ(d.size(), 232u + 48);
    const Bytes fs_and_record = {
        0x02, 0x01, 0x00, 0x30,                         // flowset 513 (egress), length 48
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, // octets
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, // packets 4294967301
        0x00, 0x00, 0x9e, 0x34,                         // flow_start 100500 - 60000 = 40500
        0x00, 0x01, 0x88, 0x94,                         // flow_finish 100500
        0x7f, 0x00, 0x00, 0x01,                         // src_ip 127.0.0.1 (lan)
        0xc6, 0x33, 0x64, 0x07,                         // dst_ip 198.51.100.7 (ext)
        0x49, 0x4a,                                     // src_port 0x494a
        0x00, 0x50,                                     // dst_port 80
        0x00, 0x01,                                     // src_index: lo
        0x00, 0x00,                                     // dst_index: no route
        0x06,                                           // protocol TCP
        0x01,                                           // direction egress
        0x00, 0x00,                                     // pad to a multiple of 4
    };
    Bytes got(d.begin() + 232, d.end());
    if (!in_netns()) std::copy_n(fs_and_record.begin() + 40, 4, got.begin() + 40); // unknown there
    EXPECT_EQ(got, fs_and_record);
}

TEST_F(V9, Ipv6RecordGoldenBytes) {
    ts::StateSpec s; // inbound: source is ext, destination lan
    s.af = PFSYNC_AF_INET6;
    s.proto = 17;
    s.dir = PF_IN;
    s.lan = "::1";
    s.lan_port = 53;
    s.ext = "2001:db8::7";
    s.ext_port = 0x494a;
    s.pkts0 = 3;
    s.pkts1 = 0;
    s.bytes0 = 0x123456789abcdef0;
    s.creation = 1000; // older than the exporter: starts at 0
    const auto out = run({ts::make_state(s)});
    ASSERT_EQ(out.size(), 1u);
    const Bytes &d = out[0];
    ASSERT_EQ(d.size(), 232u + 72);
    const Bytes want = {
        0x1c, 0x00, 0x00, 0x48,                         // flowset 7168 (ingress), length 72
        0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, // octets
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, // packets 3
        0x00, 0x00, 0x00, 0x00,                         // flow_start 0
        0x00, 0x01, 0x88, 0x94,                         // flow_finish 100500
        0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, // src_ip 2001:db8::7 (ext)
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, //
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // dst_ip ::1 (lan)
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, //
        0x49, 0x4a,                                     // src_port 0x494a
        0x00, 0x35,                                     // dst_port 53
        0x00, 0x00,                                     // src_index: no route
        0x00, 0x01,                                     // dst_index: lo
        0x11,                                           // protocol UDP
        0x00,                                           // direction ingress
        0x00, 0x00,                                     // pad
    };
    Bytes got(d.begin() + 232, d.end());
    if (!in_netns()) std::copy_n(want.begin() + 64, 4, got.begin() + 64);
    EXPECT_EQ(got, want);
}

// ---- Flowsets and record order ------------------------------------------------------------------

struct LayoutCase {
    const char *name;
    std::vector<pfsync_state> states;
    // Of every datagram, in lane order: (flowset id, records) after the templates, and length.
    std::vector<std::pair<std::pair<int, int>, size_t>> datagrams;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class Layout : public V9, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(Layout, FlowsetsAndOrder) {
    const LayoutCase &c = GetParam();
    int result = 0;
    const auto out = run(c.states, {}, &result);
    ASSERT_EQ(out.size(), c.datagrams.size());
    size_t records = 0;
    for (size_t i = 0; i < out.size(); i++) {
        const Parsed p = parse(out[i]);
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(shape(p), (std::vector<std::pair<int, int>>{{0, 4}, c.datagrams[i].first}));
        EXPECT_EQ(out[i].size(), c.datagrams[i].second);
        records += p.data_records;
    }
    EXPECT_EQ(result, static_cast<int>(records));
}

INSTANTIATE_TEST_SUITE_P(
    V9, Layout,
    ::testing::Values(
        // 20 + 212 + 48 each; count 5
        LayoutCase{"InboundBothWays", {inbound4()}, {{{512, 1}, 280}, {{513, 1}, 280}}},
        LayoutCase{"OutboundBothWays", {outbound4()}, {{{512, 1}, 280}, {{513, 1}, 280}}},
        // 20 + 212 + 4 + 84: no pad
        LayoutCase{"TwoInbound", {inbound4(), inbound4()}, {{{512, 2}, 320}, {{513, 2}, 320}}},
        // 20 + 212 + 4 + 126 + 2 pad
        LayoutCase{"ThreeInbound",
                   {inbound4(), inbound4(), inbound4()},
                   {{{512, 3}, 364}, {{513, 3}, 364}}},
        // bytes without packets make no record
        LayoutCase{"BytesWithoutPackets",
                   {[] {
                       ts::StateSpec s;
                       s.dir = PF_IN;
                       s.pkts1 = 0;
                       s.bytes1 = 500;
                       return ts::make_state(s);
                   }()},
                   {{{512, 1}, 280}}},
        // only the upper word of the reverse counter is set: a record all the same
        LayoutCase{"UpperWordOnly", {inbound4(0, uint64_t{1} << 32)}, {{{513, 1}, 280}}}),
    [](const auto &tc) { return std::string(tc.param.name); });

// Each template fills a datagram of its own, so that full datagrams of a template are of one
// size; all carry the templates at the start (any may be finished first).
TEST_F(V9, EachTemplateFillsADatagramOfItsOwn) {
    int result = 0;
    const auto out = run({inbound4(10, 0), inbound6(), inbound4()}, {}, &result);
    ASSERT_EQ(out.size(), 4u);
    const std::vector<std::pair<int, int>> want[] = {
        {{0, 4}, {512, 2}}, {{0, 4}, {513, 1}}, {{0, 4}, {7168, 1}}, {{0, 4}, {7169, 1}}};
    for (uint32_t i = 0; i < 4; i++) {
        const Parsed p = parse(out[i]);
        ASSERT_EQ(p.error, "") << i;
        EXPECT_EQ(shape(p), want[i]);
        EXPECT_EQ(p.sequence, i);
    }
    EXPECT_EQ(out[2].size(), 20u + 212 + 72);
    EXPECT_EQ(result, 5);
}

TEST_F(V9, RecordsOfBothDirectionsCarryTheSwappedEndpoints) {
    for (const bool out : {false, true}) {
        reset();
        auto dg = run({out ? outbound4(10, 20) : inbound4(10, 20)});
        ASSERT_EQ(dg.size(), 2u); // ingress, then egress
        const Parsed pi = parse(dg[0]), pe = parse(dg[1]);
        ASSERT_EQ(pi.error, "");
        ASSERT_EQ(pe.error, "");
        ASSERT_EQ(pi.flowsets[1].id, 512);
        ASSERT_EQ(pe.flowsets[1].id, 513);
        // Both records side by side, at their offsets in d.
        const size_t ing = pi.flowsets[1].records[0] - 232;
        const size_t eg = dg[0].size() - 232 + pe.flowsets[1].records[0] - 232;
        Bytes d(dg[0].begin() + 232, dg[0].end());
        d.insert(d.end(), dg[1].begin() + 232, dg[1].end());
        // Forward record: source ext inbound (lan outbound), counters of index 0.
        const size_t fwd = out ? eg : ing, rev = out ? ing : eg;
        const uint32_t lan = 0x7f000001, ext = 0xc6336407;
        EXPECT_EQ(be32(d, fwd + 24), out ? lan : ext) << out;
        EXPECT_EQ(be32(d, fwd + 28), out ? ext : lan) << out;
        EXPECT_EQ(be32(d, rev + 24), out ? ext : lan) << out;
        EXPECT_EQ(be32(d, fwd + 12), 10u) << out; // low word of packets[0]
        EXPECT_EQ(be32(d, rev + 12), 20u) << out;
        EXPECT_EQ(be32(d, fwd + 4), 1000u) << out;
        EXPECT_EQ(be32(d, rev + 4), 2000u) << out;
        EXPECT_EQ(d[ing + 41], 0) << out;
        EXPECT_EQ(d[eg + 41], 1) << out;
        if (in_netns()) { // lan 127.0.0.1 is lo, ext has no route
            EXPECT_EQ(be16(d, fwd + 36), out ? 1 : 0) << out;
            EXPECT_EQ(be16(d, fwd + 38), out ? 0 : 1) << out;
            EXPECT_EQ(be16(d, rev + 36), out ? 0 : 1) << out;
            EXPECT_EQ(be16(d, rev + 38), out ? 1 : 0) << out;
        }
    }
}

// ---- Which states are taken ---------------------------------------------------------------------

TEST_F(V9, StatesNotAcceptedSendNothingAndUseNoSequenceNumber) {
    auto host_af6 = inbound6(); // the host's AF_INET6 (10 on Linux) is not the wire's 28
    host_af6.af = 10;
    auto no_af = inbound4();
    no_af.af = 0;
    const auto idle = inbound4(0, 0); // bytes but no packets
    int result = 1;
    EXPECT_TRUE(run({host_af6, no_af, idle}, {}, &result).empty());
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(run({outbound4()}, {.direction = PF_IN}, &result).empty());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(v9({}, x.pair.tx), 0);
    const Counters &k = x.env.counters;
    EXPECT_EQ(k.skipped_af, 2u);
    EXPECT_EQ(k.skipped_silent, 1u);
    EXPECT_EQ(k.skipped_direction, 1u);
    EXPECT_EQ(k.datagrams, 0u);
    // The exporter reads no clock of its own: the batch's one reading is all there is.
    EXPECT_EQ(ts::TestClock::reads, 3);

    // The next accepted state gets sequence 0 and the templates of a first datagram.
    const auto out = run({inbound4(10, 0)});
    ASSERT_EQ(out.size(), 1u);
    const Parsed p = parse(out[0]);
    EXPECT_EQ(p.sequence, 0u);
    EXPECT_TRUE(p.has_templates());
}

TEST_F(V9, DirectionSetting) {
    pfsync_state zero_dir = inbound4(10, 0);
    // Neither in nor out: endpoints as for an inbound state, direction flags as for an outbound
    // one.
    zero_dir.direction = 0;
    struct Case {
        int setting;
        size_t records; // of the run inbound4, outbound4, zero_dir
    } cases[] = {{PF_INOUT, 5}, {PF_IN, 2}, {PF_OUT, 2}};
    for (const auto &c : cases) {
        reset();
        const auto out = run({inbound4(), outbound4(), zero_dir}, {.direction = c.setting});
        size_t records = 0;
        for (const auto &d : out)
            records += parse(d).data_records;
        EXPECT_EQ(records, c.records) << c.setting;
    }
    reset();
    const auto out = run({zero_dir});
    const Parsed p = parse(out[0]);
    ASSERT_EQ(p.flowsets[1].id, 513);
    EXPECT_EQ(be32(out[0], p.flowsets[1].records[0] + 24), 0xc6336407u); // source is ext
}

// ---- Times --------------------------------------------------------------------------------------

TEST_F(V9, FlowStartFromTheStateAgeClampedAtTheExportersStart) {
    struct Case {
        uint32_t creation;
        uint32_t start; // uptime 100500
    } cases[] = {
        {0, 100500},
        {100, 500},
        {101, 0}, // older than the exporter
        // 4294968000 ms: more than 32 bits, so it must not wrap (to 704) before the clamp
        {4294968, 0},
        {0xffffffffu, 0},
    };
    for (const auto &c : cases) {
        reset();
        ts::StateSpec s;
        s.creation = c.creation;
        s.pkts1 = 0;
        const auto out = run({ts::make_state(s)});
        ASSERT_EQ(out.size(), 1u);
        const Parsed p = parse(out[0]);
        const size_t r = p.flowsets[1].records[0];
        EXPECT_EQ(be32(out[0], r + 16), c.start) << c.creation;
        EXPECT_EQ(be32(out[0], r + 20), 100500u) << c.creation;
    }
}

// The datagram stays open across batches: each record carries the uptime of its own batch,
// the header the reading of the batch in hand when the datagram is finished, which is the
// batch of the first record of the next datagram.
TEST_F(V9, RecordsCarryTheirBatchsTimeAndTheHeaderItsSendingTime) {
    // 40 one-way IPv6 states need several datagrams of their lane (18 records with the
    // templates, 21 without); 8 batches of 5, the clock 1 s on each.
    std::vector<Parsed> parsed;
    std::vector<Bytes> out;
    for (int batch = 0; batch < 8; batch++) {
        x.at(UPTIME + 1000 * static_cast<uint64_t>(batch));
        ts::TestClock::wall.tv_sec = NOW.tv_sec + batch;
        x.add(std::vector(5, inbound6(10, 0)));
    }
    x.exporter->flush();
    out = x.drain();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(ts::TestClock::reads, 8) << "one reading per batch, none by the exporter";
    std::vector<uint32_t> first_finish;
    for (size_t i = 0; i < out.size(); i++) {
        const Parsed p = parse(out[i]);
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.secs - 1700000000u, (p.uptime - UPTIME) / 1000) << "same reading";
        uint32_t last = 0;
        bool first = true;
        for (const auto &f : p.flowsets)
            for (size_t r : f.records)
                if (f.id != 0) {
                    const uint32_t finish = be32(out[i], r + 20);
                    EXPECT_GE(finish, last);
                    EXPECT_LE(finish, p.uptime);
                    last = finish;
                    if (first) first_finish.push_back(finish);
                    first = false;
                }
        parsed.push_back(p);
    }
    for (size_t i = 0; i + 1 < out.size(); i++)
        EXPECT_EQ(parsed[i].uptime, first_finish[i + 1]) << "datagram " << i;
    EXPECT_EQ(parsed.back().uptime, UPTIME + 7000) << "the flush: the last batch's reading";
}

// ---- Room in a datagram -------------------------------------------------------------------------

std::vector<pfsync_state> repeat(size_t n, const pfsync_state &s) { return std::vector(n, s); }

// A datagram is filled with records of its template as far as its exact room goes: 1472 bytes
// over IPv4, 1452 when a collector is reached over IPv6, pad bytes included.
TEST_F(V9, RoomCheckAtItsBoundary) {
    struct Case {
        const char *name;
        pfsync_state record; // one-way: every record in one lane
        bool over_ipv6;
        // records and length of the first datagram (with the templates) and of the next
        size_t first, first_len, next, next_len;
    } cases[] = {
        // 236 + 29 * 42 = 1454, padded to 1456; 24 + 34 * 42 = 1452, a 35th makes 1494
        {"ipv4 over ipv4", inbound4(1, 0), false, 29, 1456, 34, 1452},
        // 236 + 18 * 66 = 1424; 24 + 21 * 66 = 1410, padded to 1412: a 22nd makes 1476
        {"ipv6 over ipv4", inbound6(1, 0), false, 18, 1424, 21, 1412},
        // a 29th makes 1454, two bytes too many; 34 fill the 1452 bytes exactly
        {"ipv4 over ipv6", inbound4(1, 0), true, 28, 1412, 34, 1452},
        {"ipv6 over ipv6", inbound6(1, 0), true, 18, 1424, 21, 1412},
    };
    for (const auto &c : cases) {
        const auto states = repeat(c.first + c.next + 1, c.record);
        reset();
        x.env.over_ipv6 = c.over_ipv6;
        const auto out = run(states);
        ASSERT_EQ(out.size(), 3u) << c.name;
        const Parsed first = parse(out[0]), next = parse(out[1]), last = parse(out[2]);
        ASSERT_EQ(first.error, "") << c.name;
        ASSERT_EQ(next.error, "") << c.name;
        ASSERT_EQ(last.error, "") << c.name;
        EXPECT_TRUE(first.has_templates()) << c.name;
        EXPECT_EQ(first.data_records, c.first) << c.name;
        EXPECT_EQ(out[0].size(), c.first_len) << c.name;
        EXPECT_FALSE(next.has_templates()) << c.name;
        EXPECT_EQ(next.data_records, c.next) << c.name;
        EXPECT_EQ(out[1].size(), c.next_len) << c.name;
        EXPECT_EQ(last.data_records, 1u) << c.name;

        // The same states one pfsync message each, flushed only at the end: the same datagrams.
        reset();
        x.env.over_ipv6 = c.over_ipv6;
        for (const auto &st : states)
            x.add({st});
        x.exporter->flush();
        EXPECT_EQ(x.drain(), out) << c.name;
    }
    x.env.over_ipv6 = false;
}

// States of several messages share the open datagrams until they are flushed; a flush after
// each message sends that message's datagrams.
TEST_F(V9, MessagesShareTheOpenDatagram) {
    x.add({inbound4()});
    x.add({inbound4()});
    x.add({inbound4()});
    EXPECT_TRUE(x.drain().empty());
    x.exporter->flush();
    auto out = x.drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(shape(parse(out[0])), (std::vector<std::pair<int, int>>{{0, 4}, {512, 3}}))
        << "as the three states in one message";
    EXPECT_EQ(shape(parse(out[1])), (std::vector<std::pair<int, int>>{{0, 4}, {513, 3}}));
    x.exporter->flush(); // nothing open: nothing sent
    EXPECT_TRUE(x.drain().empty());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(x.send({inbound4()}), 2);
    out = x.drain();
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(parse(out[5]).sequence, 7u);
}

TEST_F(V9, LongRandomRunKeepsEveryDatagramWellFormed) {
    std::mt19937 rng(20240611);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto counter = [&]() -> uint64_t {
        switch (pick(4)) {
        case 0:
            return 0;
        case 1:
            return pick(1000) + 1;
        case 2:
            return uint64_t{pick(16) + 1} << 32;
        default:
            return (uint64_t{rng()} << 32) | rng();
        }
    };
    uint32_t expect_seq = 0, last_templates = 0;
    size_t datagrams = 0, max_len = 0;
    for (int call = 0; call < 400; call++) {
        std::vector<pfsync_state> states;
        size_t want_records = 0;
        const Opts o{.direction = static_cast<int>(pick(3)),
                     .packets = static_cast<int>(pick(7) + 1)};
        for (uint32_t i = 0, n = pick(120) + 1; i < n; i++) {
            ts::StateSpec s;
            const uint32_t kind = pick(10);
            s.af = kind < 5 ? PFSYNC_AF_INET : kind < 9 ? PFSYNC_AF_INET6 : 10;
            if (s.af != PFSYNC_AF_INET) s.lan = "::1", s.ext = "2001:db8::9";
            s.dir = static_cast<uint8_t>(pick(3));
            s.pkts0 = counter();
            s.pkts1 = counter();
            s.bytes0 = counter();
            s.bytes1 = counter();
            s.creation = static_cast<uint32_t>(rng());
            states.push_back(ts::make_state(s));
            if ((s.af == PFSYNC_AF_INET || s.af == PFSYNC_AF_INET6) &&
                (o.direction == 0 || o.direction == s.dir))
                want_records += (s.pkts0 != 0) + (s.pkts1 != 0);
        }
        int result = 0;
        const auto out = run(states, o, &result);
        size_t records = 0, data_records = 0;
        for (const auto &d : out) {
            const Parsed p = parse(d);
            ASSERT_EQ(p.error, "") << "call " << call;
            EXPECT_EQ(p.sequence, expect_seq++);
            // Due at every -p-th datagram begun; with a datagram per template open, the first
            // finished after that may be one later, and the other lanes' begun before it one
            // more each.
            if (p.has_templates())
                last_templates = p.sequence;
            else
                EXPECT_LE(p.sequence - last_templates,
                          static_cast<uint32_t>(o.packets) + ZEQ_LANES - 1)
                    << "call " << call;
            records += p.count;
            data_records += p.data_records;
            max_len = std::max(max_len, d.size());
            ts::LogCapture log; // the trace walks every datagram to its end
            EXPECT_EQ(print_packet(d, 1), 0);
        }
        datagrams += out.size();
        EXPECT_EQ(data_records, want_records) << "call " << call;
        EXPECT_EQ(result, static_cast<int>(data_records)) << "call " << call;
        EXPECT_GE(records, data_records);
    }
    EXPECT_GT(datagrams, 400u);
    EXPECT_GE(max_len, 1452u); // the runs did fill datagrams up to the limit
}

// ---- Template refresh ---------------------------------------------------------------------------

// Minutes are counted on the monotonic uptime, to the millisecond, from the last datagram that
// carried templates; a step of the system clock changes nothing. A datagram goes every second
// in between (not shown), but before a step that is `quiet`: its first datagram carries them.
TEST_F(V9, TemplatesByDatagramCountAndByMinutes) {
    struct Step {
        uint64_t mono_ms; // the uptime moves on by this before the one-state batch
        int wall_s = 0;   // and the unix time by this
        bool quiet = false;
    };
    struct Case {
        const char *name;
        Opts o;
        std::vector<Step> steps;
        std::string want; // T: the datagram carried templates
    } cases[] = {
        {"every 3 datagrams", {.packets = 3}, {{0}, {0}, {0}, {0}, {0}, {0}, {0}}, "T--T--T"},
        {"-p 1", {.packets = 1}, {{0}, {0}, {0}, {0}}, "TTTT"},
        {"-m 0", {.minutes = 0}, {{0}, {0}, {0}, {0}}, "TTTT"},
        {"every 2 minutes",
         {.minutes = 2},
         {{0}, {60000}, {59000}, {1000}, {1000}, {118000}, {1000}, {600000}},
         "T--T--TT"},
        {"2 minutes to the millisecond", {.minutes = 2}, {{0}, {119999}, {1}, {119999}}, "T-T-"},
        // whichever comes first: one datagram a second, -m at 60 s, -p at the 100th
        {"both", {.minutes = 1, .packets = 100}, {{0}, {60000}, {1000}, {39000}, {1000}}, "TT-T-"},
        {"system clock steps", {.minutes = 1}, {{0}, {1000, 3600}, {1000, -7200}, {58000}}, "T--T"},
        {"quiet spells",
         {},
         {{0}, {1999, 0, true}, {2000, 0, true}, {1}, {600000, 0, true}},
         "T-T-T"},
        {"a quiet spell leaves -m alone",
         {.minutes = 1},
         {{0}, {5000, 0, true}, {55000}, {1000}, {4000}},
         "TTT--"},
    };
    for (const auto &c : cases) {
        reset();
        x.at(UPTIME);
        ts::TestClock::wall = NOW;
        uint64_t uptime = UPTIME;
        std::string got;
        for (const Step &step : c.steps) {
            for (uint64_t t = 1000; !step.quiet && t < step.mono_ms; t += 1000) {
                x.at(uptime + t);
                ASSERT_EQ(run({inbound4(1, 0)}, c.o).size(), 1u) << c.name;
            }
            uptime += step.mono_ms;
            x.at(uptime);
            ts::TestClock::wall.tv_sec += step.wall_s;
            const auto out = run({inbound4(1, 0)}, c.o);
            ASSERT_EQ(out.size(), 1u) << c.name;
            const Parsed p = parse(out[0]);
            ASSERT_EQ(p.error, "") << c.name;
            got += p.has_templates() ? 'T' : '-';
            EXPECT_EQ(p.count, p.has_templates() ? 5 : 1) << c.name;
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// ---- Sending ------------------------------------------------------------------------------------

TEST_F(V9, VerboseLogsTheLengthBeforeTheTraceAndTheTotalAtTheFlush) {
    ts::LogCapture log;
    EXPECT_EQ(run({inbound4(10, 0)}, {.verbose = 1}).size(), 1u);
    ASSERT_GE(log.lines.size(), 3u);
    EXPECT_EQ(log.lines[0].text, "Sending flow packet len = 280");
    EXPECT_EQ(log.lines[1].text, "<PACKET> VER 9 COUNT 5");
    EXPECT_EQ(log.lines.back().text, "flows_exported = 5"); // templates counted too
    for (const auto &l : log.lines)
        EXPECT_EQ(l.pri, LOG_DEBUG);
}

// Without a socket the datagrams are still assembled, traced and numbered; nothing is counted
// as sent.
TEST_F(V9, NoSocketAssemblesTracesAndAdvancesTheSequence) {
    ts::LogCapture log;
    EXPECT_EQ(v9({inbound4(10, 0)}, -1, {.direction = 0, .verbose = 1, .source_id = 0}), 0);
    EXPECT_EQ(x.env.counters.datagrams, 0u);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0].text, "<PACKET> VER 9 COUNT 5"); // traced, no "Sending" line
    const auto *z = dynamic_cast<const ZeqExporter *>(x.exporter.get());
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->last_datagram().size(), 280u);
    EXPECT_EQ(parse(Bytes(z->last_datagram().begin(), z->last_datagram().end())).error, "");
    const auto out = run({inbound4(10, 0)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(parse(out[0]).sequence, 1u);
}

// A failed send loses its own datagram and nothing more: the states after it go into the next
// one. Either way the sequence number is spent, and the failed datagram is not traced.
TEST_F(V9, FailedSendLosesOnlyItsDatagram) {
    const int unconnected = socket(AF_INET, SOCK_DGRAM, 0); // send fails: no destination
    ASSERT_GE(unconnected, 0);
    const std::string err = "Destination address required";
    struct Case {
        const char *name;
        size_t states; // two-way IPv6 states; 30 make two datagrams a direction (18 and 12)
        std::vector<std::string> failures;
        uint64_t lost; // data records
        uint32_t next_sequence;
    } cases[] = {{"last datagrams", 1, {"send: " + err, "send: " + err}, 2, 2},
                 {"room checks, then the flush",
                  30,
                  {"send : " + err, "send : " + err, "send: " + err, "send: " + err},
                  60,
                  4}};
    uint64_t uptime = UPTIME;
    for (const auto &c : cases) {
        reset();
        x.at(uptime += 1000); // a second on: the `send:` lines of the case before held none back
        x.env.counters = {};
        use_collector(x.env, x.pair.tx, "127.0.0.1"); // its warning afresh: at most one a minute
        ts::LogCapture log;
        EXPECT_EQ(v9(std::vector(c.states, inbound6()), unconnected, {.verbose = 1}), 0) << c.name;
        std::vector<std::string> sending, failures, warnings;
        for (const auto &l : log.lines) {
            if (l.text.rfind("Sending flow packet len = ", 0) == 0) sending.push_back(l.text);
            if (l.text.rfind("send", 0) == 0) {
                failures.push_back(l.text);
                EXPECT_EQ(l.pri, LOG_DEBUG);
            }
            if (l.pri == LOG_WARNING) warnings.push_back(l.text);
            EXPECT_NE(l.text.rfind("<PACKET>", 0), 0u) << c.name << ": a lost datagram is traced";
        }
        EXPECT_EQ(sending.size(), c.failures.size()) << c.name;
        EXPECT_EQ(failures, c.failures) << c.name;
        EXPECT_EQ(warnings, std::vector<std::string>{"Sending to 127.0.0.1 failed: " + err})
            << c.name << ": one warning a minute";
        EXPECT_EQ(x.env.counters.send_failed, c.failures.size()) << c.name;
        EXPECT_EQ(x.env.counters.flows_lost, c.lost) << c.name;
        EXPECT_EQ(x.env.counters.datagrams, 0u) << c.name;
        const auto out = run({inbound4(10, 0)});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(parse(out[0]).sequence, c.next_sequence) << c.name;
    }
    close(unconnected);
}

TEST_F(V9, PendingSocketErrorIsClearedBeforeSending) {
    // A collector that is not there yet leaves ECONNREFUSED pending on the connected socket; the
    // query takes it, so the next datagram is still sent.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(9); // nothing listens here in the test's namespace
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(v9({inbound4(10, 0)}, s), 1);
    ASSERT_TRUE(ts::error_pending(s)); // the port-unreachable answer, back over loopback
    EXPECT_EQ(v9({inbound4(10, 0)}, s), 1);
    EXPECT_EQ(x.env.counters.pending_errors, 1u);
    EXPECT_EQ(x.env.counters.datagrams, 2u);
    EXPECT_EQ(x.env.counters.send_failed, 0u);
    close(s);
}

} // namespace
