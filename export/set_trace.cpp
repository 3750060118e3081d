// SPDX-License-Identifier: BSD-2-Clause
// set_trace: the set and template walk that the v9 and IPFIX traces share.
#include "set_trace.h"

#include "log.h"
#include "sets.h"

bool next_set(wire::Reader &r, const SetWords &words, uint16_t &id,
              std::span<const uint8_t> &body) {
    uint16_t length = 0;
    if (!r.u16(id) || !r.u16(length)) {
        logmsg(LOG_DEBUG, "ERROR short %s", words.datagram);
        return false;
    }
    logmsg(LOG_DEBUG, "<%s> %s %hu LEN %hu", words.tag, words.id, id, length);
    // The length counts the header's own 4 bytes, so a set of length 20 has a 16-byte body.
    // Testing for less than 4 first keeps the unsigned subtraction from wrapping.
    if (length < SET_HEADER_LEN || !r.bytes(length - SET_HEADER_LEN, body)) {
        logmsg(LOG_DEBUG, "ERROR bad %s length", words.name);
        return false;
    }
    return true;
}

int print_template(std::span<const uint8_t> tpl) {
    wire::Reader r(tpl);
    uint16_t id = 0, fields = 0;
    if (!r.u16(id) || !r.u16(fields)) return -1;
    const size_t len = 4 + 4 * size_t{fields};
    // Checked before anything is logged; it also covers the reads in the loop below, whose results
    // are ignored. Three fields need 4 + 4 * 3 = 16 bytes.
    if (tpl.size() < len) return -1;
    logmsg(LOG_DEBUG, "TID %hu COUNT %hu", id, fields);
    for (uint16_t i = 0; i < fields; i++) {
        uint16_t type = 0, flen = 0;
        r.u16(type);
        r.u16(flen);
        logmsg(LOG_DEBUG, "TYPE %hu LEN %hu", type, flen);
    }
    return static_cast<int>(len);
}

int print_templates(std::span<const uint8_t> body) {
    wire::Reader r(body);
    int n = 0;
    while (r.remaining() >= 4) {
        const int len = print_template(body.subspan(r.offset()));
        if (len < 0) {
            logmsg(LOG_DEBUG, "ERROR bad template length");
            return -1;
        }
        // print_template reads through its own Reader, so r moves only here; len is at least 4,
        // even with no fields, so the loop advances.
        r.skip(static_cast<size_t>(len));
        n++;
    }
    return n;
}
