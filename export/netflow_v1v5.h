// SPDX-License-Identifier: BSD-2-Clause
// NetFlow version 1 and version 5 (Cisco's fixed layouts, 48-byte records, IPv4 only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "exporter.h"

// ---- NetFlow version 1 ---------------------------------------------------------------------
struct NF1_HEADER {
    // Every member is a byte array or single byte, so the struct has alignment 1 and no padding
    // and can be copied straight to the wire; numbers are stored big-endian through
    // wire::store_be16 and store_be32.
    uint8_t version[2];
    // Records in this datagram, known only when it is sent, which is why the header is written
    // last.
    uint8_t flows[2];
    // Low 32 bits of the uptime in milliseconds, so it wraps after about 49.7 days.
    uint8_t uptime_ms[4];
    uint8_t time_sec[4];
    // Microseconds times 1000: at most 999,999,000, which fits in 32 bits.
    uint8_t time_nanosec[4];
};
struct NF1_FLOW {
    // make_record fills this struct and NF5_FLOW through the same member names, so a member it
    // sets must be named alike in both.
    uint8_t src_ip[4];
    uint8_t dest_ip[4];
    // Not set by make_record, so it goes out as zero from the record's value-initialization.
    uint8_t nexthop_ip[4];
    // Only the low 16 bits of the index are kept: 70000 would go out as 4464.
    uint8_t if_index_in[2];
    uint8_t if_index_out[2];
    // Packets and octets hold at most 4,294,967,295 each; a state with a larger counter is spread
    // over several records before it gets here.
    uint8_t flow_packets[4];
    uint8_t flow_octets[4];
    uint8_t flow_start[4];
    uint8_t flow_finish[4];
    uint8_t src_port[2];
    uint8_t dest_port[2];
    uint8_t pad1[2];
    uint8_t protocol;
    uint8_t tos;
    uint8_t tcp_flags;
    uint8_t pad2;
    uint8_t pad3;
    uint8_t pad4;
    uint8_t reserved1[4];
};
// These offsets are the wire format, so a failing assert means the struct has to change, not the
// number.
static_assert(sizeof(NF1_HEADER) == 16);
static_assert(offsetof(NF1_HEADER, flows) == 2);
static_assert(offsetof(NF1_HEADER, uptime_ms) == 4);
static_assert(offsetof(NF1_HEADER, time_sec) == 8);
static_assert(offsetof(NF1_HEADER, time_nanosec) == 12);
static_assert(sizeof(NF1_FLOW) == 48);
static_assert(offsetof(NF1_FLOW, dest_ip) == 4);
static_assert(offsetof(NF1_FLOW, nexthop_ip) == 8);
static_assert(offsetof(NF1_FLOW, if_index_in) == 12);
static_assert(offsetof(NF1_FLOW, if_index_out) == 14);
static_assert(offsetof(NF1_FLOW, flow_packets) == 16);
static_assert(offsetof(NF1_FLOW, flow_octets) == 20);
static_assert(offsetof(NF1_FLOW, flow_start) == 24);
static_assert(offsetof(NF1_FLOW, flow_finish) == 28);
static_assert(offsetof(NF1_FLOW, src_port) == 32);
static_assert(offsetof(NF1_FLOW, dest_port) == 34);
static_assert(offsetof(NF1_FLOW, pad1) == 36);
static_assert(offsetof(NF1_FLOW, protocol) == 38);
static_assert(offsetof(NF1_FLOW, tos) == 39);
static_assert(offsetof(NF1_FLOW, tcp_flags) == 40);
static_assert(offsetof(NF1_FLOW, pad2) == 41);
static_assert(offsetof(NF1_FLOW, pad3) == 42);
static_assert(offsetof(NF1_FLOW, pad4) == 43);
static_assert(offsetof(NF1_FLOW, reserved1) == 44);

// ---- NetFlow version 5 ---------------------------------------------------------------------
struct NF5_HEADER {
    uint8_t version[2];
    uint8_t flows[2];
    uint8_t uptime_ms[4];
    uint8_t time_sec[4];
    uint8_t time_nanosec[4];
    // Records in all datagrams before this one: after a first datagram of 30 the next carries 30.
    // It advances even when a send fails, so a collector can notice the loss.
    uint8_t flow_sequence[4];
    // From here on the header stays zero, as send() sets nothing after the sequence.
    uint8_t engine_type;
    uint8_t engine_id;
    uint8_t reserved1;
    uint8_t reserved2;
};
struct NF5_FLOW {
    uint8_t src_ip[4];
    uint8_t dest_ip[4];
    uint8_t nexthop_ip[4];
    uint8_t if_index_in[2];
    uint8_t if_index_out[2];
    uint8_t flow_packets[4];
    uint8_t flow_octets[4];
    uint8_t flow_start[4];
    uint8_t flow_finish[4];
    uint8_t src_port[2];
    uint8_t dest_port[2];
    uint8_t pad1;
    // Version 5 has the flags before the protocol, where version 1 has them after the type of
    // service; protocol sits at offset 38 in both.
    uint8_t tcp_flags;
    uint8_t protocol;
    uint8_t tos;
    // The AS numbers and masks are never filled in and go out as zero.
    uint8_t src_as[2];
    uint8_t dest_as[2];
    uint8_t src_mask;
    uint8_t dst_mask;
    uint8_t pad2[2];
};
static_assert(sizeof(NF5_HEADER) == 24);
static_assert(offsetof(NF5_HEADER, flows) == 2);
static_assert(offsetof(NF5_HEADER, uptime_ms) == 4);
static_assert(offsetof(NF5_HEADER, time_sec) == 8);
static_assert(offsetof(NF5_HEADER, time_nanosec) == 12);
static_assert(offsetof(NF5_HEADER, flow_sequence) == 16);
static_assert(offsetof(NF5_HEADER, engine_type) == 20);
static_assert(offsetof(NF5_HEADER, engine_id) == 21);
static_assert(offsetof(NF5_HEADER, reserved1) == 22);
static_assert(offsetof(NF5_HEADER, reserved2) == 23);
static_assert(sizeof(NF5_FLOW) == 48);
static_assert(offsetof(NF5_FLOW, if_index_in) == 12);
static_assert(offsetof(NF5_FLOW, flow_packets) == 16);
static_assert(offsetof(NF5_FLOW, flow_start) == 24);
static_assert(offsetof(NF5_FLOW, src_port) == 32);
static_assert(offsetof(NF5_FLOW, pad1) == 36);
static_assert(offsetof(NF5_FLOW, tcp_flags) == 37);
static_assert(offsetof(NF5_FLOW, protocol) == 38);
static_assert(offsetof(NF5_FLOW, tos) == 39);
static_assert(offsetof(NF5_FLOW, src_as) == 40);
static_assert(offsetof(NF5_FLOW, dest_as) == 42);
static_assert(offsetof(NF5_FLOW, src_mask) == 44);
static_assert(offsetof(NF5_FLOW, dst_mask) == 45);
static_assert(offsetof(NF5_FLOW, pad2) == 46);

inline constexpr size_t NF1_MAXFLOWS = 24;
inline constexpr size_t NF5_MAXFLOWS = 30;
// What one v5 datagram holds when it goes over IPv6, where 30 records and the header would not
// cross a 1500-byte link whole (v1's 24 do).
inline constexpr size_t NF5_MAXFLOWS_IPV6 = (UDP_ROOM_IPV6 - sizeof(NF5_HEADER)) / sizeof(NF5_FLOW);
static_assert(NF5_MAXFLOWS_IPV6 == 29);
static_assert(sizeof(NF1_HEADER) + NF1_MAXFLOWS * sizeof(NF1_FLOW) <= UDP_ROOM_IPV6);

// Both factories instantiate one class template that is local to the .cpp file, so callers see
// only the Exporter interface and own the result.
std::unique_ptr<Exporter> make_netflow_v1(ExportEnv &env);
std::unique_ptr<Exporter> make_netflow_v5(ExportEnv &env);
