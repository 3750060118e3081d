// SPDX-License-Identifier: BSD-2-Clause
// set_trace: the walk over the sets of a NetFlow v9 datagram (RFC 3954 flowsets) or an IPFIX
// message (RFC 7011 sets) and over their template records, shared by both traces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "wire.h"

// What a trace calls a set and the datagram in its lines.
struct SetWords {
    const char *tag;      // of the set's header line: "FLOWSET", "SET"
    const char *id;       // of its id there: "TID", "ID"
    const char *name;     // in an ERROR line: "flowset", "set"
    const char *datagram; // in an ERROR line: "packet", "message"
};

// Takes the next set from r and writes its header line: its id and body, or false with an ERROR
// line when its header is cut short or its length is below 4 or beyond the bytes left (a length
// below the header's own would loop on the same bytes for ever). Every read is bounded by r.
bool next_set(wire::Reader &r, const SetWords &words, uint16_t &id, std::span<const uint8_t> &body);

// One template record: its length, 4 + 4 x field count; -1 (nothing written) when tpl is shorter.
int print_template(std::span<const uint8_t> tpl);
// The template records of a template set body: how many, or -1 with an ERROR line on one longer
// than what is left. Template records are multiples of 4 bytes; fewer than 4 left are pad.
int print_templates(std::span<const uint8_t> body);

// The whole records of Rec in a data set body, each handed to print; the bytes after the last
// are pad. How many there were.
template <typename Rec, typename Print>
size_t print_records(std::span<const uint8_t> body, Print print) {
    wire::Reader r(body);
    std::span<const uint8_t> b;
    size_t n = 0;
    while (r.bytes(sizeof(Rec), b)) {
        Rec rec;
        std::memcpy(&rec, b.data(), sizeof rec);
        print(rec);
        n++;
    }
    return n;
}
