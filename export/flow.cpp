// SPDX-License-Identifier: BSD-2-Clause
// The flow rule, written once for every exporter.
#include "flow.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

void copy_text(char *buf, size_t n, const char *text) {
    if (n == 0) return;
    const size_t len = std::min(std::strlen(text), n - 1);
    std::memcpy(buf, text, len);
    buf[len] = '\0';
}

} // namespace

PassOver derive_flows(ExportEnv &env, const pfsync_state &s, const FlowRule &rule,
                      StateFlows &out) {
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

    const bool out_state = s.direction == PF_OUT;
    const pf_state_host lan = pf_host_of(s.lan);
    const pf_state_host ext = pf_host_of(s.ext);
    const pf_state_host &src = out_state ? lan : ext;
    const pf_state_host &dst = out_state ? ext : lan;
    // Source first, then destination: both endpoints of every selected state are looked up.
    const int src_idx = env.route.resolve(src.addr, s.af);
    const int dst_idx = env.route.resolve(dst.addr, s.af);

    // 64 bits: a state older than 2^32 ms (49.7 days) must not wrap before the clamp. Nothing
    // starts before the exporter did.
    const uint64_t uptime = env.now.uptime_ms;
    out.age_ms = std::min<uint64_t>(uint64_t{pf_word(s.creation)} * 1000u, uptime);
    const uint8_t forward_flag = s.direction == PF_IN ? 0 : 1;
    for (int d = 0; d < 2; d++) {
        Flow &f = out.flow[d];
        const bool fwd = d == 0;
        f.src = fwd ? src : dst;
        f.dst = fwd ? dst : src;
        f.in_index = fwd ? src_idx : dst_idx;
        f.out_index = fwd ? dst_idx : src_idx;
        f.packets = pf_counter64(s.packets[d]);
        f.bytes = pf_counter64(s.bytes[d]);
        f.start_ms = uptime - out.age_ms;
        f.finish_ms = uptime;
        f.proto = s.proto;
        f.egress = fwd ? forward_flag : static_cast<uint8_t>(1 - forward_flag);
        f.from_lan = fwd == out_state;
        out.has[d] = f.packets != 0;
    }
    out.gwy = pf_host_of(s.gwy);
    out.translated =
        std::memcmp(out.gwy.addr.addr8, lan.addr.addr8, s.af == PFSYNC_AF_INET ? 4 : 16) != 0 ||
        std::memcmp(out.gwy.port, lan.port, sizeof lan.port) != 0;
    return PassOver::none;
}

void format_pf_host(char *buf, size_t n, const pf_state_host *h, uint8_t af) {
    if (n == 0) return;
    if (af != PFSYNC_AF_INET && af != PFSYNC_AF_INET6) {
        copy_text(buf, n, "Unsupported address family");
        return;
    }
    const int host_af = af == PFSYNC_AF_INET ? AF_INET : AF_INET6;
    const auto len = static_cast<socklen_t>(std::min<size_t>(n, INT_MAX));
    if (inet_ntop(host_af, h->addr.addr8, buf, len) == nullptr)
        copy_text(buf, n, std::strerror(errno));
}
