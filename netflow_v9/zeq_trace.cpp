// SPDX-License-Identifier: BSD-2-Clause
// zeq_trace: a NetFlow version 9 (RFC 3954) datagram written to the log field by field.
//
// The walk reads the datagram back from its wire form, so the log shows what went out. Every read
// is bounded by the datagram's length: a count or flowset length that disagrees with the bytes
// ends the walk with an ERROR line instead of reading past the end or looping on a zero length.
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include "log.h"
#include "set_trace.h"
#include "zeq.h"

namespace {

uint16_t be16(const uint8_t (&b)[2]) { return wire::load_be16(b); }
uint32_t be32(const uint8_t (&b)[4]) { return wire::load_be32(b); }
uint64_t counter(const uint8_t (&b)[8]) {
    uint64_t v;
    std::memcpy(&v, b, sizeof v);
    return ntoh64(v);
}

// The five lines of one data record; the two families differ in address form only.
template <typename Rec> void print_record(const Rec &d, int host_af, int ipver) {
    char src[sizeof d.src_ip == 4 ? INET_ADDRSTRLEN : INET6_ADDRSTRLEN];
    char dst[sizeof src];
    if (inet_ntop(host_af, d.src_ip, src, sizeof src) == nullptr) src[0] = '\0';
    if (inet_ntop(host_af, d.dst_ip, dst, sizeof dst) == nullptr) dst[0] = '\0';
    logmsg(LOG_DEBUG, "<RECORD>");
    logmsg(LOG_DEBUG, "FLOW %s:%d -> %s:%d", src, be16(d.src_port), dst, be16(d.dst_port));
    logmsg(LOG_DEBUG, "DIRECTION %d IP %d PROTOCOL %d IN %d OUT %d", d.direction, ipver, d.protocol,
           be16(d.src_index), be16(d.dst_index));
    logmsg(LOG_DEBUG, "BYTES %llu PACKETS %llu", static_cast<unsigned long long>(counter(d.octets)),
           static_cast<unsigned long long>(counter(d.packets)));
    logmsg(LOG_DEBUG, "UPTIME START %u msecs FINISH %u msecs", be32(d.flow_start),
           be32(d.flow_finish));
}

constexpr SetWords FLOWSET_WORDS = {"FLOWSET", "TID", "flowset", "packet"};

} // namespace

uint64_t ntoh64(uint64_t val) {
    uint8_t b[8];
    std::memcpy(b, &val, sizeof b);
    return wire::load_be64(b);
}

int sprint_time(char *buf, int n, uint32_t sec) {
    if (buf == nullptr || n <= 0) return 0;
    const time_t t = sec;
    tm lt{};
    size_t k = 0;
    if (localtime_r(&t, &lt) != nullptr)
        k = std::strftime(buf, static_cast<size_t>(n), "%Y-%m-%dT%H:%M:%S", &lt);
    if (k == 0) buf[0] = '\0';
    return static_cast<int>(k);
}

int print_ipv4(const ZEQ_IPV4_DATA &data) {
    print_record(data, AF_INET, 4);
    return sizeof data;
}

int print_ipv6(const ZEQ_IPV6_DATA &data) {
    print_record(data, AF_INET6, 6);
    return sizeof data;
}

int print_packet(std::span<const uint8_t> packet, int verbose_flag) {
    if (packet.empty() || verbose_flag == 0) return 0;
    wire::Reader r(packet);
    uint16_t version = 0, count = 0;
    uint32_t uptime = 0, secs = 0, seq = 0, source = 0;
    if (!r.u16(version) || !r.u16(count) || !r.u32(uptime) || !r.u32(secs) || !r.u32(seq) ||
        !r.u32(source)) {
        logmsg(LOG_DEBUG, "ERROR short packet");
        return -1;
    }
    char when[64];
    sprint_time(when, sizeof when, secs);
    logmsg(LOG_DEBUG, "<PACKET> VER %hu COUNT %hu", version, count);
    logmsg(LOG_DEBUG, "ID %lu UPTIME %lu msecs", static_cast<unsigned long>(source),
           static_cast<unsigned long>(uptime));
    logmsg(LOG_DEBUG, "EXPORT TIME %s SEQ %lu", when, static_cast<unsigned long>(seq));

    int left = count;
    while (left > 0) {
        uint16_t id = 0;
        std::span<const uint8_t> body;
        // A count that promises records the datagram does not hold ends on a short header.
        if (!next_set(r, FLOWSET_WORDS, id, body)) return -1;
        switch (id) {
        case ZEQ_TEMPLATE_FLOWSET: {
            const int n = print_templates(body);
            if (n < 0) return -1;
            left -= n;
            break;
        }
        case ZEQ_TID_IPV4_INGRESS:
        case ZEQ_TID_IPV4_EGRESS:
        case ZEQ_TID_IPV4_EGRESS_IN:
            left -= static_cast<int>(print_records<ZEQ_IPV4_DATA>(body, print_ipv4));
            break;
        case ZEQ_TID_IPV6_INGRESS:
        case ZEQ_TID_IPV6_EGRESS:
        case ZEQ_TID_IPV6_EGRESS_IN:
            left -= static_cast<int>(print_records<ZEQ_IPV6_DATA>(body, print_ipv6));
            break;
        default:
            logmsg(LOG_DEBUG, "ERROR unknown TID");
            return -1;
        }
    }
    return 0;
}
