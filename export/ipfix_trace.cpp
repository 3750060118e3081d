// SPDX-License-Identifier: BSD-2-Clause
// ipfix_trace: an IPFIX (RFC 7011) message written to the log field by field.
//
// The walk reads the message back from its wire form, so the log shows what went out. Every read
// is bounded by the datagram: a length that disagrees with the bytes ends the walk with an ERROR
// line instead of reading past the end or looping on a zero length.
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include "ipfix.h"
#include "log.h"
#include "set_trace.h"

namespace {

// Taking the field as a reference to a two-byte array lets the compiler reject a member of any
// other width, which a plain pointer would accept.
uint16_t be16(const uint8_t (&b)[2]) { return wire::load_be16(b); }
// Returns unsigned long long rather than uint64_t because the callers print with %llu, and
// uint64_t is unsigned long on some platforms.
unsigned long long be64(const uint8_t (&b)[8]) { return wire::load_be64(b); }

// A is deduced from both addresses, so mixing a 4-byte and a 16-byte one does not compile.
template <size_t A>
void print_endpoints(const char *what, const uint8_t (&src)[A], const uint8_t (&sport)[2],
                     const uint8_t (&dst)[A], const uint8_t (&dport)[2]) {
    const int af = A == 4 ? AF_INET : AF_INET6;
    char s[INET6_ADDRSTRLEN], d[INET6_ADDRSTRLEN];
    // A failed inet_ntop leaves no text to rely on, so the buffer is made an empty string before
    // %s reads it.
    if (inet_ntop(af, src, s, sizeof s) == nullptr) s[0] = '\0';
    if (inet_ntop(af, dst, d, sizeof d) == nullptr) d[0] = '\0';
    logmsg(LOG_DEBUG, "%s %s:%d -> %s:%d", what, s, be16(sport), d, be16(dport));
}

// The plain and NAT records are unrelated types, so this works through their common member names;
// renaming one in either struct breaks the build here.
template <typename Rec> void print_base(const Rec &r, int ipver) {
    logmsg(LOG_DEBUG, "DIRECTION %d IP %d PROTOCOL %d IN %d OUT %d", r.direction, ipver, r.protocol,
           be16(r.in_index), be16(r.out_index));
    logmsg(LOG_DEBUG, "BYTES %llu PACKETS %llu", be64(r.octets), be64(r.packets));
    logmsg(LOG_DEBUG, "START %llu msecs FINISH %llu msecs", be64(r.flow_start), be64(r.flow_end));
}

template <size_t A> void print_record(const IpfixRecord<A> &r) {
    logmsg(LOG_DEBUG, "<RECORD>");
    print_endpoints("FLOW", r.src_ip, r.src_port, r.dst_ip, r.dst_port);
    print_base(r, A == 4 ? 4 : 6);
}

template <size_t A> void print_record(const IpfixNatRecord<A> &r) {
    logmsg(LOG_DEBUG, "<RECORD>");
    print_endpoints("FLOW", r.src_ip, r.src_port, r.dst_ip, r.dst_port);
    print_endpoints("POSTNAT", r.post_src_ip, r.post_src_port, r.post_dst_ip, r.post_dst_port);
    print_base(r, A == 4 ? 4 : 6);
}

constexpr SetWords SET_WORDS = {"SET", "ID", "set", "message"};

// The records of one data set body.
template <typename Rec> void print_data(std::span<const uint8_t> body) {
    // The record type picks the print_record overload, so NAT records also get their POSTNAT line.
    print_records<Rec>(body, [](const Rec &rec) { print_record(rec); });
}

} // namespace

int ipfix_print_message(std::span<const uint8_t> message, int verbose_flag) {
    // An empty span is what last_message() gives before any message is finished, and counts as
    // success.
    if (message.empty() || verbose_flag == 0) return 0;
    wire::Reader h(message);
    uint16_t version = 0, length = 0;
    uint32_t secs = 0, seq = 0, domain = 0;
    // The reads run in wire order and take 2 + 2 + 4 + 4 + 4 = 16 bytes, so getting past here also
    // guarantees that the subspan below starts within the message.
    if (!h.u16(version) || !h.u16(length) || !h.u32(secs) || !h.u32(seq) || !h.u32(domain)) {
        logmsg(LOG_DEBUG, "ERROR short message");
        return -1;
    }
    char when[32] = "";
    const time_t t = secs;
    tm lt{};
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified, hence the
    // reset.
    if (localtime_r(&t, &lt) == nullptr ||
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &lt) == 0)
        when[0] = '\0';
    logmsg(LOG_DEBUG, "<MESSAGE> VER %hu LEN %hu", version, length);
    logmsg(LOG_DEBUG, "DOMAIN %lu SEQ %lu", static_cast<unsigned long>(domain),
           static_cast<unsigned long>(seq));
    logmsg(LOG_DEBUG, "EXPORT TIME %s", when);
    // Checked only after the header lines are logged, so a message with a wrong length still shows
    // its header.
    if (length != message.size()) {
        logmsg(LOG_DEBUG, "ERROR bad message length");
        return -1;
    }

    wire::Reader r(message.subspan(sizeof(IPFIX_MESSAGE_HEADER)));
    // Runs until every byte is consumed, so stray bytes after the last set are taken as another
    // set header.
    while (r.remaining() > 0) {
        uint16_t id = 0;
        std::span<const uint8_t> body;
        if (!next_set(r, SET_WORDS, id, body)) return -1;
        switch (id) {
        case IPFIX_TEMPLATE_SET:
            if (print_templates(body) < 0) return -1;
            break;
        case IPFIX_TID_IPV4:
            print_data<IPFIX_IPV4_DATA>(body);
            break;
        case IPFIX_TID_IPV4_NAT:
            print_data<IPFIX_IPV4_NAT_DATA>(body);
            break;
        case IPFIX_TID_IPV6:
            print_data<IPFIX_IPV6_DATA>(body);
            break;
        case IPFIX_TID_IPV6_NAT:
            print_data<IPFIX_IPV6_NAT_DATA>(body);
            break;
        // Without a known template there is no record layout to apply, so the walk stops; sets
        // before this one are already logged.
        default:
            logmsg(LOG_DEBUG, "ERROR unknown TID");
            return -1;
        }
    }
    return 0;
}
