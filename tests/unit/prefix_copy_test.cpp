// SPDX-License-Identifier: BSD-2-Clause
// The copy of the route prefixes without a kernel: whose class an address is, which kept
// answers a route change drops, when two routes of a prefix could end differently, and a full
// copy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <string>
#include <vector>

#include "prefix_copy.h"

namespace {

using route::Key;
using route::PrefixCopy;
using route::PrefixRoutes;
using route::RouteMsg;

Key v4(const char *s) {
    uint8_t a[4];
    EXPECT_EQ(inet_pton(AF_INET, s, a), 1) << s;
    return route::load_key(a, true);
}

RouteMsg route4(const char *dst, unsigned len, uint32_t oif, uint32_t table = RT_TABLE_MAIN,
                uint32_t prio = 0) {
    RouteMsg r{};
    r.v4 = true;
    r.dst = route::mask_key(v4(dst), len);
    r.len = len;
    r.table = table;
    r.oif = oif;
    r.prio = prio;
    r.type = RTN_UNICAST;
    return r;
}

// 10/8 > 10.1/16 > 10.1.2/24, beside 10.2/16, and 10.1.2.128/25 inside the /24; every class
// with an answer of its own (the class's last octet), and the addresses in no prefix.
struct Nested : ::testing::Test {
    std::unique_ptr<PrefixCopy> copy = PrefixCopy::make();
    struct Probe {
        const char *name, *addr;
        int answer; // kept for its class
    };
    static constexpr Probe PROBES[] = {
        {"in no prefix", "192.0.2.1", 1},    {"10/8", "10.9.9.9", 8},
        {"10.1/16", "10.1.9.9", 16},         {"10.1.2/24", "10.1.2.9", 24},
        {"10.1.2.128/25", "10.1.2.200", 25}, {"10.2/16", "10.2.9.9", 17},
    };
    void SetUp() override {
        copy = PrefixCopy::make();
        ASSERT_NE(copy, nullptr);
        for (auto [dst, len] : {std::pair{"10.0.0.0", 8u},
                                {"10.1.0.0", 16u},
                                {"10.1.2.0", 24u},
                                {"10.1.2.128", 25u},
                                {"10.2.0.0", 16u}})
            ASSERT_EQ(copy->add_route(route4(dst, len, 3)), PrefixCopy::Added::noted);
        for (const Probe &p : PROBES)
            copy->keep(v4(p.addr), p.answer);
    }
    // The probes whose class still has its answer, by name.
    std::vector<std::string> kept() {
        std::vector<std::string> names;
        for (const Probe &p : PROBES) {
            int32_t got = -1;
            if (copy->find(v4(p.addr), got)) {
                EXPECT_EQ(got, p.answer) << p.name;
                names.push_back(p.name);
            }
        }
        return names;
    }
};

TEST_F(Nested, AnAddressSharesTheAnswerOfItsLongestPrefix) {
    EXPECT_EQ(kept().size(), std::size(PROBES));
    // Other addresses of the same classes.
    for (auto [addr, want] : {std::pair{"10.200.0.1", 8},
                              {"10.1.255.255", 16},
                              {"10.1.2.127", 24},
                              {"10.1.2.128", 25},
                              {"10.2.0.0", 17},
                              {"11.0.0.0", 1}}) {
        int32_t got = -1;
        EXPECT_TRUE(copy->find(v4(addr), got)) << addr;
        EXPECT_EQ(got, want) << addr;
    }
}

// An address whose top 16 bits no prefix longer than 0 reaches into is the default prefix's
// without a search (or in no prefix, without one); beside it, one that shares them with a
// longer prefix is still searched for.
TEST(PrefixCopy, OutsideEveryLongerPrefixTheDefaultPrefixsClass) {
    for (bool with_default : {true, false}) {
        auto copy = PrefixCopy::make();
        ASSERT_NE(copy, nullptr);
        if (with_default) {
            ASSERT_EQ(copy->add_route(route4("0.0.0.0", 0, 2)), PrefixCopy::Added::noted);
        }
        ASSERT_EQ(copy->add_route(route4("10.0.0.0", 8, 3)), PrefixCopy::Added::noted);
        ASSERT_EQ(copy->add_route(route4("192.168.16.0", 20, 4)), PrefixCopy::Added::noted);
        copy->keep(v4("10.1.1.1"), 8);
        copy->keep(v4("192.168.16.1"), 20);
        copy->keep(v4("203.0.113.1"), 100); // the default class, or that of no prefix
        for (auto [addr, want] : {std::pair{"10.0.0.0", 8},
                                  {"10.255.255.255", 8},
                                  {"9.255.255.255", 100},
                                  {"11.0.0.0", 100},
                                  {"192.168.16.0", 20},
                                  {"192.168.31.255", 20},
                                  {"192.168.15.255", 100}, // its top 16 bits are the /20's
                                  {"192.168.32.0", 100},
                                  {"192.169.0.1", 100},
                                  {"0.0.0.0", 100},
                                  {"255.255.255.255", 100}}) {
            int32_t got = -1;
            EXPECT_TRUE(copy->find(v4(addr), got)) << addr << " " << with_default;
            EXPECT_EQ(got, want) << addr << " " << with_default;
        }
        copy->forget_all();
        int32_t got = -1;
        EXPECT_FALSE(copy->find(v4("11.0.0.0"), got)) << "answers go with forget_all";
    }
}

TEST_F(Nested, ARouteChangeDropsTheClassesThatCoverItOrThatItCovers) {
    struct Case {
        const char *change;
        RouteMsg r;
        bool add;
        std::vector<std::string> kept;
    } cases[] = {
        // A new prefix: the classes it splits (those covering it) lose their answers.
        {"add 10.1.3/24",
         route4("10.1.3.0", 24, 4),
         true,
         {"in no prefix", "10.1.2/24", "10.1.2.128/25", "10.2/16"}},
        // A prefix of its own: its class and those of every prefix it covers or that covers it.
        {"delete 10.1/16", route4("10.1.0.0", 16, 3), false, {"in no prefix", "10.2/16"}},
        {"add a host route", route4("10.1.2.200", 32, 4), true, {"in no prefix", "10.2/16"}},
        // 10/8 covers more than are looked up one by one: the copy is walked.
        {"add 10/7", route4("10.0.0.0", 7, 4), true, {"in no prefix"}},
        // Every address is in a prefix now, and every class is inside it.
        {"add 0/0", route4("0.0.0.0", 0, 4), true, {}},
        {"add beside",
         route4("172.16.0.0", 12, 4),
         true,
         {"in no prefix", "10/8", "10.1/16", "10.1.2/24", "10.1.2.128/25", "10.2/16"}},
    };
    for (const Case &c : cases) {
        SetUp();
        ASSERT_TRUE(copy->route_changed(c.r, c.add, false)) << c.change;
        EXPECT_EQ(kept(), c.kept) << c.change;
    }
}

TEST_F(Nested, TheWalkAndTheOneByOneLookupDropTheSame) {
    // 10.1/16 holds 10.1.2/24 and 10.1.2.128/25: 2^8 + 2^9 candidates, looked up one by one;
    // with a /29 inside it too, there are 2^13 more candidates, beyond ENUMERATE_LIMIT: the
    // copy is walked instead.
    SetUp();
    ASSERT_TRUE(copy->route_changed(route4("10.1.0.0", 16, 4), true, true));
    const auto one_by_one = kept();
    SetUp();
    ASSERT_EQ(copy->add_route(route4("10.1.255.248", 29, 3)), PrefixCopy::Added::noted);
    ASSERT_TRUE(copy->route_changed(route4("10.1.0.0", 16, 4), true, true));
    EXPECT_EQ(kept(), one_by_one);
    EXPECT_EQ(one_by_one, (std::vector<std::string>{"in no prefix", "10.2/16"}));
}

// Two routes of one prefix in a consulted table that lead to different places are chosen
// between by the kernel (by metric, or by neighbour state): the family is no longer exact.
TEST(PrefixRoutes, TwoRoutesOfAPrefixThatEndDifferentlyAreAConflict) {
    struct Case {
        const char *name;
        std::vector<RouteMsg> routes;
        std::vector<bool> replace;
        bool conflict; // at the last route
    } cases[] = {
        {"same link twice",
         {route4("10.0.0.0", 8, 3), route4("10.0.0.0", 8, 3, 254, 5)},
         {false, false},
         false},
        {"other link",
         {route4("10.0.0.0", 8, 3), route4("10.0.0.0", 8, 4, 254, 5)},
         {false, false},
         true},
        {"other link in a table not consulted",
         {route4("10.0.0.0", 8, 3), route4("10.0.0.0", 8, 4, 100)},
         {false, false},
         false},
        {"other link in local",
         {route4("10.0.0.0", 8, 3), route4("10.0.0.0", 8, 4, 255)},
         {false, false},
         false},
        {"replacement of the one route",
         {route4("10.0.0.0", 8, 3), route4("10.0.0.0", 8, 4)},
         {false, true},
         false},
        {"replacement of another metric",
         {route4("10.0.0.0", 8, 3), route4("10.0.0.0", 8, 4, 254, 7)},
         {false, true},
         true},
    };
    for (const Case &c : cases) {
        auto copy = PrefixCopy::make();
        ASSERT_NE(copy, nullptr);
        for (size_t i = 0; i + 1 < c.routes.size(); i++)
            ASSERT_TRUE(copy->route_changed(c.routes[i], true, c.replace[i])) << c.name;
        EXPECT_EQ(!copy->route_changed(c.routes.back(), true, c.replace.back()), c.conflict)
            << c.name;
    }
}

TEST(PrefixRoutes, TheLastRouteGoneLeavesThePrefixFreeForAnyRoute) {
    PrefixRoutes routes{};
    const RouteMsg a = route4("10.0.0.0", 8, 3), b = route4("10.0.0.0", 8, 3, 254, 9);
    ASSERT_TRUE(routes.note(a, false));
    ASSERT_TRUE(routes.note(b, false));
    routes.forget(b);
    EXPECT_FALSE(routes.note(route4("10.0.0.0", 8, 4), false)) << "one route of link 3 is left";
    routes.forget(a);
    EXPECT_TRUE(routes.note(route4("10.0.0.0", 8, 4), false)) << "none is left";
}

TEST(PrefixCopy, HoldsItsLimitAndRefusesOneMore) {
    auto copy = PrefixCopy::make();
    ASSERT_NE(copy, nullptr);
    auto nth = [](uint32_t i) {
        RouteMsg r = route4("0.0.0.0", 32, 3);
        r.dst = static_cast<Key>(0x0b000000u + i) << 96;
        return r;
    };
    for (uint32_t i = 0; i < PrefixCopy::LIMIT; i++)
        ASSERT_EQ(copy->add_route(nth(i)), PrefixCopy::Added::noted) << i;
    EXPECT_EQ(copy->prefixes(), PrefixCopy::LIMIT);
    EXPECT_EQ(copy->add_route(nth(0)), PrefixCopy::Added::noted) << "a prefix it holds";
    EXPECT_EQ(copy->add_route(nth(PrefixCopy::LIMIT)), PrefixCopy::Added::full);
    EXPECT_FALSE(copy->route_changed(nth(PrefixCopy::LIMIT), true, false))
        << "a full copy is read again";
    size_t seen = 0;
    copy->for_each_prefix([&](Key, unsigned len) { seen += len == 32; });
    EXPECT_EQ(seen, PrefixCopy::LIMIT);
}

// Many classes, each with an answer of its own, met in turn, twice: each address gets its own
// class's answer; a route deleted drops its class's answer only, forget_all every one.
TEST(PrefixCopy, EachOfManyClassesKeepsItsOwnAnswerUntilAnswersGo) {
    auto copy = PrefixCopy::make();
    ASSERT_NE(copy, nullptr);
    const uint32_t n = PrefixCopy::LIMIT / 2;
    auto host = [](uint32_t i) { return static_cast<Key>(0x0b000000u + i) << 96; };
    auto route = [&](uint32_t i) {
        RouteMsg r = route4("0.0.0.0", 32, 3);
        r.dst = host(i);
        return r;
    };
    for (uint32_t i = 0; i < n; i++)
        ASSERT_EQ(copy->add_route(route(i)), PrefixCopy::Added::noted) << i;
    for (uint32_t i = 0; i < n; i++)
        copy->keep(host(i), static_cast<int32_t>(i));
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < n; i++) {
            int32_t got = -1;
            ASSERT_TRUE(copy->find(host(i), got)) << i;
            ASSERT_EQ(got, static_cast<int32_t>(i)) << i;
        }
    }
    ASSERT_TRUE(copy->route_changed(route(5), false, false));
    int32_t got = -1;
    EXPECT_FALSE(copy->find(host(5), got)) << "its route was deleted";
    EXPECT_TRUE(copy->find(host(6), got));
    EXPECT_EQ(got, 6);
    copy->forget_all();
    for (uint32_t i = 0; i < n; i++)
        ASSERT_FALSE(copy->find(host(i), got)) << i;
}

} // namespace
