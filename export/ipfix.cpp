// SPDX-License-Identifier: BSD-2-Clause
// ipfix: IPFIX (RFC 7011) messages of four fixed templates, built from pfsync states, with the
// NAT translation of a translated state in the postNAT elements.
#include "ipfix.h"

#include <cstddef>
#include <cstring>
#include <sys/socket.h>

#include "flow.h"

namespace {

struct TemplateDef {
    uint16_t id;
    std::span<const TemplateField> fields;
};
constexpr TemplateDef TEMPLATES[] = {
    {IPFIX_TID_IPV4, IPFIX_IPV4_FIELDS},
    {IPFIX_TID_IPV4_NAT, IPFIX_IPV4_NAT_FIELDS},
    {IPFIX_TID_IPV6, IPFIX_IPV6_FIELDS},
    {IPFIX_TID_IPV6_NAT, IPFIX_IPV6_NAT_FIELDS},
};

// A flow time (uptime ms) as unix ms: the wall clock of the reading, less how long ago it was.
uint64_t unix_ms(const Now &now, uint64_t uptime_ms) {
    const uint64_t sec = now.wall.tv_sec > 0 ? static_cast<uint64_t>(now.wall.tv_sec) : 0;
    const uint64_t usec = now.wall.tv_usec > 0 ? static_cast<uint64_t>(now.wall.tv_usec) : 0;
    const uint64_t wall_ms = sec * 1000u + usec / 1000u;
    const uint64_t ago = now.uptime_ms - uptime_ms; // flow times never pass the reading's uptime
    return ago < wall_ms ? wall_ms - ago : 0;
}

// The endpoints of one flow before and after the firewall. derive_flows gives the lan host as
// one end; a translated state shows gwy in its place on the outside: a flow heading out leaves
// from gwy, a flow heading in arrives for gwy.
struct Endpoints {
    const pf_state_host *src, *dst, *post_src, *post_dst;
};
Endpoints endpoints(const Flow &f, const StateFlows &sf) {
    if (f.from_lan) return {&f.src, &f.dst, &sf.gwy, &f.dst};
    return {&f.src, &sf.gwy, &f.src, &f.dst};
}

template <typename Rec> void fill_base(Rec &r, const Flow &f, const Endpoints &e, const Now &now) {
    wire::store_be64(r.octets, f.bytes);
    wire::store_be64(r.packets, f.packets);
    wire::store_be64(r.flow_start, unix_ms(now, f.start_ms));
    wire::store_be64(r.flow_end, unix_ms(now, f.finish_ms));
    std::memcpy(r.src_ip, e.src->addr.addr8, sizeof r.src_ip);
    std::memcpy(r.dst_ip, e.dst->addr.addr8, sizeof r.dst_ip);
    std::memcpy(r.src_port, e.src->port, sizeof r.src_port);
    std::memcpy(r.dst_port, e.dst->port, sizeof r.dst_port);
    // The same 16-bit indexes as version 9 sends.
    wire::store_be16(r.in_index, static_cast<uint16_t>(f.in_index));
    wire::store_be16(r.out_index, static_cast<uint16_t>(f.out_index));
    r.protocol = f.proto;
    r.direction = f.egress;
}

template <typename Rec> void fill_nat(Rec &r, const Flow &f, const Endpoints &e, const Now &now) {
    fill_base(r, f, e, now);
    std::memcpy(r.post_src_ip, e.post_src->addr.addr8, sizeof r.post_src_ip);
    std::memcpy(r.post_dst_ip, e.post_dst->addr.addr8, sizeof r.post_dst_ip);
    std::memcpy(r.post_src_port, e.post_src->port, sizeof r.post_src_port);
    std::memcpy(r.post_dst_port, e.post_dst->port, sizeof r.post_dst_port);
}

} // namespace

void IpfixExporter::add_state(const pfsync_state &s) {
    StateFlows sf;
    if (derive_flows(env_, s, FLOW_RULE_V9, sf) != PassOver::none) return;
    const uint16_t id = ipfix_template_id(s.af, sf.translated);
    const unsigned lane = ipfix_lane(id);
    for (int d = 0; d < 2; d++) {
        if (!sf.has[d]) continue;
        // A record at a time, so that every full message of a template holds as many records
        // and is of one size; a state's two records may lie in two messages.
        IpfixMessage &m = lanes_[lane];
        if (!m.open) {
            begin(lane);
        } else if (m.w.size() + ipfix_state_room(id, 1, m.set.holds(id)) > IPFIX_MAX_MESSAGE) {
            finish(lane, "send : %s");
            begin(lane);
        }
        if (place(lane, id, sf.flow[d], sf)) continue;
        // The room check keeps that from happening; should the write still be refused, the
        // message goes as it is and the record opens the next one.
        finish(lane, "send : %s");
        begin(lane);
        (void)place(lane, id, sf.flow[d], sf);
    }
}

// Writes one record of f into the open message of its lane, in the data set of id (opened if
// need be); false, with nothing counted, when the message has no room for it.
bool IpfixExporter::place(unsigned lane, uint16_t id, const Flow &f, const StateFlows &sf) {
    IpfixMessage &m = lanes_[lane];
    if (!m.set.holds(id)) m.set.open(m.w, id);
    if (!m.set.holds(id)) return false;
    // Untranslated, gwy is lan itself, so the endpoints are derive_flows' own.
    const Endpoints e = endpoints(f, sf);
    bool written = false;
    switch (id) {
    case IPFIX_TID_IPV4: {
        IPFIX_IPV4_DATA r;
        fill_base(r, f, e, env_.now);
        written = m.w.bytes(wire::bytes_of(r));
        break;
    }
    case IPFIX_TID_IPV4_NAT: {
        IPFIX_IPV4_NAT_DATA r;
        fill_nat(r, f, e, env_.now);
        written = m.w.bytes(wire::bytes_of(r));
        break;
    }
    case IPFIX_TID_IPV6: {
        IPFIX_IPV6_DATA r;
        fill_base(r, f, e, env_.now);
        written = m.w.bytes(wire::bytes_of(r));
        break;
    }
    default: {
        IPFIX_IPV6_NAT_DATA r;
        fill_nat(r, f, e, env_.now);
        written = m.w.bytes(wire::bytes_of(r));
        break;
    }
    }
    if (written) m.data_records++;
    return written;
}

void IpfixExporter::send_open() {
    for (unsigned lane = 0; lane < IPFIX_LANES; lane++)
        if (lanes_[lane].open) finish(lane, "send: %s");
}

void IpfixExporter::begin(unsigned lane) {
    IpfixMessage &m = lanes_[lane];
    if (!m.begin(env_, templates_, messages_, sizeof(IPFIX_MESSAGE_HEADER))) return;
    m.set.open(m.w, IPFIX_TEMPLATE_SET);
    for (const TemplateDef &t : TEMPLATES) {
        m.w.u16(t.id);
        m.w.u16(static_cast<uint16_t>(t.fields.size()));
        for (const TemplateField &f : t.fields) {
            m.w.u16(f.type);
            m.w.u16(f.length);
        }
    }
    const size_t len = m.set.close(m.w);
    m.carries({sizeof(IPFIX_MESSAGE_HEADER), len, static_cast<uint16_t>(len)});
}

// The message's sequence number, given as it is sent: the data records of every message sent
// before it, whichever lane they were filled in.
void IpfixExporter::number(std::span<uint8_t> msg, const DatagramFacts &facts) {
    wire::store_be32(msg.subspan(offsetof(IPFIX_MESSAGE_HEADER, sequence)).first<4>(), sequence_);
    sequence_ += facts.flows;
}

// Finishes the message and sends it (logged with fail_fmt when the send fails). Its records
// count in the sequence number either way, so a collector sees the ones that never arrived.
void IpfixExporter::finish(unsigned lane, const char *fail_fmt) {
    IpfixMessage &m = lanes_[lane];
    const std::span<uint8_t> msg = m.end(templates_);
    IPFIX_MESSAGE_HEADER h;
    wire::store_be16(h.version, IPFIX_VERSION);
    wire::store_be16(h.length, static_cast<uint16_t>(msg.size()));
    wire::store_be32(h.export_time, static_cast<uint32_t>(env_.now.wall.tv_sec));
    wire::store_be32(h.domain, static_cast<uint32_t>(env_.settings.source_id));
    std::memcpy(msg.data(), &h, sizeof h); // its sequence number is written as it is sent
    messages_++;
    last_lane_ = lane;
    last_length_ = msg.size();

    const DatagramFacts facts = m.facts(fail_fmt);
    if (!env_.exporting())
        number(msg, facts);
    else if (!send_datagram(env_, *this, lane, msg, facts))
        return;
    count_sent(m.data_records);
    ipfix_print_message(msg, env_.settings.verbose);
}

std::unique_ptr<Exporter> make_ipfix(ExportEnv &env) {
    return std::make_unique<IpfixExporter>(env);
}
