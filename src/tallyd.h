// tallyd: pfsync v3 deletions in, NetFlow v1/v5 (here) and v9 (zeq) datagrams out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "pfsync.h"

// ---- Run-time settings, set from the command line and by start-up --------------------------
extern uint32_t export_version;      // -v: 1, 5 (default) or 9
extern int direction;                // -S: PF_INOUT, PF_IN or PF_OUT
extern int verbose_flag;             // -D
extern int source_id;                // -e: v9 observation domain
extern int refresh_minutes_interval; // -m
extern int refresh_packets_interval; // -p
extern int netflow_socket;           // connected export socket, -1 without one
extern struct timeval start_time;    // origin of every uptime value
extern uint32_t flows_exported;      // records exported so far; only send_flow adds to it

// Wall clock of the v1/v5 encoders and of start-up; tests replace it to get fixed times.
using clock_fn = void (*)(struct timeval *);
extern clock_fn tallyd_clock;

// ---- NetFlow version 1 ---------------------------------------------------------------------
struct NF1_HEADER {
    uint8_t version[2];
    uint8_t flows[2];
    uint8_t uptime_ms[4];
    uint8_t time_sec[4];
    uint8_t time_nanosec[4];
};
struct NF1_FLOW {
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
    uint8_t pad1[2];
    uint8_t protocol;
    uint8_t tos;
    uint8_t tcp_flags;
    uint8_t pad2;
    uint8_t pad3;
    uint8_t pad4;
    uint8_t reserved1[4];
};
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
    uint8_t flow_sequence[4];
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
    uint8_t tcp_flags;
    uint8_t protocol;
    uint8_t tos;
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

// ---- Command line (options, collector address, filter text) --------------------------------
void usage();
void parse_hostport(const char *s, struct sockaddr *addr, socklen_t *len);
// The pure part of parse_hostport: splits arg in place at its last colon into host and port and
// drops brackets around the host; false when there is no colon, no port or no host.
bool split_hostport(char *arg, const char **host, const char **port);
char *argv_join(int argc, char *const *argv);
// atoi's grammar (white space, sign, digits up to the first other character, 0 without
// digits), saturating at INT_MIN/INT_MAX instead of leaving out-of-range values undefined.
int read_number(const char *s);

// ---- Start-up and capture loop ------------------------------------------------------------
void setup_packet_capture(pcap_t **pcap, const char *dev, const char *capfile,
                          const char *bpf_prog);
int connsock(const struct sockaddr_storage *addr, socklen_t len);
void sighand_exit(int signum);
int tallyd_main(int argc, char **argv);

// ---- pfsync intake -------------------------------------------------------------------------
void packet_cb(u_char *user_data, const struct pcap_pkthdr *phdr, const u_char *pkt);
// The v1/v5 hand-over of a deletion message's count records: runs of records whose counters fit
// in 32 bits go to pass in place, a record with a larger counter as single-record chunks.
using flow_sink_fn = void (*)(const pfsync_state *st, unsigned n, uint32_t *flows_exp);
void pass_split_states(const pfsync_state *st, unsigned count, flow_sink_fn pass);

// ---- Export dispatch and the v1/v5 encoders ------------------------------------------------
void send_flow(const pfsync_state *st, unsigned n, uint32_t *flows_exp);
int send_netflow_v1(const pfsync_state *st, unsigned n, uint32_t *flows_exp);
int send_netflow_v5(const pfsync_state *st, unsigned n, uint32_t *flows_exp);
uint32_t timeval_sub_ms(const struct timeval *t1, const struct timeval *t2);
void format_pf_host(char *buf, size_t n, const pf_state_host *h, uint8_t af);
