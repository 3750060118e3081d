// zeq: NetFlow version 9 export (RFC 3954) and the routing-table interface lookup.
// It reads no variable of the daemon: every setting arrives as an argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/time.h>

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

// ZEQ_IPV4_DATA, ZEQ_IPV6_DATA and the four template tables: see below (filled in by the v9 work).

inline constexpr size_t ZEQ_MAX_PACKET = 1487;

int send_netflow_v9(const pfsync_state *st, unsigned n, uint32_t *flows_exp, int netflow_socket,
                    int direction, struct timeval start_time, int verbose_flag,
                    int refresh_minutes_interval, int refresh_packets_interval, int source_id);

// Index of the interface the kernel routes host out through; 0 on any failure. af is the wire
// family (2 IPv4, anything else IPv6).
int resolve_interface(const pf_addr *host, int af);

// ---- Interface lookup internals, read by the tests ----------------------------------------
// Sequence number the next routing request will carry: one per lookup that opened a socket.
uint32_t zeq_rt_sequence();
