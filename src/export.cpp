// Export: the door from the pfsync intake to the encoders, the flows of a pf state, and the
// NetFlow version 1 and version 5 datagrams (Cisco's fixed layouts, 48-byte records).
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include "log.h"
#include "tallyd.h"
#include "zeq.h"

namespace {

// Bounded copy that always ends in a NUL.
void copy_text(char *buf, size_t n, const char *text) {
    if (n == 0) return;
    const size_t len = std::min(std::strlen(text), n - 1);
    std::memcpy(buf, text, len);
    buf[len] = '\0';
}

// Appends text within the capacity n of buf (which already holds a NUL-terminated text).
void append_text(char *buf, size_t n, const char *text) {
    const size_t used = std::strlen(buf);
    if (used < n) copy_text(buf + used, n - used, text);
}

constexpr size_t TEXT_LEN = 64;

void time_text(time_t t, char (&buf)[TEXT_LEN]) {
    struct tm tm;
    buf[0] = '\0';
    if (localtime_r(&t, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
}

// The clock of one encoder call: every header and record of the call carries these values.
struct CallTimes {
    struct timeval now_tv;
    uint32_t uptime_ms;
    time_t now;           // verbose mode only
    char now_s[TEXT_LEN]; // verbose mode only
};

CallTimes read_call_times() {
    CallTimes t{};
    if (verbose_flag) {
        t.now = std::time(nullptr);
        time_text(t.now, t.now_s);
    }
    tallyd_clock(&t.now_tv);
    t.uptime_ms = timeval_sub_ms(&t.now_tv, &start_time);
    return t;
}

bool selected(const pfsync_state &s) {
    if (s.af != PFSYNC_AF_INET) return false;
    return direction == PF_INOUT || direction == s.direction;
}

// "address" or, for TCP and UDP, "address:port".
void endpoint_text(char (&buf)[TEXT_LEN], const pf_state_host &h, const pfsync_state &s) {
    format_pf_host(buf, sizeof buf, &h, s.af);
    if (s.proto == IPPROTO_TCP || s.proto == IPPROTO_UDP) {
        char port[16];
        std::snprintf(port, sizeof port, ":%d", wire::load_be16(h.port));
        append_text(buf, sizeof buf, port);
    }
}

// The six debug lines of one selected state. Counters and times are unsigned: a byte count of
// 2^31 or more must not show as negative.
void trace_state(const pfsync_state &s, const pf_state_host &src, const pf_state_host &dst,
                 uint32_t creation, const CallTimes &t) {
    char ifname[sizeof s.ifname + 1] = {};
    std::memcpy(ifname, s.ifname, sizeof s.ifname);
    pf_state_host rt{};
    rt.addr = s.rt_addr;
    char gwy[TEXT_LEN], start_s[TEXT_LEN], src_s[TEXT_LEN], dst_s[TEXT_LEN];
    format_pf_host(gwy, sizeof gwy, &rt, s.af);
    time_text(t.now - static_cast<time_t>(creation / 1000), start_s);
    endpoint_text(src_s, src, s);
    endpoint_text(dst_s, dst, s);

    logmsg(LOG_DEBUG, "IFACE %s", ifname);
    logmsg(LOG_DEBUG, "GWY %s", gwy);
    logmsg(LOG_DEBUG, "FLOW proto %d direction %d", s.proto, s.direction);
    logmsg(LOG_DEBUG, "\tstart %s(%u) finish %s(%u)", start_s, t.uptime_ms - creation, t.now_s,
           t.uptime_ms);
    logmsg(LOG_DEBUG, "\t%s -> %s %u bytes %u packets", src_s, dst_s, pf_word(s.bytes[0][1]),
           pf_word(s.packets[0][1]));
    logmsg(LOG_DEBUG, "\t%s -> %s %u bytes %u packets", dst_s, src_s, pf_word(s.bytes[1][1]),
           pf_word(s.packets[1][1]));
}

// ---- The two datagram layouts ---------------------------------------------------------------

struct V1 {
    using Header = NF1_HEADER;
    using Flow = NF1_FLOW;
    static constexpr uint16_t version = 1;
    static constexpr size_t slots = NF1_MAXFLOWS;
};
struct V5 {
    using Header = NF5_HEADER;
    using Flow = NF5_FLOW;
    static constexpr uint16_t version = 5;
    static constexpr size_t slots = NF5_MAXFLOWS;
};
template <class L>
constexpr size_t packet_size = sizeof(typename L::Header) + L::slots * sizeof(typename L::Flow);
static_assert(packet_size<V1> == 1168);
static_assert(packet_size<V5> == 1464);

template <class L> typename L::Header make_header(const CallTimes &t, uint32_t sequence) {
    typename L::Header h{};
    wire::store_be16(h.version, L::version);
    wire::store_be32(h.uptime_ms, t.uptime_ms);
    wire::store_be32(h.time_sec, static_cast<uint32_t>(t.now_tv.tv_sec));
    wire::store_be32(h.time_nanosec, static_cast<uint32_t>(t.now_tv.tv_usec) * 1000);
    if constexpr (requires { h.flow_sequence; }) wire::store_be32(h.flow_sequence, sequence);
    return h;
}

// One one-way flow; addresses, ports and counters are copied as received (network order).
template <class Flow>
Flow make_flow(const pf_state_host &from, const pf_state_host &to, int in_idx, int out_idx,
               const pf_counter &packets, const pf_counter &octets, uint32_t start, uint32_t finish,
               uint8_t proto) {
    Flow f{};
    std::copy_n(from.addr.addr8, sizeof f.src_ip, f.src_ip);
    std::copy_n(to.addr.addr8, sizeof f.dest_ip, f.dest_ip);
    wire::store_be16(f.if_index_in, static_cast<uint16_t>(in_idx));
    wire::store_be16(f.if_index_out, static_cast<uint16_t>(out_idx));
    std::copy_n(packets[1], sizeof f.flow_packets, f.flow_packets);
    std::copy_n(octets[1], sizeof f.flow_octets, f.flow_octets);
    wire::store_be32(f.flow_start, start);
    wire::store_be32(f.flow_finish, finish);
    std::copy_n(from.port, sizeof f.src_port, f.src_port);
    std::copy_n(to.port, sizeof f.dest_port, f.dest_port);
    f.protocol = proto;
    return f;
}

// Selection, endpoints, lookups, records (into w, when a datagram is being built) and trace of
// one state.
template <class L>
void export_state(const pfsync_state &s, const CallTimes &t, wire::Writer *w, unsigned &j) {
    if (!selected(s)) return;
    uint32_t creation = pf_word(s.creation) * 1000u;
    if (creation > t.uptime_ms) creation = t.uptime_ms; // no flow starts before the exporter
    const bool out = s.direction == PF_OUT;
    const pf_state_host src = pf_host_of(out ? s.lan : s.ext);
    const pf_state_host dst = pf_host_of(out ? s.ext : s.lan);
    const int src_idx = resolve_interface(&src.addr, s.af);
    const int dst_idx = resolve_interface(&dst.addr, s.af);
    if (w != nullptr) {
        const uint32_t start = t.uptime_ms - creation;
        using Flow = typename L::Flow;
        if (pf_word(s.packets[0][1]) != 0) {
            const auto f = make_flow<Flow>(src, dst, src_idx, dst_idx, s.packets[0], s.bytes[0],
                                           start, t.uptime_ms, s.proto);
            w->bytes(wire::bytes_of(f));
            j++;
        }
        if (pf_word(s.packets[1][1]) != 0) {
            const auto f = make_flow<Flow>(dst, src, dst_idx, src_idx, s.packets[1], s.bytes[1],
                                           start, t.uptime_ms, s.proto);
            w->bytes(wire::bytes_of(f));
            j++;
        }
    }
    if (verbose_flag) trace_state(s, src, dst, creation, t);
}

// Sends the current datagram of j records and len bytes; false when the send failed.
template <class L>
bool send_datagram(std::span<uint8_t, packet_size<L>> packet, size_t len, unsigned j) {
    if (verbose_flag) logmsg(LOG_DEBUG, "Sending flow packet len = %d", static_cast<int>(len));
    wire::store_be16(packet.template subspan<offsetof(typename L::Header, flows), 2>(),
                     static_cast<uint16_t>(j));
    // Reading the pending error clears it, so an ICMP error that an earlier datagram provoked
    // does not fail this send; the value itself is of no use.
    int err = 0;
    socklen_t errsz = sizeof err;
    (void)getsockopt(netflow_socket, SOL_SOCKET, SO_ERROR, &err, &errsz);
    if (send(netflow_socket, packet.data(), len, 0) == -1) {
        logmsg(LOG_DEBUG, "send: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// The datagram procedure shared by v1 and v5. A datagram is sent as soon as it has fewer than
// two free slots, before the next state is looked at, and after the last state.
template <class L>
int send_datagrams(const pfsync_state *st, unsigned n, const uint32_t *flows_exp) {
    const CallTimes t = read_call_times();
    const bool building = netflow_socket != -1;
    uint8_t packet[packet_size<L>];
    wire::Writer w{packet};
    unsigned j = 0;
    int sent = 0; // flows in the datagrams this call has sent
    // Flows that reached the collector before a failed send are counted all the same: leaving
    // them out would make the next v5 datagram reuse their sequence numbers.
    const auto failed = [&] { return sent > 0 ? sent : -1; };
    for (unsigned i = 0; i < n; i++) {
        if (building && j >= L::slots - 1) {
            if (!send_datagram<L>(packet, w.size(), j)) return failed();
            sent += static_cast<int>(j);
            j = 0;
        }
        if (building && j == 0) {
            // No zeroing of the whole buffer: the header and every record are written whole
            // (value-initialised, then copied), and nothing past the last record is sent.
            w = wire::Writer(packet);
            uint32_t sequence = 0;
            if constexpr (L::version == 5) sequence = *flows_exp + static_cast<uint32_t>(sent);
            w.bytes(wire::bytes_of(make_header<L>(t, sequence)));
        }
        export_state<L>(st[i], t, building ? &w : nullptr, j);
    }
    if (building && j > 0) {
        if (!send_datagram<L>(packet, w.size(), j)) return failed();
        sent += static_cast<int>(j);
    }
    return sent;
}

} // namespace

void send_flow(const pfsync_state *st, unsigned n, uint32_t *flows_exp) {
    int r;
    switch (export_version) {
    case 1:
        r = send_netflow_v1(st, n, flows_exp);
        break;
    case 5:
        r = send_netflow_v5(st, n, flows_exp);
        break;
    case 9:
        r = send_netflow_v9(st, n, flows_exp, netflow_socket, direction, start_time, verbose_flag,
                            refresh_minutes_interval, refresh_packets_interval, source_id);
        break;
    default:
        logmsg(LOG_DEBUG, "Invalid netflow version, exiting");
        std::exit(1);
    }
    if (r <= 0) return;
    *flows_exp += static_cast<uint32_t>(r);
    if (verbose_flag) logmsg(LOG_DEBUG, "flows_exported = %u", *flows_exp);
}

int send_netflow_v1(const pfsync_state *st, unsigned n, uint32_t *) {
    return send_datagrams<V1>(st, n, nullptr);
}

int send_netflow_v5(const pfsync_state *st, unsigned n, uint32_t *flows_exp) {
    return send_datagrams<V5>(st, n, flows_exp);
}

uint32_t timeval_sub_ms(const struct timeval *t1, const struct timeval *t2) {
    uint32_t s = static_cast<uint32_t>(t1->tv_sec) - static_cast<uint32_t>(t2->tv_sec);
    long u = t1->tv_usec - t2->tv_usec;
    if (u < 0) {
        u += 1000000;
        s -= 1;
    }
    return s * 1000u + static_cast<uint32_t>(u) / 1000u;
}

void format_pf_host(char *buf, size_t n, const pf_state_host *h, uint8_t af) {
    if (n == 0) return;
    if (af != PFSYNC_AF_INET && af != PFSYNC_AF_INET6) {
        copy_text(buf, n, "Unsupported address family");
        return;
    }
    const int host_af = af == PFSYNC_AF_INET ? AF_INET : AF_INET6;
    const auto len = static_cast<socklen_t>(std::min<size_t>(n, INT_MAX));
    if (inet_ntop(host_af, h->addr.addr8, buf, len) == nullptr)
        copy_text(buf, n, std::strerror(errno));
}
