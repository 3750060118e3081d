// SPDX-License-Identifier: BSD-2-Clause
// The link step: from a captured frame of one link type to the pfsync message it carries and the
// IPv4 sender, with the reason when a frame carries none.
//
// pf sends pfsync as IPv4 protocol 240 with TTL 255; only a pfsync interface (link type PFSYNC,
// capture files here) hands over the bare message. The link type is looked up once at start-up;
// the decoder it names then runs per frame, with no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "pfsync.h"

// Why a frame gave no message, checked in this order (the first failure is the cause counted):
// the link header (runt, not_ipv4), then the IPv4 header's own consistency with the captured bytes
// (bad_ip_header), then what pf would never send on the sync network: another protocol, a
// fragment, a TTL other than 255 (a message that was routed, or forged from off the link).
enum class LinkSkip : uint8_t {
    none,
    runt,           // frame shorter than its link header
    not_ipv4,       // ARP, IPv6, any other ethertype or family
    other_protocol, // IPv4 but not protocol 240
    bad_ip_header,  // version != 4, IHL < 5, IHL or total length beyond the captured bytes
    fragment,       // MF set or a fragment offset
    ttl,            // TTL != 255
    count_          // number of causes
};
inline constexpr size_t LINK_SKIP_COUNT = static_cast<size_t>(LinkSkip::count_);

// Short stable keys for counters and log lines: "none", "runt_link", "not_ipv4", "other_proto",
// "bad_ip", "fragment", "ttl".
const char *link_skip_name(LinkSkip);

struct LinkFrame {
    std::span<const uint8_t> message; // IP payload up to the IP total length; the whole frame for
                                      // PFSYNC; empty when skipped
    uint8_t sender[4];                // IPv4 source; zeros for PFSYNC and for skipped frames
                                      // (but those skipped for their TTL)
    LinkSkip skip;
    uint8_t ttl = 0; // the IPv4 TTL of a frame skipped for it
    // bad_ip_header only for an IPv4 total length beyond the captured bytes, in a packet pf
    // could have sent: message is what was captured of it. A frame that the capture cut short
    // (its length on the wire above the captured one) is read as that message.
    bool cut = false;
};

using LinkDecoder = LinkFrame (*)(std::span<const uint8_t> frame);

struct LinkType {
    int linktype;       // as pcap_datalink() returns it (DLT_*)
    const char *name;   // pcap_datalink_val_to_name()'s name
    LinkDecoder decode; // frame to message
    bool in_ip;         // pfsync inside IPv4: the kernel filter must pick out protocol 240
    size_t max_header;  // largest link header before the IPv4 header (LINK_MAX_HEADER at most)
};

// The read link type for a pcap_datalink() value; nullptr for one that is not read.
const LinkType *find_link_type(int dlt);

// The names of the read link types, comma-separated, for the start-up refusal message.
std::string link_type_list();

// The kernel filter for a link type: for pfsync inside IPv4, only IPv4 protocol 240, untagged or
// under one or two VLAN tags on Ethernet; the user's expression (null or empty for none) further
// narrows it and is applied to the IPv4 packet at every tag depth. For PFSYNC it is the user's
// expression alone (empty: no filter). Start-up only: it allocates.
std::string kernel_filter(const LinkType &, const char *user_expr);

inline constexpr size_t LINK_MAX_HEADER = 22; // the largest link header: Ethernet, two VLAN tags
inline constexpr size_t IPV4_MAX_HEADER = 60; // with 40 bytes of options
// The capture's snapshot length: the largest link header, the largest IPv4 header and the longest
// pfsync message, so that no message pf can send is cut.
size_t link_snaplen();
