// Fuzz target: the command line's text readers: read_number (atoi's grammar, saturating) checked
// against strtol, and the split of an -n argument into host and port checked by rebuilding the
// argument from the parts. The address lookup itself is not fuzzed: it would ask name servers.
//
// Input: one selector byte (even: number, odd: host and port), then the text, up to its first NUL.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log.h"
#include "tallyd.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_sink = [](int, const char *) {};
    return 0;
}

static void check_number(const std::string &text) {
    long ref = std::strtol(text.c_str(), nullptr, 10);
    if (ref > INT_MAX) ref = INT_MAX;
    if (ref < INT_MIN) ref = INT_MIN;
    if (read_number(text.c_str()) != ref) std::abort();
}

static void check_hostport(const std::string &text) {
    std::string copy = text;
    const char *host = nullptr;
    const char *port = nullptr;
    const bool ok = split_hostport(copy.data(), &host, &port);
    const size_t colon = text.rfind(':');
    if (!ok) {
        // Refused: no colon, nothing after the last one, or nothing before it.
        if (colon != std::string::npos && colon + 1 < text.size() && colon > 0) {
            const std::string h = text.substr(0, colon);
            if (h != "[]") std::abort();
        }
        return;
    }
    const char *lo = copy.data();
    const char *hi = copy.data() + copy.size();
    if (host < lo || host >= hi || port < lo || port >= hi) std::abort();
    const std::string h(host), p(port);
    if (h.empty() || p.empty() || p.find(':') != std::string::npos) std::abort();
    const std::string bracketed = "[" + h + "]:" + p;
    const std::string plain = h + ":" + p;
    const bool had_brackets =
        text.size() >= 2 && text[0] == '[' && colon >= 2 && text[colon - 1] == ']';
    if (text != (had_brackets ? bracketed : plain)) std::abort();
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
