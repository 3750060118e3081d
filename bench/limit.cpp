// SPDX-License-Identifier: BSD-2-Clause
// bench limit: the least an exporter of tallyd's records must do with the best batching Linux
// gives, the yardstick the daemon is measured against. It reads the same capture with libpcap,
// makes the same records of every deleted state (NetFlow v5, v9 or IPFIX, the daemon's layouts
// and templates) and sends them, and does nothing else: no interface lookups (constant indexes),
// no collector bookkeeping, no trace. Each record layout has a lane of its own, so every full
// datagram of a lane has one size; a lane's datagrams are built in place, one after the other in
// one buffer whose constant bytes (headers' ids, pads, indexes) are written once, and up to 64 of
// them leave in one sendmsg cut by the kernel (a UDP_SEGMENT control message). The templates
// follow the daemon's schedule: the first datagram, then every 1,000 datagrams, every 30 minutes
// of the capture's clock, and after a 2-second pause (one datagram of its own each time).
//   limit -v 5|9|10 -r CAPTURE -n 127.0.0.1:PORT [-b READ_BUFFER_BYTES]
// It reads the file through a buffer of 1 MiB, as the daemon does (-b 0: stdio's own).
// Prints "limit states=S records=R datagrams=D sends=N send_failed=F" on standard error; exit
// status 1 when a send failed or the capture could not be read.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pcap/pcap.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ipfix.h"
#include "netflow_v1v5.h"
#include "pfsync.h"
#include "wire.h"
#include "zeq.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

constexpr size_t MAX_SEND = 65507; // the largest UDP payload over IPv4: one segmented send
constexpr unsigned MAX_SEGMENTS = 64;
constexpr uint16_t IN_INDEX = 1, OUT_INDEX = 2; // in place of the lookups' answers

// The daemon's template schedule (-p 1000, -m 30 and its quiet spell), on the capture's clock.
constexpr uint64_t REFRESH_DATAGRAMS = 1000, REFRESH_MS = 30 * 60000, QUIET_MS = 2000;

using be16 = std::span<uint8_t, 2>;
void put16(uint8_t *p, uint16_t v) { wire::store_be16(be16(p, 2), v); }
void put32(uint8_t *p, uint32_t v) { wire::store_be32(std::span<uint8_t, 4>(p, 4), v); }
void put64(uint8_t *p, uint64_t v) { wire::store_be64(std::span<uint8_t, 8>(p, 8), v); }

struct Totals {
    uint64_t states = 0, records = 0, datagrams = 0, sends = 0, failed = 0;
};

int sock = -1;
Totals totals;

// One send of n datagrams laid end to end, all of seg bytes but the last.
void send_run(const uint8_t *p, size_t seg, size_t bytes, unsigned n) {
    iovec iov{const_cast<uint8_t *>(p), bytes};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
    if (n > 1) {
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof ctl;
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto s = static_cast<uint16_t>(seg);
        std::memcpy(CMSG_DATA(c), &s, sizeof s);
    }
    totals.sends++;
    if (sendmsg(sock, &mh, 0) < 0) {
        totals.failed += n;
        return;
    }
    totals.datagrams += n;
}

// ---- the export formats ---------------------------------------------------------------------
// A format says where its datagrams' parts are; the lanes below fill them.
enum class Kind { v5, v9, ipfix };

struct Layout {
    size_t header;                 // bytes before the data set (or the v5 records)
    size_t rec_len;                // one record
    unsigned per;                  // records in a full datagram
    size_t full;                   // bytes of a full datagram
    bool set;                      // a data set header follows the header
    uint16_t set_id;               // its id
    unsigned template_records = 0; // v9: template records counted in the header
    size_t template_len = 0;       // the template set of a datagram that carries them
};

Layout layout(Kind k, uint16_t set_id, size_t rec_len, size_t max, size_t header,
              size_t template_len) {
    Layout l{};
    l.header = header + template_len;
    l.rec_len = rec_len;
    l.set = k != Kind::v5;
    l.set_id = set_id;
    l.template_len = template_len;
    const auto bytes = [&l](size_t records) {
        size_t body = (l.set ? SET_HEADER_LEN : 0) + records * l.rec_len;
        if (l.set) body += (4 - body % 4) % 4; // the set's pad bytes
        return l.header + body;
    };
    l.per = static_cast<unsigned>((max - l.header) / rec_len);
    while (bytes(l.per) > max)
        l.per--;
    l.full = bytes(l.per);
    return l;
}

// Sequence numbers, given out in the order the datagrams are sent.
struct Sequence {
    uint32_t v5 = 0, v9 = 0, ipfix = 0;
};

class Lane;

struct Context {
    Kind kind;
    Sequence seq;
    uint64_t now_ms = 0; // the capture's clock: ms since just before the first frame
    timeval wall{};
    // Template schedule.
    uint64_t finished = 0; // datagrams finished
    bool begun = false, unfinished = false, templates_out = false;
    uint64_t begun_at = 0, last_ms = 0, last_begun_ms = 0;
    std::vector<Lane *> lanes;

    // Whether the datagram begun now carries the templates (the daemon's rule).
    bool templates_due() {
        const bool quiet = begun && now_ms >= last_begun_ms + QUIET_MS;
        last_begun_ms = now_ms;
        const bool passed = !begun || finished / REFRESH_DATAGRAMS != begun_at / REFRESH_DATAGRAMS;
        if (passed || now_ms - last_ms >= REFRESH_MS) {
            begun = true;
            begun_at = finished;
            last_ms = now_ms;
            unfinished = true;
        }
        if (quiet) unfinished = true;
        return unfinished;
    }
};

// The records of one layout: the datagrams of a send laid out end to end (`plain`), and one
// datagram apart for the one that carries the templates.
class Lane {
  public:
    Lane(Context &cx, const Layout &plain, const Layout &with, const uint8_t *templates)
        : cx_(cx), plain_(plain), with_(with),
          slots_(std::min<size_t>(MAX_SEGMENTS, MAX_SEND / plain.full)), buf_(slots_ * plain.full),
          tbuf_(with.full) {
        for (unsigned i = 0; i < slots_; i++)
            shape(buf_.data() + i * plain_.full, plain_);
        shape(tbuf_.data(), with_);
        if (with_.template_len != 0)
            std::memcpy(tbuf_.data() + with_.header - with_.template_len, templates,
                        with_.template_len);
        cx_.lanes.push_back(this);
    }

    // Where the next record goes; its constant bytes are there already.
    uint8_t *next() {
        if (!open_) begin();
        uint8_t *d = current();
        const Layout &l = *l_;
        return d + l.header + (l.set ? SET_HEADER_LEN : 0) + n_ * l.rec_len;
    }
    // The record just written at next() is complete.
    void placed() {
        totals.records++;
        if (++n_ == l_->per) finish();
    }
    void flush() {
        if (open_) finish();
        if (slot_ > 0) send_slots();
    }
    void send_templates_early() {
        if (open_ && l_ == &with_) finish();
    }

  private:
    // The constant bytes of one datagram of layout l: zeros, set id, indexes, directions.
    void shape(uint8_t *d, const Layout &l) {
        std::memset(d, 0, l.full);
        if (l.set) put16(d + l.header, l.set_id);
        for (unsigned r = 0; r < l.per; r++) {
            uint8_t *p = d + l.header + (l.set ? SET_HEADER_LEN : 0) + r * l.rec_len;
            constant_fields(p, l);
        }
    }
    void constant_fields(uint8_t *p, const Layout &l) {
        switch (cx_.kind) {
        case Kind::v5:
            put16(p + offsetof(NF5_FLOW, if_index_in), IN_INDEX);
            put16(p + offsetof(NF5_FLOW, if_index_out), OUT_INDEX);
            break;
        case Kind::v9: {
            const size_t a = l.rec_len == sizeof(ZEQ_IPV4_DATA) ? 4 : 16;
            put16(p + 28 + 2 * a, IN_INDEX);
            put16(p + 30 + 2 * a, OUT_INDEX);
            p[33 + 2 * a] = zeq_template_egress(l.set_id); // one direction a template
            break;
        }
        case Kind::ipfix: {
            const size_t a = l.set_id == IPFIX_TID_IPV4 || l.set_id == IPFIX_TID_IPV4_NAT ? 4 : 16;
            put16(p + 36 + 2 * a, IN_INDEX);
            put16(p + 38 + 2 * a, OUT_INDEX);
            break;
        }
        }
    }
    uint8_t *current() { return l_ == &with_ ? tbuf_.data() : buf_.data() + slot_ * plain_.full; }

    void begin() {
        open_ = true;
        n_ = 0;
        const bool t = cx_.kind != Kind::v5 && cx_.templates_due();
        l_ = t ? &with_ : &plain_;
    }

    // The datagram's header and lengths, but for the sequence number (given when it is sent).
    void finish() {
        open_ = false;
        const Layout &l = *l_;
        uint8_t *d = current();
        size_t len = l.full;
        if (n_ < l.per) { // the last of a lane, cut short: its set and its pad end earlier
            len = l.header + (l.set ? SET_HEADER_LEN : 0) + n_ * l.rec_len;
            if (l.set) {
                const size_t pad = (4 - (len - l.header) % 4) % 4;
                std::memset(d + len, 0, pad);
                len += pad;
            }
        }
        if (l.set) put16(d + l.header + 2, static_cast<uint16_t>(len - l.header));
        const uint32_t sec = static_cast<uint32_t>(cx_.wall.tv_sec);
        switch (cx_.kind) {
        case Kind::v5:
            put16(d, 5);
            put16(d + 2, static_cast<uint16_t>(n_));
            put32(d + 4, static_cast<uint32_t>(cx_.now_ms));
            put32(d + 8, sec);
            put32(d + 12, static_cast<uint32_t>(cx_.wall.tv_usec) * 1000);
            break;
        case Kind::v9:
            put16(d, 9);
            put16(d + 2, static_cast<uint16_t>(n_ + l.template_records));
            put32(d + 4, static_cast<uint32_t>(cx_.now_ms));
            put32(d + 8, sec);
            break;
        case Kind::ipfix:
            put16(d, IPFIX_VERSION);
            put16(d + 2, static_cast<uint16_t>(len));
            put32(d + 4, sec);
            break;
        }
        cx_.finished++;
        if (l_ == &with_) {
            cx_.unfinished = false;
            number(d, n_);
            send_run(d, len, len, 1);
            cx_.templates_out = true;
            return;
        }
        counts_[slot_] = n_;
        last_len_ = len;
        if (++slot_ == slots_) send_slots();
    }

    void number(uint8_t *d, unsigned records) {
        switch (cx_.kind) {
        case Kind::v5:
            put32(d + offsetof(NF5_HEADER, flow_sequence), cx_.seq.v5);
            cx_.seq.v5 += records;
            break;
        case Kind::v9:
            put32(d + offsetof(ZEQ_PACKET_HEADER, export_sequence), cx_.seq.v9++);
            break;
        case Kind::ipfix:
            put32(d + offsetof(IPFIX_MESSAGE_HEADER, sequence), cx_.seq.ipfix);
            cx_.seq.ipfix += records;
            break;
        }
    }

    void send_slots() {
        // A collector needs the templates before the first records.
        if (!cx_.templates_out && cx_.kind != Kind::v5)
            for (Lane *o : cx_.lanes)
                o->send_templates_early();
        for (unsigned i = 0; i < slot_; i++)
            number(buf_.data() + i * plain_.full, counts_[i]);
        send_run(buf_.data(), plain_.full, (slot_ - 1) * plain_.full + last_len_, slot_);
        slot_ = 0;
    }

    Context &cx_;
    const Layout plain_, with_;
    const size_t slots_;
    std::vector<uint8_t> buf_, tbuf_;
    const Layout *l_ = &plain_;
    bool open_ = false;
    unsigned n_ = 0;    // records in the open datagram
    unsigned slot_ = 0; // of the open (or next) datagram in buf_
    size_t last_len_ = 0;
    unsigned counts_[MAX_SEGMENTS] = {};
};

// ---- templates on the wire --------------------------------------------------------------------
std::vector<uint8_t> v9_template_set() {
    std::vector<uint8_t> t(ZEQ_TEMPLATE_FLOWSET_LEN);
    put16(t.data(), ZEQ_TEMPLATE_FLOWSET);
    put16(t.data() + 2, static_cast<uint16_t>(t.size()));
    size_t off = 4;
    for (const ZeqTemplate *z :
         {&ZEQ_IPV4_INGRESS, &ZEQ_IPV4_EGRESS, &ZEQ_IPV6_INGRESS, &ZEQ_IPV6_EGRESS})
        for (uint16_t v : *z) {
            put16(t.data() + off, v);
            off += 2;
        }
    return t;
}

template <size_t N>
void put_template(std::vector<uint8_t> &t, uint16_t id, const std::array<TemplateField, N> &f) {
    const size_t off = t.size();
    t.resize(off + template_record_length(N));
    put16(t.data() + off, id);
    put16(t.data() + off + 2, static_cast<uint16_t>(N));
    for (size_t i = 0; i < N; i++) {
        put16(t.data() + off + 4 + 4 * i, f[i].type);
        put16(t.data() + off + 6 + 4 * i, f[i].length);
    }
}

std::vector<uint8_t> ipfix_template_set() {
    std::vector<uint8_t> t(SET_HEADER_LEN);
    put_template(t, IPFIX_TID_IPV4, IPFIX_IPV4_FIELDS);
    put_template(t, IPFIX_TID_IPV4_NAT, IPFIX_IPV4_NAT_FIELDS);
    put_template(t, IPFIX_TID_IPV6, IPFIX_IPV6_FIELDS);
    put_template(t, IPFIX_TID_IPV6_NAT, IPFIX_IPV6_NAT_FIELDS);
    put16(t.data(), IPFIX_TEMPLATE_SET);
    put16(t.data() + 2, static_cast<uint16_t>(t.size()));
    return t;
}

// ---- the records of a state -------------------------------------------------------------------
struct Limit {
    Context cx;
    std::vector<Lane> lanes;
    ChunkBudget budget; // v5: the chunks of a state above 2^32 beyond its first, as the daemon
};

uint64_t wall_ms(const timeval &t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_usec) / 1000u;
}

// v5: 32-bit counters, so a state above them goes out as chunks that share its counters.
constexpr uint64_t M = 0xFFFFFFFF;
uint64_t share(uint64_t v, uint64_t chunks, uint64_t k) {
    return k >= chunks ? 0 : v / chunks + (k < v % chunks ? 1 : 0);
}

void v5_record(Lane &lane, const pfsync_state_host &src, const pfsync_state_host &dst,
               uint32_t packets, uint32_t bytes, uint32_t start, uint32_t finish, uint8_t proto) {
    uint8_t *p = lane.next();
    std::memcpy(p + offsetof(NF5_FLOW, src_ip), src.addr.addr8, 4);
    std::memcpy(p + offsetof(NF5_FLOW, dest_ip), dst.addr.addr8, 4);
    put32(p + offsetof(NF5_FLOW, flow_packets), packets);
    put32(p + offsetof(NF5_FLOW, flow_octets), bytes);
    put32(p + offsetof(NF5_FLOW, flow_start), start);
    put32(p + offsetof(NF5_FLOW, flow_finish), finish);
    std::memcpy(p + offsetof(NF5_FLOW, src_port), src.port, 2);
    std::memcpy(p + offsetof(NF5_FLOW, dest_port), dst.port, 2);
    p[offsetof(NF5_FLOW, protocol)] = proto;
    lane.placed();
}

void add_v5(Limit &x, const pfsync_state &s) {
    if (s.af != PFSYNC_AF_INET) return;
    const bool out = s.direction == PF_OUT;
    const pfsync_state_host *ends[2] = {out ? &s.lan : &s.ext, out ? &s.ext : &s.lan};
    const uint64_t now = x.cx.now_ms;
    const uint64_t age = std::min<uint64_t>(uint64_t{pf_word(s.creation)} * 1000u, now);
    const auto start = static_cast<uint32_t>(now - age), finish = static_cast<uint32_t>(now);
    Lane &lane = x.lanes[0];
    uint64_t packets[2], bytes[2];
    bool fits = true;
    for (int d = 0; d < 2; d++) {
        packets[d] = pf_counter64(s.packets[d]);
        bytes[d] = pf_counter64(s.bytes[d]);
        fits = fits && packets[d] <= M && bytes[d] <= M;
    }
    if (fits) {
        for (int d = 0; d < 2; d++)
            if (packets[d] != 0)
                v5_record(lane, *ends[d], *ends[1 - d], static_cast<uint32_t>(packets[d]),
                          static_cast<uint32_t>(bytes[d]), start, finish, s.proto);
        return;
    }
    const uint64_t allowed = 1 + x.budget.available(now), cap = allowed * M;
    uint64_t need[2];
    for (int d = 0; d < 2; d++) {
        const uint64_t carried = packets[d] == 0 ? 0 : std::min(packets[d], allowed) * M;
        packets[d] = std::min(packets[d], cap);
        bytes[d] = std::min(bytes[d], carried);
        need[d] = std::max((packets[d] + M - 1) / M, (bytes[d] + M - 1) / M);
    }
    const uint64_t chunks = std::max(need[0], need[1]);
    x.budget.spend(chunks - 1);
    for (uint64_t k = 0; k < chunks; k++)
        for (int d = 0; d < 2; d++) {
            const uint64_t p = share(packets[d], need[d], k);
            if (p != 0)
                v5_record(lane, *ends[d], *ends[1 - d], static_cast<uint32_t>(p),
                          static_cast<uint32_t>(share(bytes[d], need[d], k)), start, finish,
                          s.proto);
        }
}

// v9 and IPFIX take the states of both families that carried a packet.
bool selected(const pfsync_state &s) {
    return (s.af == PFSYNC_AF_INET || s.af == PFSYNC_AF_INET6) &&
           (pf_counter_nonzero(s.packets[0]) || pf_counter_nonzero(s.packets[1]));
}

void add_v9(Limit &x, const pfsync_state &s) {
    if (!selected(s)) return;
    const bool out = s.direction == PF_OUT, v4 = s.af == PFSYNC_AF_INET;
    const size_t a = v4 ? 4 : 16;
    const uint8_t *lan = s.lan.addr.addr8, *ext = s.ext.addr.addr8;
    const uint8_t *ends[2] = {out ? lan : ext, out ? ext : lan};
    const uint8_t *ports[2] = {out ? s.lan.port : s.ext.port, out ? s.ext.port : s.lan.port};
    const uint64_t now = x.cx.now_ms;
    const uint64_t age = std::min<uint64_t>(uint64_t{pf_word(s.creation)} * 1000u, now);
    const uint8_t forward = s.direction == PF_IN ? 0 : 1;
    for (int d = 0; d < 2; d++) {
        if (!pf_counter_nonzero(s.packets[d])) continue;
        const unsigned egress = d == 0 ? forward : 1u - forward;
        Lane &lane = x.lanes[(v4 ? 0 : 2) + egress];
        uint8_t *p = lane.next();
        std::memcpy(p, s.bytes[d], 8); // the counters are big-endian 64-bit already
        std::memcpy(p + 8, s.packets[d], 8);
        put32(p + 16, static_cast<uint32_t>(now - age));
        put32(p + 20, static_cast<uint32_t>(now));
        std::memcpy(p + 24, ends[d], a);
        std::memcpy(p + 24 + a, ends[1 - d], a);
        std::memcpy(p + 24 + 2 * a, ports[d], 2);
        std::memcpy(p + 26 + 2 * a, ports[1 - d], 2);
        p[32 + 2 * a] = s.proto;
        lane.placed();
    }
}

void add_ipfix(Limit &x, const pfsync_state &s) {
    if (!selected(s)) return;
    const bool out = s.direction == PF_OUT, v4 = s.af == PFSYNC_AF_INET;
    const size_t a = v4 ? 4 : 16;
    const bool nat = std::memcmp(s.gwy.addr.addr8, s.lan.addr.addr8, a) != 0 ||
                     std::memcmp(s.gwy.port, s.lan.port, 2) != 0;
    const pfsync_state_host *ends[2] = {out ? &s.lan : &s.ext, out ? &s.ext : &s.lan};
    const uint64_t now = x.cx.now_ms, wall = wall_ms(x.cx.wall);
    const uint64_t age = std::min<uint64_t>(uint64_t{pf_word(s.creation)} * 1000u, now);
    const uint8_t forward = s.direction == PF_IN ? 0 : 1;
    Lane &lane = x.lanes[ipfix_lane(ipfix_template_id(s.af, nat))];
    for (int d = 0; d < 2; d++) {
        if (!pf_counter_nonzero(s.packets[d])) continue;
        const pfsync_state_host *src = ends[d], *dst = ends[1 - d];
        const bool from_lan = (d == 0) == out;
        uint8_t *p = lane.next();
        std::memcpy(p, s.bytes[d], 8);
        std::memcpy(p + 8, s.packets[d], 8);
        put64(p + 16, age < wall ? wall - age : 0);
        put64(p + 24, wall);
        // A translated state shows gwy in the lan host's place on the outside.
        const pfsync_state_host *pre_dst = nat && !from_lan ? &s.gwy : dst;
        std::memcpy(p + 32, src->addr.addr8, a);
        std::memcpy(p + 32 + a, pre_dst->addr.addr8, a);
        std::memcpy(p + 32 + 2 * a, src->port, 2);
        std::memcpy(p + 34 + 2 * a, pre_dst->port, 2);
        p[40 + 2 * a] = s.proto;
        p[41 + 2 * a] = static_cast<uint8_t>(d == 0 ? forward : 1 - forward);
        if (nat) {
            const pfsync_state_host *post_src = from_lan ? &s.gwy : src;
            std::memcpy(p + 42 + 2 * a, post_src->addr.addr8, a);
            std::memcpy(p + 42 + 3 * a, dst->addr.addr8, a);
            std::memcpy(p + 42 + 4 * a, post_src->port, 2);
            std::memcpy(p + 44 + 4 * a, dst->port, 2);
        }
        lane.placed();
    }
}

// ---- the capture ------------------------------------------------------------------------------
struct Reader {
    Limit *x;
    int linktype;
    bool started = false;
    uint64_t origin_ms = 0;
};

// The pfsync message of a frame, empty when the frame holds none.
std::span<const uint8_t> message_of(int linktype, const uint8_t *f, size_t len) {
    size_t at = 0;
    if (linktype == DLT_PFSYNC) return {f, len};
    if (linktype == DLT_EN10MB) {
        if (len < 14 || f[12] != 0x08 || f[13] != 0x00) return {};
        at = 14;
    } else if (linktype != DLT_RAW && linktype != DLT_IPV4) {
        return {};
    }
    if (len < at + 20 || f[at] >> 4 != 4) return {};
    const size_t hlen = (f[at] & 15u) * 4u;
    const size_t total = wire::load_be16(std::span<const uint8_t, 2>(f + at + 2, 2));
    if (f[at + 9] != IPPROTO_PFSYNC || f[at + 8] != PFSYNC_TTL || total < hlen || len < at + total)
        return {};
    return {f + at + hlen, total - hlen};
}

void on_frame(u_char *user, const pcap_pkthdr *h, const u_char *bytes) {
    Reader &r = *reinterpret_cast<Reader *>(user); // the pointer handed to pcap_loop
    const std::span<const uint8_t> m = message_of(r.linktype, bytes, h->caplen);
    if (m.size() < PFSYNC_HDRLEN) return;
    const auto &ph = *reinterpret_cast<const pfsync_header *>(m.data());
    if (ph.version != PFSYNC_VERSION || ph.action != PFSYNC_ACT_DEL || ph.count == 0 ||
        m.size() < PFSYNC_HDRLEN + size_t{ph.count} * PFSYNC_STATELEN)
        return;
    Limit &x = *r.x;
    const uint64_t ms = wall_ms(h->ts);
    if (!r.started) {
        r.origin_ms = ms - (ms > 0 ? 1 : 0);
        r.started = true;
    }
    x.cx.now_ms = ms > r.origin_ms ? ms - r.origin_ms : 0;
    x.cx.wall = h->ts;
    const auto *st = reinterpret_cast<const pfsync_state *>(m.data() + PFSYNC_HDRLEN);
    totals.states += ph.count;
    for (unsigned i = 0; i < ph.count; i++) {
        switch (x.cx.kind) {
        case Kind::v5:
            add_v5(x, st[i]);
            break;
        case Kind::v9:
            add_v9(x, st[i]);
            break;
        case Kind::ipfix:
            add_ipfix(x, st[i]);
            break;
        }
    }
}

int usage() {
    std::fprintf(stderr, "usage: limit -v 5|9|10 -r CAPTURE -n 127.0.0.1:PORT [-b BYTES]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int version = 0;
    const char *capture = nullptr, *collector = nullptr;
    size_t read_buffer = size_t{1} << 20;
    for (int opt; (opt = getopt(argc, argv, "v:r:n:b:d")) != -1;) {
        if (opt == 'v')
            version = std::atoi(optarg);
        else if (opt == 'r')
            capture = optarg;
        else if (opt == 'n')
            collector = optarg;
        else if (opt == 'b')
            read_buffer = std::strtoul(optarg, nullptr, 10);
        else if (opt != 'd') // the daemon's foreground flag, taken so the commands look alike
            return usage();
    }
    const char *colon = collector != nullptr ? std::strrchr(collector, ':') : nullptr;
    if ((version != 5 && version != 9 && version != 10) || capture == nullptr || colon == nullptr)
        return usage();
    const std::string host(collector, colon);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(colon + 1)));
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return usage();
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return perror("limit: socket"), 1;

    FILE *f = std::fopen(capture, "rb");
    if (f == nullptr) return perror(capture), 1;
    // (stdio takes the size only with a buffer of the caller's: its own is the block size)
    std::vector<char> buffer(read_buffer);
    if (read_buffer != 0) std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_fopen_offline(f, err);
    if (p == nullptr) {
        std::fprintf(stderr, "limit: %s: %s\n", capture, err);
        return 1;
    }

    Limit x;
    x.cx.kind = version == 5 ? Kind::v5 : version == 9 ? Kind::v9 : Kind::ipfix;
    x.lanes.reserve(4); // the lanes register themselves by address
    if (x.cx.kind == Kind::v5) {
        const Layout l =
            layout(Kind::v5, 0, sizeof(NF5_FLOW),
                   sizeof(NF5_HEADER) + NF5_MAXFLOWS * sizeof(NF5_FLOW), sizeof(NF5_HEADER), 0);
        x.lanes.emplace_back(x.cx, l, l, nullptr);
    } else if (x.cx.kind == Kind::v9) {
        static const std::vector<uint8_t> t = v9_template_set();
        for (const uint16_t id : {ZEQ_TID_IPV4_INGRESS, ZEQ_TID_IPV4_EGRESS, ZEQ_TID_IPV6_INGRESS,
                                  ZEQ_TID_IPV6_EGRESS}) {
            const size_t rl =
                id < ZEQ_TID_IPV6_INGRESS ? sizeof(ZEQ_IPV4_DATA) : sizeof(ZEQ_IPV6_DATA);
            const Layout plain = layout(Kind::v9, id, rl, ZEQ_MAX_PACKET, 20, 0);
            Layout with = layout(Kind::v9, id, rl, ZEQ_MAX_PACKET, 20, t.size());
            with.template_records = 4;
            x.lanes.emplace_back(x.cx, plain, with, t.data());
        }
    } else {
        static const std::vector<uint8_t> t = ipfix_template_set();
        for (const uint16_t id :
             {IPFIX_TID_IPV4, IPFIX_TID_IPV4_NAT, IPFIX_TID_IPV6, IPFIX_TID_IPV6_NAT}) {
            const size_t rl = ipfix_data_length(id), hdr = sizeof(IPFIX_MESSAGE_HEADER);
            x.lanes.emplace_back(x.cx, layout(Kind::ipfix, id, rl, IPFIX_MAX_MESSAGE, hdr, 0),
                                 layout(Kind::ipfix, id, rl, IPFIX_MAX_MESSAGE, hdr, t.size()),
                                 t.data());
        }
    }

    Reader r{&x, pcap_datalink(p)};
    const int rc = pcap_loop(p, -1, on_frame, reinterpret_cast<u_char *>(&r));
    for (Lane &lane : x.lanes)
        lane.flush();
    if (rc == -1) std::fprintf(stderr, "limit: %s: %s\n", capture, pcap_geterr(p));
    pcap_close(p);
    std::fprintf(stderr,
                 "limit states=%llu records=%llu datagrams=%llu sends=%llu send_failed=%llu\n",
                 static_cast<unsigned long long>(totals.states),
                 static_cast<unsigned long long>(totals.records),
                 static_cast<unsigned long long>(totals.datagrams),
                 static_cast<unsigned long long>(totals.sends),
                 static_cast<unsigned long long>(totals.failed));
    return rc == -1 || totals.failed != 0 ? 1 : 0;
}
