// SPDX-License-Identifier: BSD-2-Clause
// The flow rule, written once for every exporter.
#include "flow.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Cuts text to n - 1 bytes so that the terminator fits; n of 0 must return first, since n - 1
// would wrap to a huge size.
void copy_text(char *buf, size_t n, const char *text) {
    if (n == 0) return;
    const size_t len = std::min(std::strlen(text), n - 1);
    std::memcpy(buf, text, len);
    buf[len] = '\0';
}

} // namespace

PassOver select_state(ExportEnv &env, const pfsync_state &s, const FlowRule &rule, StateEnds &out) {
    if (s.af != PFSYNC_AF_INET && !(rule.ipv6 && s.af == PFSYNC_AF_INET6)) {
        env.counters.skipped_af++;
        return PassOver::af;
    }
    if (rule.need_packets && !pf_counter_nonzero(s.packets[0]) &&
        !pf_counter_nonzero(s.packets[1])) {
        env.counters.skipped_silent++;
        return PassOver::silent;
    }
    const int want = env.settings.direction;
    if (want != PF_INOUT && want != s.direction) {
        env.counters.skipped_direction++;
        return PassOver::direction;
    }

    out.out_state = s.direction == PF_OUT;
    out.end[0] = out.out_state ? &s.lan : &s.ext;
    out.end[1] = out.out_state ? &s.ext : &s.lan;
    // Source first, then destination: both endpoints of every selected state are looked up.
    env.route.resolve_pair(out.end[0]->addr, out.end[1]->addr, s.af, out.index[0], out.index[1]);

    // 64 bits: a state older than 2^32 ms (49.7 days) must not wrap before the clamp. Nothing
    // starts before the exporter did.
    const uint64_t uptime = env.now.uptime_ms;
    out.start_ms = uptime - std::min<uint64_t>(uint64_t{pf_word(s.creation)} * 1000u, uptime);
    out.finish_ms = uptime;
    out.egress0 = s.direction == PF_IN ? 0 : 1;
    return PassOver::none;
}

bool state_translated(const pfsync_state &s) {
    // Each compare of a constant size: a few loads, not a call.
    const bool moved = s.af == PFSYNC_AF_INET
                           ? std::memcmp(s.gwy.addr.addr8, s.lan.addr.addr8, 4) != 0
                           : std::memcmp(s.gwy.addr.addr8, s.lan.addr.addr8, 16) != 0;
    return moved || std::memcmp(s.gwy.port, s.lan.port, sizeof s.lan.port) != 0;
}

PassOver derive_flows(ExportEnv &env, const pfsync_state &s, const FlowRule &rule,
                      StateFlows &out) {
    StateEnds e;
    if (const PassOver p = select_state(env, s, rule, e); p != PassOver::none) return p;
    const uint64_t uptime = env.now.uptime_ms;
    out.age_ms = uptime - e.start_ms;
    for (int d = 0; d < 2; d++) {
        Flow &f = out.flow[d];
        const bool fwd = d == 0;
        f.src = pf_host_of(*e.end[d]);
        f.dst = pf_host_of(*e.end[1 - d]);
        f.in_index = e.index[d];
        f.out_index = e.index[1 - d];
        f.packets = pf_counter64(s.packets[d]);
        f.bytes = pf_counter64(s.bytes[d]);
        f.start_ms = e.start_ms;
        f.finish_ms = e.finish_ms;
        f.proto = s.proto;
        f.egress = fwd ? e.egress0 : static_cast<uint8_t>(1 - e.egress0);
        f.from_lan = fwd == e.out_state;
        out.has[d] = f.packets != 0;
    }
    out.gwy = pf_host_of(s.gwy);
    out.translated = state_translated(s);
    return PassOver::none;
}

void format_pf_host(char *buf, size_t n, const pf_state_host *h, uint8_t af) {
    if (n == 0) return;
    if (af != PFSYNC_AF_INET && af != PFSYNC_AF_INET6) {
        copy_text(buf, n, "Unsupported address family");
        return;
    }
    const int host_af = af == PFSYNC_AF_INET ? AF_INET : AF_INET6;
    // The cap keeps a very large n from being cut to a wrong length by the cast.
    const auto len = static_cast<socklen_t>(std::min<size_t>(n, INT_MAX));
    // A buffer too short for the address makes inet_ntop fail, and the error text is then
    // truncated to fit.
    if (inet_ntop(host_af, h->addr.addr8, buf, len) == nullptr)
        copy_text(buf, n, std::strerror(errno));
}
