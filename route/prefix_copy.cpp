// SPDX-License-Identifier: BSD-2-Clause
// route/prefix_copy.cpp: the copy of the route prefixes, open addressing over fixed slots.
#include "prefix_copy.h"

#include <cstdlib>
#include <linux/rtnetlink.h>

namespace route {

int consulted_table_bit(uint32_t table) {
    switch (table) {
    case RT_TABLE_LOCAL:
        return 0;
    case RT_TABLE_MAIN:
        return 1;
    case RT_TABLE_DEFAULT:
        return 2;
    default:
        return -1;
    }
}

bool PrefixRoutes::note(const RouteMsg &r, bool replace) {
    const int b = consulted_table_bit(r.table);
    if (b < 0) return true;
    const auto bit = static_cast<uint8_t>(1u << b);
    if ((tables & bit) == 0 || (replace && count[b] == 1 && prio[b] == r.prio)) {
        tables |= bit;
        type[b] = r.type;
        oif[b] = r.oif;
        prio[b] = r.prio;
        count[b] = 1;
        return true;
    }
    if (type[b] != r.type || oif[b] != r.oif) return false;
    if (replace || count[b] >= UNCOUNTED - 1)
        count[b] = UNCOUNTED;
    else
        count[b]++;
    return true;
}

void PrefixRoutes::forget(const RouteMsg &r) {
    const int b = consulted_table_bit(r.table);
    if (b < 0) return;
    const auto bit = static_cast<uint8_t>(1u << b);
    if ((tables & bit) == 0 || count[b] == UNCOUNTED) return;
    if (type[b] != r.type || oif[b] != r.oif) return;
    if (count[b] == 1 && prio[b] != r.prio) return;
    if (--count[b] == 0) tables = static_cast<uint8_t>(tables & ~bit);
}

namespace {
unsigned slot_of(uint64_t hash) { return static_cast<unsigned>(hash) & (PrefixCopy::SLOTS - 1); }
// The filter's bit, from one product: its top bits move with every bit of the prefix and its
// length. A search tries every length present and the filter turns most of them away, so those
// probes cost this, not the slot's full hash.
constexpr unsigned FILTER_SHIFT = 64 - 12;
static_assert(PrefixCopy::FILTER_BITS == 1u << (64 - FILTER_SHIFT));
unsigned filter_bit(Key k, unsigned len) {
    const uint64_t x =
        (static_cast<uint64_t>(k >> 64) ^ static_cast<uint64_t>(k) * 0x9e3779b97f4a7c15ULL ^ len) *
        0xff51afd7ed558ccdULL;
    return static_cast<unsigned>(x >> FILTER_SHIFT);
}
} // namespace

std::unique_ptr<PrefixCopy> PrefixCopy::make() {
    std::unique_ptr<PrefixCopy> c(new PrefixCopy);
    // calloc'd blocks of this size are fresh pages.
    c->entries_ = static_cast<Entry *>(std::calloc(SLOTS, sizeof(Entry)));
    if (c->entries_ == nullptr) return nullptr;
    return c;
}

PrefixCopy::~PrefixCopy() { std::free(entries_); }

PrefixCopy::Entry *PrefixCopy::find_entry(Key k, unsigned len) {
    const unsigned b = filter_bit(k, len);
    if ((present_[b / 64] >> (b % 64) & 1) == 0) return nullptr;
    for (unsigned i = slot_of(mix(k, len));; i = (i + 1) & (SLOTS - 1)) {
        Entry &e = entries_[i];
        if (!e.used) return nullptr;
        if (e.len == len && e.key == k) return &e;
    }
}

// The entry of a prefix, made if new; nullptr when the copy is full.
PrefixCopy::Entry *PrefixCopy::insert(Key k, unsigned len) {
    if (Entry *e = find_entry(k, len)) return e;
    if (count_ == LIMIT) return nullptr;
    const unsigned b = filter_bit(k, len);
    present_[b / 64] |= uint64_t{1} << (b % 64);
    unsigned i = slot_of(mix(k, len));
    while (entries_[i].used)
        i = (i + 1) & (SLOTS - 1);
    Entry &e = entries_[i];
    e.used = true;
    e.key = k;
    e.len = static_cast<uint8_t>(len);
    count_++;
    if (len == 0) {
        zero_ = &e;
    } else {
        const auto top = static_cast<unsigned>(k >> 112);
        const unsigned span = len >= 16 ? 1u : 1u << (16 - len);
        for (unsigned t = top; t < top + span; t++)
            reached_[t / 64] |= uint64_t{1} << (t % 64);
    }
    if (!has_len_[len]) {
        has_len_[len] = true;
        nlens_ = 0;
        for (int l = 128; l >= 0; l--)
            if (has_len_[l]) lens_[nlens_++] = static_cast<uint8_t>(l);
    }
    return &e;
}

PrefixCopy::Added PrefixCopy::add(const RouteMsg &r, bool replace) {
    Entry *e = insert(r.dst, r.len);
    if (e == nullptr) return Added::full;
    return e->routes.note(r, replace) ? Added::noted : Added::conflict;
}

// Where the kept answer of a's class lives: its longest prefix's, or the class of no prefix.
void PrefixCopy::locate(Key a, bool *&has, int32_t *&answer) {
    has = &none_has_answer_;
    answer = &none_answer_;
    const auto top = static_cast<unsigned>(a >> 112);
    if ((reached_[top / 64] >> (top % 64) & 1) == 0) {
        if (zero_ != nullptr) {
            has = &zero_->has_answer;
            answer = &zero_->answer;
        }
        return;
    }
    for (unsigned i = 0; i < nlens_; i++) {
        if (Entry *e = find_entry(mask_key(a, lens_[i]), lens_[i])) {
            has = &e->has_answer;
            answer = &e->answer;
            return;
        }
    }
}

bool PrefixCopy::find(Key a, int32_t &answer) {
    bool *has;
    int32_t *at;
    locate(a, has, at);
    if (!*has) return false;
    answer = *at;
    return true;
}

void PrefixCopy::keep(Key a, int32_t answer) {
    bool *has;
    int32_t *at;
    locate(a, has, at);
    *has = true;
    *at = answer;
}

// Drops the kept answers that a route of prefix p can change: those of the prefixes that cover
// it or that it covers. The addresses in no prefix keep theirs: p joins the copy and stays in it,
// so none of them is in p. The prefixes inside p are looked up one by one while they are few
// enough; otherwise the whole copy is walked.
void PrefixCopy::forget_classes(Key p, unsigned len) {
    uint64_t inside = 0;
    for (unsigned i = 0; i < nlens_; i++) {
        const unsigned l = lens_[i];
        if (l <= len) {
            if (Entry *e = find_entry(mask_key(p, l), l)) e->has_answer = false;
        } else {
            inside += l - len >= 20 ? ENUMERATE_LIMIT + 1 : uint64_t{1} << (l - len);
        }
    }
    if (inside <= ENUMERATE_LIMIT) {
        for (unsigned i = 0; i < nlens_ && lens_[i] > len; i++) {
            const unsigned l = lens_[i];
            for (uint64_t j = 0; j < uint64_t{1} << (l - len); j++)
                if (Entry *e = find_entry(p | static_cast<Key>(j) << (128 - l), l))
                    e->has_answer = false;
        }
        return;
    }
    for (unsigned i = 0; i < SLOTS; i++) {
        Entry &e = entries_[i];
        if (e.used && e.has_answer && e.len > len && mask_key(e.key, len) == p)
            e.has_answer = false;
    }
}

// A full copy (deleted prefixes stay in it) is read again: compacted, or too large.
bool PrefixCopy::route_changed(const RouteMsg &r, bool add, bool replace) {
    if (add) {
        if (this->add(r, replace) != Added::noted) return false;
    } else if (Entry *e = find_entry(r.dst, r.len)) {
        e->routes.forget(r);
    }
    forget_classes(r.dst, r.len);
    return true;
}

void PrefixCopy::forget_all() {
    for (unsigned i = 0; i < SLOTS; i++)
        entries_[i].has_answer = false;
    none_has_answer_ = false;
}

} // namespace route
