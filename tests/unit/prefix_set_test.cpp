// SPDX-License-Identifier: BSD-2-Clause
// The prefix set of a large family without a kernel: the class of an address against a plain
// scan, built from a read and one prefix at a time, the prefixes inside a changed one, its
// bounds, and the answers kept per class.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "prefix_copy.h"
#include "prefix_set.h"

namespace {

using route::Key;
using route::PrefixSet;
using route::PrefixSetRead;

struct Prefix {
    Key key;
    unsigned len;
    bool operator<(const Prefix &o) const { return len != o.len ? len < o.len : key < o.key; }
    bool operator==(const Prefix &o) const = default;
};

Key random_key(std::mt19937_64 &rng) { return static_cast<Key>(rng()) << 64 | rng(); }

// An address of the ranges the prefixes are drawn from (spread 1): IPv4 10/8 to 13/8, IPv6 16
// /24s; with spread 2, as many more beside them, where only shorter prefixes reach.
Key random_address(bool v4, std::mt19937_64 &rng, unsigned spread = 1) {
    const Key k = random_key(rng);
    if (v4)
        return static_cast<Key>((static_cast<uint32_t>(k) & 0x00ffffffu) |
                                static_cast<uint32_t>(10u + rng() % (4ul * spread)) << 24)
               << 96;
    return (k & ~(~Key{0} << 104)) | static_cast<Key>(0x200100u + rng() % (16ul * spread)) << 104;
}

// Prefixes in every part of the set: IPv4 shorter than a /16 (the map) and /16 to /32 (the
// runs); IPv6 shorter than a /24 and longer than a /48 (the sorted list), /24 to /48 (the
// runs). IPv6 ones share a few /24s, as a table's do; IPv4 ones a few /8s.
std::vector<Prefix> random_prefixes(bool v4, size_t n, std::mt19937_64 &rng) {
    static constexpr unsigned LENS4[] = {0, 4, 8, 12, 15, 16, 17, 20, 23, 24, 25, 28, 31, 32};
    static constexpr unsigned LENS6[] = {0, 8, 16, 23, 24, 29, 32, 40, 47, 48, 49, 56, 64, 128};
    std::vector<Prefix> v;
    for (size_t i = 0; i < n; i++) {
        const Key k = random_address(v4, rng);
        const unsigned len = v4 ? LENS4[rng() % std::size(LENS4)] : LENS6[rng() % std::size(LENS6)];
        v.push_back({route::mask_key(k, len), len});
    }
    return v;
}

bool longest(const std::vector<Prefix> &all, Key a, Prefix &best) {
    bool found = false;
    for (const Prefix &p : all)
        if (route::mask_key(a, p.len) == p.key && (!found || p.len > best.len)) {
            best = p;
            found = true;
        }
    return found;
}

// An address inside each prefix (random host bits), and as many random ones of the ranges.
std::vector<Key> probes(const std::vector<Prefix> &all, bool v4, std::mt19937_64 &rng) {
    std::vector<Key> v;
    for (const Prefix &p : all) {
        const Key a = random_address(v4, rng);
        v.push_back(p.key | (a & ~route::mask_key(~Key{0}, p.len)));
        v.push_back(random_address(v4, rng, 2));
    }
    return v;
}

std::vector<Prefix> inside(const PrefixSet &s, Key k, unsigned len) {
    std::vector<Prefix> seen;
    s.for_each_inside(k, len, [&](Key q, unsigned l) { seen.push_back({q, l}); });
    std::sort(seen.begin(), seen.end());
    return seen;
}

TEST(PrefixSet, ClassesAndInsidesMatchAPlainScanBuiltEitherWay) {
    std::mt19937_64 rng(7);
    for (bool v4 : {true, false}) {
        const auto all = random_prefixes(v4, 3000, rng);
        PrefixSetRead read;
        for (const Prefix &p : all) {
            read.add(v4, p.key, p.len);
            if (rng() % 4 == 0) read.add(v4, p.key, p.len); // repeats, as several tables give
        }
        ASSERT_FALSE(read.over);
        const auto built = PrefixSet::build(v4, read);
        ASSERT_NE(built, nullptr);
        auto inserted = PrefixSet::empty(v4);
        for (const Prefix &p : all)
            ASSERT_TRUE(inserted->insert(p.key, p.len));
        std::vector<Prefix> distinct = all;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        for (const PrefixSet *s : {built.get(), inserted.get()}) {
            const char *how = s == built.get() ? "built" : "inserted";
            EXPECT_EQ(s->size(), distinct.size()) << how;
            for (const Prefix &p : distinct)
                ASSERT_TRUE(s->has(p.key, p.len)) << how;
            for (const Key a : probes(all, v4, rng)) {
                Prefix want{}, got{};
                const bool found = longest(distinct, a, want);
                ASSERT_EQ(s->class_of(a, got.key, got.len), found) << how << (v4 ? " v4" : " v6");
                if (found) {
                    ASSERT_EQ(got, want) << how << (v4 ? " v4" : " v6") << " /" << want.len;
                }
            }
            // The prefixes inside a sample of the prefixes and of shorter ones around them.
            for (size_t i = 0; i < distinct.size(); i += 37) {
                for (const unsigned len : {distinct[i].len, distinct[i].len / 2}) {
                    const Key k = route::mask_key(distinct[i].key, len);
                    std::vector<Prefix> want;
                    for (const Prefix &p : distinct)
                        if (p.len > len && route::mask_key(p.key, len) == k) want.push_back(p);
                    ASSERT_EQ(inside(*s, k, len), want) << how << " inside /" << len;
                }
            }
        }
    }
}

TEST(PrefixSet, ThePartsOfAnIPv6SetRefuseWhatGoesBeyondTheirBounds) {
    // The list of prefixes outside the runs: filled in order, so that it is cheap.
    auto s = PrefixSet::empty(false);
    const Key base = static_cast<Key>(0x20010db8u) << 96;
    for (uint32_t i = 0; i < PrefixSet::OUTER_LIMIT; i++)
        ASSERT_TRUE(s->insert(base | static_cast<Key>(i) << 64, 64)) << i;
    EXPECT_TRUE(s->insert(base, 64)) << "one it holds";
    EXPECT_FALSE(s->insert(base | static_cast<Key>(PrefixSet::OUTER_LIMIT) << 64, 64));
    // Blocks: one /24 each.
    auto b = PrefixSet::empty(false);
    for (uint32_t i = 0; i < PrefixSet::MAX_BLOCKS; i++)
        ASSERT_TRUE(b->insert(static_cast<Key>(0x200000u + i) << 104, 24)) << i;
    EXPECT_FALSE(b->insert(static_cast<Key>(0x200000u + PrefixSet::MAX_BLOCKS) << 104, 24));
    EXPECT_TRUE(b->insert(static_cast<Key>(0x200000u) << 104 | Key{1} << 80, 48))
        << "in a block it has";
}

// Answers kept under the class's prefix: a change drops its own class and those inside it,
// and leaves the covering classes and the addresses in no prefix alone (the new prefix holds
// none of their addresses); a change of a very short prefix drops all.
TEST(SetAnswers, AChangeDropsItsClassAndTheClassesInsideIt) {
    const auto k4 = [](uint32_t a) { return static_cast<Key>(a) << 96; };
    struct Probe {
        const char *name;
        Key addr;
    } const probes[] = {
        {"in no prefix", k4(0xc0000201)}, {"10/8", k4(0x0a090909)},    {"10.1/16", k4(0x0a010909)},
        {"10.1.2/24", k4(0x0a010209)},    {"10.2/16", k4(0x0a020909)},
    };
    struct Case {
        const char *change;
        Key dst;
        unsigned len;
        std::vector<std::string> kept;
    } cases[] = {
        {"10.1/16", k4(0x0a010000), 16, {"in no prefix", "10/8", "10.2/16"}},
        {"10.1.3/24, new",
         k4(0x0a010300),
         24,
         {"in no prefix", "10/8", "10.1/16", "10.1.2/24", "10.2/16"}},
        {"10/8", k4(0x0a000000), 8, {"in no prefix"}},
        {"0/4", 0, 4, {}},
    };
    for (const Case &c : cases) {
        route::AddressStore store(64);
        ASSERT_TRUE(store.ok());
        auto set = PrefixSet::empty(true);
        for (auto [a, len] : {std::pair{0x0a000000u, 8u},
                              {0x0a010000u, 16u},
                              {0x0a010200u, 24u},
                              {0x0a020000u, 16u}})
            ASSERT_TRUE(set->insert(k4(a), len));
        route::SetAnswers answers(std::move(set), store, 2000000);
        for (size_t i = 0; i < std::size(probes); i++)
            answers.keep(probes[i].addr, static_cast<int32_t>(i + 1));
        route::RouteMsg r{};
        r.v4 = true;
        r.dst = c.dst;
        r.len = c.len;
        EXPECT_TRUE(answers.route_changed(r, true, false)) << c.change;
        std::vector<std::string> kept;
        for (size_t i = 0; i < std::size(probes); i++) {
            int32_t got = 0;
            if (answers.find(probes[i].addr, got)) {
                EXPECT_EQ(got, static_cast<int32_t>(i + 1)) << probes[i].name;
                kept.push_back(probes[i].name);
            }
        }
        EXPECT_EQ(kept, c.kept) << c.change;
    }
}

// Answers per address: a bucket keeps the newest four, and a change forgets the addresses
// inside its prefix whether they are few enough to be looked up one by one or not.
TEST(AddressAnswers, AChangeForgetsTheAddressesInsideItsPrefix) {
    const auto k4 = [](uint32_t a) { return static_cast<Key>(a) << 96; };
    struct Case {
        const char *change;
        uint32_t dst;
        unsigned len;
        std::vector<uint32_t> gone; // of 10.0.0.1, 10.1.0.1, 10.1.2.3, 192.0.2.1
    } cases[] = {
        {"a host route", 0x0a010203, 32, {0x0a010203}},
        {"a /20: looked up one by one", 0x0a010000, 20, {0x0a010001, 0x0a010203}},
        {"a /16: the store walked", 0x0a010000, 16, {0x0a010001, 0x0a010203}},
        {"a /7", 0x0a000000, 7, {0x0a000001, 0x0a010001, 0x0a010203}},
        {"the default", 0, 0, {0x0a000001, 0x0a010001, 0x0a010203, 0xc0000201}},
    };
    const uint32_t addrs[] = {0x0a000001, 0x0a010001, 0x0a010203, 0xc0000201};
    for (const Case &c : cases) {
        route::AddressStore store(1024);
        ASSERT_TRUE(store.ok());
        route::AddressAnswers answers(store, true, 2000000);
        for (const uint32_t a : addrs)
            answers.keep(k4(a), static_cast<int32_t>(a & 0xff));
        route::RouteMsg r{};
        r.v4 = true;
        r.dst = k4(c.dst);
        r.len = c.len;
        EXPECT_TRUE(answers.route_changed(r, false, false)) << c.change;
        for (const uint32_t a : addrs) {
            int32_t got = -1;
            const bool gone = std::find(c.gone.begin(), c.gone.end(), a) != c.gone.end();
            EXPECT_EQ(!answers.find(k4(a), got), gone) << c.change << " " << std::hex << a;
            if (!gone) {
                EXPECT_EQ(got, static_cast<int32_t>(a & 0xff));
            }
        }
    }
    // One bucket: the fifth address of it pushes out the oldest.
    route::AddressStore one(1);
    for (uint32_t i = 1; i <= 5; i++)
        one.keep(k4(i), route::ADDRESS_TAG, static_cast<int32_t>(i));
    int32_t got = 0;
    EXPECT_FALSE(one.find(k4(1), route::ADDRESS_TAG, got));
    for (uint32_t i = 2; i <= 5; i++) {
        EXPECT_TRUE(one.find(k4(i), route::ADDRESS_TAG, got)) << i;
        EXPECT_EQ(got, static_cast<int32_t>(i));
    }
    EXPECT_FALSE(one.find(k4(5), route::class_tag(32), got)) << "a class's answer is kept apart";
    // Shrunk enough to be copied again: read.
    route::AddressAnswers few(one, true, route::PrefixCopy::LIMIT / 2);
    route::RouteMsg r{};
    r.v4 = true;
    r.len = 32;
    EXPECT_FALSE(few.route_changed(r, false, false));
}

} // namespace
