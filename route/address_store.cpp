// SPDX-License-Identifier: BSD-2-Clause
// route/address_store.cpp: the answers kept per key; an epoch forgets them all at once.
#include "address_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "prefix_copy.h"

namespace route {

AddressStore::AddressStore(unsigned buckets)
    // calloc'd blocks of this size are fresh pages: memory is taken only as it is used.
    : entries_(static_cast<Entry *>(std::calloc(size_t{buckets} * WAYS, sizeof(Entry)))),
      mask_(buckets - 1) {}

AddressStore::~AddressStore() { std::free(entries_); }

AddressStore::Entry *AddressStore::bucket_of(Key k, unsigned tag) const {
    return &entries_[size_t{static_cast<unsigned>(mix(k, tag)) & mask_} * WAYS];
}

AddressStore::Entry *AddressStore::find_entry(Key k, unsigned tag) const {
    Entry *b = bucket_of(k, tag);
    const auto hi = static_cast<uint64_t>(k >> 64), lo = static_cast<uint64_t>(k);
    // One comparison tests age and tag together: in epoch 3, tag 25 is stamped 3 << 8 | 25 = 793.
    for (unsigned w = 0; w < WAYS; w++)
        if (b[w].stamp == (epoch_ << 8 | tag) && b[w].lo == lo && b[w].hi == hi) return &b[w];
    return nullptr;
}

bool AddressStore::find(Key k, unsigned tag, int32_t &answer) const {
    const Entry *e = find_entry(k, tag);
    if (e == nullptr) return false;
    answer = e->answer;
    return true;
}

void AddressStore::keep(Key k, unsigned tag, int32_t answer) {
    Entry *b = bucket_of(k, tag);
    unsigned w = 0;
    // Stops at the first way not of this epoch, else at the last. With ways 0 and 1 live and 2
    // stale, w is 2: 1 moves to 2, 0 to 1, and the new answer takes 0.
    while (w < WAYS - 1 && b[w].stamp >> 8 == epoch_)
        w++;
    for (; w > 0; w--)
        b[w] = b[w - 1];
    b[0] = {static_cast<uint64_t>(k >> 64), static_cast<uint64_t>(k), answer, epoch_ << 8 | tag};
}

void AddressStore::forget(Key k, unsigned tag) {
    if (Entry *e = find_entry(k, tag)) e->stamp = 0;
}

void AddressStore::forget_all() {
    if (++epoch_ == 1u << 24) {
        std::memset(static_cast<void *>(entries_), 0, size_t{mask_ + 1} * WAYS * sizeof(Entry));
        epoch_ = 1;
    }
}

// A few addresses are looked up one by one; more, and the whole store is walked.
void AddressStore::forget_inside(Key p, unsigned len, bool v4) {
    const unsigned host_bits = (v4 ? 32 : 128) - len;
    if (len == 0) {
        forget_all();
    } else if (host_bits <= 12) {
        // IPv4 keys sit in the top 32 bits, so hosts count from bit 96: a /24 takes 256 lookups, j
        // = 5 adding 5 << 96.
        const unsigned shift = v4 ? 96 : 0;
        for (uint64_t j = 0; j < uint64_t{1} << host_bits; j++)
            forget(p | static_cast<Key>(j) << shift, ADDRESS_TAG);
    } else {
        const unsigned n = (mask_ + 1) * WAYS;
        for (unsigned i = 0; i < n; i++) {
            Entry &e = entries_[i];
            // The tag is not compared, so class answers whose key lies inside go too.
            if (e.stamp >> 8 == epoch_ && mask_key((static_cast<Key>(e.hi) << 64) | e.lo, len) == p)
                e.stamp = 0;
        }
    }
}

bool count_large_family(uint64_t &prefixes, bool add) {
    // A deletion at 0 stays at 0; an unsigned wrap would make the family look huge.
    prefixes = add ? prefixes + 1 : prefixes - std::min<uint64_t>(prefixes, 1);
    return prefixes >= PrefixCopy::LIMIT / 2;
}

bool AddressAnswers::route_changed(const RouteMsg &r, bool add, bool) {
    const bool still_large = count_large_family(prefixes_, add);
    store_.forget_inside(r.dst, r.len, v4_);
    return still_large;
}

} // namespace route
