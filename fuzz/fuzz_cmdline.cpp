// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: the command line's text readers: read_number (atoi's grammar, saturating) checked
// against strtol, and the split of an -n argument into host and port checked against a split
// worked out apart (brackets, the last colon, numeric ports within 1..65535). The address
// lookup itself is not fuzzed: it would ask name servers.
//
// Input: one selector byte (even: number, odd: host and port), then the text, up to its first NUL.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmdline.h"
#include "log_testing.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    set_log_sink([](int, const char *) {});
    return 0;
}

static void check_number(const std::string &text) {
    long ref = std::strtol(text.c_str(), nullptr, 10);
    if (ref > INT_MAX) ref = INT_MAX;
    if (ref < INT_MIN) ref = INT_MIN;
    if (read_number(text.c_str()) != ref) std::abort();
}

// A numeric port the resolver would take modulo 65536, or as 0.
static bool numeric_out_of_range(const std::string &p) {
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) return false;
    const size_t first = p.find_first_not_of('0');
    if (first == std::string::npos) return true; // 0
    const std::string digits = p.substr(first);
    return digits.size() > 5 || std::stoul(digits) > 65535;
}

// What split_hostport must make of text, worked out on its own: accepted with host and port,
// or refused.
static bool expected_split(const std::string &text, std::string &host, std::string &port) {
    if (!text.empty() && text[0] == '[') {
        // A bracketed host ends at the first ']', and only a colon may follow it.
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    return !host.empty() && !port.empty() && !numeric_out_of_range(port);
}

static void check_hostport(const std::string &text) {
    std::string copy = text;
    const char *host = nullptr;
    const char *port = nullptr;
    const bool ok = split_hostport(copy.data(), &host, &port);
    std::string want_host, want_port;
    if (ok != expected_split(text, want_host, want_port)) std::abort();
    if (!ok) return;
    // Both parts point into the argument, split in place.
    const char *lo = copy.data();
    const char *hi = copy.data() + copy.size();
    if (host < lo || host >= hi || port < lo || port >= hi) std::abort();
    if (want_host != host || want_port != port) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1),
                           strnlen(reinterpret_cast<const char *>(data + 1), size - 1));
    if ((data[0] & 1) == 0)
        check_number(text);
    else
        check_hostport(text);
    return 0;
}
