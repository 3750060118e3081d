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

// Writes direction d's record of the state into message m, in the data set of id (opened if need
// be); false, with nothing counted, when the message has no room for it.
bool place_record(IpfixMessage &m, uint16_t id, const pfsync_state &s, const StateEnds &se, int d,
                  const Times &t) {
    if (!m.set.holds(id)) m.set.open(m.w, id);
    if (!m.set.holds(id)) return false;
    const Endpoints e = endpoints(s, se, d);
    bool written = false;
    switch (id) {
    case IPFIX_TID_IPV4: {
        IPFIX_IPV4_DATA r;
        fill_base(r, s, se, d, e, t);
        written = m.w.bytes(wire::bytes_of(r));
        break;
    }
    case IPFIX_TID_IPV4_NAT: {
        IPFIX_IPV4_NAT_DATA r;
        fill_nat(r, s, se, d, e, t);
        written = m.w.bytes(wire::bytes_of(r));
        break;
    }
    case IPFIX_TID_IPV6: {
        IPFIX_IPV6_DATA r;
        fill_base(r, s, se, d, e, t);
        written = m.w.bytes(wire::bytes_of(r));
        break;
    }
    default: {
        IPFIX_IPV6_NAT_DATA r;
        fill_nat(r, s, se, d, e, t);
        written = m.w.bytes(wire::bytes_of(r));
        break;
    }
    }
    if (written) m.data_records++;
    return written;
}

} // namespace

void IpfixExporter::add_state(const pfsync_state &s) {
    StateEnds se;
    if (select_state(env_, s, FLOW_RULE_V9, se) != PassOver::none) return;
    const uint16_t id = ipfix_template_id(s.af, state_translated(s));
    const bool has[2] = {pf_counter_nonzero(s.packets[0]), pf_counter_nonzero(s.packets[1])};
    const unsigned lane = ipfix_lane(id);
    const Times t{unix_ms(env_.now, se.start_ms), unix_ms(env_.now, se.finish_ms)};
    for (int d = 0; d < 2; d++) {
        if (!has[d]) continue;
        // A record at a time, so that every full message of a template holds as many records
        // and is of one size; a state's two records may lie in two messages.
        IpfixMessage &m = lanes_[lane];
        if (!m.open) {
            begin(lane);
        } else if (m.w.size() + ipfix_record_room(id, m.set.holds(id)) > IPFIX_MAX_MESSAGE) {
            finish(lane, "send : %s");
            begin(lane);
        }
        if (place_record(m, id, s, se, d, t)) continue;
        // The room check keeps that from happening; should the write still be refused, the
        // message goes as it is and the record opens the next one.
        finish(lane, "send : %s");
        begin(lane);
        (void)place_record(m, id, s, se, d, t);
    }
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
