// SPDX-License-Identifier: BSD-2-Clause
// route/prefix_set.h: the bare set of a large family's route prefixes (a full table's, in
// about four bytes each), the read that gathers them, and the answers kept per class of it.
//
// A full table (about 10^6 IPv4 prefixes, 2x10^5 IPv6 ones) is far beyond the copy, but its
// prefixes alone fit in about four bytes each. Most of them lie within a few bits below a block
// prefix: IPv4 /16 to /32 below a /16; IPv6 /24 to /48 below a /24 (registries allocate from
// /24s, and a full table holds little longer than /48). Those are kept per block as a sorted
// run of (the bits below the block, the length) in one array, the runs one after the other.
// IPv4 blocks are all 65,536 /16s in order; IPv6 blocks are the /24s that hold a prefix,
// numbered as they come and found by hashing. The rest are few: IPv4 prefixes shorter than /16
// as bits of a 64 Kbit map, IPv6 ones outside /24 to /48 in a sorted list. The set holds no
// routes, only what the classes need: an answer is still asked once per class and kept in the
// address store under the class's prefix and length, so a state of a popular network costs no
// question however large the table is. Prefixes whose routes are gone stay in it, as in the
// copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/mman.h>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "address_store.h"

namespace route {

// Entries in pages mapped for them alone: memory is taken only as entries are written and given
// back whole when they go, and the entries never move (the capacity is fixed), so neither a full
// table's read nor the set it becomes leaves the heap grown behind it.
template <class T> class Pages {
  public:
    Pages() = default;
    Pages(const Pages &) = delete;
    Pages &operator=(const Pages &) = delete;
    Pages &operator=(Pages &&o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        std::swap(cap_, o.cap_);
        return *this;
    }
    ~Pages() { release(); }

    bool map(size_t cap) {
        if (p_ != nullptr) return true;
        void *m = mmap(nullptr, cap * sizeof(T), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return false;
        p_ = static_cast<T *>(m);
        cap_ = cap;
        return true;
    }
    void release() {
        if (p_ != nullptr) munmap(p_, cap_ * sizeof(T));
        p_ = nullptr;
        n_ = cap_ = 0;
    }
    T *begin() const { return p_; }
    T *end() const { return p_ + n_; }
    size_t size() const { return n_; }
    size_t capacity() const { return cap_; }
    void resize(size_t n) { n_ = n; } // n <= capacity()
    T &operator[](size_t i) { return p_[i]; }
    bool push(T v) { // false when full
        if (n_ == cap_) return false;
        p_[n_++] = v;
        return true;
    }

  private:
    T *p_ = nullptr;
    size_t n_ = 0, cap_ = 0;
};

// A prefix outside the runs (IPv6).
struct OuterPrefix {
    Key key;
    unsigned len;
    bool operator<(const OuterPrefix &o) const { return len != o.len ? len < o.len : key < o.key; }
    bool operator==(const OuterPrefix &o) const { return len == o.len && key == o.key; }
};

// The prefixes of a table read, in any order, repeats allowed, in about four bytes each while
// the read lasts, in pages that then hold the set's runs. Most of a full IPv4 table is /16 to
// /24, whose prefix leaves the low byte free for the length; the rest of IPv4 takes eight bytes.
// An IPv6 /24 to /48 is its run entry and the number of its block (two bytes more); the rest of
// IPv6 an OuterPrefix each.
struct PrefixSetRead {
    Pages<uint32_t> mid;            // IPv4 prefix | (length - 16), 16 to 24; IPv6 run entries
    Pages<uint16_t> owners;         // IPv6: each entry's block
    std::vector<uint64_t> other;    // IPv4 (prefix << 8) | length
    std::vector<OuterPrefix> outer; // IPv6 outside /24 to /48
    std::vector<uint32_t> tops;     // IPv6: the blocks' /24s, in the order they came
    std::unordered_map<uint32_t, uint16_t> top_ids;
    bool over = false; // more than the set can take

    void add(bool v4, Key k, unsigned len);
    void clear();
};

class PrefixSet {
  public:
    static constexpr size_t LIMIT = 1500000; // prefixes (about 6 MB); beyond, no set
    static constexpr size_t OUTER_LIMIT = 65536;
    static constexpr unsigned MAX_BLOCKS = 65536;

    // The set of a read, built where the read lies (its pages become the set's); nullptr when
    // it would hold more than the bounds.
    static std::unique_ptr<PrefixSet> build(bool v4, PrefixSetRead &read);
    // An empty set, for prefixes to be inserted one by one.
    static std::unique_ptr<PrefixSet> empty(bool v4);

    // k is the prefix, masked to len.
    bool has(Key k, unsigned len) const;
    // False when the set is full.
    bool insert(Key k, unsigned len);
    // The longest prefix holding address a; false when none does.
    bool class_of(Key a, Key &k, unsigned &len) const;
    // Every prefix of the set inside k/len and longer: visit(ctx, key, len).
    using Visit = void (*)(void *ctx, Key k, unsigned len);
    void for_each_inside(Key k, unsigned len, Visit visit, void *ctx) const;
    template <class F> void for_each_inside(Key k, unsigned len, F &&f) const {
        for_each_inside(
            k, len,
            [](void *c, Key q, unsigned l) {
                (*static_cast<std::remove_reference_t<F> *>(c))(q, l);
            },
            &f);
    }
    size_t size() const { return runs_.size() + singles_; }
    bool v6() const { return v6_; }

  private:
    explicit PrefixSet(bool v6);
    bool build4(PrefixSetRead &read);
    bool build6(PrefixSetRead &read);
    uint32_t top_of(Key k) const { return static_cast<uint32_t>(k >> (128 - base_)); }
    uint32_t run_entry(Key k, unsigned len) const;
    bool in_runs(unsigned len) const { return len >= base_ && len <= base_ + below_; }
    uint32_t block_of(uint32_t top) const;
    uint32_t block_add(uint32_t top);
    bool run_has(uint32_t block, uint32_t entry) const;
    bool short_has(Key k, unsigned len) const;
    void short_add(Key k, unsigned len);
    bool outer_has(Key k, unsigned len) const;
    void note_outer_len(unsigned len);

    bool v6_;
    unsigned base_;                    // the block prefix's length: /16, IPv6 /24
    unsigned below_;                   // runs hold the lengths base to base + below (IPv6 24)
    Pages<uint32_t> runs_;             // (the bits below the block << 8) | length, block by block
    std::vector<uint32_t> start_;      // blocks + 1: where each block's run starts
    std::vector<uint32_t> block_lens_; // per block: bit l - base for each length l in it
    unsigned blocks_;
    std::vector<uint8_t> short_map_; // IPv4: bit (1 << l) + (prefix >> (32 - l)), lengths l < 16
    uint32_t short_lens_ = 0;        // IPv4: bit l, a prefix of length l < 16 is in the map
    std::vector<uint32_t> slot_top_, slot_block_; // IPv6: the blocks' /24s, hashed
    std::vector<OuterPrefix> outer_;              // IPv6: the rest, sorted
    bool outer_len_[129] = {};                    // IPv6: the lengths in outer
    uint8_t outer_lens_[129] = {};                // the same, longest first
    unsigned n_outer_lens_ = 0;
    size_t singles_ = 0; // in the map or outer
};

// A large family with a prefix set: answers kept per class, in the address store under the
// class's prefix.
class SetAnswers final : public KeptAnswers {
  public:
    SetAnswers(std::unique_ptr<PrefixSet> set, AddressStore &store, uint64_t prefixes)
        : set_(std::move(set)), store_(store), prefixes_(prefixes) {}

    bool find(Key a, int32_t &answer) override;
    void keep(Key a, int32_t answer) override;
    bool route_changed(const RouteMsg &r, bool add, bool replace) override;
    void forget_all() override { store_.forget_all(); }
    bool holds_routes() const override { return false; }
    uint64_t prefixes() const override { return prefixes_; }

  private:
    std::unique_ptr<PrefixSet> set_;
    AddressStore &store_;
    uint64_t prefixes_; // estimated: the read's, with the announcements since
};

} // namespace route
