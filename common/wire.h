// SPDX-License-Identifier: BSD-2-Clause
// Bounds-checked big-endian reading and writing over std::span, for every wire layout tallyd
// speaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <endian.h>
#include <span>
#include <type_traits>

namespace wire {

// Loads and stores of network-order fields held as byte arrays. The fixed-extent spans make a
// field's declared width pick the access width, so a 2-byte field can never be read with 4.
// Outside constant evaluation each is one access and a byte swap: the compiler does not always
// merge the byte-wise form (a record's fields came out as chains of shifts and ors).
inline constexpr uint16_t load_be16(std::span<const uint8_t, 2> b) {
    if (!std::is_constant_evaluated()) {
        uint16_t v;
        std::memcpy(&v, b.data(), sizeof v);
        return be16toh(v);
    }
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline constexpr uint32_t load_be32(std::span<const uint8_t, 4> b) {
    if (!std::is_constant_evaluated()) {
        uint32_t v;
        std::memcpy(&v, b.data(), sizeof v);
        return be32toh(v);
    }
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}
inline constexpr uint64_t load_be64(std::span<const uint8_t, 8> b) {
    return (uint64_t{load_be32(b.first<4>())} << 32) | load_be32(b.last<4>());
}
inline constexpr void store_be16(std::span<uint8_t, 2> b, uint16_t v) {
    if (!std::is_constant_evaluated()) {
        const uint16_t be = htobe16(v);
        std::memcpy(b.data(), &be, sizeof be);
        return;
    }
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}
inline constexpr void store_be32(std::span<uint8_t, 4> b, uint32_t v) {
    if (!std::is_constant_evaluated()) {
        const uint32_t be = htobe32(v);
        std::memcpy(b.data(), &be, sizeof be);
        return;
    }
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}
inline constexpr void store_be64(std::span<uint8_t, 8> b, uint64_t v) {
    if (!std::is_constant_evaluated()) {
        const uint64_t be = htobe64(v);
        std::memcpy(b.data(), &be, sizeof be);
        return;
    }
    store_be32(b.first<4>(), static_cast<uint32_t>(v >> 32));
    store_be32(b.last<4>(), static_cast<uint32_t>(v));
}

// Whole-object byte views of the layout structs below (all of them are arrays of bytes, so they
// have no padding and an alignment of 1).
template <typename T> inline std::span<const uint8_t, sizeof(T)> bytes_of(const T &t) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a byte view of an object
    return std::span<const uint8_t, sizeof(T)>(reinterpret_cast<const uint8_t *>(&t), sizeof(T));
}
template <typename T> inline std::span<uint8_t, sizeof(T)> bytes_of(T &t) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): a byte view of an object
    return std::span<uint8_t, sizeof(T)>(reinterpret_cast<uint8_t *>(&t), sizeof(T));
}

// A reader whose reads fail without moving when too few bytes are left.
class Reader {
  public:
    explicit constexpr Reader(std::span<const uint8_t> b) : buf_(b) {}
    constexpr size_t remaining() const { return buf_.size() - pos_; }
    constexpr size_t offset() const { return pos_; }
    constexpr bool u8(uint8_t &v) {
        if (remaining() < 1) return false;
        v = buf_[pos_++];
        return true;
    }
    constexpr bool u16(uint16_t &v) {
        if (remaining() < 2) return false;
        v = load_be16(buf_.subspan(pos_).first<2>());
        pos_ += 2;
        return true;
    }
    constexpr bool u32(uint32_t &v) {
        if (remaining() < 4) return false;
        v = load_be32(buf_.subspan(pos_).first<4>());
        pos_ += 4;
        return true;
    }
    constexpr bool u64(uint64_t &v) {
        if (remaining() < 8) return false;
        v = load_be64(buf_.subspan(pos_).first<8>());
        pos_ += 8;
        return true;
    }
    // Sets out to the next n bytes and moves past them; false, with out and the position left as
    // they were, when short.
    constexpr bool bytes(size_t n, std::span<const uint8_t> &out) {
        if (remaining() < n) return false;
        out = buf_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    constexpr bool skip(size_t n) {
        if (remaining() < n) return false;
        pos_ += n;
        return true;
    }

  private:
    std::span<const uint8_t> buf_;
    size_t pos_ = 0;
};

// A writer that refuses, without writing, what does not fit. skip() hands back the reserved
// bytes so that a length field can be filled in once the part it measures is complete.
class Writer {
  public:
    explicit constexpr Writer(std::span<uint8_t> b) : buf_(b) {}
    constexpr size_t size() const { return pos_; }
    constexpr size_t room() const { return buf_.size() - pos_; }
    constexpr std::span<uint8_t> written() const { return buf_.first(pos_); }
    constexpr std::span<uint8_t> skip(size_t n) {
        if (room() < n) return {};
        auto s = buf_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    constexpr bool u8(uint8_t v) {
        auto s = skip(1);
        if (s.empty()) return false;
        s[0] = v;
        return true;
    }
    constexpr bool u16(uint16_t v) {
        auto s = skip(2);
        if (s.empty()) return false;
        store_be16(s.first<2>(), v);
        return true;
    }
    constexpr bool u32(uint32_t v) {
        auto s = skip(4);
        if (s.empty()) return false;
        store_be32(s.first<4>(), v);
        return true;
    }
    constexpr bool u64(uint64_t v) {
        auto s = skip(8);
        if (s.empty()) return false;
        store_be64(s.first<8>(), v);
        return true;
    }
    // A layout's bytes, of a size known here: the copy is a few moves, not a call.
    template <typename T, size_t N>
    requires(N != std::dynamic_extent &&
             std::is_same_v<std::remove_const_t<T>, uint8_t>) bool bytes(std::span<T, N> b) {
        auto s = skip(N);
        if (s.size() != N) return false;
        std::memcpy(s.data(), b.data(), N);
        return true;
    }
    bool bytes(std::span<const uint8_t> b) {
        auto s = skip(b.size());
        if (s.size() != b.size()) return false;
        if (!b.empty()) std::memcpy(s.data(), b.data(), b.size());
        return true;
    }
    constexpr bool zeros(size_t n) {
        auto s = skip(n);
        if (s.size() != n) return false;
        for (auto &c : s)
            c = 0;
        return true;
    }

  private:
    std::span<uint8_t> buf_;
    size_t pos_ = 0;
};

} // namespace wire
