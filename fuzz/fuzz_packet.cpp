// Fuzz target: the pfsync packet handler packet_cb fed arbitrary captured frames, exported as
// NetFlow v1, v5 or v9 with no export socket, the debug trace on or off.
//
// Input: one byte of settings, then the frame. Settings: bits 0-1 the NetFlow version (1, 5, 9,
// 9), bit 2 verbose, bits 3-4 the direction filter (any, in, out, any).
//
// Two things are steered around on purpose. A frame of 20 bytes or more whose first byte is not
// 3 ends the process (an unsupported pfsync version exits with status 1, as designed), so the
// version byte is forced to 3. And for v1/v5 a record with a counter of V is split into
// ceil(V / 0xFFFFFFFF) chunks, up to 2^32 of them for a counter near 2^64: the upper counter words
// are cut to two bits so that one input stays a few chunks long.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "log.h"
#include "pfsync.h"
#include "tallyd.h"
#include "zeq.h"

// Fixed clocks and a fresh v9 module for every input, so that a saved input replays the same.
static void fixed_clock(struct timeval *tv) { *tv = {1700000100, 250000}; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_sink = [](int, const char *) {};
    tallyd_clock = fixed_clock;
    zeq_set_clock(fixed_clock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t cfg = data[0];
    static constexpr uint32_t versions[4] = {1, 5, 9, 9};
    static constexpr int directions[4] = {PF_INOUT, PF_IN, PF_OUT, PF_INOUT};
    export_version = versions[cfg & 3];
    verbose_flag = (cfg >> 2) & 1;
    direction = directions[(cfg >> 3) & 3];
    netflow_socket = -1;
    start_time = {1700000000, 0};
    flows_exported = 0;
    zeq_reset();

    const size_t len = size - 1;
    // Exactly the frame's size, so that a read past the captured length is caught.
    auto frame = std::make_unique<uint8_t[]>(len);
    std::memcpy(frame.get(), data + 1, len);
    if (len >= 1) frame[0] = PFSYNC_VERSION;
    if (export_version != 9) {
        for (size_t off = PFSYNC_HDRLEN; off + PFSYNC_STATELEN <= len; off += PFSYNC_STATELEN) {
            for (size_t c : {offsetof(pfsync_state, packets), offsetof(pfsync_state, bytes)}) {
                frame[off + c] = 0, frame[off + c + 1] = 0, frame[off + c + 2] = 0;
                frame[off + c + 3] &= 3;
                frame[off + c + 8] = 0, frame[off + c + 9] = 0, frame[off + c + 10] = 0;
                frame[off + c + 11] &= 3;
            }
        }
    }

    pcap_pkthdr hdr{};
    hdr.caplen = static_cast<bpf_u_int32>(len);
    hdr.len = hdr.caplen;
    packet_cb(nullptr, &hdr, frame.get());
    return 0;
}
