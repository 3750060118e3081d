// SPDX-License-Identifier: BSD-2-Clause
// Tests of the link step: each link header kind down to the pfsync message, the skip causes and
// their order, the link-type table, and the kernel filter on files and on a live veth.
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include "need.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netpacket/packet.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "link.h"
#include "linkwatch.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The message every golden frame carries: a pfsync header announcing no deletions.
const Bytes MESSAGE = {
    0x03,                   // version 3
    0x02,                   // af: IPv4
    0x03,                   // action: delete
    0x00,                   // count
    0xc0, 0xc1, 0xc2, 0xc3, // pf_chksum[0..3], recognisable
    0xc4, 0xc5, 0xc6, 0xc7, //
    0xc8, 0xc9, 0xca, 0xcb, //
    0xcc, 0xcd, 0xce, 0xcf, //
};

// pf's packet around it: 192.0.2.1 to 224.0.0.240, protocol 240, TTL 255, DF.
const Bytes IP = cat(
    {
        0x45,                   // version 4, IHL 5
        0x00,                   // tos
        0x00, 0x28,             // total length 40 = 20 + 20
        0x49, 0x4a,             // id
        0x40, 0x00,             // DF, offset 0
        0xff,                   // TTL 255
        0xf0,                   // protocol 240
        0x00, 0x00,             // checksum, not computed (offload)
        0xc0, 0x00, 0x02, 0x01, // source 192.0.2.1
        0xe0, 0x00, 0x00, 0xf0, // destination 224.0.0.240
    },
    MESSAGE);

const Bytes ETHER_ADDRS = {
    0x01, 0x00, 0x5e, 0x00, 0x00, 0xf0, // destination: 224.0.0.240's group address
    0x02, 0x00, 0x00, 0x00, 0x00, 0x01, // source
};

const Bytes EN10MB = cat(ETHER_ADDRS, {
                                          0x08, 0x00, // ethertype IPv4
                                      });
const Bytes EN10MB_TAG = cat(ETHER_ADDRS, {
                                              0x81, 0x00, // 802.1Q
                                              0x00, 0x64, // priority 0, VLAN 100
                                              0x08, 0x00, // ethertype IPv4
                                          });
const Bytes EN10MB_TAG2 = cat(ETHER_ADDRS, {
                                               0x88, 0xa8, // 802.1ad service tag
                                               0x00, 0xc8, // VLAN 200
                                               0x81, 0x00, // 802.1Q customer tag
                                               0x01, 0x2c, // VLAN 300
                                               0x08, 0x00, // ethertype IPv4
                                           });
const Bytes SLL = {
    0x00, 0x02,                         // packet type: multicast
    0x00, 0x01,                         // ARPHRD_ETHER
    0x00, 0x06,                         // address length
    0x02, 0x00, 0x00, 0x00, 0x00, 0x01, // source address
    0x00, 0x00,                         // address padding
    0x08, 0x00,                         // protocol IPv4
};
const Bytes SLL2 = {
    0x08, 0x00,                         // protocol IPv4
    0x00, 0x00,                         // reserved
    0x00, 0x00, 0x00, 0x02,             // interface index 2
    0x00, 0x01,                         // ARPHRD_ETHER
    0x02,                               // packet type: multicast
    0x06,                               // address length
    0x02, 0x00, 0x00, 0x00, 0x00, 0x01, // source address
    0x00, 0x00,                         // address padding
};
const Bytes NULL_LE = {
    0x02, 0x00, 0x00, 0x00, // AF_INET, little-endian capturing host
};
const Bytes NULL_BE = {
    0x00, 0x00, 0x00, 0x02, // AF_INET, big-endian capturing host
};
const Bytes LOOP = {
    0x00, 0x00, 0x00, 0x02, // AF_INET, network order always
};

struct Golden {
    const char *name;
    int dlt;
    Bytes header;
};

const Golden GOLDEN[] = {
    {"EN10MB", DLT_EN10MB, EN10MB},
    {"EN10MB_tag", DLT_EN10MB, EN10MB_TAG},
    {"EN10MB_tag2", DLT_EN10MB, EN10MB_TAG2},
    {"LINUX_SLL", DLT_LINUX_SLL, SLL},
    {"LINUX_SLL2", DLT_LINUX_SLL2, SLL2},
    {"RAW", DLT_RAW, {}},
    {"IPV4", DLT_IPV4, {}},
    {"NULL_le", DLT_NULL, NULL_LE},
    {"NULL_be", DLT_NULL, NULL_BE},
    {"LOOP", DLT_LOOP, LOOP},
};

void PrintTo(const Golden &g, std::ostream *os) { *os << g.name; }

LinkFrame decode(int dlt, const Bytes &frame) {
    const LinkType *lt = find_link_type(dlt);
    if (lt == nullptr) return LinkFrame{{}, {}, LinkSkip::count_};
    return lt->decode(frame);
}

class LinkGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(LinkGolden, DecodesToTheMessageAndSender) {
    const Golden &g = GetParam();
    Bytes frame = cat(g.header, IP);
    LinkFrame f = decode(g.dlt, frame);
    ASSERT_EQ(f.skip, LinkSkip::none) << link_skip_name(f.skip);
    EXPECT_EQ(f.message.data(), frame.data() + g.header.size() + 20);
    EXPECT_EQ(f.message.size(), MESSAGE.size());
    EXPECT_EQ(Bytes(f.sender, f.sender + 4), (Bytes{192, 0, 2, 1}));
    EXPECT_LE(g.header.size(), find_link_type(g.dlt)->max_header);
}

INSTANTIATE_TEST_SUITE_P(Link, LinkGolden, ::testing::ValuesIn(GOLDEN),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(Link, PfsyncFrameIsTheMessage) {
    LinkFrame f = decode(DLT_PFSYNC, MESSAGE);
    ASSERT_EQ(f.skip, LinkSkip::none);
    EXPECT_EQ(f.message.data(), MESSAGE.data());
    EXPECT_EQ(f.message.size(), MESSAGE.size());
    EXPECT_EQ(Bytes(f.sender, f.sender + 4), (Bytes{0, 0, 0, 0}));
}

// IP with changed fields; the defaults rebuild the golden packet.
struct Ip {
    uint8_t vhl = 0x45;
    int total_delta = 0; // added to the true total length
    uint16_t off = 0x4000;
    uint8_t ttl = 255;
    uint8_t proto = 240;
    size_t payload = 20;
    uint8_t src_last = 1;
    Bytes build() const {
        size_t hlen = size_t{static_cast<uint8_t>(vhl & 0x0f)} * 4;
        size_t body = hlen < 20 ? 20 : hlen; // an IHL below 5 still has the fixed header
        Bytes b(body + payload, 0);
        auto total = static_cast<uint16_t>(static_cast<int>(hlen + payload) + total_delta);
        b[0] = vhl;
        b[2] = static_cast<uint8_t>(total >> 8);
        b[3] = static_cast<uint8_t>(total);
        b[4] = 0x49;
        b[5] = 0x4a;
        b[6] = static_cast<uint8_t>(off >> 8);
        b[7] = static_cast<uint8_t>(off);
        b[8] = ttl;
        b[9] = proto;
        const uint8_t addrs[] = {192, 0, 2, src_last, 224, 0, 0, 240};
        std::copy(std::begin(addrs), std::end(addrs), b.begin() + 12);
        for (size_t i = 0; i < payload && i < MESSAGE.size(); i++)
            b[body + i] = MESSAGE[i];
        return b;
    }
};

TEST(Link, IpBuilderMatchesGolden) { EXPECT_EQ(Ip{}.build(), IP); }

Bytes with_type(Bytes h, size_t at, uint16_t type) {
    h[at] = static_cast<uint8_t>(type >> 8);
    h[at + 1] = static_cast<uint8_t>(type);
    return h;
}
Bytes first(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }
Bytes padded(Bytes b, size_t n) {
    b.resize(n, 0);
    return b;
}

struct SkipCase {
    const char *name;
    int dlt;
    Bytes frame;
    LinkSkip want;
    size_t message = 0; // length wanted when accepted
};

const SkipCase SKIPS[] = {
    // Accepted shapes beyond the golden ones.
    {"eth_padded_to_60", DLT_EN10MB, padded(cat(EN10MB, Ip{.payload = 4}.build()), 60),
     LinkSkip::none, 4},
    {"ip_options_ihl6", DLT_EN10MB, cat(EN10MB, Ip{.vhl = 0x46}.build()), LinkSkip::none, 20},
    {"no_df", DLT_RAW, Ip{.off = 0}.build(), LinkSkip::none, 20},
    {"eth_tag_9100", DLT_EN10MB, cat(with_type(EN10MB_TAG, 12, 0x9100), IP), LinkSkip::none, 20},
    // Link headers cut short.
    {"runt_eth", DLT_EN10MB, first(EN10MB, 13), LinkSkip::runt},
    {"runt_eth_tag", DLT_EN10MB, first(EN10MB_TAG, 17), LinkSkip::runt},
    {"runt_eth_tag2", DLT_EN10MB, first(EN10MB_TAG2, 21), LinkSkip::runt},
    {"runt_sll", DLT_LINUX_SLL, first(SLL, 15), LinkSkip::runt},
    {"runt_sll2", DLT_LINUX_SLL2, first(SLL2, 19), LinkSkip::runt},
    {"runt_null", DLT_NULL, first(NULL_LE, 3), LinkSkip::runt},
    {"runt_loop", DLT_LOOP, {}, LinkSkip::runt},
    // Not IPv4.
    {"eth_arp", DLT_EN10MB, cat(with_type(EN10MB, 12, 0x0806), IP), LinkSkip::not_ipv4},
    {"eth_ipv6", DLT_EN10MB, cat(with_type(EN10MB, 12, 0x86dd), IP), LinkSkip::not_ipv4},
    {"eth_8023_length", DLT_EN10MB, cat(with_type(EN10MB, 12, 0x0028), IP), LinkSkip::not_ipv4},
    {"eth_tag_ipv6", DLT_EN10MB, cat(with_type(EN10MB_TAG, 16, 0x86dd), IP), LinkSkip::not_ipv4},
    {"eth_three_tags", DLT_EN10MB, cat(with_type(EN10MB_TAG2, 20, 0x8100), cat({0, 1, 8, 0}, IP)),
     LinkSkip::not_ipv4},
    {"sll_ipv6", DLT_LINUX_SLL, cat(with_type(SLL, 14, 0x86dd), IP), LinkSkip::not_ipv4},
    {"sll_tagged", DLT_LINUX_SLL, cat(with_type(SLL, 14, 0x8100), cat({0, 100, 8, 0}, IP)),
     LinkSkip::not_ipv4},
    {"sll2_arp", DLT_LINUX_SLL2, cat(with_type(SLL2, 0, 0x0806), IP), LinkSkip::not_ipv4},
    {"raw_ipv6", DLT_RAW, cat({0x60, 0, 0, 0}, IP), LinkSkip::not_ipv4},
    {"null_ipv6_24", DLT_NULL, cat({24, 0, 0, 0}, IP), LinkSkip::not_ipv4},
    {"null_ipv6_28", DLT_NULL, cat({28, 0, 0, 0}, IP), LinkSkip::not_ipv4},
    {"null_ipv6_30_be", DLT_NULL, cat({0, 0, 0, 30}, IP), LinkSkip::not_ipv4},
    {"loop_host_order", DLT_LOOP, cat(NULL_LE, IP), LinkSkip::not_ipv4},
    {"loop_ipv6_28", DLT_LOOP, cat({0, 0, 0, 28}, IP), LinkSkip::not_ipv4},
    // IPv4 headers at odds with themselves or with the capture.
    {"ip_cut_in_header", DLT_EN10MB, cat(EN10MB, first(IP, 19)), LinkSkip::bad_ip_header},
    {"raw_empty", DLT_RAW, {}, LinkSkip::bad_ip_header},
    {"ipv4_link_version6", DLT_IPV4, cat({0x60, 0, 0, 0}, IP), LinkSkip::bad_ip_header},
    {"raw_version5", DLT_RAW, Ip{.vhl = 0x55}.build(), LinkSkip::bad_ip_header},
    {"ihl4", DLT_EN10MB, cat(EN10MB, Ip{.vhl = 0x44}.build()), LinkSkip::bad_ip_header},
    {"ihl_beyond_total", DLT_RAW, Ip{.vhl = 0x46, .total_delta = -21}.build(),
     LinkSkip::bad_ip_header},
    {"ihl_beyond_capture", DLT_RAW, first(Ip{.vhl = 0x4f}.build(), 40), LinkSkip::bad_ip_header},
    {"total_beyond_capture", DLT_EN10MB, cat(EN10MB, Ip{.total_delta = 1}.build()),
     LinkSkip::bad_ip_header},
    {"sll_cut_by_snaplen", DLT_LINUX_SLL, first(cat(SLL, IP), 16 + 39), LinkSkip::bad_ip_header},
    // Not what pf sends.
    {"proto_17", DLT_EN10MB, cat(EN10MB, Ip{.proto = 17}.build()), LinkSkip::other_protocol},
    {"more_fragments", DLT_EN10MB, cat(EN10MB, Ip{.off = 0x2000}.build()), LinkSkip::fragment},
    {"fragment_offset", DLT_EN10MB, cat(EN10MB_TAG, Ip{.off = 0x0001}.build()), LinkSkip::fragment},
    {"df_with_offset", DLT_NULL, cat(NULL_BE, Ip{.off = 0x4001}.build()), LinkSkip::fragment},
    {"ttl_64", DLT_EN10MB, cat(EN10MB, Ip{.ttl = 64}.build()), LinkSkip::ttl},
    {"ttl_254", DLT_LINUX_SLL2, cat(SLL2, Ip{.ttl = 254}.build()), LinkSkip::ttl},
    // The order of the checks: the first failure is the cause.
    {"order_bad_ip_before_proto", DLT_RAW, Ip{.total_delta = 1, .proto = 17}.build(),
     LinkSkip::bad_ip_header},
    {"order_proto_before_fragment", DLT_RAW, Ip{.off = 0x2000, .proto = 17}.build(),
     LinkSkip::other_protocol},
    {"order_fragment_before_ttl", DLT_RAW, Ip{.off = 0x0001, .ttl = 64}.build(),
     LinkSkip::fragment},
    {"order_link_before_ip", DLT_EN10MB, cat(with_type(EN10MB, 12, 0x86dd), first(IP, 4)),
     LinkSkip::not_ipv4},
};

void PrintTo(const SkipCase &c, std::ostream *os) { *os << c.name; }

class LinkSkips : public ::testing::TestWithParam<SkipCase> {};

TEST_P(LinkSkips, Cause) {
    const SkipCase &c = GetParam();
    LinkFrame f = decode(c.dlt, c.frame);
    ASSERT_EQ(link_skip_name(f.skip), std::string(link_skip_name(c.want)));
    if (c.want == LinkSkip::none) {
        EXPECT_FALSE(f.cut);
        EXPECT_EQ(f.message.size(), c.message);
        EXPECT_EQ(Bytes(f.message.begin(), f.message.end()), first(MESSAGE, c.message));
        EXPECT_EQ(f.sender[3], 1);
    } else if (std::string(c.name) == "total_beyond_capture" ||
               std::string(c.name) == "sll_cut_by_snaplen") {
        // Cut short, as by a snapshot length: what was captured of the message is kept, for
        // the intake to read as a runt message when the capture says the frame was cut.
        EXPECT_TRUE(f.cut);
        EXPECT_EQ(f.message.data() + f.message.size(), c.frame.data() + c.frame.size());
        EXPECT_EQ(Bytes(f.sender, f.sender + 4), (Bytes{192, 0, 2, 1}));
    } else if (c.want == LinkSkip::ttl) {
        // Named in the warning: who sent it, with what TTL.
        EXPECT_TRUE(f.message.empty());
        EXPECT_EQ(Bytes(f.sender, f.sender + 4), (Bytes{192, 0, 2, 1}));
        EXPECT_EQ(f.ttl, c.name == std::string("ttl_254") ? 254 : 64);
    } else {
        EXPECT_FALSE(f.cut);
        EXPECT_TRUE(f.message.empty());
        EXPECT_EQ(Bytes(f.sender, f.sender + 4), (Bytes{0, 0, 0, 0}));
    }
}

INSTANTIATE_TEST_SUITE_P(Link, LinkSkips, ::testing::ValuesIn(SKIPS),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(Link, Table) {
    struct Want {
        int dlt;
        const char *name;
        bool in_ip;
    };
    const Want wants[] = {{DLT_PFSYNC, "PFSYNC", false},
                          {DLT_EN10MB, "EN10MB", true},
                          {DLT_LINUX_SLL, "LINUX_SLL", true},
                          {DLT_LINUX_SLL2, "LINUX_SLL2", true},
                          {DLT_RAW, "RAW", true},
                          {DLT_IPV4, "IPV4", true},
                          {DLT_NULL, "NULL", true},
                          {DLT_LOOP, "LOOP", true}};
    for (const auto &w : wants) {
        const LinkType *lt = find_link_type(w.dlt);
        ASSERT_NE(lt, nullptr) << w.name;
        EXPECT_EQ(lt->linktype, w.dlt);
        EXPECT_STREQ(lt->name, w.name);
        EXPECT_STREQ(lt->name, pcap_datalink_val_to_name(w.dlt));
        EXPECT_EQ(lt->in_ip, w.in_ip) << w.name;
        EXPECT_NE(lt->decode, nullptr);
        EXPECT_LE(lt->max_header, LINK_MAX_HEADER);
    }
    EXPECT_EQ(find_link_type(DLT_IEEE802_11), nullptr);
    EXPECT_EQ(find_link_type(DLT_LINUX_SLL + 1000), nullptr);
    EXPECT_EQ(link_type_list(), "PFSYNC, EN10MB, LINUX_SLL, LINUX_SLL2, RAW, IPV4, NULL, LOOP");
    EXPECT_STREQ(link_skip_name(LinkSkip::runt), "runt_link");
    EXPECT_STREQ(link_skip_name(LinkSkip::other_protocol), "other_proto");
    EXPECT_STREQ(link_skip_name(LinkSkip::bad_ip_header), "bad_ip");
    EXPECT_EQ(link_snaplen(), 22u + 60u + 61220u);
}

// What pcap_datalink() says for a capture file of each link-type number we read: the table is in
// DLT values, files carry LINKTYPE values, and the two differ for PFSYNC on FreeBSD and RAW.
TEST(Link, FilesMapToTheTable) {
    const struct {
        uint32_t linktype;
        const char *name;
    } files[] = {{246, "PFSYNC"}, {1, "EN10MB"}, {113, "LINUX_SLL"}, {276, "LINUX_SLL2"},
                 {101, "RAW"},    {228, "IPV4"}, {0, "NULL"},        {108, "LOOP"}};
    for (const auto &f : files) {
        uint32_t hdr[6] = {0xa1b2c3d4, 2 | (4u << 16), 0, 0, 65535, f.linktype};
        FILE *fp = fmemopen(hdr, sizeof hdr, "rb");
        ASSERT_NE(fp, nullptr);
        char ebuf[PCAP_ERRBUF_SIZE];
        pcap_t *p = pcap_fopen_offline(fp, ebuf);
        ASSERT_NE(p, nullptr) << ebuf;
        const LinkType *lt = find_link_type(pcap_datalink(p));
        ASSERT_NE(lt, nullptr) << f.linktype;
        EXPECT_STREQ(lt->name, f.name);
        pcap_close(p);
    }
}

TEST(Link, KernelFilterText) {
    const LinkType &eth = *find_link_type(DLT_EN10MB);
    EXPECT_EQ(kernel_filter(eth, nullptr),
              "ip proto 240 or (vlan and (ip proto 240 or (vlan and ip proto 240)))");
    EXPECT_EQ(kernel_filter(eth, ""), kernel_filter(eth, nullptr));
    EXPECT_EQ(kernel_filter(eth, "src host 192.0.2.1"),
              "(ip proto 240 and (src host 192.0.2.1)) or (vlan and ((ip proto 240 and (src host "
              "192.0.2.1)) or (vlan and (ip proto 240 and (src host 192.0.2.1)))))");
    EXPECT_EQ(kernel_filter(*find_link_type(DLT_LINUX_SLL), nullptr), "ip proto 240");
    EXPECT_EQ(kernel_filter(*find_link_type(DLT_RAW), "net 192.0.2.0/24"),
              "(ip proto 240 and (net 192.0.2.0/24))");
    const LinkType &pfsync = *find_link_type(DLT_PFSYNC);
    EXPECT_EQ(kernel_filter(pfsync, nullptr), "");
    EXPECT_EQ(kernel_filter(pfsync, "len > 20"), "len > 20");
}

struct Filter {
    pcap_t *dead;
    bpf_program prog{};
    bool ok = false;
    Filter(int dlt, const std::string &text) : dead(pcap_open_dead(dlt, int(link_snaplen()))) {
        ok = pcap_compile(dead, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
    }
    ~Filter() {
        if (ok) pcap_freecode(&prog);
        pcap_close(dead);
    }
    bool passes(const Bytes &frame) const {
        pcap_pkthdr h{};
        h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
        return pcap_offline_filter(&prog, &h, frame.data()) != 0;
    }
};

// libpcap's NULL filter reads the family in the byte order of the file it was compiled for (or of
// this host, on a handle without one); the decoder takes either, as tcpdump's printer does.
Bytes null_host_order() {
    const uint32_t family = 2;
    Bytes b(4);
    std::memcpy(b.data(), &family, sizeof family);
    return b;
}

TEST(Link, KernelFilterCompilesForEveryInIpType) {
    for (const char *user : {static_cast<const char *>(nullptr), "src host 192.0.2.1"}) {
        for (int dlt :
             {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, DLT_IPV4, DLT_NULL, DLT_LOOP}) {
            const LinkType &lt = *find_link_type(dlt);
            ASSERT_TRUE(lt.in_ip);
            Filter f(dlt, kernel_filter(lt, user));
            ASSERT_TRUE(f.ok) << lt.name << ": " << pcap_geterr(f.dead);
            // Each golden frame of the type passes; the same frame with UDP inside does not.
            for (const auto &g : GOLDEN) {
                if (g.dlt != dlt || (dlt == DLT_NULL && g.header != null_host_order())) continue;
                EXPECT_TRUE(f.passes(cat(g.header, IP))) << g.name;
                EXPECT_FALSE(f.passes(cat(g.header, Ip{.proto = 17}.build()))) << g.name;
            }
        }
    }
}

// A NULL capture file keeps the capturing host's byte order in its header and in the family field
// alike; the filter compiled for that file passes the frame whichever order that was.
TEST(Link, NullFilterFollowsTheFileByteOrder) {
    for (bool big : {false, true}) {
        auto put32 = [big](Bytes &b, uint32_t v) {
            for (int i = 0; i < 4; i++)
                b.push_back(static_cast<uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
        };
        auto put16 = [big](Bytes &b, uint16_t v) {
            b.push_back(static_cast<uint8_t>(big ? v >> 8 : v));
            b.push_back(static_cast<uint8_t>(big ? v : v >> 8));
        };
        const Bytes frame = cat(big ? NULL_BE : NULL_LE, IP);
        Bytes file;
        put32(file, 0xa1b2c3d4);                          // magic
        put16(file, 2);                                   // version 2.4
        put16(file, 4);                                   //
        put32(file, 0);                                   // time zone
        put32(file, 0);                                   // accuracy
        put32(file, 65535);                               // snapshot length
        put32(file, 0);                                   // LINKTYPE_NULL
        put32(file, 1);                                   // seconds
        put32(file, 0);                                   // microseconds
        put32(file, static_cast<uint32_t>(frame.size())); // captured
        put32(file, static_cast<uint32_t>(frame.size())); // on the wire
        file = cat(file, frame);
        FILE *fp = fmemopen(file.data(), file.size(), "rb");
        ASSERT_NE(fp, nullptr);
        char ebuf[PCAP_ERRBUF_SIZE];
        pcap_t *p = pcap_fopen_offline(fp, ebuf);
        ASSERT_NE(p, nullptr) << ebuf;
        bpf_program prog{};
        std::string text = kernel_filter(*find_link_type(pcap_datalink(p)), nullptr);
        ASSERT_EQ(pcap_compile(p, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0);
        ASSERT_EQ(pcap_setfilter(p, &prog), 0);
        pcap_freecode(&prog);
        pcap_pkthdr *h;
        const u_char *bytes;
        ASSERT_EQ(pcap_next_ex(p, &h, &bytes), 1) << (big ? "big-endian" : "little-endian");
        EXPECT_EQ(find_link_type(DLT_NULL)->decode({bytes, h->caplen}).skip, LinkSkip::none);
        pcap_close(p);
    }
}

// Frames for the Ethernet filter runs, with whether the filter without and with the user's
// "src host 192.0.2.1" must pass them.
struct EthCase {
    const char *name;
    Bytes frame;
    bool pass;
    bool pass_user;
};

std::vector<EthCase> eth_cases() {
    const Bytes other = Ip{.src_last = 9}.build();
    return {
        {"untagged", cat(EN10MB, IP), true, true},
        {"tag", cat(EN10MB_TAG, IP), true, true},
        {"tag2", cat(EN10MB_TAG2, IP), true, true},
        {"tag2_8100", cat(with_type(EN10MB_TAG2, 12, 0x8100), IP), true, true},
        {"untagged_other_src", cat(EN10MB, other), true, false},
        {"tag_other_src", cat(EN10MB_TAG, other), true, false},
        {"tag2_other_src", cat(EN10MB_TAG2, other), true, false},
        {"udp", cat(EN10MB, Ip{.proto = 17}.build()), false, false},
        {"tag_udp", cat(EN10MB_TAG, Ip{.proto = 17}.build()), false, false},
        {"tag2_udp", cat(EN10MB_TAG2, Ip{.proto = 17}.build()), false, false},
        {"arp", cat(with_type(EN10MB, 12, 0x0806), IP), false, false},
        {"ipv6", cat(with_type(EN10MB, 12, 0x86dd), IP), false, false},
        {"tag_ipv6", cat(with_type(EN10MB_TAG, 16, 0x86dd), IP), false, false},
    };
}

TEST(Link, KernelFilterRunsOnEthernetFrames) {
    const LinkType &eth = *find_link_type(DLT_EN10MB);
    Filter base(DLT_EN10MB, kernel_filter(eth, nullptr));
    Filter user(DLT_EN10MB, kernel_filter(eth, "src host 192.0.2.1"));
    ASSERT_TRUE(base.ok && user.ok);
    for (const auto &c : eth_cases()) {
        EXPECT_EQ(base.passes(c.frame), c.pass) << c.name;
        EXPECT_EQ(user.passes(c.frame), c.pass_user) << c.name << " with user expression";
        // What the filter passes, the decoder reads.
        if (c.pass) {
            EXPECT_EQ(decode(DLT_EN10MB, c.frame).skip, LinkSkip::none) << c.name;
        }
    }
}

// The same filter on a live handle: a veth pair in the test's own network namespace, frames
// written onto one end and captured on the other. The kernel takes the outer VLAN tag off a
// received frame into metadata before any capture sees it, and libpcap puts it back into the
// frame it hands over, so this runs the out-of-band path that files never see.
class LiveVeth : public ::testing::Test {
  protected:
    void SetUp() override {
        NEED_OR_SKIP(getenv("TALLYD_NO_NETNS") == nullptr && geteuid() == 0,
                     "needs root in a network namespace of its own");
        NEED_OR_SKIP(std::system("ip link add lk0 type veth peer name lk1 && ip link set lk0 up && "
                                 "ip link set lk1 up") == 0,
                     "no veth");
        tx = socket(AF_PACKET, SOCK_RAW, 0);
        ASSERT_GE(tx, 0);
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = static_cast<int>(if_nametoindex("lk1"));
        ASSERT_EQ(bind(tx, reinterpret_cast<sockaddr *>(&sll), sizeof sll), 0);
    }
    void TearDown() override {
        if (tx >= 0) close(tx);
        if (std::system("ip link del lk0 2>/dev/null") != 0) {
        }
    }
    int tx = -1;
};

TEST_F(LiveVeth, KernelFilterPassesTaggedAndUntagged) {
    for (const char *user_expr : {static_cast<const char *>(nullptr), "src host 192.0.2.1"}) {
        char ebuf[PCAP_ERRBUF_SIZE];
        pcap_t *p = pcap_create("lk0", ebuf);
        ASSERT_NE(p, nullptr) << ebuf;
        ASSERT_EQ(pcap_set_snaplen(p, static_cast<int>(link_snaplen())), 0);
        ASSERT_EQ(pcap_set_promisc(p, 1), 0);
        ASSERT_EQ(pcap_set_timeout(p, 0), 0);
        ASSERT_EQ(pcap_set_immediate_mode(p, 1), 0);
        ASSERT_EQ(pcap_activate(p), 0) << pcap_geterr(p);
        ASSERT_EQ(pcap_datalink(p), DLT_EN10MB);
        const LinkType &eth = *find_link_type(pcap_datalink(p));
        bpf_program prog{};
        std::string text = kernel_filter(eth, user_expr);
        ASSERT_EQ(pcap_compile(p, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0)
            << pcap_geterr(p);
        ASSERT_EQ(pcap_setfilter(p, &prog), 0) << pcap_geterr(p);
        pcap_freecode(&prog);
        ASSERT_EQ(pcap_setnonblock(p, 1, ebuf), 0) << ebuf;

        // Each frame is told apart by its IP id; the last one passes and ends the wait.
        std::vector<EthCase> cases = eth_cases();
        std::vector<std::string> want;
        for (size_t i = 0; i < cases.size(); i++) {
            Bytes &fr = cases[i].frame;
            size_t ip = fr.size() - (fr.size() >= IP.size() ? IP.size() : 0);
            fr[ip + 5] = static_cast<uint8_t>(i);
            if (user_expr ? cases[i].pass_user : cases[i].pass) want.push_back(cases[i].name);
            ASSERT_EQ(send(tx, fr.data(), fr.size(), 0), static_cast<ssize_t>(fr.size()));
        }
        const Bytes marker = cat(EN10MB, IP);
        ASSERT_EQ(send(tx, marker.data(), marker.size(), 0), static_cast<ssize_t>(marker.size()));

        struct Got {
            std::vector<std::string> names;
            const std::vector<EthCase> *cases;
            bool marker = false;
        } got{{}, &cases};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!got.marker && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{pcap_get_selectable_fd(p), POLLIN, 0};
            poll(&pfd, 1, 100);
            pcap_dispatch(
                p, -1,
                [](u_char *u, const pcap_pkthdr *h, const u_char *bytes) {
                    auto *g = reinterpret_cast<Got *>(u); // pcap's user pointer
                    LinkFrame f = find_link_type(DLT_EN10MB)->decode({bytes, h->caplen});
                    ASSERT_EQ(f.skip, LinkSkip::none) << link_skip_name(f.skip);
                    ASSERT_EQ(Bytes(f.message.begin(), f.message.end()), MESSAGE);
                    // The id sits just before the fragment field, 20 bytes before the message.
                    uint8_t id = f.message.data()[-15];
                    if (id == 0x4a)
                        g->marker = true;
                    else if (id < g->cases->size())
                        g->names.push_back((*g->cases)[id].name);
                },
                reinterpret_cast<u_char *>(&got));
        }
        pcap_close(p);
        EXPECT_TRUE(got.marker);
        EXPECT_EQ(got.names, want) << (user_expr ? user_expr : "no user expression");
    }
}

// The capture interface's state comes from the kernel only: a link announcement another process
// sends to the watch's port, naming the interface with another index and down, is passed over,
// and the kernel's next announcement is still heard.
TEST_F(LiveVeth, LinkWatchHearsOnlyTheKernel) {
    const int lk0 = static_cast<int>(if_nametoindex("lk0")),
              lk1 = static_cast<int>(if_nametoindex("lk1"));
    LinkWatch watch;
    LinkState now;
    ASSERT_TRUE(watch.open("lk0", now));
    EXPECT_EQ(now.index, lk0);

    alignas(nlmsghdr) char buf[256] = {};
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWLINK;
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_index = lk1;
    ifi->ifi_type = 1; // ARPHRD_ETHER
    mnl_attr_put_strz(nlh, IFLA_IFNAME, "lk0");
    ASSERT_TRUE(ts::send_as_process(watch.fd(), nlh, nlh->nlmsg_len));
    LinkState s;
    while (watch.next(s)) // the kernel's own late announcements of lk0 may come too
        EXPECT_EQ(s.index, lk0) << "a forged announcement was taken";

    ASSERT_EQ(std::system("ip link set lk0 down"), 0);
    bool down = false;
    for (int i = 0; i < 50 && !down; i++) {
        pollfd p{watch.fd(), POLLIN, 0};
        (void)poll(&p, 1, 100);
        while (watch.next(s)) {
            EXPECT_EQ(s.index, lk0);
            down = !s.up;
        }
    }
    EXPECT_TRUE(down) << "the kernel's announcement was not heard";
}

} // namespace
