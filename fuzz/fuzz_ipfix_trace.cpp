// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: the IPFIX message trace (ipfix_print_message) walking messages that the exporter
// built and the fuzzer then damaged: wrong message and set lengths, template field counts, set
// ids, cuts. Input: see trace_fuzz.h (bit 4 of the settings byte applies).
#include "ipfix.h"
#include "trace_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    trace_fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return trace_fuzz::one_input<IpfixExporter>(
        data, size, 10, true, [](const IpfixExporter &e) { return e.last_message(); },
        [](std::span<const uint8_t> m) {
            return m.size() >= sizeof(IPFIX_MESSAGE_HEADER) && m.size() <= IPFIX_MAX_MESSAGE &&
                   wire::load_be16(m.first<2>()) == IPFIX_VERSION &&
                   wire::load_be16(m.subspan<2, 2>()) == m.size();
        },
        [](std::span<const uint8_t> m) { return ipfix_print_message(m, 1); });
}
