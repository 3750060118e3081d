// SPDX-License-Identifier: BSD-2-Clause
// route/address_store.h: answers kept by key and tag in 4-way buckets of fixed size, and the
// answers of a family kept per address in them.
#pragma once

#include <cstdint>

#include "answers.h"

namespace route {

// What an answer is kept under besides its key: an address of its own, a class of a prefix set
// (the prefix's length + 1), or the class of the addresses in no prefix of the set.
constexpr unsigned ADDRESS_TAG = 0;
constexpr unsigned NO_PREFIX_TAG = 255;
constexpr unsigned class_tag(unsigned len) { return len + 1; }

class AddressStore {
  public:
    static constexpr unsigned WAYS = 4;

    explicit AddressStore(unsigned buckets); // a power of two
    ~AddressStore();
    AddressStore(const AddressStore &) = delete;
    AddressStore &operator=(const AddressStore &) = delete;
    bool ok() const { return entries_ != nullptr; }

    bool find(Key k, unsigned tag, int32_t &answer) const;
    // The newest goes first; the oldest of a full bucket makes room.
    void keep(Key k, unsigned tag, int32_t answer);
    void forget(Key k, unsigned tag);
    void forget_all();
    // The addresses of their own inside p/len (v4: IPv4 addresses).
    void forget_inside(Key p, unsigned len, bool v4);

  private:
    struct Entry {
        uint64_t hi, lo;
        int32_t answer;
        // epoch << 8 | tag. Kept while the epoch is the store's (0: empty).
        uint32_t stamp;
    };
    Entry *bucket_of(Key k, unsigned tag) const;
    Entry *find_entry(Key k, unsigned tag) const;

    Entry *entries_;
    unsigned mask_;
    uint32_t epoch_ = 1; // below 2^24: it shares a stamp with a tag
};

// A family too large to copy and without a prefix set: answers kept per address.
class AddressAnswers final : public KeptAnswers {
  public:
    AddressAnswers(AddressStore &store, bool v4, uint64_t prefixes)
        : store_(store), v4_(v4), prefixes_(prefixes) {}

    bool find(Key a, int32_t &answer) override { return store_.find(a, ADDRESS_TAG, answer); }
    void keep(Key a, int32_t answer) override { store_.keep(a, ADDRESS_TAG, answer); }
    bool route_changed(const RouteMsg &r, bool add, bool replace) override;
    void forget_all() override { store_.forget_all(); }
    bool holds_routes() const override { return false; }
    uint64_t prefixes() const override { return prefixes_; }

  private:
    AddressStore &store_;
    bool v4_;
    uint64_t prefixes_; // estimated: the read's, with the announcements since
};

// The estimate of a large family's prefixes after an announcement; false once it has shrunk
// enough to be copied again.
bool count_large_family(uint64_t &prefixes, bool add);

} // namespace route
