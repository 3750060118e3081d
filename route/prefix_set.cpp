// SPDX-License-Identifier: BSD-2-Clause
// route/prefix_set.cpp: the prefix set's runs, maps and lists, built from a read or one prefix
// at a time.
#include "prefix_set.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace route {

namespace {
constexpr unsigned BLOCK_SLOTS = 2 * PrefixSet::MAX_BLOCKS; // IPv6 blocks' hash, power of two
constexpr uint32_t NO_BLOCK = ~0u;

unsigned top_slot(uint32_t top) { return (top * 2654435761u) >> 15 & (BLOCK_SLOTS - 1); }

unsigned short_bit(Key k, unsigned len) {
    return (1u << len) + (len == 0 ? 0 : static_cast<unsigned>(k >> (128 - len)));
}
} // namespace

// ---- The read --------------------------------------------------------------------------------

void PrefixSetRead::add(bool v4, Key k, unsigned len) {
    if (over) return;
    if (v4 && len >= 16 && len <= 24) {
        over = !mid.map(2 * PrefixSet::LIMIT) ||
               !mid.push(static_cast<uint32_t>(k >> 96) | (len - 16));
    } else if (v4) {
        other.push_back(static_cast<uint64_t>(k >> 96) << 8 | len);
        over = other.size() > 2 * PrefixSet::LIMIT;
    } else if (len >= 24 && len <= 48) {
        const auto top = static_cast<uint32_t>(k >> 104);
        auto [it, added] = top_ids.try_emplace(top, static_cast<uint16_t>(tops.size()));
        if (added) {
            if (tops.size() == PrefixSet::MAX_BLOCKS) {
                over = true;
                return;
            }
            tops.push_back(top);
        }
        const uint32_t entry = (static_cast<uint32_t>(k >> 80) & 0xffffff) << 8 | len;
        over = !mid.map(2 * PrefixSet::LIMIT) || !owners.map(2 * PrefixSet::LIMIT) ||
               !mid.push(entry) || !owners.push(it->second);
    } else {
        outer.push_back({k, len});
        over = outer.size() > 2 * PrefixSet::OUTER_LIMIT;
    }
}

void PrefixSetRead::clear() {
    mid.release();
    owners.release();
    other = {};
    outer = {};
    tops = {};
    top_ids = {};
    over = false;
}

// ---- The set ---------------------------------------------------------------------------------

PrefixSet::PrefixSet(bool v6)
    : v6_(v6), base_(v6 ? 24 : 16), below_(v6 ? 24 : 16), blocks_(v6 ? 0 : MAX_BLOCKS) {
    start_.assign(v6 ? 1 : MAX_BLOCKS + 1, 0);
    block_lens_.assign(v6 ? 0 : MAX_BLOCKS, 0);
    if (v6) {
        slot_top_.assign(BLOCK_SLOTS, 0);
        slot_block_.assign(BLOCK_SLOTS, NO_BLOCK);
    } else {
        short_map_.assign(8192, 0);
    }
}

std::unique_ptr<PrefixSet> PrefixSet::build(bool v4, PrefixSetRead &read) {
    std::unique_ptr<PrefixSet> s(new PrefixSet(!v4));
    if (!(v4 ? s->build4(read) : s->build6(read))) return nullptr;
    return s;
}

std::unique_ptr<PrefixSet> PrefixSet::empty(bool v4) {
    return std::unique_ptr<PrefixSet>(new PrefixSet(!v4));
}

// The block prefix's bits, and those below it that a run holds.
uint32_t PrefixSet::run_entry(Key k, unsigned len) const {
    const auto bits = static_cast<uint32_t>(k >> (128 - base_ - below_));
    return (bits & ((1u << below_) - 1)) << 8 | len;
}

uint32_t PrefixSet::block_of(uint32_t top) const {
    if (!v6_) return top;
    for (unsigned i = top_slot(top);; i = (i + 1) & (BLOCK_SLOTS - 1)) {
        if (slot_block_[i] == NO_BLOCK) return NO_BLOCK;
        if (slot_top_[i] == top) return slot_block_[i];
    }
}

// A new IPv6 block, its run empty at the end; NO_BLOCK when there are as many as can be.
uint32_t PrefixSet::block_add(uint32_t top) {
    if (blocks_ == MAX_BLOCKS) return NO_BLOCK;
    unsigned i = top_slot(top);
    while (slot_block_[i] != NO_BLOCK)
        i = (i + 1) & (BLOCK_SLOTS - 1);
    slot_top_[i] = top;
    slot_block_[i] = blocks_;
    start_.push_back(start_.back());
    block_lens_.push_back(0);
    return blocks_++;
}

bool PrefixSet::run_has(uint32_t block, uint32_t entry) const {
    const auto first = runs_.begin() + start_[block], last = runs_.begin() + start_[block + 1];
    return std::binary_search(first, last, entry);
}

bool PrefixSet::short_has(Key k, unsigned len) const {
    const unsigned b = short_bit(k, len);
    return (short_map_[b >> 3] >> (b & 7) & 1) != 0;
}

void PrefixSet::short_add(Key k, unsigned len) {
    const unsigned b = short_bit(k, len);
    short_map_[b >> 3] = static_cast<uint8_t>(short_map_[b >> 3] | 1u << (b & 7));
    short_lens_ |= 1u << len;
    singles_++;
}

bool PrefixSet::outer_has(Key k, unsigned len) const {
    return std::binary_search(outer_.begin(), outer_.end(), OuterPrefix{k, len});
}

void PrefixSet::note_outer_len(unsigned len) {
    if (outer_len_[len]) return;
    outer_len_[len] = true;
    n_outer_lens_ = 0;
    for (int l = 128; l >= 0; l--)
        if (outer_len_[l]) outer_lens_[n_outer_lens_++] = static_cast<uint8_t>(l);
}

bool PrefixSet::has(Key k, unsigned len) const {
    if (in_runs(len)) {
        const uint32_t b = block_of(top_of(k));
        return b != NO_BLOCK && (block_lens_[b] >> (len - base_) & 1) != 0 &&
               run_has(b, run_entry(k, len));
    }
    return v6_ ? outer_has(k, len) : short_has(k, len);
}

bool PrefixSet::class_of(Key a, Key &k, unsigned &len) const {
    const auto found = [&](unsigned l) {
        k = mask_key(a, l);
        len = l;
        return true;
    };
    unsigned o = 0;
    // Longer than a run's lengths (IPv6 /49 and up: links' /64s, the host's own /128s).
    for (; o < n_outer_lens_ && outer_lens_[o] > base_ + below_; o++)
        if (outer_has(mask_key(a, outer_lens_[o]), outer_lens_[o])) return found(outer_lens_[o]);
    if (const uint32_t b = block_of(top_of(a)); b != NO_BLOCK) {
        for (uint32_t m = block_lens_[b]; m != 0;) {
            const unsigned bit = 31 - static_cast<unsigned>(std::countl_zero(m));
            m &= ~(1u << bit);
            const unsigned l = base_ + bit;
            if (run_has(b, run_entry(mask_key(a, l), l))) return found(l);
        }
    }
    for (; o < n_outer_lens_; o++) // shorter than a block
        if (outer_has(mask_key(a, outer_lens_[o]), outer_lens_[o])) return found(outer_lens_[o]);
    for (uint32_t m = v6_ ? 0 : short_lens_; m != 0;) {
        const auto l = 31 - static_cast<unsigned>(std::countl_zero(m));
        m &= ~(1u << l);
        if (short_has(a, l)) return found(l);
    }
    return false;
}

// An IPv4 set, built where the read lies: both lists sorted, then merged from the back into the
// read's own pages (a step never writes over an entry not yet read), repeats left out. False
// when it would hold more than the bound.
bool PrefixSet::build4(PrefixSetRead &read) {
    std::sort(read.mid.begin(), read.mid.end());
    std::sort(read.other.begin(), read.other.end());
    size_t longer = 0; // /25 to /32
    uint64_t last = ~uint64_t{0};
    for (const uint64_t v : read.other) {
        const auto len = static_cast<unsigned>(v & 0xff);
        if (len >= 16)
            longer++;
        else if (v != last)
            short_add(static_cast<Key>(v >> 8) << 96, len);
        last = v;
    }
    if (!read.mid.map(2 * LIMIT) || read.mid.size() + longer > read.mid.capacity()) return false;
    const size_t total = read.mid.size() + longer;
    size_t w = total, i = read.mid.size(), j = read.other.size();
    last = ~uint64_t{0};
    for (;;) {
        // The largest of what is left, as (prefix << 8) | length.
        while (j > 0 && (read.other[j - 1] & 0xff) < 16)
            j--;
        const uint64_t m = i > 0 ? static_cast<uint64_t>(read.mid[i - 1] & ~0xffu) << 8 |
                                       ((read.mid[i - 1] & 0xff) + 16)
                                 : 0;
        uint64_t v;
        if (j > 0 && (i == 0 || read.other[j - 1] > m)) {
            v = read.other[--j];
        } else if (i > 0) {
            v = m;
            i--;
        } else {
            break;
        }
        if (v == last) continue;
        last = v;
        const auto p = static_cast<uint32_t>(v >> 8);
        const auto len = static_cast<unsigned>(v & 0xff);
        read.mid[--w] = (p & 0xffff) << 8 | len;
        start_[(p >> 16) + 1]++;
        block_lens_[p >> 16] |= 1u << (len - 16);
    }
    std::memmove(read.mid.begin(), read.mid.begin() + w, (total - w) * sizeof(uint32_t));
    read.mid.resize(total - w);
    for (unsigned b = 0; b < MAX_BLOCKS; b++)
        start_[b + 1] += start_[b];
    runs_ = std::move(read.mid);
    return size() <= LIMIT;
}

// An IPv6 set, built where the read lies: blocks numbered as their /24s came, the entries moved
// into their block's place (each move puts one where it belongs), each run sorted, repeats left
// out. False when it would hold more than the bounds.
bool PrefixSet::build6(PrefixSetRead &read) {
    const auto blocks = static_cast<unsigned>(read.tops.size());
    std::vector<uint32_t> start(blocks + 1, 0);
    for (size_t i = 0; i < read.mid.size(); i++)
        start[read.owners[i] + 1u]++;
    for (unsigned b = 0; b < blocks; b++)
        start[b + 1] += start[b];
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (unsigned b = 0; b < blocks; b++) {
        while (next[b] < start[b + 1]) {
            const uint16_t c = read.owners[next[b]];
            if (c == b) {
                next[b]++;
            } else {
                std::swap(read.mid[next[b]], read.mid[next[c]]);
                std::swap(read.owners[next[b]], read.owners[next[c]]);
                next[c]++;
            }
        }
    }
    read.owners.release();
    size_t w = 0;
    for (unsigned b = 0; b < blocks; b++) {
        uint32_t *first = read.mid.begin() + start[b], *last = read.mid.begin() + start[b + 1];
        std::sort(first, last);
        last = std::unique(first, last);
        const uint32_t id = block_add(read.tops[b]);
        if (id == NO_BLOCK) return false;
        for (uint32_t *e = first; e != last; ++e) {
            read.mid[w++] = *e;
            block_lens_[id] |= 1u << ((*e & 0xff) - 24);
        }
        start_[id + 1] = static_cast<uint32_t>(w);
    }
    read.mid.resize(w);
    runs_ = std::move(read.mid);
    std::sort(read.outer.begin(), read.outer.end());
    read.outer.erase(std::unique(read.outer.begin(), read.outer.end()), read.outer.end());
    outer_ = std::move(read.outer);
    for (const OuterPrefix &o : outer_)
        note_outer_len(o.len);
    singles_ = outer_.size();
    return size() <= LIMIT && outer_.size() <= OUTER_LIMIT;
}

bool PrefixSet::insert(Key k, unsigned len) {
    if (has(k, len)) return true;
    if (size() >= LIMIT) return false;
    if (!in_runs(len)) {
        if (!v6_) {
            short_add(k, len);
            return true;
        }
        if (outer_.size() >= OUTER_LIMIT) return false;
        const OuterPrefix e{k, len};
        outer_.insert(std::lower_bound(outer_.begin(), outer_.end(), e), e);
        note_outer_len(len);
        singles_++;
        return true;
    }
    uint32_t b = block_of(top_of(k));
    if (b == NO_BLOCK) b = block_add(top_of(k));
    if (b == NO_BLOCK || !runs_.map(2 * LIMIT) || runs_.size() == runs_.capacity()) return false;
    const uint32_t entry = run_entry(k, len);
    uint32_t *at =
        std::lower_bound(runs_.begin() + start_[b], runs_.begin() + start_[b + 1], entry);
    std::memmove(at + 1, at, static_cast<size_t>(runs_.end() - at) * sizeof(uint32_t));
    *at = entry;
    runs_.resize(runs_.size() + 1);
    for (unsigned i = b + 1; i <= blocks_; i++)
        start_[i]++;
    block_lens_[b] |= 1u << (len - base_);
    return true;
}

void PrefixSet::for_each_inside(Key k, unsigned len, Visit visit, void *ctx) const {
    for (unsigned l = len + 1; !v6_ && l < 16; l++) {
        if ((short_lens_ >> l & 1) == 0) continue;
        for (uint32_t j = 0; j < 1u << (l - len); j++) {
            const Key q = k | static_cast<Key>(j) << (128 - l);
            if (short_has(q, l)) visit(ctx, q, l);
        }
    }
    for (unsigned o = 0; o < n_outer_lens_ && outer_lens_[o] > len; o++) {
        const unsigned l = outer_lens_[o];
        for (auto it = std::lower_bound(outer_.begin(), outer_.end(), OuterPrefix{k, l});
             it != outer_.end() && it->len == l && mask_key(it->key, len) == k; ++it)
            visit(ctx, it->key, l);
    }
    if (len > base_ + below_) return; // no run holds a prefix inside it
    // Runs are sorted by their bits: the prefixes inside k are one stretch of each block.
    const unsigned top_shift = 128 - base_, low_shift = 128 - base_ - below_;
    const auto run = [&](uint32_t top, uint32_t b, uint64_t lo, uint64_t hi) {
        const auto end = runs_.begin() + start_[b + 1];
        for (auto it = std::lower_bound(runs_.begin() + start_[b], end, lo); it != end && *it < hi;
             ++it) {
            const unsigned l = *it & 0xff;
            if (l > len)
                visit(ctx,
                      static_cast<Key>(top) << top_shift | static_cast<Key>(*it >> 8) << low_shift,
                      l);
        }
    };
    if (len >= base_) {
        const uint32_t top = top_of(k), b = block_of(top);
        const uint64_t lo = run_entry(k, 0), hi = lo + (uint64_t{1} << (base_ + below_ - len + 8));
        if (b != NO_BLOCK) run(top, b, lo, hi);
    } else if (!v6_) {
        for (uint32_t top = top_of(k); top < top_of(k) + (1u << (16 - len)); top++)
            run(top, top, 0, uint64_t{1} << 32);
    } else {
        for (unsigned i = 0; i < BLOCK_SLOTS; i++)
            if (slot_block_[i] != NO_BLOCK &&
                mask_key(static_cast<Key>(slot_top_[i]) << top_shift, len) == k)
                run(slot_top_[i], slot_block_[i], 0, uint64_t{1} << 32);
    }
}

// ---- Answers per class -----------------------------------------------------------------------

bool SetAnswers::find(Key a, int32_t &answer) {
    Key k = 0;
    unsigned len = 0;
    if (!set_->class_of(a, k, len)) return store_.find(0, NO_PREFIX_TAG, answer);
    return store_.find(k, class_tag(len), answer);
}

void SetAnswers::keep(Key a, int32_t answer) {
    Key k = 0;
    unsigned len = 0;
    if (!set_->class_of(a, k, len))
        store_.keep(0, NO_PREFIX_TAG, answer);
    else
        store_.keep(k, class_tag(len), answer);
}

// Drops the kept answers that a route of prefix k can change: those of k's own class and of the
// classes of the prefixes inside it, whose addresses all lie in k. Answers are kept under their
// class's prefix, so no other class is touched: k is in the set from now on, so a covering
// prefix's class and the addresses in no prefix hold none of k's addresses. A change of a
// prefix shorter than /8 (IPv6 /16) drops them all. A set that is full is read again (deleted
// prefixes stay in it until then).
bool SetAnswers::route_changed(const RouteMsg &r, bool add, bool) {
    bool ok = count_large_family(prefixes_, add);
    if (add && !set_->insert(r.dst, r.len)) ok = false;
    if (r.len < (set_->v6() ? 16u : 8u)) {
        store_.forget_all();
        return ok;
    }
    store_.forget(r.dst, class_tag(r.len));
    set_->for_each_inside(r.dst, r.len, [&](Key q, unsigned l) { store_.forget(q, class_tag(l)); });
    return ok;
}

} // namespace route
