// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: the interface map's reader and its ranges. The input is a map file's text. A
// map that is refused must say where, as "fuzz:LINE: "; a map that is read must answer every
// address with -1 or an index of 0..65535, and the same as the map of the same lines in the
// reverse order (the answer of the longest prefix cannot depend on where a line stands). The
// addresses asked are the input's own bytes, at every offset, in both families.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ifmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    InterfaceMap map;
    std::string err;
    if (!map.parse(text, "fuzz", err)) {
        if (err.rfind("fuzz:", 0) != 0 || err.size() < 7 || err[5] < '1' || err[5] > '9')
            std::abort();
        const uint8_t zero[16] = {};
        if (map.find(zero, true) != -1 || map.find(zero, false) != -1) std::abort();
        return 0;
    }
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos <= text.size();) {
        const size_t nl = std::min(text.find('\n', pos), text.size());
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    std::string reversed;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        reversed.append(*it).push_back('\n');
    InterfaceMap back;
    if (!back.parse(reversed, "fuzz", err) || back.entries() != map.entries()) std::abort();

    std::vector<uint8_t> probe(data, data + size);
    probe.resize(size + 16, 0xff);
    for (size_t i = 0; i < size; i++) {
        for (const bool v4 : {true, false}) {
            const int a = map.find(probe.data() + i, v4);
            if (a < -1 || a > 65535 || a != back.find(probe.data() + i, v4)) std::abort();
        }
    }
    return 0;
}
