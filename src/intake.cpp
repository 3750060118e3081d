// pfsync intake: the capture callback that checks pfsync v3 frames, keeps deletion messages and
// hands their state records to the exporters, splitting 64-bit counters for NetFlow v1 and v5.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "tallyd.h"
#include "zeq.h"

namespace {

// The largest value a v1/v5 record's 32-bit counter can carry.
constexpr uint64_t M = 0xFFFFFFFF;

// Each chunk costs a datagram of its own, so a record is split into at most 2^20 chunks:
// counters up to 4.5 x 10^15 (days of a 100 Gbit/s connection) go out whole, while a frame
// with counters near 2^64 (damaged or forged) cannot hold the capture for hours.
constexpr uint64_t MAX_SPLIT = (uint64_t{1} << 20) * M;

uint64_t chunks_for(uint64_t v) { return (v + M - 1) / M; }

void set_counter(pf_counter &c, uint32_t v) {
    wire::store_be32(std::span<uint8_t, 4>(c[0]), 0);
    wire::store_be32(std::span<uint8_t, 4>(c[1]), v);
}

// Share k of V spread over K chunks: floor(V / K) each, the first V mod K chunks one more, so
// the shares add up to V. Chunks from K on carry nothing.
uint32_t share(uint64_t v, uint64_t chunks, uint64_t k) {
    if (k >= chunks) return 0;
    return static_cast<uint32_t>(v / chunks + (k < v % chunks ? 1 : 0));
}

// Passes one record whose counters do not all fit in 32 bits as chunks of one record each.
// Each direction's two counters are spread evenly over the chunks that direction needs: taking
// off whole steps of M from every counter on its own would leave a chunk with bytes but no
// packets, and the exporters build a flow only from a non-zero packet count, so those bytes
// would be lost. A real state has at least as many packets as chunks (a packet carries at most
// 65,535 bytes), so every chunk that carries bytes carries packets too.
void pass_chunks(const pfsync_state &s, flow_sink_fn pass) {
    uint64_t packets[2], bytes[2], need[2];
    bool capped = false;
    for (int d = 0; d < 2; d++) {
        packets[d] = pf_counter64(s.packets[d]);
        bytes[d] = pf_counter64(s.bytes[d]);
        if (packets[d] > MAX_SPLIT || bytes[d] > MAX_SPLIT) capped = true;
        packets[d] = std::min(packets[d], MAX_SPLIT);
        bytes[d] = std::min(bytes[d], MAX_SPLIT);
        need[d] = std::max(chunks_for(packets[d]), chunks_for(bytes[d]));
    }
    if (capped)
        logmsg(LOG_WARNING, "pfsync state counters above %llu, capped",
               static_cast<unsigned long long>(MAX_SPLIT));
    const uint64_t chunks = std::max(need[0], need[1]);
    for (uint64_t k = 0; k < chunks; k++) {
        pfsync_state st1;
        std::memcpy(&st1, &s, sizeof st1);
        for (int d = 0; d < 2; d++) {
            set_counter(st1.packets[d], share(packets[d], need[d], k));
            set_counter(st1.bytes[d], share(bytes[d], need[d], k));
        }
        pass(&st1, 1, &flows_exported);
    }
}

bool fits_32(const pfsync_state &s) {
    for (int d = 0; d < 2; d++)
        if (pf_word(s.packets[d][0]) != 0 || pf_word(s.bytes[d][0]) != 0) return false;
    return true;
}

} // namespace

void pass_split_states(const pfsync_state *st, unsigned count, flow_sink_fn pass) {
    unsigned run = 0; // records just before st[i] that fit and are not yet passed on
    unsigned i = 0;
    for (; i < count; i++) {
        if (fits_32(st[i])) {
            run++;
            continue;
        }
        if (run > 0) {
            pass(&st[i - run], run, &flows_exported);
            run = 0;
        }
        pass_chunks(st[i], pass);
    }
    if (run > 0) pass(&st[i - run], run, &flows_exported);
}

void packet_cb(u_char *, const struct pcap_pkthdr *phdr, const u_char *pkt) {
    const size_t caplen = phdr->caplen;
    if (caplen < PFSYNC_HDRLEN) {
        logmsg(LOG_WARNING, "Runt pfsync packet header");
        return;
    }
    pfsync_header ph;
    std::memcpy(&ph, pkt, sizeof ph);
    if (ph.version != PFSYNC_VERSION) {
        logmsg(LOG_WARNING, "Unsupported pfsync version %d, exiting", ph.version);
        std::exit(1); // the normal exit, so that the PID file clean-up runs
    }
    if (ph.count == 0) {
        logmsg(LOG_WARNING, "Empty pfsync packet");
        return;
    }
    if (ph.action != PFSYNC_ACT_DEL) return;
    if (caplen < PFSYNC_HDRLEN + PFSYNC_STATELEN * ph.count) {
        logmsg(LOG_WARNING, "Runt pfsync packet");
        return;
    }
    resolve_interface_begin_frame(); // kept interface answers: hear route changes once a frame
    // pfsync_state is made of byte arrays only (alignment 1, no padding, the wire's offsets),
    // so the records are read in place in the captured bytes; the length was checked above.
    const auto *st = reinterpret_cast<const pfsync_state *>(pkt + PFSYNC_HDRLEN);
    if (export_version == 9) {
        send_flow(st, ph.count, &flows_exported);
        return;
    }
    pass_split_states(st, ph.count, send_flow);
}
