// SPDX-License-Identifier: BSD-2-Clause
// The interface map: what its lines mean, longest-prefix answers against a plain scan, and the
// lookup that takes its answers from it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ifmap.h"
#include "route_testing.h"
#include "test_support.h"

namespace {

// Nested networks, host routes at both ends of a network, the defaults, the abbreviated IPv4
// form, comments, blanks and tabs, a CRLF line.
constexpr const char *FIREWALL = R"(# em0 outside, em1 inside, em2 DMZ
0.0.0.0/0        1
10/8             2   # the inside, summarised
10.1.0.0/16      3
10.1.2.0/24      4
10.1.2.255       5
10.1.2.0/32      6
192.168.1/24	7
203.0.113.9      0
255.255.255.255/32 9

::/0             1
2001:db8:1::/48  2
2001:db8:1:5::/64 3
2001:db8:1:5::1  4
ffff::/16        8
)"
                                 "198.51.100.0/24 11\r\n";

struct Case {
    const char *addr;
    int want;
};

// Parses the text as IPv4 first and falls back to IPv6, then passes the family on to the map along
// with the bytes. An IPv4 address fills the first four bytes only. Text that is neither is
// recorded as a failure, but the lookup still runs, since a fatal assertion cannot be used in a
// function that returns a value.
int find(const InterfaceMap &m, const char *text) {
    uint8_t a[16] = {};
    const bool v4 = inet_pton(AF_INET, text, a) == 1;
    if (!v4) {
        EXPECT_EQ(inet_pton(AF_INET6, text, a), 1) << text;
    }
    return m.find(a, v4);
}

TEST(InterfaceMap, LongestPrefixAnswers) {
    InterfaceMap m;
    std::string err;
    ASSERT_TRUE(m.parse(FIREWALL, "fw.txt", err)) << err;
    // Nine IPv4 and five IPv6 lines in the raw string, plus the CRLF line; comments and blank
    // lines do not count.
    EXPECT_EQ(m.entries(), 15u);
    const Case cases[] = {
        {"0.0.0.0", 1},
        {"9.255.255.255", 1},
        {"10.0.0.0", 2},
        {"10.0.255.255", 2},
        {"10.1.0.0", 3},
        {"10.1.1.255", 3},
        {"10.1.2.0", 6},
        {"10.1.2.1", 4},
        {"10.1.2.254", 4},
        {"10.1.2.255", 5},
        {"10.1.3.0", 3},
        {"10.1.255.255", 3},
        {"10.2.0.0", 2},
        {"10.255.255.255", 2},
        {"11.0.0.0", 1},
        {"192.168.1.77", 7},
        {"192.168.2.1", 1},
        {"203.0.113.9", 0},
        {"203.0.113.10", 1},
        {"198.51.100.7", 11},
        {"255.255.255.254", 1},
        {"255.255.255.255", 9},
        {"::", 1},
        {"2001:db8::1", 1},
        {"2001:db8:1::1", 2},
        {"2001:db8:1:5::", 3},
        {"2001:db8:1:5::1", 4},
        {"2001:db8:1:5::2", 3},
        {"2001:db8:1:6::1", 2},
        {"2001:db8:2::", 1},
        {"ffff::", 8},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 8},
    };
    for (const Case &c : cases)
        EXPECT_EQ(find(m, c.addr), c.want) << c.addr;
}

TEST(InterfaceMap, UncoveredWithoutDefaults) {
    InterfaceMap m;
    std::string err;
    // The /25 takes the upper half of the /24, so the answer changes from 2 to 3 between .127 and
    // .128 and both end after .255. With IPv4 lines only, no IPv6 address is covered, not even the
    // all-zero one.
    ASSERT_TRUE(m.parse("10.0.0.0/24 2\n10.0.0.128/25 3\n", "m", err)) << err;
    const Case cases[] = {{"9.255.255.255", -1},   {"10.0.0.0", 2},     {"10.0.0.127", 2},
                          {"10.0.0.128", 3},       {"10.0.0.255", 3},   {"10.0.1.0", -1},
                          {"255.255.255.255", -1}, {"2001:db8::1", -1}, {"::", -1}};
    for (const Case &c : cases)
        EXPECT_EQ(find(m, c.addr), c.want) << c.addr;

    // A file of comments only, and a map never read, cover nothing.
    InterfaceMap none;
    // Text without a single entry still parses successfully; it is not an error.
    ASSERT_TRUE(none.parse("# nothing yet\n\n   \n", "m", err));
    EXPECT_EQ(none.entries(), 0u);
    EXPECT_EQ(find(none, "10.0.0.1"), -1);
    EXPECT_EQ(find(none, "::1"), -1);
    EXPECT_EQ(find(InterfaceMap{}, "10.0.0.1"), -1);
}

// Random nested and disjoint prefixes, random addresses (many of them at prefix edges): the
// ranges must give what a scan for the longest covering prefix gives.
template <typename K> struct Model {
    struct P {
        // Host bits must be clear, because scan() compares this with the masked address.
        K net;
        unsigned len;
        int index;
    };
    std::vector<P> ps;
    static constexpr unsigned BITS = sizeof(K) * 8;
    // Length 0 is handled apart because shifting by the full width of the type is undefined. For
    // 32 bits, length 24 shifts by 8 and gives 0xffffff00.
    static K mask(unsigned len) { return len == 0 ? K{0} : static_cast<K>(~K{0} << (BITS - len)); }
    // Returns the index of the longest prefix covering the address, or -1. The test for best < 0
    // lets a /0 match, as its length is not greater than the initial best_len of 0. Two covering
    // prefixes of equal length would be the same prefix, which the test below never adds twice.
    int scan(K a) const {
        int best = -1;
        unsigned best_len = 0;
        for (const P &p : ps)
            if ((a & mask(p.len)) == p.net && (best < 0 || p.len > best_len)) {
                best = p.index;
                best_len = p.len;
            }
        return best;
    }
};

std::string text4(uint32_t a) {
    const uint32_t be = htonl(a);
    char t[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &be, t, sizeof t);
    return t;
}

// Writes the value in network order, lowest byte last: 1 becomes fifteen zero bytes and a 1.
void bytes6(unsigned __int128 a, uint8_t *out) {
    for (int i = 15; i >= 0; i--, a >>= 8)
        out[i] = static_cast<uint8_t>(a);
}

std::string text6(unsigned __int128 a) {
    uint8_t b[16];
    bytes6(a, b);
    char t[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, b, t, sizeof t);
    return t;
}

TEST(InterfaceMap, MatchesAScanOfThePrefixes) {
    // The fixed seed makes each run draw the same prefixes and addresses, so a failing round can
    // be repeated.
    std::mt19937_64 rng(23);
    for (int round = 0; round < 20; round++) {
        Model<uint32_t> m4;
        Model<unsigned __int128> m6;
        std::string text;
        // Few bases so that prefixes nest; every length, the edges of the space among them.
        const uint32_t bases4[] = {0, 0x0a000000, 0x0a010200, 0xffffff00, 0xffffffff};
        for (int i = 0; i < 200; i++) {
            const unsigned len = static_cast<unsigned>(rng() % 33);
            // A third of the addresses come from the whole space; the others vary only the low 12
            // bits of a base, which makes prefixes nest and collide.
            const uint32_t a = (i % 3 == 0)
                                   ? static_cast<uint32_t>(rng())
                                   : bases4[rng() % 5] ^ static_cast<uint32_t>(rng() % 4096);
            const uint32_t net = a & Model<uint32_t>::mask(len);
            bool dup = false;
            for (const auto &p : m4.ps)
                dup = dup || (p.net == net && p.len == len);
            if (dup) continue;
            const int index = static_cast<int>(rng() % 65536);
            m4.ps.push_back({net, len, index});
            text += text4(net) + "/" + std::to_string(len) + " " + std::to_string(index) + "\n";
        }
        for (int i = 0; i < 100; i++) {
            const unsigned len = static_cast<unsigned>(rng() % 129);
            unsigned __int128 a = (static_cast<unsigned __int128>(rng()) << 64) | rng();
            // Every other address is 2001:db8:: with only its low 16 bits random, so the prefixes
            // cut from these up to /112 all nest in one another.
            if (i % 2 == 0)
                a = (static_cast<unsigned __int128>(0x20010db8ULL << 32) << 64) | (a & 0xffff);
            const auto net = a & Model<unsigned __int128>::mask(len);
            bool dup = false;
            for (const auto &p : m6.ps)
                dup = dup || (p.net == net && p.len == len);
            if (dup) continue;
            const int index = static_cast<int>(rng() % 65536);
            m6.ps.push_back({net, len, index});
            text += text6(net) + "/" + std::to_string(len) + " " + std::to_string(index) + "\n";
        }
        InterfaceMap map;
        std::string err;
        ASSERT_TRUE(map.parse(text, "random", err)) << err;
        for (int i = 0; i < 4000; i++) {
            uint32_t a;
            if (i % 2 == 0) {
                // an edge of some prefix, or next to one
                const auto &p = m4.ps[rng() % m4.ps.size()];
                const uint32_t last = p.net | static_cast<uint32_t>(~Model<uint32_t>::mask(p.len));
                const uint32_t pick[] = {p.net, last, p.net - 1, last + 1};
                a = pick[rng() % 4];
            } else {
                a = static_cast<uint32_t>(rng());
            }
            const uint32_t be = htonl(a);
            uint8_t b[4];
            std::memcpy(b, &be, 4);
            ASSERT_EQ(map.find(b, true), m4.scan(a)) << text4(a) << " round " << round;
        }
        for (int i = 0; i < 2000; i++) {
            const auto &p = m6.ps[rng() % m6.ps.size()];
            const auto last =
                p.net | static_cast<unsigned __int128>(~Model<unsigned __int128>::mask(p.len));
            // As for IPv4, with a fifth choice that is random over the whole space.
            const unsigned __int128 pick[] = {p.net, last, p.net - 1, last + 1,
                                              (static_cast<unsigned __int128>(rng()) << 64) |
                                                  rng()};
            const unsigned __int128 a = pick[rng() % 5];
            uint8_t b[16];
            bytes6(a, b);
            ASSERT_EQ(map.find(b, false), m6.scan(a)) << text6(a) << " round " << round;
        }
    }
}

// With a map the lookup never asks the kernel: here the namespace routes 127/8 through lo
// (index 1), which the map does not cover, so the kernel's answer would show.
TEST(InterfaceLookupWithMap, AnswersFromTheMapAlone) {
    InterfaceLookup lookup;
    auto map = std::make_unique<InterfaceMap>();
    std::string err;
    ASSERT_TRUE(map->parse("10.0.0.0/8 4\n2001:db8::/32 6\n", "m", err)) << err;
    lookup.use_map(std::move(map));
    EXPECT_EQ(lookup.announce_fd(), -1);
    EXPECT_EQ(lookup.resolve(ts::addr4("10.9.8.7"), PFSYNC_AF_INET), 4);
    EXPECT_EQ(lookup.resolve(ts::addr4("127.0.0.1"), PFSYNC_AF_INET), 0);
    EXPECT_EQ(lookup.resolve(ts::addr6("2001:db8::1"), PFSYNC_AF_INET6), 6);
    EXPECT_EQ(lookup.resolve(ts::addr6("::1"), PFSYNC_AF_INET6), 0);
    // An IPv4 state's address is read as IPv4 only: the rest of pf_addr does not matter.
    pf_addr v4 = ts::addr4("10.0.0.1");
    std::memset(v4.addr8 + 4, 0xff, 12);
    EXPECT_EQ(lookup.resolve(v4, PFSYNC_AF_INET), 4);
    const RouteStats &s = lookup.stats();
    EXPECT_EQ(s.answered_map, 3u);
    EXPECT_EQ(s.map_uncovered, 2u);
    EXPECT_EQ(s.asked_kernel + s.answered_kept + s.no_socket, 0u);
    EXPECT_EQ(InterfaceLookupTesting::sequence(lookup), 0u); // no request ever went out
}

} // namespace
