// SPDX-License-Identifier: BSD-2-Clause
// The flow rule: what one deleted pf state becomes, at most two one-way flows, for every
// exporter. The versions differ only in the two rules named below.
#pragma once

#include <cstdint>

#include "exporter.h"
#include "pfsync.h"

struct FlowRule {
    bool ipv6;         // IPv6 states are exported (v9, IPFIX); v1/v5 records hold IPv4 only
    bool need_packets; // a state without a packet either way is passed over before anything
                       // else is done for it (v9, IPFIX); v1/v5 still look it up and trace it
};
inline constexpr FlowRule FLOW_RULE_V1V5{false, false};
inline constexpr FlowRule FLOW_RULE_V9{true, true};

// One one-way flow. Addresses and ports stay in network order, as received.
struct Flow {
    pf_state_host src, dst;
    uint64_t packets, bytes;
    int in_index, out_index;      // of src and dst
    uint64_t start_ms, finish_ms; // uptimes
    uint8_t proto;
    uint8_t egress; // direction flag: 0 ingress, 1 egress
    bool from_lan;  // src is the state's lan host (the flow heads out)
};

// The flows of one state: flow[0] in the direction of the state's first counters (from lan for
// an outbound state, from ext otherwise), flow[1] the other way. has[d] tells whether flow d
// carries packets.
struct StateFlows {
    Flow flow[2];
    bool has[2];
    uint64_t age_ms;   // how long the state lived, clamped to the exporter's uptime
    pf_state_host gwy; // the lan host as translated, for exporters that carry NAT
    bool translated;   // gwy differs from lan in address or port
};

enum class PassOver { none, af, direction, silent };

// What the rule finds of a state, read in place: the flows' endpoints point into the state, and
// its counters (big-endian 64-bit words, as the records carry them) are read there too. Flow d
// runs from end[d] to end[1 - d] with the counters of index d; index[i] is end[i]'s interface.
struct StateEnds {
    const pfsync_state_host *end[2];
    int index[2];
    uint64_t start_ms, finish_ms; // uptimes
    uint8_t egress0;              // flow 0's direction flag; flow 1's is the other
    bool out_state;               // flow 0 runs from lan (end[0] is lan)
};

// The rule as derive_flows applies it (selection, both lookups, times), without the copies:
// for exporters that write their records straight from the state.
PassOver select_state(ExportEnv &env, const pfsync_state &s, const FlowRule &rule, StateEnds &out);
// Whether a state's gwy differs from its lan host in address or port.
bool state_translated(const pfsync_state &s);

// Applies the rule to s at env.now: selection, endpoints, both lookups, times and counters.
// Counts a state passed over in env.counters.
PassOver derive_flows(ExportEnv &env, const pfsync_state &s, const FlowRule &rule, StateFlows &out);

// "address" of h in the wire family af, or an error text.
void format_pf_host(char *buf, size_t n, const pf_state_host *h, uint8_t af);
