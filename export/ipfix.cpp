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

// The endpoints of flow d of a state before and after the firewall. One end is the lan host; a
// translated state shows gwy in its place on the outside: a flow heading out leaves from gwy, a
// flow heading in arrives for gwy. Untranslated, gwy is lan itself.
struct Endpoints {
    const pfsync_state_host *src, *dst, *post_src, *post_dst;
};
Endpoints endpoints(const pfsync_state &s, const StateEnds &e, int d) {
    const pfsync_state_host *src = e.end[d], *dst = e.end[1 - d];
    if ((d == 0) == e.out_state) return {src, dst, &s.gwy, dst};
    return {src, &s.gwy, src, dst};
}

// Both flows of a state start and end together: their times in unix ms, reckoned once.
struct Times {
    uint64_t start, end;
};

// Flow d of a state, straight from the state: its counters are big-endian 64-bit words already.
template <typename Rec>
void fill_base(Rec &r, const pfsync_state &s, const StateEnds &se, int d, const Endpoints &e,
               const Times &t) {
    static_assert(sizeof r.octets == sizeof s.bytes[d] && sizeof r.packets == sizeof s.packets[d]);
    std::memcpy(r.octets, s.bytes[d], sizeof r.octets);
    std::memcpy(r.packets, s.packets[d], sizeof r.packets);
    wire::store_be64(r.flow_start, t.start);
    wire::store_be64(r.flow_end, t.end);
    std::memcpy(r.src_ip, e.src->addr.addr8, sizeof r.src_ip);
    std::memcpy(r.dst_ip, e.dst->addr.addr8, sizeof r.dst_ip);
    std::memcpy(r.src_port, e.src->port, sizeof r.src_port);
    std::memcpy(r.dst_port, e.dst->port, sizeof r.dst_port);
    // The same 16-bit indexes as version 9 sends.
    wire::store_be16(r.in_index, static_cast<uint16_t>(se.index[d]));
    wire::store_be16(r.out_index, static_cast<uint16_t>(se.index[1 - d]));
    r.protocol = s.proto;
    r.direction = d == 0 ? se.egress0 : static_cast<uint8_t>(1 - se.egress0);
}

template <typename Rec>
void fill_nat(Rec &r, const pfsync_state &s, const StateEnds &se, int d, const Endpoints &e,
              const Times &t) {
    fill_base(r, s, se, d, e, t);
    std::memcpy(r.post_src_ip, e.post_src->addr.addr8, sizeof r.post_src_ip);
    std::memcpy(r.post_dst_ip, e.post_dst->addr.addr8, sizeof r.post_dst_ip);
    std::memcpy(r.post_src_port, e.post_src->port, sizeof r.post_src_port);
    std::memcpy(r.post_dst_port, e.post_dst->port, sizeof r.post_dst_port);
}

} // namespace

void IpfixExporter::add_state(const pfsync_state &s) {
    StateEnds se;
    if (select_state(env_, s, FLOW_RULE_V9, se) != PassOver::none) return;
    const uint16_t id = ipfix_template_id(s.af, state_translated(s));
    const bool has[2] = {pf_counter_nonzero(s.packets[0]), pf_counter_nonzero(s.packets[1])};
    const size_t records = (has[0] ? 1u : 0u) + (has[1] ? 1u : 0u);
    const unsigned lane = ipfix_lane(id);
    IpfixMessage &m = lanes_[lane];
    if (!m.open) {
        begin(lane);
    } else if (m.w.size() + ipfix_state_room(id, records, m.set.holds(id)) > IPFIX_MAX_MESSAGE) {
        finish(lane, "send : %s");
        begin(lane);
    }

    if (!m.set.holds(id)) m.set.open(m.w, id);
    const Times t{unix_ms(env_.now, se.start_ms), unix_ms(env_.now, se.finish_ms)};
    for (int d = 0; d < 2; d++) {
        if (!has[d]) continue;
        const Endpoints e = endpoints(s, se, d);
        size_t n = 0;
        switch (id) {
        case IPFIX_TID_IPV4: {
            IPFIX_IPV4_DATA r;
            fill_base(r, s, se, d, e, t);
            n = m.w.bytes(wire::bytes_of(r)) ? sizeof r : 0;
            break;
        }
        case IPFIX_TID_IPV4_NAT: {
            IPFIX_IPV4_NAT_DATA r;
            fill_nat(r, s, se, d, e, t);
            n = m.w.bytes(wire::bytes_of(r)) ? sizeof r : 0;
            break;
        }
        case IPFIX_TID_IPV6: {
            IPFIX_IPV6_DATA r;
            fill_base(r, s, se, d, e, t);
            n = m.w.bytes(wire::bytes_of(r)) ? sizeof r : 0;
            break;
        }
        default: {
            IPFIX_IPV6_NAT_DATA r;
            fill_nat(r, s, se, d, e, t);
            n = m.w.bytes(wire::bytes_of(r)) ? sizeof r : 0;
            break;
        }
        }
        m.data_records += n != 0 ? 1 : 0;
    }
}

void IpfixExporter::send_open() {
    for (unsigned lane = 0; lane < IPFIX_LANES; lane++)
        if (lanes_[lane].open) finish(lane, "send: %s");
}

void IpfixExporter::begin(unsigned lane) {
    IpfixMessage &m = lanes_[lane];
    m.begin(sizeof(IPFIX_MESSAGE_HEADER));

    const bool due = templates_.due_in_lane(env_.settings, messages_, env_.now.uptime_ms);
    m.scheduled_templates = due;
    if (!begin_templates(env_, due, lane)) return;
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
    m.templates_part = {sizeof(IPFIX_MESSAGE_HEADER), len, static_cast<uint16_t>(len)};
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
    wire::store_be32(h.sequence, sequence_);
    wire::store_be32(h.domain, static_cast<uint32_t>(env_.settings.source_id));
    std::memcpy(msg.data(), &h, sizeof h);
    sequence_ += m.data_records;
    messages_++;
    last_lane_ = lane;
    last_length_ = msg.size();

    if (env_.exporting() &&
        !send_datagram(env_, msg, m.data_records, fail_fmt, m.templates_part,
                       {offsetof(IPFIX_MESSAGE_HEADER, sequence), m.data_records}, lane))
        return;
    count_sent(m.data_records);
    ipfix_print_message(msg, env_.settings.verbose);
}

std::unique_ptr<Exporter> make_ipfix(ExportEnv &env) {
    return std::make_unique<IpfixExporter>(env);
}
