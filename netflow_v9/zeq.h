// zeq: NetFlow version 9 export (RFC 3954): four fixed templates, records of 64-bit counters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/time.h>

#include "exporter.h"
#include "pfsync.h"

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
static_assert(sizeof(ZEQ_FLOWSET_HEADER) == 4);
static_assert(offsetof(ZEQ_FLOWSET_HEADER, length) == 2);

// ---- Templates and data records ------------------------------------------------------------
// One description of the two record layouts: the members in the order the templates list them,
// with their field type and length. The template tables, the record structs' static_asserts and
// the record lengths all follow from it, so none of them can drift from the others.
enum zeq_member : size_t {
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

struct zeq_field {
    uint16_t type;   // RFC 3954 field type, ingress form
    uint16_t length; // bytes on the wire
};

// Field types of RFC 3954 that the templates use.
inline constexpr uint16_t ZEQ_IN_BYTES = 1, ZEQ_IN_PKTS = 2, ZEQ_OUT_BYTES = 23, ZEQ_OUT_PKTS = 24;

inline constexpr zeq_field ZEQ_IPV4_FIELDS[ZEQ_MEMBERS] = {
    {ZEQ_IN_BYTES, 8}, // octets
    {ZEQ_IN_PKTS, 8},  // packets
    {22, 4},           // FIRST_SWITCHED: flow_start
    {21, 4},           // LAST_SWITCHED: flow_finish
    {8, 4},            // IPV4_SRC_ADDR
    {12, 4},           // IPV4_DST_ADDR
    {7, 2},            // L4_SRC_PORT
    {11, 2},           // L4_DST_PORT
    {10, 2},           // INPUT_SNMP: src_index
    {14, 2},           // OUTPUT_SNMP: dst_index
    {4, 1},            // PROTOCOL
    {61, 1},           // DIRECTION
};
inline constexpr zeq_field ZEQ_IPV6_FIELDS[ZEQ_MEMBERS] = {
    {ZEQ_IN_BYTES, 8}, // octets
    {ZEQ_IN_PKTS, 8},  // packets
    {22, 4},           // FIRST_SWITCHED: flow_start
    {21, 4},           // LAST_SWITCHED: flow_finish
    {27, 16},          // IPV6_SRC_ADDR
    {28, 16},          // IPV6_DST_ADDR
    {7, 2},            // L4_SRC_PORT
    {11, 2},           // L4_DST_PORT
    {10, 2},           // INPUT_SNMP: src_index
    {14, 2},           // OUTPUT_SNMP: dst_index
    {4, 1},            // PROTOCOL
    {61, 1},           // DIRECTION
};

// Offset of member k in a record, and a record's whole length: the sum of the field lengths,
// records being packed back to back with no gap.
inline constexpr size_t zeq_offset(const zeq_field (&f)[ZEQ_MEMBERS], size_t k) {
    size_t off = 0;
    for (size_t i = 0; i < k; i++)
        off += f[i].length;
    return off;
}
inline constexpr size_t zeq_record_length(const zeq_field (&f)[ZEQ_MEMBERS]) {
    return zeq_offset(f, ZEQ_MEMBERS);
}

// Template ids are the pfsync address family number times 256 plus the direction flag (0
// ingress, 1 egress): constants of the format, whatever the host numbers its families.
inline constexpr uint16_t zeq_template_id(uint8_t af, uint8_t egress) {
    return static_cast<uint16_t>(af * 256 + egress);
}
inline constexpr uint16_t ZEQ_TID_IPV4_INGRESS = zeq_template_id(PFSYNC_AF_INET, 0);
inline constexpr uint16_t ZEQ_TID_IPV4_EGRESS = zeq_template_id(PFSYNC_AF_INET, 1);
inline constexpr uint16_t ZEQ_TID_IPV6_INGRESS = zeq_template_id(PFSYNC_AF_INET6, 0);
inline constexpr uint16_t ZEQ_TID_IPV6_EGRESS = zeq_template_id(PFSYNC_AF_INET6, 1);
static_assert(ZEQ_TID_IPV4_INGRESS == 512 && ZEQ_TID_IPV4_EGRESS == 513);
static_assert(ZEQ_TID_IPV6_INGRESS == 7168 && ZEQ_TID_IPV6_EGRESS == 7169);

// A template table: id, field count, then (type, length) for every member, in host byte order.
inline constexpr size_t ZEQ_TEMPLATE_VALUES = 2 + 2 * ZEQ_MEMBERS;
using zeq_template = std::array<uint16_t, ZEQ_TEMPLATE_VALUES>;

// An egress twin differs from its ingress template only in the counter types (OUT_*).
inline constexpr zeq_template zeq_make_template(uint16_t id, const zeq_field (&f)[ZEQ_MEMBERS],
                                                bool egress) {
    zeq_template t{};
    t[0] = id;
    t[1] = static_cast<uint16_t>(ZEQ_MEMBERS);
    for (size_t i = 0; i < ZEQ_MEMBERS; i++) {
        uint16_t type = f[i].type;
        if (egress && type == ZEQ_IN_BYTES) type = ZEQ_OUT_BYTES;
        if (egress && type == ZEQ_IN_PKTS) type = ZEQ_OUT_PKTS;
        t[2 + 2 * i] = type;
        t[3 + 2 * i] = f[i].length;
    }
    return t;
}

inline constexpr zeq_template ZEQ_IPV4_INGRESS =
    zeq_make_template(ZEQ_TID_IPV4_INGRESS, ZEQ_IPV4_FIELDS, false);
inline constexpr zeq_template ZEQ_IPV4_EGRESS =
    zeq_make_template(ZEQ_TID_IPV4_EGRESS, ZEQ_IPV4_FIELDS, true);
inline constexpr zeq_template ZEQ_IPV6_INGRESS =
    zeq_make_template(ZEQ_TID_IPV6_INGRESS, ZEQ_IPV6_FIELDS, false);
inline constexpr zeq_template ZEQ_IPV6_EGRESS =
    zeq_make_template(ZEQ_TID_IPV6_EGRESS, ZEQ_IPV6_FIELDS, true);

// Bytes of one template record on the wire, and of the flowset carrying all four.
inline constexpr int ZEQ_TEMPLATE_SIZE = static_cast<int>(2 * ZEQ_TEMPLATE_VALUES);
inline constexpr size_t ZEQ_TEMPLATE_FLOWSET_LEN = 4 + 4 * ZEQ_TEMPLATE_VALUES * 2;
static_assert(ZEQ_TEMPLATE_SIZE == 52 && ZEQ_TEMPLATE_FLOWSET_LEN == 212);
static_assert(ZEQ_TEMPLATE_FLOWSET_LEN % 4 == 0, "the template flowset needs no pad bytes");

struct ZEQ_IPV4_DATA {
    uint8_t octets[8];
    uint8_t packets[8];
    uint8_t flow_start[4];
    uint8_t flow_finish[4];
    uint8_t src_ip[4];
    uint8_t dst_ip[4];
    uint8_t src_port[2];
    uint8_t dst_port[2];
    uint8_t src_index[2];
    uint8_t dst_index[2];
    uint8_t protocol;
    uint8_t direction;
};
struct ZEQ_IPV6_DATA {
    uint8_t octets[8];
    uint8_t packets[8];
    uint8_t flow_start[4];
    uint8_t flow_finish[4];
    uint8_t src_ip[16];
    uint8_t dst_ip[16];
    uint8_t src_port[2];
    uint8_t dst_port[2];
    uint8_t src_index[2];
    uint8_t dst_index[2];
    uint8_t protocol;
    uint8_t direction;
};

// Each member sits where the field list puts it, is as long as its field, and at the offset
// written here.
#define ZEQ_MEMBER_AT(T, F, m, k, off)                                                             \
    static_assert(offsetof(T, m) == (off) && zeq_offset(F, k) == (off) &&                          \
                  sizeof(T::m) == F[k].length)
ZEQ_MEMBER_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, octets, ZEQ_OCTETS, 0);
ZEQ_MEMBER_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, packets, ZEQ_PACKETS, 8);
ZEQ_MEMBER_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, flow_start, ZEQ_FLOW_START, 16);
ZEQ_MEMBER_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, flow_finish, ZEQ_FLOW_FINISH, 20);
ZEQ_MEMBER_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, src_ip, ZEQ_SRC_IP, 24);
ZEQ_MEMBER_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, dst_ip, ZEQ_DST_IP, 28);
ZEQ_MEMBER_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, src_port, ZEQ_SRC_PORT, 32);
ZEQ_MEMBER_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, dst_port, ZEQ_DST_PORT, 34);
ZEQ_MEMBER_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, src_index, ZEQ_SRC_INDEX, 36);
ZEQ_MEMBER_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, dst_index, ZEQ_DST_INDEX, 38);
ZEQ_MEMBER_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, protocol, ZEQ_PROTOCOL, 40);
ZEQ_MEMBER_AT(ZEQ_IPV4_DATA, ZEQ_IPV4_FIELDS, direction, ZEQ_DIRECTION, 41);
ZEQ_MEMBER_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, octets, ZEQ_OCTETS, 0);
ZEQ_MEMBER_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, packets, ZEQ_PACKETS, 8);
ZEQ_MEMBER_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, flow_start, ZEQ_FLOW_START, 16);
ZEQ_MEMBER_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, flow_finish, ZEQ_FLOW_FINISH, 20);
ZEQ_MEMBER_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, src_ip, ZEQ_SRC_IP, 24);
ZEQ_MEMBER_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, dst_ip, ZEQ_DST_IP, 40);
ZEQ_MEMBER_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, src_port, ZEQ_SRC_PORT, 56);
ZEQ_MEMBER_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, dst_port, ZEQ_DST_PORT, 58);
ZEQ_MEMBER_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, src_index, ZEQ_SRC_INDEX, 60);
ZEQ_MEMBER_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, dst_index, ZEQ_DST_INDEX, 62);
ZEQ_MEMBER_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, protocol, ZEQ_PROTOCOL, 64);
ZEQ_MEMBER_AT(ZEQ_IPV6_DATA, ZEQ_IPV6_FIELDS, direction, ZEQ_DIRECTION, 65);
#undef ZEQ_MEMBER_AT
static_assert(sizeof(ZEQ_IPV4_DATA) == 42 && zeq_record_length(ZEQ_IPV4_FIELDS) == 42);
static_assert(sizeof(ZEQ_IPV6_DATA) == 66 && zeq_record_length(ZEQ_IPV6_FIELDS) == 66);
static_assert(alignof(ZEQ_IPV4_DATA) == 1 && alignof(ZEQ_IPV6_DATA) == 1);

// Writes the sz / 2 values of tmpl to m in network byte order; returns sz, the bytes written.
int copy_template(uint8_t *m, const uint16_t *tmpl, int sz);

// ---- Datagram assembly ----------------------------------------------------------------------
inline constexpr size_t ZEQ_MAX_PACKET = 1487;

// Room kept free before a state is placed: the most one state can add is two IPv6 records in two
// new flowsets, plus the pad bytes of the flowset it closes and of the two it opens.
inline constexpr size_t ZEQ_STATE_RESERVE = 150;
static_assert(ZEQ_STATE_RESERVE >=
              2 + 2 * (sizeof(ZEQ_FLOWSET_HEADER) + sizeof(ZEQ_IPV6_DATA) + 2));

// The v9 exporter. Its datagram, sequence number and template refresh are its own.
class ZeqExporter final : public Exporter {
  public:
    using Exporter::Exporter;
    void add_state(const pfsync_state &s) override;
    void flush() override;
    // The datagram finished last, sent or not (without a socket nothing is sent); empty before
    // the first.
    std::span<const uint8_t> last_datagram() const { return {packet_, last_length_}; }

  private:
    void begin();
    void finish_and_begin();
    void finish(const char *fail_fmt);
    void close_flowset();
    void place_record(uint16_t id, std::span<const uint8_t> rec);

    uint8_t packet_[ZEQ_MAX_PACKET] = {};
    wire::Writer w_{std::span<uint8_t>(packet_)};
    bool open_ = false;
    uint16_t count_ = 0;        // template and data records of the open datagram
    unsigned data_records_ = 0; // its data records
    std::span<uint8_t> fs_hdr_; // header of the open data flowset; empty when none is open
    uint16_t fs_id_ = 0;
    size_t fs_len_ = 0;            // header, records and (once closed) pad bytes
    uint32_t export_sequence_ = 0; // carried by the next finished datagram
    TemplateSchedule templates_;
    TemplatePart templates_part_; // where the open datagram's templates are, if it has them
    size_t last_length_ = 0;
    uint32_t flows_exported_ = 0; // records (templates included) in datagrams sent
    bool sent_since_flush_ = false;
};

std::unique_ptr<Exporter> make_netflow_v9(ExportEnv &env);

// ---- Datagram trace (verbose mode) -----------------------------------------------------------
// Writes one finished datagram to the log, field by field, at LOG_DEBUG. Every read is bounded
// by the datagram: 0 when the walk completes (or verbose_flag is 0), -1 when it stops on an
// unknown flowset id, a flowset length below 4 or beyond the datagram, or a count of records
// the datagram does not hold.
int print_packet(std::span<const uint8_t> packet, int verbose_flag);
// One template record: its length, 4 + 4 x field count; -1 (nothing written) when tpl is shorter.
int print_template(std::span<const uint8_t> tpl);
int print_ipv4(const ZEQ_IPV4_DATA &data); // 42
int print_ipv6(const ZEQ_IPV6_DATA &data); // 66
// sec is the header's unsigned 32-bit time; the characters placed in buf, 0 when they don't fit.
int sprint_time(char *buf, int n, uint32_t sec);
// A 64-bit value as it lies in memory in network byte order, in host byte order.
uint64_t ntoh64(uint64_t val);
