// SPDX-License-Identifier: BSD-2-Clause
// What the two trace fuzz targets share: the input's layout, a fresh exporter on a fixed clock,
// and the damage done to the last message it built before the trace walks it.
//
// Input: a settings byte (bit 0 the exporter's own trace, bit 1 templates in every message, bits
// 2-3 the direction filter, bit 4 where the header carries the message length: set it to the
// cut length, so the walk goes past the header), a record count, that many 240-byte pfsync state
// records, a 2-byte length to cut the message to (0: keep it whole) and (2-byte offset, xor
// value) triples. The records are built into messages by a fresh exporter with no socket; the
// last one is copied into a buffer of its own exact length, damaged, and traced with verbose on.
// The exporter's interface lookups are answered by the map of export_env.h, never the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "export_env.h"
#include "exporter.h"
#include "log_testing.h"
#include "pfsync.h"
#include "wire.h"

namespace trace_fuzz {

// A fixed clock: unix time 1700000100.25, uptime 100250 ms.
inline uint64_t mono_ms = 0;
inline void fixed_source(timeval *wall, uint64_t *mono) {
    *wall = {1700000100, 250000};
    *mono = mono_ms;
}

inline void quiet() {
    set_log_sink([](int, const char *) {});
}

// last_of(exporter): the message it built last; whole(message): an undamaged message is as the
// format says (aborts otherwise); trace(message): the walk under test. length_at_2: the header's
// bytes 2-3 hold the message length (IPFIX).
template <class Exporter, class LastOf, class Whole, class Trace>
int one_input(const uint8_t *data, size_t size, int version, bool length_at_2, LastOf last_of,
              Whole whole, Trace trace) {
    if (size < 2) return 0;
    const uint8_t cfg = data[0];
    const size_t want = data[1];
    size_t n = (size - 2) / PFSYNC_STATELEN;
    if (n > want) n = want;
    if (n == 0) return 0;
    // The records are copied out: the exporter may keep no pointer, and alignment is 1 anyway.
    auto states = std::make_unique<pfsync_state[]>(n);
    std::memcpy(states.get(), data + 2, n * PFSYNC_STATELEN);
    std::span<const uint8_t> rest(data + 2 + n * PFSYNC_STATELEN, size - 2 - n * PFSYNC_STATELEN);

    static constexpr int directions[4] = {PF_INOUT, PF_IN, PF_OUT, PF_INOUT};
    const bool every = (cfg & 2) != 0;
    // Every input starts from a fresh exporter's sequence and refresh time.
    ExportEnv &env = export_env::mapped();
    env.settings.version = version;
    env.settings.verbose = cfg & 1;
    env.settings.direction = directions[(cfg >> 2) & 3];
    env.settings.refresh_minutes = every ? 0 : 1000000;
    env.settings.refresh_packets = every ? 1 : 1000000;
    env.settings.source_id = 0x5a5a;
    mono_ms = 0;
    env.clock = Clock(fixed_source);
    env.clock.start_live();
    mono_ms = 100250;
    env.now = env.clock.read({});
    Exporter exporter(env);
    for (size_t i = 0; i < n; i++)
        exporter.add_state(states[i]);
    exporter.flush();

    const std::span<const uint8_t> last = last_of(exporter);
    if (last.empty()) return 0; // no state was taken
    if (!whole(last)) std::abort();
    // An undamaged message is walked to its end without complaint.
    if (trace(last) != 0) std::abort();

    size_t len = last.size();
    if (rest.size() >= 2) {
        const size_t cut = wire::load_be16(rest.first<2>());
        if (cut != 0 && cut < len) len = cut;
        rest = rest.subspan(2);
    }
    auto copy = std::make_unique<uint8_t[]>(len);
    std::memcpy(copy.get(), last.data(), len);
    if (length_at_2 && (cfg & 0x10) != 0 && len >= 4)
        wire::store_be16(std::span<uint8_t, 2>(copy.get() + 2, 2), static_cast<uint16_t>(len));
    for (; rest.size() >= 3; rest = rest.subspan(3)) {
        const size_t off = wire::load_be16(rest.first<2>());
        copy[off % len] ^= rest[2];
    }
    trace(std::span<const uint8_t>(copy.get(), len));
    return 0;
}

} // namespace trace_fuzz
