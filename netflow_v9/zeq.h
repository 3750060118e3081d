// SPDX-License-Identifier: BSD-2-Clause
// zeq: NetFlow version 9 export (RFC 3954): four fixed templates, records of 64-bit counters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/time.h>

#include "exporter.h"
#include "pfsync.h"
#include "set_trace.h" // print_template, one template record of the trace
#include "sets.h"

struct ZEQ_PACKET_HEADER {
    uint8_t version[2];
    uint8_t count[2];
    uint8_t uptime_ms[4];
    uint8_t time_sec[4];
    uint8_t export_sequence[4];
    uint8_t source_id[4];
};
struct ZEQ_FLOWSET_HEADER {
    uint8_t id[2];
    uint8_t length[2];
};
static_assert(sizeof(ZEQ_PACKET_HEADER) == 20);
static_assert(offsetof(ZEQ_PACKET_HEADER, count) == 2);
static_assert(offsetof(ZEQ_PACKET_HEADER, uptime_ms) == 4);
static_assert(offsetof(ZEQ_PACKET_HEADER, time_sec) == 8);
static_assert(offsetof(ZEQ_PACKET_HEADER, export_sequence) == 12);
static_assert(offsetof(ZEQ_PACKET_HEADER, source_id) == 16);
static_assert(sizeof(ZEQ_FLOWSET_HEADER) == SET_HEADER_LEN);
static_assert(offsetof(ZEQ_FLOWSET_HEADER, length) == 2);

inline constexpr uint16_t ZEQ_TEMPLATE_FLOWSET = 0; // the flowset id of template records

// ---- Templates and data records ------------------------------------------------------------
// One field list per record layout: the members in the order the templates list them, with their
// field type and length. The template tables, the record structs' static_asserts and the record
// lengths all follow from it, so none of them can drift from the others.
enum ZeqMember : size_t {
    ZEQ_OCTETS,
    ZEQ_PACKETS,
    ZEQ_FLOW_START,
    ZEQ_FLOW_FINISH,
    ZEQ_SRC_IP,
    ZEQ_DST_IP,
    ZEQ_SRC_PORT,
    ZEQ_DST_PORT,
    ZEQ_SRC_INDEX,
    ZEQ_DST_INDEX,
    ZEQ_PROTOCOL,
    ZEQ_DIRECTION,
    ZEQ_MEMBERS
};

using ZeqFields = std::array<TemplateField, ZEQ_MEMBERS>;

// Field types of RFC 3954 that the templates use.
inline constexpr uint16_t ZEQ_IN_BYTES = 1, ZEQ_IN_PKTS = 2, ZEQ_OUT_BYTES = 23, ZEQ_OUT_PKTS = 24;

// The two layouts differ in their address fields only.
inline constexpr ZeqFields zeq_fields(uint16_t src_ip, uint16_t dst_ip, uint16_t alen) {
    return {{
        {ZEQ_IN_BYTES, 8}, // octets
        {ZEQ_IN_PKTS, 8},  // packets
        {22, 4},           // FIRST_SWITCHED: flow_start
        {21, 4},           // LAST_SWITCHED: flow_finish
        {src_ip, alen},    // IPV4_SRC_ADDR 8 / IPV6_SRC_ADDR 27
        {dst_ip, alen},    // IPV4_DST_ADDR 12 / IPV6_DST_ADDR 28
        {7, 2},            // L4_SRC_PORT
        {11, 2},           // L4_DST_PORT
        {10, 2},           // INPUT_SNMP: src_index
        {14, 2},           // OUTPUT_SNMP: dst_index
        {4, 1},            // PROTOCOL
        {61, 1},           // DIRECTION
    }};
}
inline constexpr ZeqFields ZEQ_IPV4_FIELDS = zeq_fields(8, 12, 4);
inline constexpr ZeqFields ZEQ_IPV6_FIELDS = zeq_fields(27, 28, 16);

// Template ids are the pfsync address family number times 256 plus the direction flag (0
// ingress, 1 egress): constants of the format, whatever the host numbers its families. Egress
// templates that carry the counters in the ingress fields (-I) add 2: a template of other
// fields never reuses an id, for a collector keeps the templates it has seen by id, and one
// that kept the other setting's from before a restart would read the new records with them.
inline constexpr uint16_t ZEQ_TID_IN_COUNTERS = 2;
inline constexpr uint16_t zeq_template_id(uint8_t af, uint8_t egress, bool in_counters = false) {
    return static_cast<uint16_t>(af * 256 + egress +
                                 (egress != 0 && in_counters ? ZEQ_TID_IN_COUNTERS : 0));
}
inline constexpr uint16_t ZEQ_TID_IPV4_INGRESS = zeq_template_id(PFSYNC_AF_INET, 0);
inline constexpr uint16_t ZEQ_TID_IPV4_EGRESS = zeq_template_id(PFSYNC_AF_INET, 1);
inline constexpr uint16_t ZEQ_TID_IPV6_INGRESS = zeq_template_id(PFSYNC_AF_INET6, 0);
inline constexpr uint16_t ZEQ_TID_IPV6_EGRESS = zeq_template_id(PFSYNC_AF_INET6, 1);
inline constexpr uint16_t ZEQ_TID_IPV4_EGRESS_IN = zeq_template_id(PFSYNC_AF_INET, 1, true);
inline constexpr uint16_t ZEQ_TID_IPV6_EGRESS_IN = zeq_template_id(PFSYNC_AF_INET6, 1, true);
static_assert(ZEQ_TID_IPV4_INGRESS == 512 && ZEQ_TID_IPV4_EGRESS == 513);
static_assert(ZEQ_TID_IPV6_INGRESS == 7168 && ZEQ_TID_IPV6_EGRESS == 7169);
static_assert(ZEQ_TID_IPV4_EGRESS_IN == 515 && ZEQ_TID_IPV6_EGRESS_IN == 7171);
// The direction is the id's lowest bit, whatever the counter fields.
inline constexpr uint8_t zeq_template_egress(uint16_t id) { return static_cast<uint8_t>(id & 1); }

// A template table: id, field count, then (type, length) for every member, in host byte order.
inline constexpr size_t ZEQ_TEMPLATE_VALUES = 2 + 2 * ZEQ_MEMBERS;
using ZeqTemplate = std::array<uint16_t, ZEQ_TEMPLATE_VALUES>;

// An egress twin differs from its ingress template only in the counter types: OUT_* by
// default, the ingress fields' own with -I (out_counters false).
inline constexpr ZeqTemplate zeq_make_template(uint16_t id, const ZeqFields &f, bool out_counters) {
    ZeqTemplate t{};
    t[0] = id;
    t[1] = static_cast<uint16_t>(ZEQ_MEMBERS);
    for (size_t i = 0; i < ZEQ_MEMBERS; i++) {
        uint16_t type = f[i].type;
        if (out_counters && type == ZEQ_IN_BYTES) type = ZEQ_OUT_BYTES;
        if (out_counters && type == ZEQ_IN_PKTS) type = ZEQ_OUT_PKTS;
        t[2 + 2 * i] = type;
        t[3 + 2 * i] = f[i].length;
    }
    return t;
}

inline constexpr ZeqTemplate ZEQ_IPV4_INGRESS =
    zeq_make_template(ZEQ_TID_IPV4_INGRESS, ZEQ_IPV4_FIELDS, false);
inline constexpr ZeqTemplate ZEQ_IPV4_EGRESS =
    zeq_make_template(ZEQ_TID_IPV4_EGRESS, ZEQ_IPV4_FIELDS, true);
inline constexpr ZeqTemplate ZEQ_IPV6_INGRESS =
    zeq_make_template(ZEQ_TID_IPV6_INGRESS, ZEQ_IPV6_FIELDS, false);
inline constexpr ZeqTemplate ZEQ_IPV6_EGRESS =
    zeq_make_template(ZEQ_TID_IPV6_EGRESS, ZEQ_IPV6_FIELDS, true);
// -I: for consumers that read only IN_BYTES/IN_PKTS (fastnetmon ignores OUT_*).
inline constexpr ZeqTemplate ZEQ_IPV4_EGRESS_IN =
    zeq_make_template(ZEQ_TID_IPV4_EGRESS_IN, ZEQ_IPV4_FIELDS, false);
inline constexpr ZeqTemplate ZEQ_IPV6_EGRESS_IN =
    zeq_make_template(ZEQ_TID_IPV6_EGRESS_IN, ZEQ_IPV6_FIELDS, false);

// Bytes of one template record on the wire, and of the flowset carrying all four.
inline constexpr int ZEQ_TEMPLATE_SIZE = static_cast<int>(template_record_length(ZEQ_MEMBERS));
inline constexpr size_t ZEQ_TEMPLATE_FLOWSET_LEN =
    sizeof(ZEQ_FLOWSET_HEADER) + 4 * template_record_length(ZEQ_MEMBERS);
static_assert(ZEQ_TEMPLATE_SIZE == 52 && ZEQ_TEMPLATE_FLOWSET_LEN == 212);
static_assert(ZEQ_TEMPLATE_FLOWSET_LEN % 4 == 0, "the template flowset needs no pad bytes");
static_assert(2 * ZEQ_TEMPLATE_VALUES == template_record_length(ZEQ_MEMBERS));

// A data record of A-byte addresses, laid out as the field list says.
template <size_t A> struct ZeqRecord {
    uint8_t octets[8];
    uint8_t packets[8];
    uint8_t flow_start[4];
    uint8_t flow_finish[4];
    uint8_t src_ip[A];
    uint8_t dst_ip[A];
    uint8_t src_port[2];
    uint8_t dst_port[2];
    uint8_t src_index[2];
    uint8_t dst_index[2];
    uint8_t protocol;
    uint8_t direction;
};
using ZEQ_IPV4_DATA = ZeqRecord<4>;
using ZEQ_IPV6_DATA = ZeqRecord<16>;

#define ZEQ_RECORD_AT(T, F, a)                                                                     \
    RECORD_MEMBER_AT(T, F, octets, ZEQ_OCTETS, 0);                                                 \
    RECORD_MEMBER_AT(T, F, packets, ZEQ_PACKETS, 8);                                               \
    RECORD_MEMBER_AT(T, F, flow_start, ZEQ_FLOW_START, 16);                                        \
    RECORD_MEMBER_AT(T, F, flow_finish, ZEQ_FLOW_FINISH, 20);                                      \
    RECORD_MEMBER_AT(T, F, src_ip, ZEQ_SRC_IP, 24);                                                \
    RECORD_MEMBER_AT(T, F, dst_ip, ZEQ_DST_IP, 24 + (a));                                          \
    RECORD_MEMBER_AT(T, F, src_port, ZEQ_SRC_PORT, 24 + 2 * (a));                                  \
    RECORD_MEMBER_AT(T, F, dst_port, ZEQ_DST_PORT, 26 + 2 * (a));                                  \
    RECORD_MEMBER_AT(T, F, src_index, ZEQ_SRC_INDEX, 28 + 2 * (a));                                \
    RECORD_MEMBER_AT(T, F, dst_index, ZEQ_DST_INDEX, 30 + 2 * (a));                                \
    RECORD_MEMBER_AT(T, F, protocol, ZEQ_PROTOCOL, 32 + 2 * (a));                                  \
    RECORD_MEMBER_AT(T, F, direction, ZEQ_DIRECTION, 33 + 2 * (a))
ZEQ_RECORD_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, 4);
ZEQ_RECORD_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, 16);
#undef ZEQ_RECORD_AT
static_assert(sizeof(ZEQ_IPV4_DATA) == 42 && record_length(ZEQ_IPV4_FIELDS) == 42);
static_assert(sizeof(ZEQ_IPV6_DATA) == 66 && record_length(ZEQ_IPV6_FIELDS) == 66);
static_assert(alignof(ZEQ_IPV4_DATA) == 1 && alignof(ZEQ_IPV6_DATA) == 1);

// Writes the sz / 2 values of tmpl to m in network byte order; returns sz, the bytes written.
int copy_template(uint8_t *m, const uint16_t *tmpl, int sz);

// ---- Datagram assembly ----------------------------------------------------------------------
// A datagram crosses a 1500-byte link unfragmented: over IPv4 at most UDP_ROOM_IPV4 bytes, and
// UDP_ROOM_IPV6 when some collector is reached over IPv6.
inline constexpr size_t ZEQ_MAX_PACKET = UDP_ROOM_IPV4;

// A datagram holds one data flowset, and it begins on a multiple of 4 (after the header, and
// after the template flowset when there is one), so its pad bytes bring the whole datagram to a
// multiple of 4: its exact length once a record of rec_len bytes is placed after the `used`
// bytes, in the open flowset when it joins it, in a new one otherwise. A record is placed only
// where that fits, so none is ever cut and datagrams are filled as far as they go.
inline constexpr size_t zeq_length_with(size_t used, size_t rec_len, bool joins) {
    return (used + (joins ? 0 : sizeof(ZEQ_FLOWSET_HEADER)) + rec_len + 3) / 4 * 4;
}
static_assert(sizeof(ZEQ_PACKET_HEADER) % 4 == 0 && ZEQ_TEMPLATE_FLOWSET_LEN % 4 == 0);
static_assert(zeq_length_with(sizeof(ZEQ_PACKET_HEADER) + ZEQ_TEMPLATE_FLOWSET_LEN,
                              sizeof(ZEQ_IPV6_DATA), false) <= UDP_ROOM_IPV6);

// One datagram being filled.
struct ZeqDatagram : OpenDatagram<ZEQ_MAX_PACKET> {
    uint16_t count = 0; // template and data records, for the header
};

// v9 fills a datagram per template (IPv4 and IPv6, ingress and egress), so that a datagram
// holds records of one length and the full ones of a template are of one size (which the send
// queue sends together): the lane of a record is its family's pair, and its direction in it.
inline constexpr unsigned ZEQ_LANES = 4;
static_assert(ZEQ_LANES <= SendQueue::LANES);
inline constexpr unsigned zeq_lane(uint8_t af, uint8_t egress) {
    return (af == PFSYNC_AF_INET ? 0u : 2u) + (egress != 0 ? 1u : 0u);
}

// The v9 exporter. Its datagrams, sequence number and template refresh are its own.
class ZeqExporter final : public Exporter {
  public:
    using Exporter::Exporter;
    void add_state(const pfsync_state &s) override;
    // The datagram finished last, sent or not (without a socket nothing is sent); empty before
    // the first.
    std::span<const uint8_t> last_datagram() const {
        return {lanes_[last_lane_].bytes, last_length_};
    }

    unsigned lanes() const override { return ZEQ_LANES; }
    void number(std::span<uint8_t> dgram, const DatagramFacts &facts) override;

  private:
    void send_open() override;
    void begin(unsigned lane);
    void finish(unsigned lane, const char *fail_fmt);
    template <size_t N> void place(unsigned lane, uint16_t id, std::span<uint8_t, N> rec);
    template <size_t N>
    static bool place_record(ZeqDatagram &d, uint16_t id, std::span<uint8_t, N> rec);

    ZeqDatagram lanes_[ZEQ_LANES];
    uint32_t export_sequence_ = 0; // carried by the next datagram sent
    uint64_t finished_ = 0;        // datagrams finished, for the -p schedule
    TemplateSchedule templates_;
    unsigned last_lane_ = 0;
    size_t last_length_ = 0;
};

std::unique_ptr<Exporter> make_netflow_v9(ExportEnv &env);

// ---- Datagram trace (verbose mode) -----------------------------------------------------------
// Writes one finished datagram to the log, field by field, at LOG_DEBUG. Every read is bounded
// by the datagram: 0 when the walk completes (or verbose_flag is 0), -1 when it stops on an
// unknown flowset id, a flowset length below 4 or beyond the datagram, or a count of records
// the datagram does not hold.
int print_packet(std::span<const uint8_t> packet, int verbose_flag);
int print_ipv4(const ZEQ_IPV4_DATA &data); // 42
int print_ipv6(const ZEQ_IPV6_DATA &data); // 66
// sec is the header's unsigned 32-bit time; the characters placed in buf, 0 when they don't fit.
int sprint_time(char *buf, int n, uint32_t sec);
// A 64-bit value as it lies in memory in network byte order, in host byte order.
uint64_t ntoh64(uint64_t val);
