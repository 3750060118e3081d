// SPDX-License-Identifier: BSD-2-Clause
// pfsyncgen's link layers: pfsync messages inside IPv4 (protocol 240) as a Linux host captures
// them on Ethernet (with or without 802.1Q/802.1ad tags), cooked (SLL, SLL2), raw IP and BSD
// loopback links, and the unrelated traffic that shares such a link.
#include <cstring>

#include "link_headers.h"
#include "pfsyncgen.h"

namespace pfsyncgen {
namespace {

constexpr uint16_t ARPHRD_ETHER = 1;
// Linux's packet types, as a receiving host's cooked capture reports them.
constexpr uint8_t PACKET_HOST = 0, PACKET_BROADCAST = 1, PACKET_MULTICAST = 2;
constexpr uint32_t SLL2_IFINDEX = 2; // the first interface after lo
// Real NICs pad short frames to the minimum (without the FCS); readers must go by the IP length.
constexpr size_t ETHER_MIN = 60;
constexpr size_t ETHER_MIN_PAYLOAD = ETHER_MIN - sizeof(ether_header);

// The pfsync sender, and the other hosts on the sync link.
constexpr uint8_t MAC_SENDER[6] = {0x02, 0, 0, 0, 0, 0x01};
constexpr uint8_t MAC_OTHER[6] = {0x02, 0, 0, 0, 0, 0x02};
constexpr uint8_t MAC_CAPTURER[6] = {0x02, 0, 0, 0, 0, 0xfe};
constexpr uint8_t MAC_BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint8_t NOISE_SRC[4] = {192, 0, 2, 2};
constexpr uint8_t NOISE_DST[4] = {192, 0, 2, 254};
constexpr uint8_t V6_SRC[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
constexpr uint8_t V6_TARGET[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
// The solicited-node group of V6_TARGET.
constexpr uint8_t V6_SNMC[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, 0, 0, 0x01};

struct LinkName {
    const char *name;
    Link kind;
    int dlt;
};
constexpr LinkName LINKS[] = {
    {"pfsync", Link::pfsync, LINKTYPE_PFSYNC},
    {"ethernet", Link::ethernet, DLT_EN10MB},
    {"vlan", Link::vlan, DLT_EN10MB},
    {"sll", Link::sll, DLT_LINUX_SLL},
    {"sll2", Link::sll2, DLT_LINUX_SLL2},
    {"raw", Link::raw, DLT_RAW},
    {"ipv4", Link::ipv4, DLT_IPV4},
    {"null", Link::null, DLT_NULL},
};

constexpr const char *NOISE_NAMES[] = {"arp", "ipv6", "icmp", "udp", "proto"};

template <size_t N> void put_bytes(uint8_t (&f)[N], const uint8_t (&v)[N]) { std::memcpy(f, v, N); }

void dst_mac(uint16_t ethertype, std::span<const uint8_t> l3, uint8_t (&mac)[6]) {
    if (ethertype == ETHERTYPE_ARP) {
        put_bytes(mac, MAC_BROADCAST);
    } else if (ethertype == ETHERTYPE_IP && l3.size() >= 20 && (l3[16] & 0xf0) == 0xe0) {
        // 01:00:5e and the group's low 23 bits
        const uint8_t m[6] = {0x01,   0x00,  0x5e, static_cast<uint8_t>(l3[17] & 0x7f),
                              l3[18], l3[19]};
        put_bytes(mac, m);
    } else if (ethertype == ETHERTYPE_IPV6 && l3.size() >= 40 && l3[24] == 0xff) {
        const uint8_t m[6] = {0x33, 0x33, l3[36], l3[37], l3[38], l3[39]};
        put_bytes(mac, m);
    } else {
        put_bytes(mac, MAC_CAPTURER);
    }
}

uint8_t packet_type(const uint8_t (&mac)[6]) {
    if (std::memcmp(mac, MAC_BROADCAST, 6) == 0) return PACKET_BROADCAST;
    return (mac[0] & 1) != 0 ? PACKET_MULTICAST : PACKET_HOST;
}

// Adds to sum the 16-bit big-endian words of b (an odd last byte as the high half of a word).
uint32_t sum16(std::span<const uint8_t> b, uint32_t sum) {
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        sum += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
    if (b.size() % 2 != 0) sum += static_cast<uint32_t>(b.back() << 8);
    return sum;
}

uint16_t fold(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

} // namespace

uint16_t inet_checksum(std::span<const uint8_t> b) { return fold(sum16(b, 0)); }

std::string link_names() {
    std::string out;
    for (const auto &l : LINKS) {
        if (!out.empty()) out += ", ";
        out += l.name;
    }
    return out;
}

bool link_parse(std::string_view name, Link &out) {
    for (const auto &l : LINKS)
        if (name == l.name) {
            out = l.kind;
            return true;
        }
    return false;
}

const char *link_name(Link kind) {
    for (const auto &l : LINKS)
        if (l.kind == kind) return l.name;
    return "?";
}

int link_dlt(Link kind) {
    for (const auto &l : LINKS)
        if (l.kind == kind) return l.dlt;
    return LINKTYPE_PFSYNC;
}

const char *noise_name(Noise kind) { return NOISE_NAMES[static_cast<int>(kind)]; }

bool noise_fits(Noise kind, Link link) {
    switch (link) {
    case Link::pfsync:
        return false;
    case Link::ipv4:
        return kind != Noise::arp && kind != Noise::ipv6;
    case Link::raw:
    case Link::null:
        return kind != Noise::arp;
    default:
        return true;
    }
}

size_t FrameWriter::link_header(uint16_t ethertype, size_t l3_len, const uint8_t (&dst)[6],
                                const uint8_t (&src)[6], std::vector<uint8_t> &frame) const {
    auto grow = [&frame](size_t n) {
        frame.resize(frame.size() + n);
        return std::span<uint8_t>(frame).last(n);
    };
    frame.clear();
    switch (link_.kind) {
    case Link::ethernet:
    case Link::vlan: {
        ether_header eh{};
        put_bytes(eh.dst, dst);
        put_bytes(eh.src, src);
        wire::Writer w(grow(sizeof eh - 2 + 4 * link_.vlans.size() + 2));
        w.bytes(std::span<const uint8_t>(eh.dst, 12));
        for (size_t i = 0; i < link_.vlans.size(); i++) {
            // Two tags are 802.1ad's: the provider's outer one, then the customer's. Each tag's
            // identifier stands where a type would, its vlan_tag after it.
            w.u16(link_.vlans.size() == 2 && i == 0 ? ETHERTYPE_8021AD : ETHERTYPE_8021Q);
            w.u16(link_.vlans[i]);
        }
        put16(eh.type, ethertype);
        w.bytes(eh.type);
        return l3_len < ETHER_MIN - frame.size() ? ETHER_MIN - frame.size() - l3_len : 0;
    }
    case Link::sll: {
        sll_header h{};
        put16(h.pkttype, packet_type(dst));
        put16(h.hatype, ARPHRD_ETHER);
        put16(h.halen, 6);
        std::memcpy(h.addr, src, 6);
        put16(h.protocol, ethertype);
        auto b = wire::bytes_of(h);
        std::memcpy(grow(b.size()).data(), b.data(), b.size());
        // The kernel hands the tap the frame as the NIC received it, padding and all.
        return l3_len < ETHER_MIN_PAYLOAD ? ETHER_MIN_PAYLOAD - l3_len : 0;
    }
    case Link::sll2: {
        sll2_header h{};
        put16(h.protocol, ethertype);
        put32(h.ifindex, SLL2_IFINDEX);
        put16(h.hatype, ARPHRD_ETHER);
        h.pkttype = packet_type(dst);
        h.halen = 6;
        std::memcpy(h.addr, src, 6);
        auto b = wire::bytes_of(h);
        std::memcpy(grow(b.size()).data(), b.data(), b.size());
        return l3_len < ETHER_MIN_PAYLOAD ? ETHER_MIN_PAYLOAD - l3_len : 0;
    }
    case Link::null: {
        null_header h{};
        uint32_t family = ethertype == ETHERTYPE_IPV6 ? NULL_AF_INET6 : NULL_AF_INET;
        std::memcpy(h.family, &family, sizeof family); // host order, as the header is
        std::memcpy(grow(sizeof h).data(), h.family, sizeof h);
        return 0;
    }
    default: // raw and ipv4: the frame is the packet
        return 0;
    }
}

size_t FrameWriter::frame_of(uint16_t ethertype, std::span<const uint8_t> l3,
                             const uint8_t (&src)[6], std::vector<uint8_t> &frame) const {
    uint8_t dst[6];
    dst_mac(ethertype, l3, dst);
    size_t pad = link_header(ethertype, l3.size(), dst, src, frame);
    size_t off = frame.size();
    frame.insert(frame.end(), l3.begin(), l3.end());
    frame.resize(frame.size() + pad, 0);
    return off;
}

size_t FrameWriter::ipv4(const IpParams &p, std::span<const uint8_t> payload,
                         std::vector<uint8_t> &frame) {
    return ipv4_from(p, payload, MAC_SENDER, frame);
}

size_t FrameWriter::ipv4_from(const IpParams &p, std::span<const uint8_t> payload,
                              const uint8_t (&src)[6], std::vector<uint8_t> &frame) {
    l3_.assign(sizeof(ipv4_header) + p.options + payload.size(), 0);
    ipv4_header h{};
    h.ver_ihl = static_cast<uint8_t>(0x40 | (sizeof h + p.options) / 4);
    put16(h.total_len, static_cast<uint16_t>(l3_.size()));
    put16(h.id, ++ip_id_);
    put16(h.frag, static_cast<uint16_t>((p.df ? IP_DF : 0) | (p.mf ? IP_MF : 0) | p.offset));
    h.ttl = p.ttl;
    h.proto = p.proto;
    put_bytes(h.src, p.src);
    put_bytes(h.dst, p.dst);
    wire::Writer w(l3_);
    auto hdr = w.skip(sizeof h);
    // Router alert options (RFC 2113), 4 bytes each: a real option that changes nothing.
    for (unsigned i = 0; i < p.options; i += 4)
        w.u32(0x94040000);
    w.bytes(payload);
    std::memcpy(hdr.data(), &h, sizeof h);
    auto whole_hdr = std::span<uint8_t>(l3_).first(sizeof h + p.options);
    wire::store_be16(whole_hdr.subspan<offsetof(ipv4_header, sum), 2>(), inet_checksum(whole_hdr));
    return frame_of(ETHERTYPE_IP, l3_, src, frame) + whole_hdr.size();
}

void FrameWriter::noise(Noise kind, uint8_t proto, std::vector<uint8_t> &frame) {
    uint8_t body[128] = {};
    wire::Writer w(body);
    IpParams ip;
    put_bytes(ip.src, NOISE_SRC);
    put_bytes(ip.dst, NOISE_DST);
    ip.ttl = 64;
    switch (kind) {
    case Noise::arp: {
        // who-has 192.0.2.254 tell 192.0.2.2
        w.u16(ARPHRD_ETHER);
        w.u16(ETHERTYPE_IP);
        w.u8(6);
        w.u8(4);
        w.u16(1); // request
        w.bytes(MAC_OTHER);
        w.bytes(NOISE_SRC);
        w.zeros(6);
        w.bytes(NOISE_DST);
        frame_of(ETHERTYPE_ARP, w.written(), MAC_OTHER, frame);
        return;
    }
    case Noise::ipv6: {
        // A neighbour solicitation for 2001:db8::1, to its solicited-node group.
        constexpr uint16_t ICMP6_LEN = 32;
        w.u32(0x60000000);
        w.u16(ICMP6_LEN);
        w.u8(58);
        w.u8(255);
        w.bytes(V6_SRC);
        w.bytes(V6_SNMC);
        auto icmp = w.skip(ICMP6_LEN);
        wire::Writer iw(icmp);
        iw.u8(135);
        iw.u8(0);
        iw.u16(0);
        iw.u32(0);
        iw.bytes(V6_TARGET);
        iw.u8(1); // source link-layer address option, 8 bytes
        iw.u8(1);
        iw.bytes(MAC_OTHER);
        // The checksum covers a pseudo-header: addresses, length and next header.
        uint32_t s = sum16(V6_SRC, 0);
        s = sum16(V6_SNMC, s) + ICMP6_LEN + 58;
        wire::store_be16(icmp.subspan<2, 2>(), fold(sum16(icmp, s)));
        frame_of(ETHERTYPE_IPV6, w.written(), MAC_OTHER, frame);
        return;
    }
    case Noise::icmp: {
        ip.proto = 1;
        auto icmp = w.skip(16);
        wire::Writer iw(icmp);
        iw.u8(8); // echo request
        iw.u8(0);
        iw.u16(0);
        iw.u16(0x494a); // id
        iw.u16(1);      // sequence
        iw.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>("pfsyncgn"), 8));
        wire::store_be16(icmp.subspan<2, 2>(), inet_checksum(icmp));
        break;
    }
    case Noise::udp: {
        ip.proto = 17;
        static constexpr char MSG[] = "<14>pfsyncgen: noise";
        constexpr uint16_t LEN = 8 + sizeof MSG - 1;
        auto udp = w.skip(LEN);
        wire::Writer uw(udp);
        uw.u16(40000);
        uw.u16(514); // syslog
        uw.u16(LEN);
        uw.u16(0);
        uw.bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(MSG), LEN - 8));
        uint32_t s = sum16(NOISE_SRC, 0);
        s = sum16(NOISE_DST, s) + 17 + LEN;
        wire::store_be16(udp.subspan<6, 2>(), fold(sum16(udp, s)));
        break;
    }
    case Noise::proto:
        ip.proto = proto;
        for (unsigned i = 0; i < 16; i++)
            w.u8(JUNK[i % 4]);
        break;
    }
    ipv4_from(ip, w.written(), MAC_OTHER, frame);
}

} // namespace pfsyncgen
