// SPDX-License-Identifier: BSD-2-Clause
// IPFIX messages of the ipfix exporter: golden bytes, the NAT rule, sequence numbers, template
// schedule, room, and the trace walk over good and damaged messages.
// Runs where 127.0.0.0/8 is routed through lo (index 1) and every other address through nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ipfix.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

const timeval WALL{1700000000, 500000}; // 2023-11-14T22:13:20.5 UTC
constexpr uint64_t UPTIME = 100500;     // the exporter started 100.5 s before

bool in_netns() { return std::getenv("TALLYD_NO_NETNS") == nullptr; }

uint16_t be16(const Bytes &b, size_t off) {
    return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}
uint32_t be32(const Bytes &b, size_t off) {
    return uint32_t{be16(b, off)} << 16 | be16(b, off + 2);
}

// ---- A strict reader of what the exporter sent -------------------------------------------------
struct Set {
    uint16_t id = 0;
    std::vector<size_t> records; // offsets in the message
};
struct Parsed {
    std::string error; // empty when the message is well formed
    uint32_t secs = 0, sequence = 0, domain = 0;
    std::vector<Set> sets;
    size_t data_records = 0;
    bool has_templates() const { return !sets.empty() && sets[0].id == 2; }
};

size_t record_length(uint16_t id) { return id == 2 ? 0 : ipfix_data_length(id); }

// What the collectors rely on: version 10, a length equal to the datagram, set lengths that are
// multiples of 4 and add up to the message, templates first and exactly as sent, records of the
// set's template back to back, zero pad shorter than a record, and at least one data record.
Parsed parse(const Bytes &d) {
    Parsed p;
    if (d.size() < 16 || d.size() > IPFIX_MAX_MESSAGE)
        return p.error = "size " + std::to_string(d.size()), p;
    if (be16(d, 0) != 10) return p.error = "version", p;
    if (be16(d, 2) != d.size()) return p.error = "length", p;
    p.secs = be32(d, 4);
    p.sequence = be32(d, 8);
    p.domain = be32(d, 12);
    size_t off = 16;
    while (off < d.size()) {
        if (d.size() - off < 4) return p.error = "cut set header", p;
        Set s;
        s.id = be16(d, off);
        const size_t len = be16(d, off + 2);
        if (len < 4 || len % 4 != 0 || off + len > d.size())
            return p.error = "set length " + std::to_string(len), p;
        if (s.id == 2) {
            if (off != 16) return p.error = "templates not first", p;
            if (len != IPFIX_TEMPLATE_SET_LEN) return p.error = "template set length", p;
        } else {
            const size_t rl = record_length(s.id);
            if (rl == 0) return p.error = "set id " + std::to_string(s.id), p;
            size_t r = off + 4;
            for (; r + rl <= off + len; r += rl)
                s.records.push_back(r);
            if (off + len - r >= 4) return p.error = "pad too long", p;
            for (; r < off + len; r++)
                if (d[r] != 0) return p.error = "non-zero pad", p;
            if (s.records.empty()) return p.error = "empty set", p;
            p.data_records += s.records.size();
        }
        off += len;
        p.sets.push_back(s);
    }
    if (p.data_records == 0) return p.error = "no data record", p;
    return p;
}

// An exporter on a loopback socket pair, at a reading the test sets.
struct Rig {
    ts::SocketPair sp;
    ExportEnv env;
    IpfixExporter ex{env};
    explicit Rig(int refresh_packets = 1000, int refresh_minutes = 30) {
        use_collector(env, sp.tx, "test");
        env.settings.version = 10;
        env.settings.source_id = 0x01020304;
        env.settings.refresh_packets = refresh_packets;
        env.settings.refresh_minutes = refresh_minutes;
        env.now.wall = WALL;
        env.now.uptime_ms = UPTIME;
    }
    std::vector<Bytes> run(const std::vector<pfsync_state> &states) {
        for (const auto &s : states)
            ex.add_state(s);
        ex.flush();
        return sp.drain();
    }
};

// ---- States ------------------------------------------------------------------------------------
struct Spec {
    uint8_t af = PFSYNC_AF_INET;
    uint8_t dir = PF_OUT;
    const char *lan = "127.0.0.1";
    uint16_t lan_port = 0x494a;
    const char *gwy = nullptr; // nullptr: untranslated (lan's copy)
    uint16_t gwy_port = 0;     // 0: lan's port
    const char *ext = "198.51.100.7";
    uint16_t ext_port = 80;
    uint64_t p0 = 10, p1 = 0;
    uint64_t b0 = 1000, b1 = 0;
};
pfsync_state state(const Spec &sp) {
    ts::StateSpec s;
    s.af = sp.af;
    s.proto = sp.af == PFSYNC_AF_INET ? 6 : 17;
    s.dir = sp.dir;
    s.lan = sp.lan;
    s.lan_port = sp.lan_port;
    s.ext = sp.ext;
    s.ext_port = sp.ext_port;
    s.pkts0 = sp.p0;
    s.pkts1 = sp.p1;
    s.bytes0 = sp.b0;
    s.bytes1 = sp.b1;
    pfsync_state st = ts::make_state(s);
    st.gwy = st.lan;
    if (sp.gwy != nullptr)
        st.gwy.addr = sp.af == PFSYNC_AF_INET ? ts::addr4(sp.gwy) : ts::addr6(sp.gwy);
    if (sp.gwy_port != 0) ts::set_port(st.gwy, sp.gwy_port);
    return st;
}

// Kinds of state by what they add: template and records.
pfsync_state kind(uint16_t tid, int records, unsigned salt = 0) {
    Spec s;
    const bool v6 = tid >= IPFIX_TID_IPV6;
    s.af = v6 ? PFSYNC_AF_INET6 : PFSYNC_AF_INET;
    s.lan = v6 ? "::1" : "127.0.0.1";
    s.ext = v6 ? "2001:db8::7" : "198.51.100.7";
    if (tid % 2 == 1) s.gwy = v6 ? "2001:db8:ffff::1" : "203.0.113.5";
    s.lan_port = static_cast<uint16_t>(1000 + salt);
    s.p1 = records == 2 ? 5 : 0;
    s.b1 = records == 2 ? 500 : 0;
    return state(s);
}

// ---- Golden bytes ------------------------------------------------------------------------------

TEST(Golden, HeaderAndTemplateSet) {
    Rig rig;
    const auto msgs = rig.run({state({})});
    ASSERT_EQ(msgs.size(), 1u);
    const Bytes &m = msgs[0];
    ASSERT_EQ(m.size(), 16u + 244 + 4 + 50 + 2);
    const Bytes want = {
        0x00, 0x0a,             // version 10
        0x01, 0x3c,             // length 316
        0x65, 0x53, 0xf1, 0x00, // export time 1700000000
        0x00, 0x00, 0x00, 0x00, // sequence: no data record before
        0x01, 0x02, 0x03, 0x04, // observation domain (-e)
        0x00, 0x02, 0x00, 0xf4, // template set, 244 bytes
        0x01, 0x00, 0x00, 0x0c, // template 256 (IPv4), 12 fields
        0x00, 0x01, 0x00, 0x08, // octetDeltaCount, 8
        0x00, 0x02, 0x00, 0x08, // packetDeltaCount, 8
        0x00, 0x98, 0x00, 0x08, // flowStartMilliseconds, 8
        0x00, 0x99, 0x00, 0x08, // flowEndMilliseconds, 8
        0x00, 0x08, 0x00, 0x04, // sourceIPv4Address, 4
        0x00, 0x0c, 0x00, 0x04, // destinationIPv4Address, 4
        0x00, 0x07, 0x00, 0x02, // sourceTransportPort, 2
        0x00, 0x0b, 0x00, 0x02, // destinationTransportPort, 2
        0x00, 0x0a, 0x00, 0x02, // ingressInterface, 2 (reduced-size)
        0x00, 0x0e, 0x00, 0x02, // egressInterface, 2 (reduced-size)
        0x00, 0x04, 0x00, 0x01, // protocolIdentifier, 1
        0x00, 0x3d, 0x00, 0x01, // flowDirection, 1
        0x01, 0x01, 0x00, 0x10, // template 257 (IPv4 NAT), 16 fields
        0x00, 0x01, 0x00, 0x08, // octetDeltaCount, 8
        0x00, 0x02, 0x00, 0x08, // packetDeltaCount, 8
        0x00, 0x98, 0x00, 0x08, // flowStartMilliseconds, 8
        0x00, 0x99, 0x00, 0x08, // flowEndMilliseconds, 8
        0x00, 0x08, 0x00, 0x04, // sourceIPv4Address, 4
        0x00, 0x0c, 0x00, 0x04, // destinationIPv4Address, 4
        0x00, 0x07, 0x00, 0x02, // sourceTransportPort, 2
        0x00, 0x0b, 0x00, 0x02, // destinationTransportPort, 2
        0x00, 0x0a, 0x00, 0x02, // ingressInterface, 2 (reduced-size)
        0x00, 0x0e, 0x00, 0x02, // egressInterface, 2 (reduced-size)
        0x00, 0x04, 0x00, 0x01, // protocolIdentifier, 1
        0x00, 0x3d, 0x00, 0x01, // flowDirection, 1
        0x00, 0xe1, 0x00, 0x04, // postNATSourceIPv4Address, 4
        0x00, 0xe2, 0x00, 0x04, // postNATDestinationIPv4Address, 4
        0x00, 0xe3, 0x00, 0x02, // postNAPTSourceTransportPort, 2
        0x00, 0xe4, 0x00, 0x02, // postNAPTDestinationTransportPort, 2
        0x01, 0x02, 0x00, 0x0c, // template 258 (IPv6), 12 fields
        0x00, 0x01, 0x00, 0x08, // octetDeltaCount, 8
        0x00, 0x02, 0x00, 0x08, // packetDeltaCount, 8
        0x00, 0x98, 0x00, 0x08, // flowStartMilliseconds, 8
        0x00, 0x99, 0x00, 0x08, // flowEndMilliseconds, 8
        0x00, 0x1b, 0x00, 0x10, // sourceIPv6Address, 16
        0x00, 0x1c, 0x00, 0x10, // destinationIPv6Address, 16
        0x00, 0x07, 0x00, 0x02, // sourceTransportPort, 2
        0x00, 0x0b, 0x00, 0x02, // destinationTransportPort, 2
        0x00, 0x0a, 0x00, 0x02, // ingressInterface, 2 (reduced-size)
        0x00, 0x0e, 0x00, 0x02, // egressInterface, 2 (reduced-size)
        0x00, 0x04, 0x00, 0x01, // protocolIdentifier, 1
        0x00, 0x3d, 0x00, 0x01, // flowDirection, 1
        0x01, 0x03, 0x00, 0x10, // template 259 (IPv6 NAT), 16 fields
        0x00, 0x01, 0x00, 0x08, // octetDeltaCount, 8
        0x00, 0x02, 0x00, 0x08, // packetDeltaCount, 8
        0x00, 0x98, 0x00, 0x08, // flowStartMilliseconds, 8
        0x00, 0x99, 0x00, 0x08, // flowEndMilliseconds, 8
        0x00, 0x1b, 0x00, 0x10, // sourceIPv6Address, 16
        0x00, 0x1c, 0x00, 0x10, // destinationIPv6Address, 16
        0x00, 0x07, 0x00, 0x02, // sourceTransportPort, 2
        0x00, 0x0b, 0x00, 0x02, // destinationTransportPort, 2
        0x00, 0x0a, 0x00, 0x02, // ingressInterface, 2 (reduced-size)
        0x00, 0x0e, 0x00, 0x02, // egressInterface, 2 (reduced-size)
        0x00, 0x04, 0x00, 0x01, // protocolIdentifier, 1
        0x00, 0x3d, 0x00, 0x01, // flowDirection, 1
        0x01, 0x19, 0x00, 0x10, // postNATSourceIPv6Address, 16
        0x01, 0x1a, 0x00, 0x10, // postNATDestinationIPv6Address, 16
        0x00, 0xe3, 0x00, 0x02, // postNAPTSourceTransportPort, 2
        0x00, 0xe4, 0x00, 0x02, // postNAPTDestinationTransportPort, 2
        0x01, 0x00, 0x00, 0x38, // data set 256, 56 bytes: one record and 2 pad bytes
    };
    EXPECT_EQ(Bytes(m.begin(), m.begin() + static_cast<long>(want.size())), want);
    EXPECT_EQ(m[314], 0);
    EXPECT_EQ(m[315], 0);
}

// The first data record of the message a state makes, with the lookups of this namespace.
Bytes first_record(const pfsync_state &s) {
    Rig rig;
    const auto msgs = rig.run({s});
    if (msgs.size() != 1) return {};
    const Parsed p = parse(msgs[0]);
    if (!p.error.empty() || p.sets.size() < 2) return {};
    const size_t at = p.sets[1].records[0];
    return Bytes(msgs[0].begin() + static_cast<long>(at),
                 msgs[0].begin() + static_cast<long>(at + record_length(p.sets[1].id)));
}

// Index fields are unknown outside the test namespace: take them from what came. They are the
// reduced-size ingressInterface and egressInterface, two bytes each.
void same_indexes(Bytes &want, const Bytes &got, size_t in_off) {
    constexpr size_t INDEX_BYTES = 4;
    if (in_netns() || got.size() < in_off + INDEX_BYTES || want.size() < in_off + INDEX_BYTES)
        return;
    for (size_t i = in_off; i < in_off + INDEX_BYTES; ++i)
        want[i] = got[i];
}

TEST(Golden, Ipv4Record) {
    // outbound, untranslated: lan 127.0.0.1:0x494a -> ext 198.51.100.7:80, 10 packets
    const Bytes got = first_record(state({}));
    Bytes want = {
        0,    0,    0,    0,
        0,    0,    0x03, 0xe8, // octetDeltaCount 1000
        0,    0,    0,    0,
        0,    0,    0,    0x0a, // packetDeltaCount 10
        0,    0,    1,    0x8b,
        0xcf, 0xe4, 0x7f, 0x94, // flowStartMilliseconds 1699999940500 (60 s ago)
        0,    0,    1,    0x8b,
        0xcf, 0xe5, 0x69, 0xf4, // flowEndMilliseconds 1700000000500 (now)
        127,  0,    0,    1,    // sourceIPv4Address: lan
        198,  51,   100,  7,    // destinationIPv4Address: ext
        0x49, 0x4a,             // sourceTransportPort
        0x00, 0x50,             // destinationTransportPort 80
        0,    1,                // ingressInterface: lo
        0,    0,                // egressInterface: no route
        6,                      // protocolIdentifier TCP
        1,                      // flowDirection egress
    };
    same_indexes(want, got, 44);
    EXPECT_EQ(got, want);
}

TEST(Golden, Ipv4NatRecord) {
    // outbound nat: lan 127.0.0.1:0x494a leaves as gwy 203.0.113.5:40000
    Spec s;
    s.gwy = "203.0.113.5";
    s.gwy_port = 40000;
    const Bytes got = first_record(state(s));
    Bytes want = {
        0,    0,    0,   0,    0,    0,    0x03, 0xe8, // octetDeltaCount 1000
        0,    0,    0,   0,    0,    0,    0,    0x0a, // packetDeltaCount 10
        0,    0,    1,   0x8b, 0xcf, 0xe4, 0x7f, 0x94, // flowStartMilliseconds 1699999940500
        0,    0,    1,   0x8b, 0xcf, 0xe5, 0x69, 0xf4, // flowEndMilliseconds 1700000000500
        127,  0,    0,   1,                            // sourceIPv4Address: lan, as it reached pf
        198,  51,   100, 7,                            // destinationIPv4Address: ext
        0x49, 0x4a,                                    // sourceTransportPort
        0x00, 0x50,                                    // destinationTransportPort 80
        0,    1,                                       // ingressInterface: lo
        0,    0,                                       // egressInterface: no route
        6,                                             // protocolIdentifier TCP
        1,                                             // flowDirection egress
        203,  0,    113, 5,                            // postNATSourceIPv4Address: gwy
        198,  51,   100, 7,                            // postNATDestinationIPv4Address: ext
        0x9c, 0x40,                                    // postNAPTSourceTransportPort 40000
        0x00, 0x50,                                    // postNAPTDestinationTransportPort 80
    };
    same_indexes(want, got, 44);
    EXPECT_EQ(got, want);
}

TEST(Golden, Ipv6Record) {
    // inbound UDP, untranslated: ext [2001:db8::7]:0x494a -> lan [::1]:53, counters above 2^32
    Spec s;
    s.af = PFSYNC_AF_INET6;
    s.dir = PF_IN;
    s.lan = "::1";
    s.lan_port = 53;
    s.ext = "2001:db8::7";
    s.ext_port = 0x494a;
    s.p0 = 0x100000005;
    s.b0 = 0x123456789abcdef0;
    const Bytes got = first_record(state(s));
    Bytes want = {
        0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, // octetDeltaCount
        0,    0,    0,    1,    0,    0,    0,    5,    // packetDeltaCount 2^32 + 5
        0,    0,    1,    0x8b, 0xcf, 0xe4, 0x7f, 0x94, // flowStartMilliseconds
        0,    0,    1,    0x8b, 0xcf, 0xe5, 0x69, 0xf4, // flowEndMilliseconds
        0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    7, // sourceIPv6Address: ext
        0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    1, // destinationIPv6Address
        0x49, 0x4a,                                  // sourceTransportPort
        0x00, 0x35,                                  // destinationTransportPort 53
        0,    0,                                     // ingressInterface: no route
        0,    1,                                     // egressInterface: lo
        17,                                          // protocolIdentifier UDP
        0,                                           // flowDirection ingress
    };
    same_indexes(want, got, 68);
    EXPECT_EQ(got, want);
}

TEST(Golden, Ipv6NatRecord) {
    // inbound rdr: ext [2001:db8::7]:0x494a asks gwy [2001:db8:ffff::1]:80, served by lan [::1]:53
    Spec s;
    s.af = PFSYNC_AF_INET6;
    s.dir = PF_IN;
    s.lan = "::1";
    s.lan_port = 53;
    s.gwy = "2001:db8:ffff::1";
    s.gwy_port = 80;
    s.ext = "2001:db8::7";
    s.ext_port = 0x494a;
    const Bytes got = first_record(state(s));
    Bytes want = {
        0,    0,    0,    0,    0,    0,    0x03, 0xe8, // octetDeltaCount 1000
        0,    0,    0,    0,    0,    0,    0,    0x0a, // packetDeltaCount 10
        0,    0,    1,    0x8b, 0xcf, 0xe4, 0x7f, 0x94, // flowStartMilliseconds
        0,    0,    1,    0x8b, 0xcf, 0xe5, 0x69, 0xf4, // flowEndMilliseconds
        0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    7, // sourceIPv6Address: ext
        0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0,    0,
        0,    0,    0,    0,    0,    0,    0,    1, // destination: gwy
        0x49, 0x4a,                                  // sourceTransportPort
        0x00, 0x50,                                  // destinationTransportPort: gwy's 80
        0,    0,                                     // ingressInterface: ext has no route
        0,    1,                                     // egressInterface: lan is lo
        17,                                          // protocolIdentifier UDP
        0,                                           // flowDirection ingress
        0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    7, // postNATSource: ext
        0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    1, // postNATDestination: lan
        0x49, 0x4a,                                  // postNAPTSourceTransportPort
        0x00, 0x35,                                  // postNAPTDestinationTransportPort: lan's 53
    };
    same_indexes(want, got, 68);
    EXPECT_EQ(got, want);
}

// ---- Which address is which --------------------------------------------------------------------

struct NatCase {
    const char *name;
    uint8_t dir; // PF_OUT: nat of an inside client; PF_IN: rdr to an inside server
    int flow;    // 0 forward, 1 reverse
    const char *src, *dst, *post_src, *post_dst;
    uint16_t sport, dport, post_sport, post_dport;
    uint8_t direction;
};
// lan 127.0.0.1:1000, gwy 203.0.113.5:2000, ext 198.51.100.7:3000.
const NatCase NAT_CASES[] = {
    {"nat flow out", PF_OUT, 0, "127.0.0.1", "198.51.100.7", "203.0.113.5", "198.51.100.7", 1000,
     3000, 2000, 3000, 1},
    {"nat flow in", PF_OUT, 1, "198.51.100.7", "203.0.113.5", "198.51.100.7", "127.0.0.1", 3000,
     2000, 3000, 1000, 0},
    {"rdr flow in", PF_IN, 0, "198.51.100.7", "203.0.113.5", "198.51.100.7", "127.0.0.1", 3000,
     2000, 3000, 1000, 0},
    {"rdr flow out", PF_IN, 1, "127.0.0.1", "198.51.100.7", "203.0.113.5", "198.51.100.7", 1000,
     3000, 2000, 3000, 1},
};

void PrintTo(const NatCase &c, std::ostream *os) { *os << c.name; }
std::string case_name(const char *s) {
    std::string n;
    for (; *s != '\0'; s++)
        if (std::isalnum(static_cast<unsigned char>(*s))) n += *s;
    return n;
}

class Nat : public ::testing::TestWithParam<NatCase> {};

TEST_P(Nat, PreAndPostNatEndpoints) {
    const NatCase &c = GetParam();
    Spec s;
    s.dir = c.dir;
    s.lan_port = 1000;
    s.gwy = "203.0.113.5";
    s.gwy_port = 2000;
    s.ext_port = 3000;
    s.p0 = c.flow == 0 ? 10 : 0;
    s.p1 = c.flow == 1 ? 20 : 0;
    s.b1 = 2000;
    const Bytes r = first_record(state(s));
    ASSERT_EQ(r.size(), sizeof(IPFIX_IPV4_NAT_DATA));
    IPFIX_IPV4_NAT_DATA d;
    std::memcpy(&d, r.data(), sizeof d);
    auto a = [](const char *t) {
        const pf_addr x = ts::addr4(t);
        return Bytes(x.addr8, x.addr8 + 4);
    };
    auto port = [](const uint8_t(&p)[2]) { return wire::load_be16(p); };
    EXPECT_EQ(Bytes(d.src_ip, d.src_ip + 4), a(c.src));
    EXPECT_EQ(Bytes(d.dst_ip, d.dst_ip + 4), a(c.dst));
    EXPECT_EQ(Bytes(d.post_src_ip, d.post_src_ip + 4), a(c.post_src));
    EXPECT_EQ(Bytes(d.post_dst_ip, d.post_dst_ip + 4), a(c.post_dst));
    EXPECT_EQ(port(d.src_port), c.sport);
    EXPECT_EQ(port(d.dst_port), c.dport);
    EXPECT_EQ(port(d.post_src_port), c.post_sport);
    EXPECT_EQ(port(d.post_dst_port), c.post_dport);
    EXPECT_EQ(d.direction, c.direction);
    // The indexes are those of lan and ext, whichever way the flow runs; gwy is never looked up.
    if (in_netns()) {
        const bool out = c.direction == 1;
        EXPECT_EQ(wire::load_be16(d.in_index), out ? 1u : 0u);
        EXPECT_EQ(wire::load_be16(d.out_index), out ? 0u : 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ipfix, Nat, ::testing::ValuesIn(NAT_CASES),
                         [](const auto &tc) { return case_name(tc.param.name); });

TEST(Nat, PortOnlyAndAddressOnlyTranslationUseTheNatTemplate) {
    Spec port_only;
    port_only.gwy_port = 2000;
    Spec address_only;
    address_only.gwy = "203.0.113.5";
    for (const Spec &s : {port_only, address_only}) {
        Rig rig;
        const auto msgs = rig.run({state(s)});
        ASSERT_EQ(msgs.size(), 1u);
        const Parsed p = parse(msgs[0]);
        ASSERT_EQ(p.error, "");
        EXPECT_EQ(p.sets.back().id, IPFIX_TID_IPV4_NAT);
    }
}

// ---- Selection ---------------------------------------------------------------------------------

TEST(Selection, SilentStatesAndTheDirectionSettingArePassedOver) {
    Rig rig;
    rig.env.settings.direction = PF_IN;
    Spec silent;
    silent.p0 = 0;
    Spec in;
    in.dir = PF_IN;
    const auto msgs = rig.run({state(silent), state({}), state(in)});
    ASSERT_EQ(msgs.size(), 1u);
    const Parsed p = parse(msgs[0]);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.data_records, 1u);
    EXPECT_EQ(rig.env.counters.skipped_silent, 1u);
    EXPECT_EQ(rig.env.counters.skipped_direction, 1u);
    EXPECT_EQ(rig.env.counters.flows, 1u);
}

// ---- Sequence numbers and templates ------------------------------------------------------------

TEST(Sequence, CountsDataRecordsOfEveryMessageFailedOnesToo) {
    std::signal(SIGPIPE, SIG_IGN);
    Rig rig(2); // templates in messages 0, 2, 4
    ts::SocketPair shut;
    ASSERT_EQ(shutdown(shut.tx, SHUT_WR), 0);
    const pfsync_state two = kind(IPFIX_TID_IPV4, 2), one = kind(IPFIX_TID_IPV6_NAT, 1);
    struct Step {
        std::vector<pfsync_state> states;
        bool fails;
    } steps[] = {
        {{two, two, two}, false}, // 6 records
        {{one, one}, true},       // 2 records that never arrive
        {{two}, false},
        {{one}, false},
    };
    for (const Step &s : steps) {
        rig.env.collectors[0].sock = s.fails ? shut.tx : rig.sp.tx;
        for (const auto &st : s.states)
            rig.ex.add_state(st);
        rig.ex.flush();
    }
    const auto msgs = rig.sp.drain();
    ASSERT_EQ(msgs.size(), 3u);
    const uint32_t want_seq[] = {0, 8, 10};
    // The failed send counts as a refusal: the messages after it carry the templates again.
    const bool want_templates[] = {true, true, true};
    for (size_t i = 0; i < msgs.size(); i++) {
        const Parsed p = parse(msgs[i]);
        ASSERT_EQ(p.error, "") << i;
        EXPECT_EQ(p.sequence, want_seq[i]) << i;
        EXPECT_EQ(p.has_templates(), want_templates[i]) << i;
        EXPECT_EQ(p.domain, 0x01020304u);
        EXPECT_EQ(p.secs, 1700000000u);
    }
    EXPECT_EQ(rig.env.counters.send_failed, 1u);
    EXPECT_EQ(rig.env.counters.flows_lost, 2u);
    EXPECT_EQ(rig.env.counters.flows, 9u);
    EXPECT_EQ(rig.env.counters.datagrams, 3u);
}

TEST(Templates, EveryPMessagesByCount) {
    Rig rig(3);
    for (int i = 0; i < 8; i++) {
        rig.ex.add_state(state({}));
        rig.ex.flush();
    }
    const auto msgs = rig.sp.drain();
    ASSERT_EQ(msgs.size(), 8u);
    for (size_t i = 0; i < msgs.size(); i++)
        EXPECT_EQ(parse(msgs[i]).has_templates(), i % 3 == 0) << i;
}

// One message a second in between (not shown), but before a step that is quiet: the first
// message after a quiet spell carries them as well.
TEST(Templates, AtLeastEveryMMinutesOfUptimeAndAfterAQuietSpell) {
    Rig rig(1000, 1);
    const struct {
        uint64_t uptime;
        bool templates;
        bool quiet = false;
    } steps[] = {
        {0, true},             // the first message
        {59999, false},        // a minute less a millisecond after the last templates
        {60000, true},         // a minute
        {60001, false},        // counted from the last templates, not the first
        {119999, false},       //
        {120000, true},        //
        {121999, false, true}, // quiet for less than 2 s
        {124000, true, true},  // 2 s
        {180000, true},        // a minute after the last by -m: quiet spells leave -m alone
        {500000, true, true},  // long idle
    };
    uint64_t last = 0;
    for (const auto &s : steps) {
        for (uint64_t t = last + 1000; !s.quiet && t < s.uptime; t += 1000) {
            rig.env.now.uptime_ms = t;
            ASSERT_EQ(rig.run({state({})}).size(), 1u);
        }
        last = rig.env.now.uptime_ms = s.uptime;
        rig.ex.add_state(state({}));
        rig.ex.flush();
        const auto msgs = rig.sp.drain();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(parse(msgs[0]).has_templates(), s.templates) << s.uptime;
    }
}

// ---- Room ---------------------------------------------------------------------------------------

struct Kind {
    uint16_t tid;
    int records;
};
// Sizes of the messages that states of these kinds make, in one run.
std::vector<size_t> sizes(const std::vector<Kind> &kinds) {
    Rig rig;
    unsigned salt = 0;
    for (const Kind &k : kinds)
        rig.ex.add_state(kind(k.tid, k.records, salt++));
    rig.ex.flush();
    std::vector<size_t> out;
    for (const auto &m : rig.sp.drain()) {
        EXPECT_EQ(parse(m).error, "");
        out.push_back(m.size());
    }
    return out;
}

TEST(Room, ARecordGoesInWhileItsRoomFits) {
    // A message holds the records of one template, placed a record at a time, so that every full
    // message of a template is of one size. Templates (16 + 244) and a set of eleven IPv4 pairs:
    // 260 + 4 + 1100 = 1364 bytes. Another pair: its first record (50 + 3 pad) still goes in
    // (1414, padded to 1416), its second would pass 1452 and opens a new message (no templates
    // there, the first one had them): 16 + 4 + 50 + 2 pad.
    const std::vector<Kind> base(11, Kind{256, 2});
    EXPECT_EQ(sizes(base), std::vector<size_t>{1364});
    auto pair = base;
    pair.push_back({256, 2});
    EXPECT_EQ(sizes(pair), (std::vector<size_t>{1416, 16 + 4 + 50 + 2}));
    auto single = base;
    single.push_back({256, 1});
    EXPECT_EQ(sizes(single), std::vector<size_t>{1414 + 2});
    // The largest state (two IPv6 NAT records) goes into a message of its template, begun while
    // the first with the templates is open: with them too, since it may be finished first.
    auto largest = base;
    largest.push_back({259, 2});
    EXPECT_EQ(sizes(largest), (std::vector<size_t>{1364, 260 + 4 + 220}));
    // Without templates, full messages of IPv4 records hold 28 each: 16 + 4 + 1400.
    const std::vector<Kind> many(100, Kind{256, 2});
    const auto full = sizes(many);
    ASSERT_EQ(full.size(), 8u); // 200 records: 23 beside the templates, then 28 a message
    for (size_t i = 1; i + 1 < full.size(); i++)
        EXPECT_EQ(full[i], 1420u) << i;
}

TEST(Room, SeededRandomRunStaysWithinTheLimit) {
    Rig rig(7);
    std::mt19937 rng(20240611);
    std::vector<pfsync_state> states;
    size_t want_records = 0;
    for (unsigned i = 0; i < 3000; i++) {
        const uint16_t tid = static_cast<uint16_t>(256 + rng() % 4);
        const int records = 1 + static_cast<int>(rng() % 2);
        want_records += static_cast<size_t>(records);
        rig.ex.add_state(kind(tid, records, i));
        if (rng() % 500 == 0) rig.ex.flush();
    }
    rig.ex.flush();
    const auto msgs = rig.sp.drain();
    ASSERT_GT(msgs.size(), 100u);
    size_t records = 0;
    ts::LogCapture log;
    for (size_t i = 0; i < msgs.size(); i++) {
        const Parsed p = parse(msgs[i]);
        ASSERT_EQ(p.error, "") << i;
        EXPECT_EQ(p.sequence, records) << i;
        records += p.data_records;
        EXPECT_EQ(ipfix_print_message(msgs[i], 1), 0) << i;
    }
    EXPECT_EQ(records, want_records);
    for (const auto &l : log.lines)
        EXPECT_NE(l.text.rfind("ERROR", 0), 0u) << l.text;
}

// ---- Trace -------------------------------------------------------------------------------------

class Trace : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

Lines template_lines(int id, bool v6, bool nat) {
    Lines l = {"TID " + std::to_string(id) + " COUNT " + (nat ? "16" : "12"),
               "TYPE 1 LEN 8",
               "TYPE 2 LEN 8",
               "TYPE 152 LEN 8",
               "TYPE 153 LEN 8",
               v6 ? "TYPE 27 LEN 16" : "TYPE 8 LEN 4",
               v6 ? "TYPE 28 LEN 16" : "TYPE 12 LEN 4",
               "TYPE 7 LEN 2",
               "TYPE 11 LEN 2",
               "TYPE 10 LEN 2",
               "TYPE 14 LEN 2",
               "TYPE 4 LEN 1",
               "TYPE 61 LEN 1"};
    if (nat) {
        const Lines tail = {v6 ? "TYPE 281 LEN 16" : "TYPE 225 LEN 4",
                            v6 ? "TYPE 282 LEN 16" : "TYPE 226 LEN 4", "TYPE 227 LEN 2",
                            "TYPE 228 LEN 2"};
        l.insert(l.end(), tail.begin(), tail.end());
    }
    return l;
}

// An outbound nat state both ways and an untranslated IPv6 one one way: 16 + 244 + 136 + 84.
std::vector<pfsync_state> trace_states() {
    Spec nat;
    nat.gwy = "203.0.113.5";
    nat.gwy_port = 40000;
    nat.p1 = 20;
    nat.b1 = 2000;
    Spec v6;
    v6.af = PFSYNC_AF_INET6;
    v6.lan = "::1";
    v6.lan_port = 53;
    v6.ext = "2001:db8::7";
    v6.ext_port = 0x494a;
    return {state(nat), state(v6)};
}

// The two states go into messages of their own templates, both with the templates (the second
// was begun while the first, which has them, was open).
TEST_F(Trace, MessageLineForLine) {
    Rig rig;
    rig.env.settings.verbose = 1;
    ts::LogCapture log;
    for (const auto &s : trace_states())
        rig.ex.add_state(s);
    rig.ex.flush();
    const auto msgs = rig.sp.drain();
    ASSERT_EQ(msgs.size(), 2u);
    ASSERT_EQ(msgs[0].size(), 388u);
    ASSERT_EQ(msgs[1].size(), 340u);
    Lines templates = {"<SET> ID 2 LEN 244"};
    for (const auto &t : {template_lines(256, false, false), template_lines(257, false, true),
                          template_lines(258, true, false), template_lines(259, true, true)})
        templates.insert(templates.end(), t.begin(), t.end());
    Lines want = {"Sending flow packet len = 388", "<MESSAGE> VER 10 LEN 388",
                  "DOMAIN 16909060 SEQ 0", "EXPORT TIME 2023-11-14T22:13:20"};
    want.insert(want.end(), templates.begin(), templates.end());
    const Lines nat = {"<SET> ID 257 LEN 128",
                       "<RECORD>",
                       "FLOW 127.0.0.1:18762 -> 198.51.100.7:80",
                       "POSTNAT 203.0.113.5:40000 -> 198.51.100.7:80",
                       "DIRECTION 1 IP 4 PROTOCOL 6 IN 1 OUT 0",
                       "BYTES 1000 PACKETS 10",
                       "START 1699999940500 msecs FINISH 1700000000500 msecs",
                       "<RECORD>",
                       "FLOW 198.51.100.7:80 -> 203.0.113.5:40000",
                       "POSTNAT 198.51.100.7:80 -> 127.0.0.1:18762",
                       "DIRECTION 0 IP 4 PROTOCOL 6 IN 0 OUT 1",
                       "BYTES 2000 PACKETS 20",
                       "START 1699999940500 msecs FINISH 1700000000500 msecs",
                       "Sending flow packet len = 340",
                       "<MESSAGE> VER 10 LEN 340",
                       "DOMAIN 16909060 SEQ 2",
                       "EXPORT TIME 2023-11-14T22:13:20"};
    want.insert(want.end(), nat.begin(), nat.end());
    want.insert(want.end(), templates.begin(), templates.end());
    const Lines v6 = {"<SET> ID 258 LEN 80",
                      "<RECORD>",
                      "FLOW ::1:53 -> 2001:db8::7:18762",
                      "DIRECTION 1 IP 6 PROTOCOL 17 IN 1 OUT 0",
                      "BYTES 1000 PACKETS 10",
                      "START 1699999940500 msecs FINISH 1700000000500 msecs",
                      "flows_exported = 3"};
    want.insert(want.end(), v6.begin(), v6.end());
    Lines got = log.texts();
    if (!in_netns()) // indexes unknown there
        for (size_t i = 0; i < want.size() && i < got.size(); i++)
            if (want[i].rfind("DIRECTION ", 0) == 0) got[i] = want[i];
    EXPECT_EQ(got, want);
    for (const auto &l : log.lines)
        EXPECT_EQ(l.pri, LOG_DEBUG);

    // Quiet, or nothing to walk: no line.
    log.lines.clear();
    EXPECT_EQ(ipfix_print_message(msgs[0], 0), 0);
    EXPECT_EQ(ipfix_print_message({}, 1), 0);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(Trace, AFailedSendIsNotTraced) {
    std::signal(SIGPIPE, SIG_IGN);
    Rig rig;
    rig.env.settings.verbose = 1;
    ASSERT_EQ(shutdown(rig.sp.tx, SHUT_WR), 0);
    ts::LogCapture log;
    rig.ex.add_state(state({}));
    rig.ex.flush();
    const Lines got = log.texts();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "Sending flow packet len = 316");
    EXPECT_EQ(got[1], "send: Broken pipe");
    EXPECT_EQ(got[2].rfind("Sending to test failed: ", 0), 0u);
}

// ---- Messages that lie about themselves --------------------------------------------------------

struct Broken {
    const char *name;
    void (*mutate)(Bytes &); // applied to the trace message (468 bytes; data sets at 260, 388)
    const char *last;        // the line the walk ends with
    int result;
};

void set16(Bytes &d, size_t off, uint16_t v) {
    wire::store_be16(std::span(d).subspan(off).first<2>(), v);
}

const Broken BROKEN[] = {
    {"unknown set id", [](Bytes &d) { set16(d, 260, 600); }, "ERROR unknown TID", -1},
    {"options template set", [](Bytes &d) { set16(d, 260, 3); }, "ERROR unknown TID", -1},
    {"zero set length", [](Bytes &d) { set16(d, 262, 0); }, "ERROR bad set length", -1},
    {"set length 2", [](Bytes &d) { set16(d, 262, 2); }, "ERROR bad set length", -1},
    {"set length past the end", [](Bytes &d) { set16(d, 390, 84); }, "ERROR bad set length", -1},
    {"template set past the end", [](Bytes &d) { set16(d, 18, 0xfffc); }, "ERROR bad set length",
     -1},
    {"template longer than its set", [](Bytes &d) { set16(d, 22, 200); },
     "ERROR bad template length", -1},
    {"cut in the header",
     [](Bytes &d) {
         d.resize(10);
         set16(d, 2, 10);
     },
     "ERROR short message", -1},
    {"cut in a set header",
     [](Bytes &d) {
         d.resize(390);
         set16(d, 2, 390);
     },
     "ERROR short message", -1},
    {"cut in a record",
     [](Bytes &d) {
         d.resize(442);
         set16(d, 2, 442);
     },
     "ERROR bad set length", -1},
    {"length beyond the datagram", [](Bytes &d) { set16(d, 2, 469); }, "ERROR bad message length",
     -1},
    {"length short of the datagram", [](Bytes &d) { set16(d, 2, 16); }, "ERROR bad message length",
     -1},
    // a record set shortened to pad: the walk goes on with what the lengths say
    {"fewer records than sent",
     [](Bytes &d) {
         set16(d, 388, 258);
         set16(d, 390, 4);
         set16(d, 2, 392);
         d.resize(392);
     },
     "<SET> ID 258 LEN 4", 0},
};

void PrintTo(const Broken &b, std::ostream *os) { *os << b.name; }

class BrokenTrace : public Trace, public ::testing::WithParamInterface<Broken> {};

TEST_P(BrokenTrace, WalkStaysInsideTheMessage) {
    Rig rig;
    for (const auto &s : trace_states())
        rig.ex.add_state(s);
    rig.ex.flush();
    const auto msgs = rig.sp.drain();
    ASSERT_EQ(msgs.size(), 2u);
    // A message of two data sets: the first message and the second one's data set after it.
    Bytes d = msgs[0];
    d.insert(d.end(), msgs[1].begin() + 260, msgs[1].end());
    set16(d, 2, static_cast<uint16_t>(d.size()));
    ASSERT_EQ(d.size(), 468u);
    GetParam().mutate(d);
    d.shrink_to_fit(); // an exact allocation, so a sanitizer sees any read past the end
    ts::LogCapture log;
    EXPECT_EQ(ipfix_print_message(d, 1), GetParam().result);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().text, GetParam().last);
    EXPECT_LE(log.lines.size(), 86u); // at most the whole walk and one ERROR line
}

INSTANTIATE_TEST_SUITE_P(Ipfix, BrokenTrace, ::testing::ValuesIn(BROKEN),
                         [](const auto &tc) { return case_name(tc.param.name); });

} // namespace
