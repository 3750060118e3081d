// SPDX-License-Identifier: BSD-2-Clause
// Link headers that carry pfsync to a Linux host, and the IPv4 header pf puts around every message
// it sends, with the numbers found in them: the daemon reads them, and the capture writer writes
// them, from these one layouts and constants.
#pragma once

#include <cstddef>
#include <cstdint>

// Ethernet types. The three tag protocol identifiers are those libpcap's `vlan` takes, so that the
// kernel filter and the decoder agree on what a tag is. The names are the BSD headers' own: a unit
// that includes this file stays clear of <net/ethernet.h> and <netinet/ip.h>, whose macros of the
// same names would clash.
inline constexpr uint16_t ETHERTYPE_IP = 0x0800;
inline constexpr uint16_t ETHERTYPE_ARP = 0x0806;
inline constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;
inline constexpr uint16_t ETHERTYPE_8021Q = 0x8100;
inline constexpr uint16_t ETHERTYPE_8021AD = 0x88a8;
inline constexpr uint16_t ETHERTYPE_8021QINQ = 0x9100;

// The families of the BSD loopback header: FreeBSD's numbers, pf's own system (AF_INET is 2 on
// every BSD and on Linux).
inline constexpr uint32_t NULL_AF_INET = 2;
inline constexpr uint32_t NULL_AF_INET6 = 28;

// The flags and offset of ipv4_header.frag.
inline constexpr uint16_t IP_DF = 0x4000;
inline constexpr uint16_t IP_MF = 0x2000;
inline constexpr uint16_t IP_OFFMASK = 0x1fff;

struct ether_header {
    uint8_t dst[6];
    uint8_t src[6];
    uint8_t type[2];
};
// An 802.1Q or 802.1ad tag: these four bytes follow its tag protocol identifier, which sits where
// the Ethernet type would; the type follows the last tag.
struct vlan_tag {
    uint8_t tci[2];
    uint8_t type[2];
};
// LINKTYPE_LINUX_SLL: what Linux's cooked capture keeps of the link header.
struct sll_header {
    uint8_t pkttype[2];
    uint8_t hatype[2];
    uint8_t halen[2];
    uint8_t addr[8];
    uint8_t protocol[2];
};
// LINKTYPE_LINUX_SLL2: the same, reordered, with the interface index.
struct sll2_header {
    uint8_t protocol[2];
    uint8_t reserved[2];
    uint8_t ifindex[4];
    uint8_t hatype[2];
    uint8_t pkttype;
    uint8_t halen;
    uint8_t addr[8];
};
// DLT_NULL and DLT_LOOP: the sender's address family, in the capturing host's byte order for
// NULL, in network order for LOOP.
struct null_header {
    uint8_t family[4];
};
struct ipv4_header {
    uint8_t ver_ihl;
    uint8_t tos;
    uint8_t total_len[2];
    uint8_t id[2];
    uint8_t frag[2]; // flags (reserved, DF, MF) and the offset in 8-byte units
    uint8_t ttl;
    uint8_t proto;
    uint8_t sum[2];
    uint8_t src[4];
    uint8_t dst[4];
};

static_assert(sizeof(ether_header) == 14);
static_assert(offsetof(ether_header, src) == 6);
static_assert(offsetof(ether_header, type) == 12);
static_assert(sizeof(vlan_tag) == 4);
static_assert(offsetof(vlan_tag, type) == 2);
static_assert(sizeof(sll_header) == 16);
static_assert(offsetof(sll_header, hatype) == 2);
static_assert(offsetof(sll_header, halen) == 4);
static_assert(offsetof(sll_header, addr) == 6);
static_assert(offsetof(sll_header, protocol) == 14);
static_assert(sizeof(sll2_header) == 20);
static_assert(offsetof(sll2_header, reserved) == 2);
static_assert(offsetof(sll2_header, ifindex) == 4);
static_assert(offsetof(sll2_header, hatype) == 8);
static_assert(offsetof(sll2_header, pkttype) == 10);
static_assert(offsetof(sll2_header, halen) == 11);
static_assert(offsetof(sll2_header, addr) == 12);
static_assert(sizeof(null_header) == 4);
static_assert(sizeof(ipv4_header) == 20);
static_assert(offsetof(ipv4_header, tos) == 1);
static_assert(offsetof(ipv4_header, total_len) == 2);
static_assert(offsetof(ipv4_header, id) == 4);
static_assert(offsetof(ipv4_header, frag) == 6);
static_assert(offsetof(ipv4_header, ttl) == 8);
static_assert(offsetof(ipv4_header, proto) == 9);
static_assert(offsetof(ipv4_header, sum) == 10);
static_assert(offsetof(ipv4_header, src) == 12);
static_assert(offsetof(ipv4_header, dst) == 16);
