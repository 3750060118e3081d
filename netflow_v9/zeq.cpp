// SPDX-License-Identifier: BSD-2-Clause
// zeq: NetFlow v9 (RFC 3954) datagrams of four fixed templates, built from pfsync states.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>

#include "flow.h"
#include "zeq.h"

int copy_template(uint8_t *m, const uint16_t *tmpl, int sz) {
    if (m == nullptr || tmpl == nullptr || sz <= 0) return 0;
    const size_t values = static_cast<size_t>(sz) / 2;
    wire::Writer w(std::span<uint8_t>(m, values * 2));
    for (size_t i = 0; i < values; i++)
        w.u16(tmpl[i]);
    return sz;
}

namespace {

// The four templates a datagram carries: the egress ones as -I chooses.
constexpr const ZeqTemplate *ALL_TEMPLATES[2][4] = {
    {&ZEQ_IPV4_INGRESS, &ZEQ_IPV4_EGRESS, &ZEQ_IPV6_INGRESS, &ZEQ_IPV6_EGRESS},
    {&ZEQ_IPV4_INGRESS, &ZEQ_IPV4_EGRESS_IN, &ZEQ_IPV6_INGRESS, &ZEQ_IPV6_EGRESS_IN}};

// Flow d of a state, straight from the state: its counters are big-endian 64-bit words already.
template <typename Rec> void fill_record(Rec &r, const pfsync_state &s, const StateEnds &e, int d) {
    static_assert(sizeof r.octets == sizeof s.bytes[d] && sizeof r.packets == sizeof s.packets[d]);
    std::memcpy(r.octets, s.bytes[d], sizeof r.octets);
    std::memcpy(r.packets, s.packets[d], sizeof r.packets);
    wire::store_be32(r.flow_start, static_cast<uint32_t>(e.start_ms));
    wire::store_be32(r.flow_finish, static_cast<uint32_t>(e.finish_ms));
    const pfsync_state_host &src = *e.end[d], &dst = *e.end[1 - d];
    std::memcpy(r.src_ip, src.addr.addr8, sizeof r.src_ip);
    std::memcpy(r.dst_ip, dst.addr.addr8, sizeof r.dst_ip);
    std::memcpy(r.src_port, src.port, sizeof r.src_port);
    std::memcpy(r.dst_port, dst.port, sizeof r.dst_port);
    // Indexes travel as 16 bits: the low half of what the lookup gives.
    wire::store_be16(r.src_index, static_cast<uint16_t>(e.index[d]));
    wire::store_be16(r.dst_index, static_cast<uint16_t>(e.index[1 - d]));
    r.protocol = s.proto;
    r.direction = d == 0 ? e.egress0 : static_cast<uint8_t>(1 - e.egress0);
}

} // namespace

void ZeqExporter::add_state(const pfsync_state &s) {
    StateEnds e;
    if (select_state(env_, s, FLOW_RULE_V9, e) != PassOver::none) return;
    const size_t room = env_.over_ipv6 ? UDP_ROOM_IPV6 : UDP_ROOM_IPV4;
    for (int k = 0; k < 2; k++) {
        if (!pf_counter_nonzero(s.packets[k])) continue;
        const uint8_t egress = k == 0 ? e.egress0 : static_cast<uint8_t>(1 - e.egress0);
        const uint16_t id = zeq_template_id(s.af, egress, env_.settings.egress_in);
        const unsigned lane = zeq_lane(s.af, egress);
        const size_t rec_len =
            s.af == PFSYNC_AF_INET ? sizeof(ZEQ_IPV4_DATA) : sizeof(ZEQ_IPV6_DATA);
        ZeqDatagram &d = lanes_[lane];
        if (!d.open) {
            begin(lane);
        } else if (zeq_length_with(d.w.size(), rec_len, d.set.holds(id)) > room) {
            finish(lane, "send : %s");
            begin(lane);
        }
        if (s.af == PFSYNC_AF_INET) {
            ZEQ_IPV4_DATA r;
            fill_record(r, s, e, k);
            place(lane, id, wire::bytes_of(r));
        } else {
            ZEQ_IPV6_DATA r;
            fill_record(r, s, e, k);
            place(lane, id, wire::bytes_of(r));
        }
    }
}

// The room check above keeps every record within its datagram; should a write still be refused,
// the datagram goes as it is and the record opens the next one, which an empty datagram always
// has room for.
template <size_t N> void ZeqExporter::place(unsigned lane, uint16_t id, std::span<uint8_t, N> rec) {
    if (place_record(lanes_[lane], id, rec)) return;
    finish(lane, "send : %s");
    begin(lane);
    (void)place_record(lanes_[lane], id, rec);
}

void ZeqExporter::send_open() {
    for (unsigned lane = 0; lane < ZEQ_LANES; lane++)
        if (lanes_[lane].open) finish(lane, "send: %s");
}

void ZeqExporter::begin(unsigned lane) {
    ZeqDatagram &d = lanes_[lane];
    d.count = 0;
    if (!d.begin(env_, templates_, finished_, sizeof(ZEQ_PACKET_HEADER))) return;
    d.set.open(d.w, ZEQ_TEMPLATE_FLOWSET);
    for (const ZeqTemplate *t : ALL_TEMPLATES[env_.settings.egress_in ? 1 : 0]) {
        std::span<uint8_t> at = d.w.skip(ZEQ_TEMPLATE_SIZE);
        copy_template(at.data(), t->data(), ZEQ_TEMPLATE_SIZE);
        d.count++;
    }
    d.carries({sizeof(ZEQ_PACKET_HEADER), d.set.close(d.w), d.count});
}

// Appends one record (its wire bytes) to the flowset of id, opening that flowset if needed;
// false, with nothing placed, when the datagram has no room for it.
template <size_t N>
bool ZeqExporter::place_record(ZeqDatagram &d, uint16_t id, std::span<uint8_t, N> rec) {
    if (!d.set.holds(id)) d.set.open(d.w, id);
    if (!d.set.holds(id) || !d.w.bytes(rec)) return false;
    d.count++;
    d.data_records++;
    return true;
}

// The datagram's sequence number, given as it is sent: datagrams go out in the order of their
// numbers, whichever lane they were filled in.
void ZeqExporter::number(std::span<uint8_t> dgram, const DatagramFacts &) {
    wire::store_be32(dgram.subspan(offsetof(ZEQ_PACKET_HEADER, export_sequence)).first<4>(),
                     export_sequence_++);
}

// Finishes the datagram and sends it (logged with fail_fmt when the send fails). Its sequence
// number is spent either way, so a collector sees a datagram that never arrived.
void ZeqExporter::finish(unsigned lane, const char *fail_fmt) {
    ZeqDatagram &d = lanes_[lane];
    const std::span<uint8_t> dgram = d.end(templates_);
    ZEQ_PACKET_HEADER h;
    wire::store_be16(h.version, 9);
    wire::store_be16(h.count, d.count);
    wire::store_be32(h.uptime_ms, static_cast<uint32_t>(env_.now.uptime_ms));
    wire::store_be32(h.time_sec, static_cast<uint32_t>(env_.now.wall.tv_sec));
    wire::store_be32(h.source_id, static_cast<uint32_t>(env_.settings.source_id));
    std::memcpy(dgram.data(), &h, sizeof h); // its sequence number is written as it is sent
    finished_++;
    last_lane_ = lane;
    last_length_ = dgram.size();

    const DatagramFacts facts = d.facts(fail_fmt);
    if (!env_.exporting())
        number(dgram, facts);
    else if (!send_datagram(env_, *this, lane, dgram, facts))
        return;
    count_sent(d.count);
    print_packet(dgram, env_.settings.verbose);
}

std::unique_ptr<Exporter> make_netflow_v9(ExportEnv &env) {
    return std::make_unique<ZeqExporter>(env);
}
