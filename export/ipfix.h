// SPDX-License-Identifier: BSD-2-Clause
// ipfix: IPFIX export (RFC 7011, elements of RFC 7012 and IANA's registry): four fixed
// templates, records of 64-bit counters and absolute times, and the NAT translation of a state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "exporter.h"
#include "pfsync.h"
#include "sets.h"

struct IPFIX_MESSAGE_HEADER {
    uint8_t version[2];
    uint8_t length[2]; // of the whole message, header included
    uint8_t export_time[4];
    uint8_t sequence[4]; // data records sent before this message in the domain
    uint8_t domain[4];   // observation domain id
};
struct IPFIX_SET_HEADER {
    uint8_t id[2];
    uint8_t length[2];
};
static_assert(sizeof(IPFIX_MESSAGE_HEADER) == 16);
static_assert(offsetof(IPFIX_MESSAGE_HEADER, length) == 2);
static_assert(offsetof(IPFIX_MESSAGE_HEADER, export_time) == 4);
static_assert(offsetof(IPFIX_MESSAGE_HEADER, sequence) == 8);
static_assert(offsetof(IPFIX_MESSAGE_HEADER, domain) == 12);
static_assert(sizeof(IPFIX_SET_HEADER) == SET_HEADER_LEN);
static_assert(offsetof(IPFIX_SET_HEADER, length) == 2);

inline constexpr uint16_t IPFIX_VERSION = 10;
inline constexpr uint16_t IPFIX_TEMPLATE_SET = 2;

// ---- Templates and data records ------------------------------------------------------------
// One description per record layout: the members in the order the template lists them, with
// their information element and length. Templates, the record structs' static_asserts and the
// record lengths all follow from it.
enum IpfixMember : size_t {
    IPFIX_OCTETS,
    IPFIX_PACKETS,
    IPFIX_FLOW_START,
    IPFIX_FLOW_END,
    IPFIX_SRC_IP,
    IPFIX_DST_IP,
    IPFIX_SRC_PORT,
    IPFIX_DST_PORT,
    IPFIX_IN_INDEX,
    IPFIX_OUT_INDEX,
    IPFIX_PROTOCOL,
    IPFIX_DIRECTION,
    IPFIX_BASE_MEMBERS,
    // The packet as it left the firewall: in the NAT templates only, after all of the above.
    IPFIX_POST_SRC_IP = IPFIX_BASE_MEMBERS,
    IPFIX_POST_DST_IP,
    IPFIX_POST_SRC_PORT,
    IPFIX_POST_DST_PORT,
    IPFIX_NAT_MEMBERS
};

// The field types are information element ids (IANA).
using IpfixBaseFields = std::array<TemplateField, IPFIX_BASE_MEMBERS>;
using IpfixNatFields = std::array<TemplateField, IPFIX_NAT_MEMBERS>;

inline constexpr IpfixBaseFields ipfix_fields(uint16_t src_ip, uint16_t dst_ip, uint16_t alen) {
    return {{
        {1, 8},         // octetDeltaCount
        {2, 8},         // packetDeltaCount
        {152, 8},       // flowStartMilliseconds
        {153, 8},       // flowEndMilliseconds
        {src_ip, alen}, // sourceIPv4Address 8 / sourceIPv6Address 27
        {dst_ip, alen}, // destinationIPv4Address 12 / destinationIPv6Address 28
        {7, 2},         // sourceTransportPort
        {11, 2},        // destinationTransportPort
        // ingressInterface, egressInterface: the 16 bits v9 carries, in the reduced-size
        // encoding RFC 7011 allows for these unsigned32 elements (4 bytes a record saved).
        {10, 2},
        {14, 2},
        {4, 1},  // protocolIdentifier
        {61, 1}, // flowDirection
    }};
}
inline constexpr IpfixNatFields ipfix_nat(const IpfixBaseFields &base, uint16_t post_src_ip,
                                          uint16_t post_dst_ip) {
    IpfixNatFields f{};
    for (size_t i = 0; i < IPFIX_BASE_MEMBERS; i++)
        f[i] = base[i];
    const uint16_t alen = base[IPFIX_SRC_IP].length;
    f[IPFIX_POST_SRC_IP] = {post_src_ip, alen}; // postNATSourceIPv4Address 225 / IPv6 281
    f[IPFIX_POST_DST_IP] = {post_dst_ip, alen}; // postNATDestinationIPv4Address 226 / IPv6 282
    f[IPFIX_POST_SRC_PORT] = {227, 2};          // postNAPTSourceTransportPort
    f[IPFIX_POST_DST_PORT] = {228, 2};          // postNAPTDestinationTransportPort
    return f;
}

inline constexpr IpfixBaseFields IPFIX_IPV4_FIELDS = ipfix_fields(8, 12, 4);
inline constexpr IpfixBaseFields IPFIX_IPV6_FIELDS = ipfix_fields(27, 28, 16);
inline constexpr IpfixNatFields IPFIX_IPV4_NAT_FIELDS = ipfix_nat(IPFIX_IPV4_FIELDS, 225, 226);
inline constexpr IpfixNatFields IPFIX_IPV6_NAT_FIELDS = ipfix_nat(IPFIX_IPV6_FIELDS, 281, 282);

// Template ids: fixed, documented in tallyd(8), so a collector's template cache stays valid
// across restarts.
inline constexpr uint16_t IPFIX_TID_IPV4 = 256;
inline constexpr uint16_t IPFIX_TID_IPV4_NAT = 257;
inline constexpr uint16_t IPFIX_TID_IPV6 = 258;
inline constexpr uint16_t IPFIX_TID_IPV6_NAT = 259;

// The template of a record: the NAT one only when the state is translated.
inline constexpr uint16_t ipfix_template_id(uint8_t af, bool translated) {
    return static_cast<uint16_t>((af == PFSYNC_AF_INET ? IPFIX_TID_IPV4 : IPFIX_TID_IPV6) +
                                 (translated ? 1 : 0));
}

// Bytes of the set that carries all four templates.
inline constexpr size_t IPFIX_TEMPLATE_SET_LEN = sizeof(IPFIX_SET_HEADER) +
                                                 2 * template_record_length(IPFIX_BASE_MEMBERS) +
                                                 2 * template_record_length(IPFIX_NAT_MEMBERS);
static_assert(IPFIX_TEMPLATE_SET_LEN == 244);
static_assert(IPFIX_TEMPLATE_SET_LEN % 4 == 0, "the template set needs no pad bytes");

template <size_t A> struct IpfixRecord {
    uint8_t octets[8];
    uint8_t packets[8];
    uint8_t flow_start[8];
    uint8_t flow_end[8];
    uint8_t src_ip[A];
    uint8_t dst_ip[A];
    uint8_t src_port[2];
    uint8_t dst_port[2];
    uint8_t in_index[2];
    uint8_t out_index[2];
    uint8_t protocol;
    uint8_t direction;
};
template <size_t A> struct IpfixNatRecord {
    uint8_t octets[8];
    uint8_t packets[8];
    uint8_t flow_start[8];
    uint8_t flow_end[8];
    uint8_t src_ip[A];
    uint8_t dst_ip[A];
    uint8_t src_port[2];
    uint8_t dst_port[2];
    uint8_t in_index[2];
    uint8_t out_index[2];
    uint8_t protocol;
    uint8_t direction;
    uint8_t post_src_ip[A];
    uint8_t post_dst_ip[A];
    uint8_t post_src_port[2];
    uint8_t post_dst_port[2];
};
using IPFIX_IPV4_DATA = IpfixRecord<4>;
using IPFIX_IPV6_DATA = IpfixRecord<16>;
using IPFIX_IPV4_NAT_DATA = IpfixNatRecord<4>;
using IPFIX_IPV6_NAT_DATA = IpfixNatRecord<16>;

#define IPFIX_BASE_AT(T, F, a)                                                                     \
    RECORD_MEMBER_AT(T, F, octets, IPFIX_OCTETS, 0);                                               \
    RECORD_MEMBER_AT(T, F, packets, IPFIX_PACKETS, 8);                                             \
    RECORD_MEMBER_AT(T, F, flow_start, IPFIX_FLOW_START, 16);                                      \
    RECORD_MEMBER_AT(T, F, flow_end, IPFIX_FLOW_END, 24);                                          \
    RECORD_MEMBER_AT(T, F, src_ip, IPFIX_SRC_IP, 32);                                              \
    RECORD_MEMBER_AT(T, F, dst_ip, IPFIX_DST_IP, 32 + (a));                                        \
    RECORD_MEMBER_AT(T, F, src_port, IPFIX_SRC_PORT, 32 + 2 * (a));                                \
    RECORD_MEMBER_AT(T, F, dst_port, IPFIX_DST_PORT, 34 + 2 * (a));                                \
    RECORD_MEMBER_AT(T, F, in_index, IPFIX_IN_INDEX, 36 + 2 * (a));                                \
    RECORD_MEMBER_AT(T, F, out_index, IPFIX_OUT_INDEX, 38 + 2 * (a));                              \
    RECORD_MEMBER_AT(T, F, protocol, IPFIX_PROTOCOL, 40 + 2 * (a));                                \
    RECORD_MEMBER_AT(T, F, direction, IPFIX_DIRECTION, 41 + 2 * (a))
#define IPFIX_NAT_AT(T, F, a)                                                                      \
    IPFIX_BASE_AT(T, F, a);                                                                        \
    RECORD_MEMBER_AT(T, F, post_src_ip, IPFIX_POST_SRC_IP, 42 + 2 * (a));                          \
    RECORD_MEMBER_AT(T, F, post_dst_ip, IPFIX_POST_DST_IP, 42 + 3 * (a));                          \
    RECORD_MEMBER_AT(T, F, post_src_port, IPFIX_POST_SRC_PORT, 42 + 4 * (a));                      \
    RECORD_MEMBER_AT(T, F, post_dst_port, IPFIX_POST_DST_PORT, 44 + 4 * (a))
IPFIX_BASE_AT(IPFIX_IPV4_DATA, IPFIX_IPV4_FIELDS, 4);
IPFIX_BASE_AT(IPFIX_IPV6_DATA, IPFIX_IPV6_FIELDS, 16);
IPFIX_NAT_AT(IPFIX_IPV4_NAT_DATA, IPFIX_IPV4_NAT_FIELDS, 4);
IPFIX_NAT_AT(IPFIX_IPV6_NAT_DATA, IPFIX_IPV6_NAT_FIELDS, 16);
#undef IPFIX_NAT_AT
#undef IPFIX_BASE_AT
static_assert(sizeof(IPFIX_IPV4_DATA) == 50 && record_length(IPFIX_IPV4_FIELDS) == 50);
static_assert(sizeof(IPFIX_IPV6_DATA) == 74 && record_length(IPFIX_IPV6_FIELDS) == 74);
static_assert(sizeof(IPFIX_IPV4_NAT_DATA) == 62 && record_length(IPFIX_IPV4_NAT_FIELDS) == 62);
static_assert(sizeof(IPFIX_IPV6_NAT_DATA) == 110 && record_length(IPFIX_IPV6_NAT_FIELDS) == 110);
static_assert(alignof(IPFIX_IPV4_DATA) == 1 && alignof(IPFIX_IPV6_NAT_DATA) == 1);

// Record length of a data set's template id, 0 for an id none of the templates has.
inline constexpr size_t ipfix_data_length(uint16_t id) {
    switch (id) {
    case IPFIX_TID_IPV4:
        return sizeof(IPFIX_IPV4_DATA);
    case IPFIX_TID_IPV4_NAT:
        return sizeof(IPFIX_IPV4_NAT_DATA);
    case IPFIX_TID_IPV6:
        return sizeof(IPFIX_IPV6_DATA);
    case IPFIX_TID_IPV6_NAT:
        return sizeof(IPFIX_IPV6_NAT_DATA);
    default:
        return 0;
    }
}

// ---- Message assembly -----------------------------------------------------------------------
// A message is one UDP datagram that crosses a 1500-byte link unfragmented even over IPv6.
inline constexpr size_t IPFIX_MAX_MESSAGE = UDP_ROOM_IPV6;

// What placing one record adds at most to the message: the pad bytes of the set it closes and
// the header of a new one (none when it joins the open set), the record, and the pad bytes of
// its set when the message is closed. A record is placed only where that fits, so none is ever
// cut and messages are filled as far as they go.
inline constexpr size_t ipfix_record_room(uint16_t id, bool joins) {
    return (joins ? 0 : 3 + sizeof(IPFIX_SET_HEADER)) + ipfix_data_length(id) + 3;
}
// The most any record needs: an IPv6 NAT record in a new set.
inline constexpr size_t IPFIX_RECORD_RESERVE = ipfix_record_room(IPFIX_TID_IPV6_NAT, false);
static_assert(IPFIX_RECORD_RESERVE == 120);
static_assert(sizeof(IPFIX_MESSAGE_HEADER) + IPFIX_TEMPLATE_SET_LEN + IPFIX_RECORD_RESERVE <=
              IPFIX_MAX_MESSAGE);

// One message being filled.
using IpfixMessage = OpenDatagram<IPFIX_MAX_MESSAGE>;

// IPFIX fills a message per template, so that a message holds records of one length and the
// full ones of a template are of one size (which the send queue sends together): the lane of a
// state is its template id's place among the four.
inline constexpr unsigned IPFIX_LANES = 4;
static_assert(IPFIX_LANES <= SendQueue::LANES);
inline constexpr unsigned ipfix_lane(uint16_t template_id) {
    return static_cast<unsigned>(template_id - IPFIX_TID_IPV4);
}
static_assert(ipfix_lane(IPFIX_TID_IPV6_NAT) == IPFIX_LANES - 1);

// The IPFIX exporter. Its messages, sequence number and template refresh are its own.
class IpfixExporter final : public Exporter {
  public:
    using Exporter::Exporter;
    void add_state(const pfsync_state &s) override;
    // The message finished last, sent or not (without a socket nothing is sent); empty before
    // the first.
    std::span<const uint8_t> last_message() const {
        return {lanes_[last_lane_].bytes, last_length_};
    }

    unsigned lanes() const override { return IPFIX_LANES; }
    void number(std::span<uint8_t> msg, const DatagramFacts &facts) override;

  private:
    void send_open() override;
    void begin(unsigned lane);
    void finish(unsigned lane, const char *fail_fmt);

    IpfixMessage lanes_[IPFIX_LANES];
    uint32_t sequence_ = 0; // data records of every message sent (or numbered), mod 2^32
    uint64_t messages_ = 0; // messages finished, for the -p schedule
    TemplateSchedule templates_;
    unsigned last_lane_ = 0;
    size_t last_length_ = 0;
};

std::unique_ptr<Exporter> make_ipfix(ExportEnv &env);

// ---- Message trace (verbose mode) ------------------------------------------------------------
// Writes one finished message to the log, field by field, at LOG_DEBUG. Every read is bounded by
// the datagram: 0 when the walk completes (or verbose_flag is 0), -1 when it stops with an ERROR
// line on a cut header, a message length that disagrees with the datagram, a set length below 4
// or beyond the message, a template record longer than its set, or an unknown set id.
int ipfix_print_message(std::span<const uint8_t> message, int verbose_flag);
