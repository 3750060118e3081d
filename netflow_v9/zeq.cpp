// zeq: NetFlow v9 (RFC 3954) datagrams of four fixed templates, built from pfsync states.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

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

// ---- Module state, alive for the whole process ----------------------------------------------
uint8_t packet[ZEQ_MAX_PACKET];
uint32_t export_sequence = 0; // carried by the next finished datagram
timeval last_refreshed{};     // begin of the last datagram that carried templates
size_t last_length = 0;       // of the last finished datagram, for zeq_last_packet
void (*read_clock)(timeval *) = nullptr;

void clock_now(timeval *tv) {
    if (read_clock != nullptr)
        read_clock(tv);
    else
        gettimeofday(tv, nullptr);
}

// Milliseconds from t2 to t1, unsigned 32-bit and wrapping; the daemon has the same routine,
// this module keeps its own so that it needs nothing of the daemon.
uint32_t timeval_sub_ms(const timeval *t1, const timeval *t2) {
    auto s = static_cast<uint32_t>(t1->tv_sec - t2->tv_sec);
    long u = static_cast<long>(t1->tv_usec - t2->tv_usec);
    if (u < 0) {
        u += 1000000;
        s -= 1;
    }
    return s * 1000u + static_cast<uint32_t>(u / 1000);
}

constexpr const zeq_template *ALL_TEMPLATES[] = {&ZEQ_IPV4_INGRESS, &ZEQ_IPV4_EGRESS,
                                                 &ZEQ_IPV6_INGRESS, &ZEQ_IPV6_EGRESS};

// The datagram being assembled in `packet` during one call.
struct Datagram {
    wire::Writer w{std::span<uint8_t>(packet)};
    uint16_t count = 0;        // template and data records
    timeval now_tv{};          // when it was begun
    uint32_t uptime_ms = 0;    // milliseconds from start_time to now_tv
    std::span<uint8_t> fs_hdr; // header of the open data flowset; empty when none is open
    uint16_t fs_id = 0;
    size_t fs_len = 0; // header, records and (once closed) pad bytes
};

// Settings of the call that the datagram steps need.
struct CallSettings {
    int netflow_socket;
    timeval start_time;
    int verbose_flag;
    int refresh_minutes_interval;
    int refresh_packets_interval;
    int source_id;
};

void put16(std::span<uint8_t> at, uint16_t v) { wire::store_be16(at.first<2>(), v); }

void begin_datagram(Datagram &d, const CallSettings &cs) {
    d = Datagram{};
    d.w.skip(sizeof(ZEQ_PACKET_HEADER)); // filled when the datagram is finished
    clock_now(&d.now_tv);
    d.uptime_ms = timeval_sub_ms(&d.now_tv, &cs.start_time);

    // The packet interval is at least 1 as the command line delivers it; a 0 from another
    // caller means every datagram rather than a division by zero.
    const uint32_t every =
        cs.refresh_packets_interval > 0 ? static_cast<uint32_t>(cs.refresh_packets_interval) : 1;
    const bool due =
        export_sequence % every == 0 || d.now_tv.tv_sec - last_refreshed.tv_sec >=
                                            static_cast<time_t>(cs.refresh_minutes_interval) * 60;
    if (!due) return;

    last_refreshed = d.now_tv;
    std::span<uint8_t> hdr = d.w.skip(sizeof(ZEQ_FLOWSET_HEADER));
    size_t len = hdr.size();
    for (const zeq_template *t : ALL_TEMPLATES) {
        std::span<uint8_t> at = d.w.skip(ZEQ_TEMPLATE_SIZE);
        len += static_cast<size_t>(copy_template(at.data(), t->data(), ZEQ_TEMPLATE_SIZE));
        d.count++;
    }
    put16(hdr.first(2), 0);
    put16(hdr.subspan(2), static_cast<uint16_t>(len));
}

// Pads the open data flowset to a multiple of 4 and writes its length.
void close_flowset(Datagram &d) {
    if (d.fs_hdr.empty()) return;
    const size_t pad = (4 - d.fs_len % 4) % 4;
    d.w.zeros(pad);
    d.fs_len += pad;
    put16(d.fs_hdr.subspan(2), static_cast<uint16_t>(d.fs_len));
    d.fs_hdr = {};
}

// Appends one record (its wire bytes) to the flowset of id, opening that flowset if needed.
void place_record(Datagram &d, uint16_t id, std::span<const uint8_t> rec) {
    if (d.fs_hdr.empty() || d.fs_id != id) {
        close_flowset(d);
        d.fs_hdr = d.w.skip(sizeof(ZEQ_FLOWSET_HEADER));
        put16(d.fs_hdr.first(2), id);
        d.fs_id = id;
        d.fs_len = sizeof(ZEQ_FLOWSET_HEADER);
    }
    d.w.bytes(rec);
    d.fs_len += rec.size();
    d.count++;
}

// Finishes the datagram and sends it; false after a failed send (then logged with fail_fmt).
bool finish_datagram(Datagram &d, const CallSettings &cs, const char *fail_fmt, int &records) {
    close_flowset(d);
    const std::span<uint8_t> dgram = d.w.written();
    ZEQ_PACKET_HEADER h;
    wire::store_be16(h.version, 9);
    wire::store_be16(h.count, d.count);
    wire::store_be32(h.uptime_ms, d.uptime_ms);
    wire::store_be32(h.time_sec, static_cast<uint32_t>(d.now_tv.tv_sec));
    wire::store_be32(h.export_sequence, export_sequence);
    wire::store_be32(h.source_id, static_cast<uint32_t>(cs.source_id));
    std::memcpy(dgram.data(), &h, sizeof h);
    export_sequence++;
    last_length = dgram.size();

    if (cs.netflow_socket != -1) {
        if (cs.verbose_flag != 0)
            logmsg(LOG_DEBUG, "Sending flow packet len = %d", static_cast<int>(dgram.size()));
        int err = 0;
        socklen_t errlen = sizeof err;
        getsockopt(cs.netflow_socket, SOL_SOCKET, SO_ERROR, &err, &errlen); // clears it; unused
        if (send(cs.netflow_socket, dgram.data(), dgram.size(), 0) == -1) {
            logmsg(LOG_DEBUG, fail_fmt, std::strerror(errno));
            return false;
        }
    }
    records += d.count;
    print_packet(dgram, cs.verbose_flag);
    return true;
}

bool accepted(const pfsync_state &s, int direction) {
    if (s.af != PFSYNC_AF_INET && s.af != PFSYNC_AF_INET6) return false;
    if (!pf_counter_nonzero(s.packets[0]) && !pf_counter_nonzero(s.packets[1])) return false;
    return direction == 0 || direction == s.direction;
}

// What the two records of a state share, and what tells them apart.
struct StateFlows {
    pf_state_host src, dst;
    uint16_t src_idx, dst_idx;
    uint32_t flow_start, flow_finish;
    uint8_t forward_flag; // direction flag of the forward record; the reverse has the other
};

template <typename Rec>
void fill_record(Rec &r, const pfsync_state &s, const StateFlows &f, int d) {
    const bool fwd = d == 0;
    const pf_state_host &from = fwd ? f.src : f.dst;
    const pf_state_host &to = fwd ? f.dst : f.src;
    std::memcpy(r.octets, s.bytes[d], sizeof r.octets);
    std::memcpy(r.packets, s.packets[d], sizeof r.packets);
    wire::store_be32(r.flow_start, f.flow_start);
    wire::store_be32(r.flow_finish, f.flow_finish);
    std::memcpy(r.src_ip, from.addr.addr8, sizeof r.src_ip);
    std::memcpy(r.dst_ip, to.addr.addr8, sizeof r.dst_ip);
    std::memcpy(r.src_port, from.port, sizeof r.src_port);
    std::memcpy(r.dst_port, to.port, sizeof r.dst_port);
    wire::store_be16(r.src_index, fwd ? f.src_idx : f.dst_idx);
    wire::store_be16(r.dst_index, fwd ? f.dst_idx : f.src_idx);
    r.protocol = s.proto;
    r.direction = fwd ? f.forward_flag : static_cast<uint8_t>(1 - f.forward_flag);
}

void place_state(Datagram &d, const pfsync_state &s) {
    StateFlows f{};
    const bool out = s.direction == PF_OUT;
    f.src = pf_host_of(out ? s.lan : s.ext);
    f.dst = pf_host_of(out ? s.ext : s.lan);
    // Indexes travel as 16 bits: the low half of what the lookup gives.
    f.src_idx = static_cast<uint16_t>(resolve_interface(&f.src.addr, s.af));
    f.dst_idx = static_cast<uint16_t>(resolve_interface(&f.dst.addr, s.af));

    uint32_t age = pf_word(s.creation) * 1000u; // wraps for states older than ~49.7 days
    if (age > d.uptime_ms) age = d.uptime_ms;   // nothing starts before the exporter did
    f.flow_start = d.uptime_ms - age;
    f.flow_finish = d.uptime_ms;
    f.forward_flag = s.direction == PF_IN ? 0 : 1;

    // The record that fits the open flowset's direction goes first (ingress when none is
    // open), so a run of two-way states shares flowsets instead of opening one per record.
    const uint8_t first_flag = d.fs_hdr.empty() ? 0 : static_cast<uint8_t>(d.fs_id & 0xff);
    const int first = f.forward_flag == first_flag ? 0 : 1;
    for (const int dir_index : {first, 1 - first}) {
        if (!pf_counter_nonzero(s.packets[dir_index])) continue;
        const uint8_t flag =
            dir_index == 0 ? f.forward_flag : static_cast<uint8_t>(1 - f.forward_flag);
        const uint16_t id = zeq_template_id(s.af, flag);
        if (s.af == PFSYNC_AF_INET) {
            ZEQ_IPV4_DATA r;
            fill_record(r, s, f, dir_index);
            place_record(d, id, wire::bytes_of(r));
        } else {
            ZEQ_IPV6_DATA r;
            fill_record(r, s, f, dir_index);
            place_record(d, id, wire::bytes_of(r));
        }
    }
}

} // namespace

void zeq_set_clock(void (*clock)(struct timeval *)) { read_clock = clock; }

void zeq_reset() {
    export_sequence = 0;
    last_refreshed = timeval{};
    last_length = 0;
    std::memset(packet, 0, sizeof packet);
}

std::span<const uint8_t> zeq_last_packet() { return std::span<const uint8_t>(packet, last_length); }

int send_netflow_v9(const pfsync_state *st, unsigned n, uint32_t * /*flows_exp*/,
                    int netflow_socket, int direction, struct timeval start_time, int verbose_flag,
                    int refresh_minutes_interval, int refresh_packets_interval, int source_id) {
    if (st == nullptr || n == 0) return 0;
    const CallSettings cs{
        netflow_socket,           start_time, verbose_flag, refresh_minutes_interval,
        refresh_packets_interval, source_id};
    Datagram d;
    bool begun = false;
    int records = 0;
    for (unsigned i = 0; i < n; i++) {
        const pfsync_state &s = st[i];
        if (!accepted(s, direction)) continue;
        if (!begun) {
            begin_datagram(d, cs);
            begun = true;
        } else if (d.w.size() + ZEQ_STATE_RESERVE > ZEQ_MAX_PACKET) {
            if (!finish_datagram(d, cs, "send : %s", records)) return -1;
            begin_datagram(d, cs);
        }
        place_state(d, s);
    }
    if (!begun) return 0;
    if (!finish_datagram(d, cs, "send: %s", records)) return -1;
    return records;
}
