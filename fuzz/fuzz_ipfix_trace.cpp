// Fuzz target: the IPFIX message trace (ipfix_print_message) walking messages that the exporter
// built and the fuzzer then damaged: wrong message and set lengths, template field counts, set
// ids, cuts.
//
// Input: a settings byte (bit 0 the exporter's own trace, bit 1 templates in every message, bits
// 2-3 the direction filter, bit 4 a cut message gets its length field set to the cut length, so
// the walk goes past the header), a record count, that many 240-byte pfsync state records, a
// 2-byte length to cut the message to (0: keep it whole) and (2-byte offset, xor value) triples.
// The records are built into messages by a fresh IPFIX exporter with no socket; the last one is
// copied into a buffer of its own exact length, damaged, and traced with verbose on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "ipfix.h"
#include "log.h"
#include "pfsync.h"

namespace {

// A fixed clock: unix time 1700000100.25, uptime 100250 ms.
uint64_t fuzz_mono_ms = 0;
void fixed_source(timeval *wall, uint64_t *mono_ms) {
    *wall = {1700000100, 250000};
    *mono_ms = fuzz_mono_ms;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_sink = [](int, const char *) {};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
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
    ExportEnv env;
    env.settings.version = 10;
    env.settings.verbose = cfg & 1;
    env.settings.direction = directions[(cfg >> 2) & 3];
    env.settings.refresh_minutes = every ? 0 : 1000000;
    env.settings.refresh_packets = every ? 1 : 1000000;
    env.settings.source_id = 0x5a5a;
    fuzz_mono_ms = 0;
    env.clock = Clock(fixed_source);
    env.clock.start_live();
    fuzz_mono_ms = 100250;
    env.now = env.clock.read({});
    IpfixExporter ipfix(env);
    for (size_t i = 0; i < n; i++)
        ipfix.add_state(states[i]);
    ipfix.flush();

    const std::span<const uint8_t> last = ipfix.last_message();
    if (last.empty()) return 0; // no state was taken
    if (last.size() < sizeof(IPFIX_MESSAGE_HEADER) || last.size() > IPFIX_MAX_MESSAGE ||
        wire::load_be16(last.first<2>()) != IPFIX_VERSION ||
        wire::load_be16(last.subspan<2, 2>()) != last.size())
        std::abort();
    // An undamaged message is walked to its end without complaint.
    if (ipfix_print_message(last, 1) != 0) std::abort();

    size_t len = last.size();
    if (rest.size() >= 2) {
        const size_t cut = wire::load_be16(rest.first<2>());
        if (cut != 0 && cut < len) len = cut;
        rest = rest.subspan(2);
    }
    auto copy = std::make_unique<uint8_t[]>(len);
    std::memcpy(copy.get(), last.data(), len);
    if ((cfg & 0x10) != 0 && len >= 4)
        wire::store_be16(std::span<uint8_t, 2>(copy.get() + 2, 2), static_cast<uint16_t>(len));
    for (; rest.size() >= 3; rest = rest.subspan(3)) {
        const size_t off = wire::load_be16(rest.first<2>());
        copy[off % len] ^= rest[2];
    }
    ipfix_print_message(std::span<const uint8_t>(copy.get(), len), 1);
    return 0;
}
