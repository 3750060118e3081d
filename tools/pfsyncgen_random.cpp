// SPDX-License-Identifier: BSD-2-Clause
// pfsyncgen generator mode: seeded random deletion messages for benchmarks and soak runs, and
// optionally the same connections as per-packet Ethernet traffic for per-packet exporters.
#include <cmath>
#include <cstring>
#include <vector>

#include "link_headers.h"
#include "pfsyncgen.h"

namespace pfsyncgen {
namespace {

// xoshiro256** seeded through splitmix64: fast, and the same stream on every platform, which
// the standard library's distributions do not promise.
struct Rng {
    uint64_t s[4];
    explicit Rng(uint64_t seed) {
        for (auto &w : s) {
            seed += 0x9e3779b97f4a7c15ULL;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            w = z ^ (z >> 31);
        }
    }
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next() {
        uint64_t r = rotl(s[1] * 5, 7) * 9;
        uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return r;
    }
    // 0 .. n-1 (multiply-shift; the bias is far below anything a benchmark can see).
    uint64_t below(uint64_t n) {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64);
    }
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

// Walker's alias table for a Zipf law over ranks 0..n-1 with exponent 1: one uniform draw and
// one comparison per sample, whatever n is.
struct ZipfTable {
    std::vector<double> prob;
    std::vector<uint32_t> alias;

    explicit ZipfTable(uint32_t n) : prob(n), alias(n) {
        std::vector<double> w(n);
        double sum = 0;
        for (uint32_t k = 0; k < n; k++)
            sum += w[k] = 1.0 / (k + 1.0);
        std::vector<uint32_t> small, large;
        for (uint32_t k = 0; k < n; k++) {
            w[k] = w[k] * n / sum;
            (w[k] < 1.0 ? small : large).push_back(k);
        }
        while (!small.empty() && !large.empty()) {
            uint32_t s = small.back(), l = large.back();
            small.pop_back();
            prob[s] = w[s];
            alias[s] = l;
            w[l] -= 1.0 - w[s];
            if (w[l] < 1.0) {
                large.pop_back();
                small.push_back(l);
            }
        }
        for (uint32_t k : large)
            prob[k] = 1.0, alias[k] = k;
        for (uint32_t k : small)
            prob[k] = 1.0, alias[k] = k; // rounding leftovers
    }
    uint32_t sample(Rng &r) const {
        auto k = static_cast<uint32_t>(r.below(prob.size()));
        return r.unit() < prob[k] ? k : alias[k];
    }
};

constexpr uint16_t TCP_SERVICES[] = {80, 443, 443, 443, 22, 25, 993, 8080};
constexpr uint16_t UDP_SERVICES[] = {53, 53, 123, 443, 500, 4500, 514, 161};
constexpr uint64_t TWO32 = 1ULL << 32;

// Inside hosts are 10.0.0.1 up, or fd00:0:0:1::1 up; outside hosts 100.64.0.0 up, or
// 2001:db8:: up.
void inside_addr(pf_addr &a, bool v6, uint64_t idx) {
    auto n = static_cast<uint32_t>(idx + 1);
    if (v6) {
        static constexpr uint8_t PREFIX[8] = {0xfd, 0, 0, 0, 0, 0, 0, 1};
        std::memcpy(a.addr8, PREFIX, 8);
        wire::store_be32(std::span<uint8_t, 4>(a.addr8 + 12, 4), n);
    } else {
        wire::store_be32(std::span<uint8_t, 4>(a.addr8, 4), 0x0a000000U + n);
    }
}
void outside_addr(pf_addr &a, bool v6, uint64_t idx) {
    auto n = static_cast<uint32_t>(idx);
    if (v6) {
        a.addr8[0] = 0x20, a.addr8[1] = 0x01, a.addr8[2] = 0x0d, a.addr8[3] = 0xb8;
        wire::store_be32(std::span<uint8_t, 4>(a.addr8 + 12, 4), n);
    } else {
        wire::store_be32(std::span<uint8_t, 4>(a.addr8, 4), 0x64400000U + n);
    }
}

// Outbound IPv4: source translation to one of 8 public addresses (203.0.113.1 up) and a new port
// (or ICMP id); inbound IPv4: a redirection from a public address, one in four from another port
// (10000 up) than the inside one; IPv6 either way: prefix translation of the inside /64 to
// 2001:db8:ffff:1::/64, ports kept.
void translate(pfsync_state &st, bool v6, bool out, Rng &r) {
    if (v6) {
        static constexpr uint8_t OUTSIDE_PREFIX[8] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 1};
        std::memcpy(st.gwy.addr.addr8, OUTSIDE_PREFIX, 8);
        return;
    }
    wire::store_be32(std::span<uint8_t, 4>(st.gwy.addr.addr8, 4),
                     0xcb007101U + static_cast<uint32_t>(r.below(8)));
    if (out)
        put16(st.gwy.port, static_cast<uint16_t>(1024 + r.below(64512)));
    else if (r.below(4) == 0)
        put16(st.gwy.port, static_cast<uint16_t>(10000 + r.below(1000)));
}

struct Counters {
    uint64_t p[2], b[2];
};

Counters random_counters(Rng &r, uint8_t proto, bool big) {
    Counters c{};
    // Mostly short connections, a few long ones.
    c.p[0] = 1 + r.below(r.below(1000) + 1);
    uint64_t answer = r.below(10);
    if (proto == 6)
        c.p[1] = c.p[0] - r.below(c.p[0]);
    else
        c.p[1] = answer == 0 ? 0 : c.p[0] + r.below(3); // some UDP and ICMP get no answer
    for (int d = 0; d < 2; d++)
        c.b[d] = c.p[d] * (40 + r.below(1461));
    if (big) {
        int d = static_cast<int>(r.below(2));
        if (r.below(8) == 0) {
            c.p[d] = TWO32 + r.below(TWO32); // a packet counter above 2^32, minimum-size packets
            c.b[d] = c.p[d] * 64;
        } else {
            c.b[d] = TWO32 + r.below(TWO32 << 4);
            c.p[d] = c.b[d] / (500 + r.below(1001));
        }
    }
    return c;
}

// ---- Per-packet capture of the same connections (Ethernet, IPv4 or IPv6) ----

struct PacketWriter {
    Capture cap;
    uint64_t now = START_USEC;
    uint8_t frame[14 + 40 + 20];

    // One packet of ip_len bytes (IP header included) from a to b; only the headers are kept.
    void packet(const pfsync_state &st, bool from_lan, unsigned ip_len, uint8_t tcp_flags,
                uint32_t seq) {
        const pfsync_state_host &src = from_lan ? st.lan : st.ext;
        const pfsync_state_host &dst = from_lan ? st.ext : st.lan;
        bool v6 = st.af == PFSYNC_AF_INET6;
        unsigned l4 = st.proto == 6 ? 20 : 8;
        unsigned ip_hdr = v6 ? 40 : 20;
        if (ip_len < ip_hdr + l4) ip_len = ip_hdr + l4;
        std::memset(frame, 0, sizeof frame);
        wire::Writer w(frame);
        static constexpr uint8_t MAC_LAN[6] = {0x02, 0, 0, 0, 0, 0x01};
        static constexpr uint8_t MAC_EXT[6] = {0x02, 0, 0, 0, 0, 0x02};
        w.bytes(from_lan ? MAC_EXT : MAC_LAN);
        w.bytes(from_lan ? MAC_LAN : MAC_EXT);
        w.u16(v6 ? ETHERTYPE_IPV6 : ETHERTYPE_IP);
        if (v6) {
            w.u32(0x60000000);
            w.u16(static_cast<uint16_t>(ip_len - 40));
            w.u8(st.proto);
            w.u8(64);
            w.bytes(std::span<const uint8_t>(src.addr.addr8, 16));
            w.bytes(std::span<const uint8_t>(dst.addr.addr8, 16));
        } else {
            auto ip = w.skip(20);
            ip[0] = 0x45;
            wire::store_be16(ip.subspan(2).first<2>(), static_cast<uint16_t>(ip_len));
            ip[8] = 64;
            ip[9] = st.proto;
            std::memcpy(&ip[12], src.addr.addr8, 4);
            std::memcpy(&ip[16], dst.addr.addr8, 4);
            wire::store_be16(ip.subspan(10).first<2>(), inet_checksum(ip.first(20)));
        }
        if (st.proto == 6 || st.proto == 17) {
            w.bytes(src.port);
            w.bytes(dst.port);
            if (st.proto == 6) {
                w.u32(seq);
                w.u32(0);
                w.u8(0x50);
                w.u8(tcp_flags);
                w.u16(65535);
                w.u32(0); // checksum (not computed) and urgent pointer
            } else {
                w.u16(static_cast<uint16_t>(ip_len - ip_hdr));
                w.u16(0); // checksum (not computed)
            }
        } else {
            // ICMP echo request one way, echo reply the other; the state's port is the id.
            bool v6icmp = st.proto == 58;
            w.u8(from_lan == (st.direction == PF_OUT) ? (v6icmp ? 128 : 8) : (v6icmp ? 129 : 0));
            w.u8(0);
            w.u16(0);
            w.bytes(src.port);
            w.u16(static_cast<uint16_t>(seq));
        }
        capture_frame(cap, now, w.written(), 14 + ip_len);
        now += 10;
    }

    void connection(const pfsync_state &st, const Counters &c, unsigned k) {
        if (st.af != PFSYNC_AF_INET && st.af != PFSYNC_AF_INET6) return;
        bool fwd_from_lan = st.direction == PF_OUT;
        unsigned size[2];
        for (int d = 0; d < 2; d++) {
            uint64_t avg = c.p[d] ? c.b[d] / c.p[d] : 0;
            size[d] = static_cast<unsigned>(avg > 1500 ? 1500 : avg);
        }
        unsigned fwd = 0, rev = 0;
        for (unsigned i = 0; i < k; i++) {
            // Alternate when both directions saw traffic, else all one way.
            bool forward = c.p[1] == 0 || (c.p[0] != 0 && i % 2 == 0);
            uint8_t flags = 0x10;
            if (i == 0)
                flags = 0x02;
            else if (i == 1 && !forward)
                flags = 0x12;
            else if (i + 2 >= k)
                flags = 0x11;
            int d = forward ? 0 : 1;
            packet(st, forward == fwd_from_lan, size[d], flags, forward ? fwd++ : rev++);
        }
    }
};

// What --noise mixes in: the link's other traffic, and deletion messages that tallyd must drop.
struct NoiseMaker {
    Rng rng;
    std::vector<Noise> kinds;
    std::vector<uint8_t> msg;

    NoiseMaker(uint64_t seed, Link link) : rng(seed ^ 0x6e6f697365ULL) {
        for (auto k : {Noise::arp, Noise::ipv6, Noise::icmp, Noise::udp, Noise::proto})
            if (noise_fits(k, link)) kinds.push_back(k);
        // One outbound TCP state that a reader which takes it would export.
        msg.assign(PFSYNC_HDRLEN + PFSYNC_STATELEN, 0);
        auto *h = reinterpret_cast<pfsync_header *>(msg.data());
        h->version = PFSYNC_VERSION;
        h->action = PFSYNC_ACT_DEL;
        h->count = 1;
        auto *st = reinterpret_cast<pfsync_state *>(msg.data() + PFSYNC_HDRLEN);
        inside_addr(st->lan.addr, false, 0);
        outside_addr(st->ext.addr, false, 0);
        put16(st->lan.port, 1024);
        put16(st->ext.port, 80);
        st->gwy = st->lan;
        for (int d = 0; d < 2; d++) {
            put_counter(st->packets[d], 1);
            put_counter(st->bytes[d], 60);
        }
        st->af = PFSYNC_AF_INET;
        st->proto = 6;
        st->direction = PF_OUT;
    }

    // Returns whether the frame is noise (else a dropped message).
    bool frame(FrameWriter &fw, std::vector<uint8_t> &out) {
        uint64_t pick = rng.below(kinds.size() + 1);
        if (pick < kinds.size()) {
            auto proto = static_cast<uint8_t>(rng.below(255)); // any protocol but pfsync's
            fw.noise(kinds[pick], proto >= IPPROTO_PFSYNC ? static_cast<uint8_t>(proto + 1) : proto,
                     out);
            return true;
        }
        IpParams ip;
        uint64_t how = rng.below(3);
        if (how == 0)
            ip.ttl = static_cast<uint8_t>(1 + rng.below(254));
        else if (how == 1)
            ip.mf = true;
        else
            ip.offset = 1480 / 8;
        fw.ipv4(ip, msg, out);
        return false;
    }
};

} // namespace

bool generate_random(const RandomOptions &o, Capture &c, Totals &t, uint64_t &messages) {
    Rng rng(o.seed);
    uint64_t outside = o.outside != 0 ? o.outside : (o.zipf ? 1000000 : 1000);
    ZipfTable zipf(o.zipf ? static_cast<uint32_t>(outside) : 1);
    PacketWriter pw;
    if (!o.packets_out.empty() && !capture_open(pw.cap, o.packets_out, 1 /* Ethernet */))
        return false;

    std::vector<uint8_t> buf(PFSYNC_MAXLEN), frame;
    FrameWriter fw(o.link);
    const IpParams ip;
    NoiseMaker noise(o.seed, o.link.kind);
    // Translation draws from a stream of its own, so --nat changes no state but the gwy.
    Rng nat_rng(o.seed ^ 0x6e6174ULL);
    uint64_t now = START_USEC, serial = 0;
    messages = 0;
    uint64_t left = o.states;
    while (left > 0) {
        // Each frame is noise with the chance o.noise: a geometric number before each message.
        while (o.noise > 0 && noise.rng.unit() < o.noise) {
            bool is_noise = noise.frame(fw, frame);
            capture_frame(c, now, frame, static_cast<uint32_t>(frame.size()));
            totals_add_skipped(t, is_noise);
            now += STEP_USEC;
        }
        uint64_t k = o.per_msg_min + rng.below(o.per_msg_max - o.per_msg_min + 1);
        if (k > left) k = left;
        left -= k;
        size_t len = PFSYNC_HDRLEN + k * PFSYNC_STATELEN;
        std::memset(buf.data(), 0, len);
        auto *h = reinterpret_cast<pfsync_header *>(buf.data());
        h->version = PFSYNC_VERSION;
        h->action = PFSYNC_ACT_DEL;
        h->count = static_cast<uint8_t>(k);
        auto *states = reinterpret_cast<pfsync_state *>(buf.data() + PFSYNC_HDRLEN);
        for (uint64_t i = 0; i < k; i++) {
            pfsync_state &st = states[i];
            bool v6 = rng.unit() < o.v6;
            uint64_t pr = rng.below(100);
            uint8_t proto = pr < 70 ? 6 : pr < 95 ? 17 : (v6 ? 58 : 1);
            bool out = rng.below(2) == 0;
            uint64_t in_idx = rng.below(o.inside);
            uint64_t out_idx = o.zipf ? zipf.sample(rng) : rng.below(outside);
            wire::store_be64(std::span<uint8_t, 8>(st.id), ++serial);
            std::memcpy(st.ifname, "em0", 3);
            inside_addr(st.lan.addr, v6, in_idx);
            outside_addr(st.ext.addr, v6, out_idx);
            uint16_t ephemeral = static_cast<uint16_t>(1024 + rng.below(64512));
            if (proto == 6 || proto == 17) {
                const auto &svc = proto == 6 ? TCP_SERVICES : UDP_SERVICES;
                uint16_t service = svc[rng.below(std::size(svc))];
                put16(st.lan.port, out ? ephemeral : service);
                put16(st.ext.port, out ? service : ephemeral);
            } else {
                put16(st.lan.port, ephemeral); // pf keeps the ICMP id in every port
                put16(st.ext.port, ephemeral);
            }
            st.gwy = st.lan; // no address translation
            if (o.nat > 0 && nat_rng.unit() < o.nat) translate(st, v6, out, nat_rng);
            put32(st.creation, static_cast<uint32_t>(1 + rng.below(3600)));
            put32(st.expire, 0);
            Counters cn = random_counters(rng, proto, rng.unit() < o.big);
            for (int d = 0; d < 2; d++) {
                put_counter(st.packets[d], cn.p[d]);
                put_counter(st.bytes[d], cn.b[d]);
            }
            st.af = v6 ? PFSYNC_AF_INET6 : PFSYNC_AF_INET;
            st.proto = proto;
            st.direction = static_cast<uint8_t>(out ? PF_OUT : PF_IN);
            if (pw.cap.dumper != nullptr) pw.connection(st, cn, o.packets_per_conn);
        }
        std::span<const uint8_t> msg(buf.data(), len);
        if (o.link.kind == Link::pfsync) {
            capture_frame(c, now, msg, static_cast<uint32_t>(len));
        } else {
            fw.ipv4(ip, msg, frame);
            capture_frame(c, now, frame, static_cast<uint32_t>(frame.size()));
        }
        totals_add_frame(t, msg);
        now += STEP_USEC;
        messages++;
    }
    if (pw.cap.dumper != nullptr && !capture_close(pw.cap)) return false;
    return true;
}

} // namespace pfsyncgen
