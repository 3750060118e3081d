// zeq: NetFlow v9 (RFC 3954) datagrams of four fixed templates, built from pfsync states.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "flow.h"
#include "log.h"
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

constexpr const zeq_template *ALL_TEMPLATES[] = {&ZEQ_IPV4_INGRESS, &ZEQ_IPV4_EGRESS,
                                                 &ZEQ_IPV6_INGRESS, &ZEQ_IPV6_EGRESS};

void put16(std::span<uint8_t> at, uint16_t v) { wire::store_be16(at.first<2>(), v); }

template <typename Rec> void fill_record(Rec &r, const Flow &f) {
    wire::store_be64(r.octets, f.bytes);
    wire::store_be64(r.packets, f.packets);
    wire::store_be32(r.flow_start, static_cast<uint32_t>(f.start_ms));
    wire::store_be32(r.flow_finish, static_cast<uint32_t>(f.finish_ms));
    std::memcpy(r.src_ip, f.src.addr.addr8, sizeof r.src_ip);
    std::memcpy(r.dst_ip, f.dst.addr.addr8, sizeof r.dst_ip);
    std::memcpy(r.src_port, f.src.port, sizeof r.src_port);
    std::memcpy(r.dst_port, f.dst.port, sizeof r.dst_port);
    // Indexes travel as 16 bits: the low half of what the lookup gives.
    wire::store_be16(r.src_index, static_cast<uint16_t>(f.in_index));
    wire::store_be16(r.dst_index, static_cast<uint16_t>(f.out_index));
    r.protocol = f.proto;
    r.direction = f.egress;
}

} // namespace

void ZeqExporter::add_state(const pfsync_state &s) {
    StateFlows sf;
    if (derive_flows(env_, s, FLOW_RULE_V9, sf) != PassOver::none) return;
    if (!open_)
        begin();
    else if (w_.size() + ZEQ_STATE_RESERVE > ZEQ_MAX_PACKET)
        finish_and_begin();

    // The record that fits the open flowset's direction goes first (ingress when none is
    // open), so a run of two-way states shares flowsets instead of opening one per record.
    const uint8_t first_flag = fs_hdr_.empty() ? 0 : static_cast<uint8_t>(fs_id_ & 0xff);
    const int first = sf.flow[0].egress == first_flag ? 0 : 1;
    for (const int d : {first, 1 - first}) {
        if (!sf.has[d]) continue;
        const Flow &f = sf.flow[d];
        const uint16_t id = zeq_template_id(s.af, f.egress);
        if (s.af == PFSYNC_AF_INET) {
            ZEQ_IPV4_DATA r;
            fill_record(r, f);
            place_record(id, wire::bytes_of(r));
        } else {
            ZEQ_IPV6_DATA r;
            fill_record(r, f);
            place_record(id, wire::bytes_of(r));
        }
    }
}

void ZeqExporter::flush() {
    if (open_) finish("send: %s");
    send_queued(env_);
    if (env_.settings.verbose && sent_since_flush_)
        logmsg(LOG_DEBUG, "flows_exported = %u", flows_exported_);
    sent_since_flush_ = false;
}

void ZeqExporter::begin() {
    w_ = wire::Writer(std::span<uint8_t>(packet_));
    w_.skip(sizeof(ZEQ_PACKET_HEADER)); // filled when the datagram is finished
    count_ = 0;
    data_records_ = 0;
    fs_hdr_ = {};
    fs_id_ = 0;
    fs_len_ = 0;
    open_ = true;
    templates_part_ = {};

    const bool due = templates_.due(env_.settings, export_sequence_, env_.now.uptime_ms);
    if (!begin_templates(env_, due)) return;
    std::span<uint8_t> hdr = w_.skip(sizeof(ZEQ_FLOWSET_HEADER));
    size_t len = hdr.size();
    for (const zeq_template *t : ALL_TEMPLATES) {
        std::span<uint8_t> at = w_.skip(ZEQ_TEMPLATE_SIZE);
        len += static_cast<size_t>(copy_template(at.data(), t->data(), ZEQ_TEMPLATE_SIZE));
        count_++;
    }
    put16(hdr.first(2), 0);
    put16(hdr.subspan(2), static_cast<uint16_t>(len));
    templates_part_ = {sizeof(ZEQ_PACKET_HEADER), len, count_};
}

void ZeqExporter::finish_and_begin() {
    finish("send : %s");
    begin();
}

// Pads the open data flowset to a multiple of 4 and writes its length.
void ZeqExporter::close_flowset() {
    if (fs_hdr_.empty()) return;
    const size_t pad = (4 - fs_len_ % 4) % 4;
    w_.zeros(pad);
    fs_len_ += pad;
    put16(fs_hdr_.subspan(2), static_cast<uint16_t>(fs_len_));
    fs_hdr_ = {};
}

// Appends one record (its wire bytes) to the flowset of id, opening that flowset if needed.
void ZeqExporter::place_record(uint16_t id, std::span<const uint8_t> rec) {
    if (fs_hdr_.empty() || fs_id_ != id) {
        close_flowset();
        fs_hdr_ = w_.skip(sizeof(ZEQ_FLOWSET_HEADER));
        put16(fs_hdr_.first(2), id);
        fs_id_ = id;
        fs_len_ = sizeof(ZEQ_FLOWSET_HEADER);
    }
    w_.bytes(rec);
    fs_len_ += rec.size();
    count_++;
    data_records_++;
}

// Finishes the datagram and sends it (logged with fail_fmt when the send fails). Its sequence
// number is spent either way, so a collector sees a datagram that never arrived.
void ZeqExporter::finish(const char *fail_fmt) {
    open_ = false;
    close_flowset();
    const std::span<uint8_t> dgram = w_.written();
    ZEQ_PACKET_HEADER h;
    wire::store_be16(h.version, 9);
    wire::store_be16(h.count, count_);
    wire::store_be32(h.uptime_ms, static_cast<uint32_t>(env_.now.uptime_ms));
    wire::store_be32(h.time_sec, static_cast<uint32_t>(env_.now.wall.tv_sec));
    wire::store_be32(h.export_sequence, export_sequence_);
    wire::store_be32(h.source_id, static_cast<uint32_t>(env_.settings.source_id));
    std::memcpy(dgram.data(), &h, sizeof h);
    export_sequence_++;
    last_length_ = dgram.size();

    if (env_.exporting() && !send_datagram(env_, dgram, data_records_, fail_fmt, templates_part_))
        return;
    flows_exported_ += count_;
    sent_since_flush_ = true;
    print_packet(dgram, env_.settings.verbose);
}

std::unique_ptr<Exporter> make_netflow_v9(ExportEnv &env) {
    return std::make_unique<ZeqExporter>(env);
}
