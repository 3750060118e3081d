// SPDX-License-Identifier: BSD-2-Clause
// pfsyncgen: writing classic pcap files through libpcap, and the totals a collector should see.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "pfsyncgen.h"

namespace pfsyncgen {

namespace {

// Large stdio buffer: a big random capture is gigabytes of small writes.
constexpr size_t OUT_BUFFER = 1 << 20;

} // namespace

// On success c holds an open file, a dead pcap handle and a dumper, to be released by
// capture_close or capture_abandon. After false nothing is left to release. The caller must pass
// in a null dumper, because capture_abandon tests it even when pcap_open_dead fails before one is
// assigned.
bool capture_open(Capture &c, const std::string &path, int linktype) {
    c.path = path;
    c.to_stdout = (path == "-");
    c.file = c.to_stdout ? stdout : std::fopen(path.c_str(), "wb");
    if (c.file == nullptr) {
        std::fprintf(stderr, "pfsyncgen: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat sb;
    // Only a regular file may be unlinked after a failure; a device or FIFO given as the path
    // stays in place, as does standard output.
    c.remove_on_failure = !c.to_stdout && fstat(fileno(c.file), &sb) == 0 && S_ISREG(sb.st_mode);
    // The buffer has to be set before the first write to the stream, and pcap_dump_fopen already
    // writes the file header.
    std::setvbuf(c.file, nullptr, _IOFBF, OUT_BUFFER);
    c.dead = pcap_open_dead(linktype, static_cast<int>(MAX_FRAME));
    if (c.dead == nullptr) {
        std::fprintf(stderr, "pfsyncgen: pcap_open_dead failed\n");
        capture_abandon(c);
        return false;
    }
    c.dumper = pcap_dump_fopen(c.dead, c.file);
    if (c.dumper == nullptr) {
        std::fprintf(stderr, "pfsyncgen: %s: %s\n", path.c_str(), pcap_geterr(c.dead));
        capture_abandon(c);
        return false;
    }
    return true;
}

// Splits the time into seconds and microseconds: 2500000 becomes 2 s and 500000 us. wirelen is
// recorded apart from the captured size, so a frame can be stored cut short.
void capture_frame(Capture &c, uint64_t usec, std::span<const uint8_t> captured, uint32_t wirelen) {
    pcap_pkthdr h{};
    h.ts.tv_sec = static_cast<time_t>(usec / 1000000);
    h.ts.tv_usec = static_cast<suseconds_t>(usec % 1000000);
    h.caplen = static_cast<bpf_u_int32>(captured.size());
    h.len = wirelen;
    // pcap_dump has the shape of a capture callback, so the dumper travels as its user pointer.
    pcap_dump(reinterpret_cast<u_char *>(c.dumper), &h, captured.data());
}

bool capture_close(Capture &c) {
    // pcap_dump returns nothing, so failed frame writes surface only here: the flush pushes out
    // what is buffered, and ferror reports an error left by an earlier write.
    bool ok = pcap_dump_flush(c.dumper) == 0 && std::ferror(c.file) == 0;
    // Saved now because the close calls below may overwrite errno before it is printed.
    int err = errno;
    pcap_dump_close(c.dumper); // closes the file too
    pcap_close(c.dead);
    c.dumper = nullptr;
    c.dead = nullptr;
    c.file = nullptr;
    if (!ok) {
        std::fprintf(stderr, "pfsyncgen: %s: write failed: %s\n",
                     c.to_stdout ? "standard output" : c.path.c_str(), std::strerror(err));
        if (c.remove_on_failure) unlink(c.path.c_str());
    }
    return ok;
}

// Works from any stage of opening. Once a dumper exists it owns the file, so closing both would
// close the stream twice. Standard output without a dumper stays open.
void capture_abandon(Capture &c) {
    if (c.dumper != nullptr)
        pcap_dump_close(c.dumper);
    else if (c.file != nullptr && !c.to_stdout)
        std::fclose(c.file);
    if (c.dead != nullptr) pcap_close(c.dead);
    c.dumper = nullptr;
    c.dead = nullptr;
    c.file = nullptr;
    if (c.remove_on_failure) unlink(c.path.c_str());
}

namespace {

constexpr uint64_t M = 0xFFFFFFFFULL;

void add(FlowSums &s, uint64_t flows, uint64_t packets, uint64_t bytes) {
    s.flows += flows;
    s.packets += packets;
    s.bytes += bytes;
}

// printf has no conversion for 128-bit integers, so digits are written backwards from the end of
// buf. The largest value has 39 digits, which fits with the terminator, and the do-while makes
// zero print as "0".
void print_u128(FILE *out, const char *key, unsigned __int128 v) {
    char buf[48];
    char *p = buf + sizeof buf;
    *--p = '\0';
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    std::fprintf(out, "%s=%s\n", key, p);
}

void print_sums(FILE *out, const char *prefix, const FlowSums &s) {
    std::fprintf(out, "%s_flows=%" PRIu64 "\n", prefix, s.flows);
    std::string k = prefix;
    print_u128(out, (k + "_packets").c_str(), s.packets);
    print_u128(out, (k + "_bytes").c_str(), s.bytes);
}

// pf copies lan to gwy when it translates nothing; a family's unused address bytes stay 0.
bool translated(const pfsync_state &s) {
    size_t n = s.af == PFSYNC_AF_INET6 ? 16 : 4;
    return std::memcmp(s.lan.addr.addr8, s.gwy.addr.addr8, n) != 0 ||
           std::memcmp(s.lan.port, s.gwy.port, sizeof s.lan.port) != 0;
}

FlowSums sum_of(const FlowSums &a, const FlowSums &b) {
    return {a.flows + b.flows, a.packets + b.packets, a.bytes + b.bytes};
}

} // namespace

// captured must start at the pfsync header. Every call counts a frame, but only a delete message
// of the expected version, with at least one state and room for all it announces, counts further.
// With count 3 and bytes for two states, none is added.
void totals_add_frame(Totals &t, std::span<const uint8_t> captured) {
    t.frames++;
    if (captured.size() < PFSYNC_HDRLEN) return;
    const auto *h = reinterpret_cast<const pfsync_header *>(captured.data());
    size_t count = h->count;
    if (h->version != PFSYNC_VERSION || h->action != PFSYNC_ACT_DEL || count == 0 ||
        captured.size() < PFSYNC_HDRLEN + count * PFSYNC_STATELEN)
        return;
    t.messages++;
    const auto *st = reinterpret_cast<const pfsync_state *>(captured.data() + PFSYNC_HDRLEN);
    for (size_t i = 0; i < count; i++) {
        const pfsync_state &s = st[i];
        t.states++;
        if (s.af == PFSYNC_AF_INET)
            t.states_inet++;
        else if (s.af == PFSYNC_AF_INET6)
            t.states_inet6++;
        else
            t.states_other_af++;
        if (s.direction == PF_IN)
            t.states_in++;
        else if (s.direction == PF_OUT)
            t.states_out++;
        else
            t.states_other_dir++;
        uint64_t p[2] = {pf_counter64(s.packets[0]), pf_counter64(s.packets[1])};
        uint64_t b[2] = {pf_counter64(s.bytes[0]), pf_counter64(s.bytes[1])};
        // A state counts once here, however many of its four counters exceed 32 bits.
        if (p[0] > M || p[1] > M || b[0] > M || b[1] > M) t.big_states++;
        for (int d = 0; d < 2; d++) {
            // A direction without packets makes no flow, even if its byte counter is not zero.
            if (p[d] == 0) continue;
            if (s.af == PFSYNC_AF_INET || s.af == PFSYNC_AF_INET6) {
                add(d == 0 ? t.v9_fwd : t.v9_rev, 1, p[d], b[d]);
                // The forward record of an inbound state is ingress, of any other egress.
                bool ingress = (d == 0) == (s.direction == PF_IN);
                // For an inbound state, d = 0 goes to ingress and d = 1 to egress; for an outbound
                // one it is the reverse. Each flow lands in one of the two, so together they match
                // the fwd and rev sums.
                add(ingress ? t.v9_ingress : t.v9_egress, 1, p[d], b[d]);
                if (translated(s)) add(t.ipfix_translated, 1, p[d], b[d]);
            }
            if (s.af == PFSYNC_AF_INET) {
                // tallyd spreads a direction's counters evenly over the K pieces it needs
                // (K = the larger of ceil(p / M) and ceil(b / M)); a piece makes a flow when it
                // carries packets, which all K do unless p < K: then the first p pieces, one
                // packet each, and only their shares of the bytes.
                uint64_t k = std::max(p[d] / M + (p[d] % M != 0 ? 1 : 0),
                                      b[d] / M + (b[d] % M != 0 ? 1 : 0));
                // k is at least 1, since p[d] is not zero here, so the divisions by k below are
                // defined.
                uint64_t pieces = std::min(p[d], k);
                // The remainder of b / k goes out one byte each to the first pieces. With p = 2
                // and b = 8589934600, k is 3, each share is 2863311533 and 1 byte remains: 2 flows
                // carry 5726623067 bytes, and the third share is not counted.
                uint64_t bytes = p[d] >= k ? b[d] : p[d] * (b[d] / k) + std::min(p[d], b[d] % k);
                add(d == 0 ? t.v5_fwd : t.v5_rev, pieces, p[d], bytes);
            }
        }
    }
}

// For frames that should yield no flows: they enter the frame total and one of the two skip
// counters, but never messages or states.
void totals_add_skipped(Totals &t, bool noise) {
    t.frames++;
    (noise ? t.noise_frames : t.dropped_frames)++;
}

void totals_print(const Totals &t, FILE *out) {
    std::fprintf(out,
                 "frames=%" PRIu64 "\nmessages=%" PRIu64 "\nstates=%" PRIu64
                 "\nstates_inet=%" PRIu64 "\nstates_inet6=%" PRIu64 "\nstates_other_af=%" PRIu64
                 "\nstates_in=%" PRIu64 "\nstates_out=%" PRIu64 "\nstates_other_dir=%" PRIu64
                 "\nbig_states=%" PRIu64 "\n",
                 t.frames, t.messages, t.states, t.states_inet, t.states_inet6, t.states_other_af,
                 t.states_in, t.states_out, t.states_other_dir, t.big_states);
    print_sums(out, "v9_fwd", t.v9_fwd);
    print_sums(out, "v9_rev", t.v9_rev);
    print_sums(out, "v9", sum_of(t.v9_fwd, t.v9_rev));
    print_sums(out, "v9_ingress", t.v9_ingress);
    print_sums(out, "v9_egress", t.v9_egress);
    print_sums(out, "v5_fwd", t.v5_fwd);
    print_sums(out, "v5_rev", t.v5_rev);
    // Holds IPv4 states only, and one direction can add several flows, so these totals need not
    // match the v9 ones.
    print_sums(out, "v5", sum_of(t.v5_fwd, t.v5_rev));
    std::fprintf(out, "noise_frames=%" PRIu64 "\ndropped_frames=%" PRIu64 "\n", t.noise_frames,
                 t.dropped_frames);
    // IPFIX takes the same flows as version 9, counters unsplit.
    print_sums(out, "ipfix_fwd", t.v9_fwd);
    print_sums(out, "ipfix_rev", t.v9_rev);
    print_sums(out, "ipfix", sum_of(t.v9_fwd, t.v9_rev));
    // A subset of the ipfix flows above, not an addition to them.
    print_sums(out, "ipfix_translated", t.ipfix_translated);
}

} // namespace pfsyncgen
