// SPDX-License-Identifier: BSD-2-Clause
// route/prefix_copy.h: the copy of a family's route prefixes, each with what its routes in the
// consulted tables lead to and the answer kept for its class (a hash table of fixed size).
#pragma once

#include <cstdint>
#include <memory>

#include "answers.h"

namespace route {

// Bit of a table the default rules consult (local, main, default); -1 for the others, of which
// only the prefix counts.
int consulted_table_bit(uint32_t table);

// What the routes of one prefix in the consulted tables lead to, to tell whether two of them in
// one table could be chosen between by the kernel with different outcomes, and how many there
// are, so that the record goes when the last one does.
struct PrefixRoutes {
    static constexpr uint16_t UNCOUNTED = 0xffff; // count no longer known: never goes
    uint8_t tables;                               // bit per consulted table
    uint8_t type[3];
    uint32_t oif[3];
    uint32_t prio[3]; // of the one route while count is 1: what a replacement replaces
    uint16_t count[3];

    // Notes one more route; false when two routes of one consulted table could end
    // differently. A replacement takes the place of the route of the same priority (metric);
    // when that one cannot be told, the count is no longer trusted.
    bool note(const RouteMsg &r, bool replace);
    void forget(const RouteMsg &r);
};

class PrefixCopy final : public KeptAnswers {
  public:
    static constexpr unsigned SLOTS = 32768;          // power of two
    static constexpr unsigned LIMIT = SLOTS / 2;      // prefixes at most: beyond, no copy
    static constexpr uint64_t ENUMERATE_LIMIT = 4096; // see forget_classes
    static constexpr unsigned FILTER_BITS = 4096;     // power of two; see present_

    // nullptr when its memory cannot be had. Fresh pages: memory is taken only as it is used.
    static std::unique_ptr<PrefixCopy> make();
    ~PrefixCopy() override;
    PrefixCopy(const PrefixCopy &) = delete;
    PrefixCopy &operator=(const PrefixCopy &) = delete;

    enum class Added { noted, conflict, full };
    // One route of a table read.
    Added add_route(const RouteMsg &r) { return add(r, false); }
    // Every prefix, in no order: f(key, len).
    template <class F> void for_each_prefix(F &&f) const {
        for (unsigned i = 0; i < SLOTS; i++)
            if (entries_[i].used) f(entries_[i].key, unsigned{entries_[i].len});
    }

    bool find(Key a, int32_t &answer) override;
    void keep(Key a, int32_t answer) override;
    bool route_changed(const RouteMsg &r, bool add, bool replace) override;
    void forget_all() override;
    bool holds_routes() const override { return true; }
    uint64_t prefixes() const override { return count_; }

  private:
    struct Entry {
        Key key;
        uint8_t len;
        bool used;
        bool has_answer;
        int32_t answer;
        PrefixRoutes routes;
    };
    PrefixCopy() = default;
    Added add(const RouteMsg &r, bool replace);
    Entry *find_entry(Key k, unsigned len);
    Entry *insert(Key k, unsigned len);
    void locate(Key a, bool *&has, int32_t *&answer);
    void forget_classes(Key p, unsigned len);

    Entry *entries_ = nullptr; // SLOTS
    // A bit per hash of the prefixes in the copy (never cleared: prefixes stay): a lookup tries
    // each length present, and most of them hold no prefix of the address; this 512-byte filter
    // stays in the cache and spares those probes into the 2 MiB of slots.
    uint64_t present_[FILTER_BITS / 64] = {};
    // A bit per value of an address's top 16 bits that some prefix longer than 0 reaches into
    // (never cleared either): where it is clear, only a default prefix can hold the address and
    // the search of every length is spared, as it is for most addresses on the outside.
    uint64_t reached_[65536 / 64] = {};
    Entry *zero_ = nullptr; // the default prefix's entry, once there is one
    uint64_t count_ = 0;
    bool has_len_[129] = {};
    uint8_t lens_[129] = {}; // lengths present, longest first
    unsigned nlens_ = 0;
    // The class of the addresses no prefix contains.
    bool none_has_answer_ = false;
    int32_t none_answer_ = 0;
};

} // namespace route
