// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: the NetFlow v9 datagram trace (print_packet) walking datagrams that the exporter
// built and the fuzzer then damaged: wrong counts, flowset and template lengths, ids, cuts.
// Input: see trace_fuzz.h (bit 4 of the settings byte is unused: v9 carries no length).
#include "trace_fuzz.h"
#include "zeq.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    trace_fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return trace_fuzz::one_input<ZeqExporter>(
        data, size, 9, false, [](const ZeqExporter &e) { return e.last_datagram(); },
        [](std::span<const uint8_t> m) {
            return m.size() >= sizeof(ZEQ_PACKET_HEADER) && m.size() <= ZEQ_MAX_PACKET;
        },
        [](std::span<const uint8_t> m) { return print_packet(m, 1); });
}
