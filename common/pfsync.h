// SPDX-License-Identifier: BSD-2-Clause
// pfsync protocol version 3 messages (FreeBSD 8.0 pf), as they arrive on the pfsync interface.
//
// Every structure here is made of byte arrays only: it has no padding, an alignment of 1 and the
// exact offsets of the wire, so a captured frame can be viewed as these records in place. Fields
// stay in network byte order; readers convert only what they use, through wire.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "wire.h"

// Address family numbers as pf on FreeBSD writes them into records. They are not the host's:
// Linux numbers IPv6 10. Translate only where a host call needs its own value.
inline constexpr uint8_t PFSYNC_AF_INET = 2;
inline constexpr uint8_t PFSYNC_AF_INET6 = 28;

// pf's direction values: in a state's direction byte and in the -S setting.
inline constexpr int PF_INOUT = 0;
inline constexpr int PF_IN = 1;
inline constexpr int PF_OUT = 2;

inline constexpr uint8_t PFSYNC_VERSION = 3;
inline constexpr uint8_t PFSYNC_ACT_DEL = 3;

// pf sends every message as an IPv4 packet of this protocol with this TTL, so that a message from
// off the sync link (routed, its TTL lowered) is told apart.
inline constexpr uint8_t IPPROTO_PFSYNC = 240;
inline constexpr uint8_t PFSYNC_TTL = 255;

// Capture files of pfsync frames carry this link type ("PFSYNC"); frames start at the header.
inline constexpr int LINKTYPE_PFSYNC = 246;

struct pf_addr {
    uint8_t addr8[16]; // IPv4: first 4 bytes; IPv6: all 16; network byte order
};

struct pfsync_state_scrub {
    uint8_t pfss_flags[2];
    uint8_t pfss_ttl;
    uint8_t scrub_flag;
    uint8_t pfss_ts_mod[4];
};

struct pfsync_state_host {
    pf_addr addr;
    uint8_t port[2];
    uint8_t pad[6];
};

struct pfsync_state_peer {
    pfsync_state_scrub scrub;
    uint8_t seqlo[4];
    uint8_t seqhi[4];
    uint8_t seqdiff[4];
    uint8_t max_win[2];
    uint8_t mss[2];
    uint8_t state;
    uint8_t wscale;
    uint8_t pad[6];
};

struct pfsync_header {
    uint8_t version;
    uint8_t af;
    uint8_t action;
    uint8_t count;
    uint8_t pf_chksum[16];
};

// One 64-bit counter: the upper word, then the lower word, each in network byte order, which
// together read as one big-endian 64-bit number.
using pf_counter = uint8_t[2][4];

struct pfsync_state {
    uint8_t id[8];
    char ifname[16]; // NUL-terminated only when shorter than 16
    pfsync_state_host lan;
    pfsync_state_host gwy;
    pfsync_state_host ext;
    pfsync_state_peer src;
    pfsync_state_peer dst;
    pf_addr rt_addr;
    uint8_t rule[4];
    uint8_t anchor[4];
    uint8_t nat_rule[4];
    uint8_t creation[4]; // age in seconds
    uint8_t expire[4];
    pf_counter packets[2]; // [direction index][upper, lower word]
    pf_counter bytes[2];
    uint8_t creatorid[4];
    uint8_t af;
    uint8_t proto;
    uint8_t direction;
    uint8_t log;
    uint8_t allow_opts;
    uint8_t timeout;
    uint8_t sync_flags;
    uint8_t updates;
};

// The exporters' view of one endpoint: the first 20 bytes of a pfsync_state_host.
struct pf_state_host {
    pf_addr addr;
    uint8_t port[2];
    uint8_t pad[2];
};

static_assert(sizeof(pf_addr) == 16);
static_assert(sizeof(pfsync_state_scrub) == 8);
static_assert(offsetof(pfsync_state_scrub, pfss_ttl) == 2);
static_assert(offsetof(pfsync_state_scrub, scrub_flag) == 3);
static_assert(offsetof(pfsync_state_scrub, pfss_ts_mod) == 4);
static_assert(sizeof(pfsync_state_host) == 24);
static_assert(offsetof(pfsync_state_host, port) == 16);
static_assert(offsetof(pfsync_state_host, pad) == 18);
static_assert(sizeof(pfsync_state_peer) == 32);
static_assert(offsetof(pfsync_state_peer, seqlo) == 8);
static_assert(offsetof(pfsync_state_peer, seqhi) == 12);
static_assert(offsetof(pfsync_state_peer, seqdiff) == 16);
static_assert(offsetof(pfsync_state_peer, max_win) == 20);
static_assert(offsetof(pfsync_state_peer, mss) == 22);
static_assert(offsetof(pfsync_state_peer, state) == 24);
static_assert(offsetof(pfsync_state_peer, wscale) == 25);
static_assert(offsetof(pfsync_state_peer, pad) == 26);
static_assert(sizeof(pfsync_header) == 20);
static_assert(offsetof(pfsync_header, version) == 0);
static_assert(offsetof(pfsync_header, af) == 1);
static_assert(offsetof(pfsync_header, action) == 2);
static_assert(offsetof(pfsync_header, count) == 3);
static_assert(offsetof(pfsync_header, pf_chksum) == 4);
static_assert(sizeof(pfsync_state) == 240);
static_assert(offsetof(pfsync_state, id) == 0);
static_assert(offsetof(pfsync_state, ifname) == 8);
static_assert(offsetof(pfsync_state, lan) == 24);
static_assert(offsetof(pfsync_state, gwy) == 48);
static_assert(offsetof(pfsync_state, ext) == 72);
static_assert(offsetof(pfsync_state, src) == 96);
static_assert(offsetof(pfsync_state, dst) == 128);
static_assert(offsetof(pfsync_state, rt_addr) == 160);
static_assert(offsetof(pfsync_state, rule) == 176);
static_assert(offsetof(pfsync_state, anchor) == 180);
static_assert(offsetof(pfsync_state, nat_rule) == 184);
static_assert(offsetof(pfsync_state, creation) == 188);
static_assert(offsetof(pfsync_state, expire) == 192);
static_assert(offsetof(pfsync_state, packets) == 196);
static_assert(offsetof(pfsync_state, bytes) == 212);
static_assert(offsetof(pfsync_state, creatorid) == 228);
static_assert(offsetof(pfsync_state, af) == 232);
static_assert(offsetof(pfsync_state, proto) == 233);
static_assert(offsetof(pfsync_state, direction) == 234);
static_assert(offsetof(pfsync_state, log) == 235);
static_assert(offsetof(pfsync_state, allow_opts) == 236);
static_assert(offsetof(pfsync_state, timeout) == 237);
static_assert(offsetof(pfsync_state, sync_flags) == 238);
static_assert(offsetof(pfsync_state, updates) == 239);
static_assert(sizeof(pf_state_host) == 20);
static_assert(alignof(pfsync_state) == 1 && alignof(pfsync_header) == 1);

inline constexpr size_t PFSYNC_HDRLEN = sizeof(pfsync_header);
inline constexpr size_t PFSYNC_STATELEN = sizeof(pfsync_state);
// 20 + 255 x 240: the longest message a one-byte count can announce.
inline constexpr size_t PFSYNC_MAXLEN = PFSYNC_HDRLEN + 255 * PFSYNC_STATELEN;
static_assert(PFSYNC_MAXLEN == 61220);

// Readers of the few record fields the exporters use.
inline uint32_t pf_word(const uint8_t (&w)[4]) {
    return wire::load_be32(std::span<const uint8_t, 4>(w));
}
inline uint64_t pf_counter64(const pf_counter &c) {
    return (uint64_t{pf_word(c[0])} << 32) | pf_word(c[1]);
}
// Byte order does not matter for a test against zero: one 8-byte load, not eight byte tests.
inline bool pf_counter_nonzero(const pf_counter &c) {
    static_assert(sizeof c == sizeof(uint64_t));
    uint64_t v;
    std::memcpy(&v, &c, sizeof v);
    return v != 0;
}
inline pf_state_host pf_host_of(const pfsync_state_host &h) {
    pf_state_host s{};
    static_assert(sizeof(s) <= sizeof(h));
    std::memcpy(&s, &h, sizeof s);
    return s;
}
