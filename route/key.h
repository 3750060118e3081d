// SPDX-License-Identifier: BSD-2-Clause
// route/key.h: an address or a prefix as one 128-bit number, and what the kernel decides from
// an address's own value.
#pragma once

#include <cstdint>
#include <cstring>
#include <endian.h>

namespace route {

// Most significant bit first; IPv4 in the top 32 bits, so that a prefix of length l is the top
// l bits in both families.
using Key = unsigned __int128;

inline Key load_key(const uint8_t *a, bool v4) {
    uint64_t hi = 0, lo = 0;
    if (v4) {
        uint32_t w;
        std::memcpy(&w, a, 4);
        hi = static_cast<uint64_t>(be32toh(w)) << 32;
    } else {
        std::memcpy(&hi, a, 8);
        std::memcpy(&lo, a + 8, 8);
        hi = be64toh(hi);
        lo = be64toh(lo);
    }
    return (static_cast<Key>(hi) << 64) | lo;
}

inline Key mask_key(Key k, unsigned len) {
    return len == 0 ? 0 : k & (~static_cast<Key>(0) << (128 - len));
}

// Every bit of the key moves every bit of the hash (MurmurHash3's finaliser): prefixes differ
// only in a few middle bits (IPv4 /24s: bits 8 to 31), which a plain product leaves in the top.
inline uint64_t mix(Key k, unsigned len) {
    uint64_t h = static_cast<uint64_t>(k >> 64) ^ static_cast<uint64_t>(k) * 0x9e3779b97f4a7c15ULL ^
                 len * 0xc2b2ae3d27d4eb4fULL;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

// Addresses whose answer the kernel derives from the address itself, not only from its route.
inline bool asked_always(const uint8_t *a, bool v4) {
    if (v4) return a[0] == 0 || a[0] == 127 || a[0] >= 224;
    return a[0] == 0 || a[0] == 0xff || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

// A prefix that holds only such addresses never decides a kept answer.
inline bool within_asked_always(Key k, unsigned len, bool v4) {
    const auto a0 = static_cast<unsigned>(k >> 120), a1 = static_cast<unsigned>(k >> 112) & 0xff;
    if (v4) return (len >= 8 && (a0 == 0 || a0 == 127)) || (len >= 3 && a0 >= 224);
    return (len >= 8 && (a0 == 0 || a0 == 0xff)) ||
           (len >= 10 && a0 == 0xfe && (a1 & 0xc0) == 0x80);
}

} // namespace route
