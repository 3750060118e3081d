// SPDX-License-Identifier: BSD-2-Clause
// Link headers in front of pfsync: Ethernet (with up to two VLAN tags), Linux cooked v1 and v2,
// raw IP, BSD loopback, and the IPv4 header pf puts around every message it sends.
#include "link.h"

#include <algorithm>
#include <iterator>
#include <pcap/dlt.h>

#include "link_headers.h"
#include "wire.h"

namespace {

static_assert(sizeof(ether_header) + 2 * sizeof(vlan_tag) == LINK_MAX_HEADER);
static_assert(sizeof(sll2_header) <= LINK_MAX_HEADER);

constexpr int MAX_VLAN_TAGS = 2;

constexpr LinkFrame skipped(LinkSkip why) { return LinkFrame{{}, {}, why}; }

// The IPv4 step, on what follows the link header. The checksum is left alone: outgoing frames
// captured on a NIC with checksum offload carry none yet.
LinkFrame decode_ipv4(std::span<const uint8_t> ip) {
    uint8_t vhl = 0, ttl = 0, proto = 0;
    uint16_t total = 0, off = 0;
    std::span<const uint8_t> src;
    wire::Reader r(ip);
    // Read in wire order; the skips stand for tos, id and sum (offsets asserted above).
    if (!(r.u8(vhl) && r.skip(1) && r.u16(total) && r.skip(2) && r.u16(off) && r.u8(ttl) &&
          r.u8(proto) && r.skip(2) && r.bytes(4, src)))
        return skipped(LinkSkip::bad_ip_header);
    size_t hlen = size_t{static_cast<uint8_t>(vhl & 0x0f)} * 4;
    if (vhl >> 4 != 4 || hlen < sizeof(ipv4_header) || hlen > ip.size())
        return skipped(LinkSkip::bad_ip_header);
    // A total length short of the capture is Ethernet's padding to 60 bytes, not an error.
    if (total < hlen) return skipped(LinkSkip::bad_ip_header);
    // Beyond it: a header that lies, or a packet cut short by the capture's snapshot length.
    // Only the caller knows which; a cut one that pf could have sent keeps what was captured.
    const bool cut = total > ip.size();
    if (cut && (proto != IPPROTO_PFSYNC || (off & (IP_MF | IP_OFFMASK)) != 0 || ttl != PFSYNC_TTL))
        return skipped(LinkSkip::bad_ip_header);
    if (cut) total = static_cast<uint16_t>(ip.size());
    if (proto != IPPROTO_PFSYNC) return skipped(LinkSkip::other_protocol);
    if ((off & (IP_MF | IP_OFFMASK)) != 0) return skipped(LinkSkip::fragment);
    // Skipped for its TTL, the frame still names its sender: the warning tells who it was.
    LinkFrame f{ttl != PFSYNC_TTL ? std::span<const uint8_t>() : ip.subspan(hlen, total - hlen),
                {},
                ttl != PFSYNC_TTL ? LinkSkip::ttl
                : cut             ? LinkSkip::bad_ip_header
                                  : LinkSkip::none,
                ttl != PFSYNC_TTL ? ttl : uint8_t{0},
                cut};
    for (size_t i = 0; i < sizeof f.sender; i++)
        f.sender[i] = src[i];
    return f;
}

// An IPv4 packet behind a link header of `hdr` bytes whose protocol field said `type`.
LinkFrame after_header(std::span<const uint8_t> frame, size_t hdr, uint16_t type) {
    if (type != ETHERTYPE_IP) return skipped(LinkSkip::not_ipv4);
    return decode_ipv4(frame.subspan(hdr));
}

LinkFrame decode_pfsync(std::span<const uint8_t> frame) {
    return LinkFrame{frame, {}, LinkSkip::none};
}

LinkFrame decode_en10mb(std::span<const uint8_t> frame) {
    wire::Reader r(frame);
    uint16_t type = 0;
    if (!(r.skip(offsetof(ether_header, type)) && r.u16(type))) return skipped(LinkSkip::runt);
    for (int tags = 0; tags < MAX_VLAN_TAGS; tags++) {
        if (type != ETHERTYPE_8021Q && type != ETHERTYPE_8021AD && type != ETHERTYPE_8021QINQ)
            break;
        if (!(r.skip(offsetof(vlan_tag, type)) && r.u16(type))) return skipped(LinkSkip::runt);
    }
    return after_header(frame, r.offset(), type);
}

// `-i any`. A tagged copy is the parent interface's, seen again untagged on the VLAN
// interface: it is left to that copy so that each message counts once.
LinkFrame decode_linux_sll(std::span<const uint8_t> frame) {
    wire::Reader r(frame);
    uint16_t protocol = 0;
    if (!(r.skip(offsetof(sll_header, protocol)) && r.u16(protocol)))
        return skipped(LinkSkip::runt);
    return after_header(frame, sizeof(sll_header), protocol);
}

LinkFrame decode_linux_sll2(std::span<const uint8_t> frame) {
    wire::Reader r(frame);
    uint16_t protocol = 0;
    if (!(r.u16(protocol) && r.skip(sizeof(sll2_header) - offsetof(sll2_header, reserved))))
        return skipped(LinkSkip::runt);
    return after_header(frame, sizeof(sll2_header), protocol);
}

// Raw IP may be IPv6 as well; the version nibble tells which.
LinkFrame decode_raw(std::span<const uint8_t> frame) {
    wire::Reader r(frame);
    uint8_t vhl = 0;
    if (r.u8(vhl) && vhl >> 4 == 6) return skipped(LinkSkip::not_ipv4);
    return decode_ipv4(frame);
}

LinkFrame decode_ipv4_link(std::span<const uint8_t> frame) { return decode_ipv4(frame); }

// The family is in the capturing host's byte order, unknown to the reader: 2 either way round.
LinkFrame decode_null(std::span<const uint8_t> frame) {
    wire::Reader r(frame);
    uint32_t family = 0;
    if (!r.u32(family)) return skipped(LinkSkip::runt);
    if (family != NULL_AF_INET && family != NULL_AF_INET << 24) return skipped(LinkSkip::not_ipv4);
    return decode_ipv4(frame.subspan(sizeof(null_header)));
}

LinkFrame decode_loop(std::span<const uint8_t> frame) {
    wire::Reader r(frame);
    uint32_t family = 0;
    if (!r.u32(family)) return skipped(LinkSkip::runt);
    if (family != NULL_AF_INET) return skipped(LinkSkip::not_ipv4);
    return decode_ipv4(frame.subspan(sizeof(null_header)));
}

// DLT_PFSYNC is the platform's own value (121 on FreeBSD, 246 here): the one pcap_datalink()
// gives for a LINKTYPE_PFSYNC file. Likewise DLT_RAW for LINKTYPE_RAW (101) files.
constexpr LinkType LINK_TYPES[] = {
    {DLT_PFSYNC, "PFSYNC", decode_pfsync, false, 0},
    {DLT_EN10MB, "EN10MB", decode_en10mb, true, sizeof(ether_header) + 2 * sizeof(vlan_tag)},
    {DLT_LINUX_SLL, "LINUX_SLL", decode_linux_sll, true, sizeof(sll_header)},
    {DLT_LINUX_SLL2, "LINUX_SLL2", decode_linux_sll2, true, sizeof(sll2_header)},
    {DLT_RAW, "RAW", decode_raw, true, 0},
    {DLT_IPV4, "IPV4", decode_ipv4_link, true, 0},
    {DLT_NULL, "NULL", decode_null, true, sizeof(null_header)},
    {DLT_LOOP, "LOOP", decode_loop, true, sizeof(null_header)},
};
// The capture's snapshot length (link_snaplen) makes room for every link type's header.
static_assert(std::all_of(std::begin(LINK_TYPES), std::end(LINK_TYPES),
                          [](const LinkType &t) { return t.max_header <= LINK_MAX_HEADER; }));

constexpr const char *SKIP_NAMES[] = {"none",   "runt_link", "not_ipv4", "other_proto",
                                      "bad_ip", "fragment",  "ttl"};
static_assert(std::size(SKIP_NAMES) == LINK_SKIP_COUNT);

} // namespace

const char *link_skip_name(LinkSkip s) {
    auto i = static_cast<size_t>(s);
    return i < LINK_SKIP_COUNT ? SKIP_NAMES[i] : "?";
}

const LinkType *find_link_type(int dlt) {
    for (const auto &t : LINK_TYPES)
        if (t.linktype == dlt) return &t;
    return nullptr;
}

std::string link_type_list() {
    std::string s;
    for (const auto &t : LINK_TYPES)
        s.append(s.empty() ? "" : ", ").append(t.name);
    return s;
}

size_t link_snaplen() { return LINK_MAX_HEADER + IPV4_MAX_HEADER + PFSYNC_MAXLEN; }

// libpcap's `vlan` moves the offsets of everything compiled after it, and `and`/`or` share one
// precedence. So the tags nest (a flat "... or (vlan and vlan and ...)" tests a second tag four
// bytes too far in), and the user's expression goes inside each depth, where its offsets are the
// IPv4 packet's; put after the whole, it would be read at the double-tag offsets. On live Linux
// handles libpcap tests the outer tag, which the kernel keeps out of band, by BPF extension.
std::string kernel_filter(const LinkType &lt, const char *user_expr) {
    bool user = user_expr != nullptr && *user_expr != '\0';
    if (!lt.in_ip) return user ? user_expr : "";
    std::string ip = "ip proto " + std::to_string(IPPROTO_PFSYNC);
    if (user) ip = "(" + ip + " and (" + user_expr + "))";
    if (lt.linktype != DLT_EN10MB) return ip;
    return ip + " or (vlan and (" + ip + " or (vlan and " + ip + ")))";
}
