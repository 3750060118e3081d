// SPDX-License-Identifier: BSD-2-Clause
// sets: what NetFlow v9 (RFC 3954) and IPFIX (RFC 7011) share on the wire: template fields, the
// record layouts that follow from a field list, and the writer of a set (a v9 flowset).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "exporter.h"
#include "send_queue.h"
#include "wire.h"

// One field of a template: a v9 field type or an IPFIX information element id (no enterprise
// bit), and its length on the wire. A record layout is an array of these in template order.
struct TemplateField {
    uint16_t type;
    uint16_t length;
};

// Offset of field k in a record, and a record's length: records are packed with no gap.
template <size_t N>
inline constexpr size_t field_offset(const std::array<TemplateField, N> &f, size_t k) {
    size_t off = 0;
    for (size_t i = 0; i < k; i++)
        off += f[i].length;
    return off;
}
template <size_t N> inline constexpr size_t record_length(const std::array<TemplateField, N> &f) {
    return field_offset(f, N);
}

// Bytes of one template record: id, field count, then type and length of every field.
inline constexpr size_t template_record_length(size_t fields) { return 4 + 4 * fields; }

// Member m of record struct T sits at the offset written here, where field k of the list F puts
// it, and is as long as that field: the struct cannot drift from its template.
#define RECORD_MEMBER_AT(T, F, m, k, off)                                                          \
    static_assert(offsetof(T, m) == (off) && field_offset(F, k) == (off) &&                        \
                  sizeof(T::m) == (F)[k].length)

// A set header: id and length, two bytes each, in both formats.
inline constexpr size_t SET_HEADER_LEN = 4;

// The set being written at the end of a datagram (a v9 flowset, an IPFIX set): a header of id and
// length, the records, and zero pad to a multiple of 4 that keeps the next header aligned (both
// formats allow pad shorter than a record). The length, pad included, is written on close.
class SetWriter {
  public:
    bool is_open() const { return !hdr_.empty(); }
    // Whether the open set is one of id.
    bool holds(uint16_t id) const { return is_open() && id_ == id; }
    uint16_t id() const { return id_; } // of the open set
    // Closes the open set, if any, and opens one of id at the end of w.
    void open(wire::Writer &w, uint16_t id) {
        close(w);
        start_ = w.size();
        hdr_ = w.skip(SET_HEADER_LEN);
        if (hdr_.empty()) return;
        wire::store_be16(hdr_.first<2>(), id);
        id_ = id;
    }
    // Pads the open set and writes its length; the set's length, 0 when none was open.
    size_t close(wire::Writer &w) {
        if (hdr_.empty()) return 0;
        w.zeros((4 - (w.size() - start_) % 4) % 4);
        const size_t len = w.size() - start_;
        wire::store_be16(hdr_.subspan<2, 2>(), static_cast<uint16_t>(len));
        hdr_ = {};
        return len;
    }
    // Forgets the open set without closing it: the datagram it was in starts over.
    void drop() { hdr_ = {}; }

  private:
    std::span<uint8_t> hdr_; // empty when no set is open
    size_t start_ = 0;       // offset of the header in the datagram
    uint16_t id_ = 0;
};

// A datagram being filled (a v9 datagram, an IPFIX message) of at most N bytes, in one lane: its
// buffer, the writer over it, the data set open at its end, whether it carries the templates and
// to which collectors it goes whole: what it hands the send path when it is finished.
template <size_t N> struct OpenDatagram {
    OpenDatagram() = default;
    OpenDatagram(const OpenDatagram &) = delete; // w points into bytes
    OpenDatagram &operator=(const OpenDatagram &) = delete;

    // Starts it over, empty but for room for a header of header_len bytes (written when it is
    // finished), and decides its templates: due by the schedule after `finished` datagrams, or
    // wanted by a collector that refused. True when it carries them: the caller writes them next
    // and says where with carries().
    bool begin(ExportEnv &env, TemplateSchedule &schedule, uint64_t finished, size_t header_len) {
        w = wire::Writer(std::span<uint8_t>(bytes));
        w.skip(header_len);
        data_records = 0;
        set.drop();
        open = true;
        templates_part = {};
        scheduled_templates = schedule.due_in_lane(env.settings, finished, env.now.uptime_ms);
        const TemplatesDecision d = begin_templates(env, scheduled_templates);
        whole = d.whole;
        refused = d.refused;
        return d.any;
    }
    void carries(TemplatePart t) { templates_part = t; }
    // Ends it: the open set closed, and the schedule told whether it carried the templates
    // that were due. Its bytes, with room left at the front for the header.
    std::span<uint8_t> end(TemplateSchedule &schedule) {
        open = false;
        schedule.finished(scheduled_templates);
        scheduled_templates = false;
        set.close(w);
        return w.written();
    }
    // What goes with its bytes to the send path.
    DatagramFacts facts(const char *fail_fmt) const {
        return {data_records, fail_fmt, templates_part, whole, refused};
    }

    uint8_t bytes[N] = {};
    wire::Writer w{std::span<uint8_t>(bytes)};
    bool open = false;
    unsigned data_records = 0;
    SetWriter set;                                     // the open data set
    TemplatePart templates_part;                       // where its templates are, if it has them
    bool scheduled_templates = false;                  // they are there by the -p/-m schedule
    CollectorMask whole = ALL_COLLECTORS, refused = 0; // DatagramFacts
};
