// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: one captured frame through the daemon's intake (handle_frame) on any of the read
// link types, exported as NetFlow v1, v5, v9 or IPFIX, the debug trace on or off, with no export
// socket or through a loopback socket whose every datagram is then checked: its version, a
// record count within the limit of its version and, for v1/v5, a length of exactly header + 48 x
// count; a v9 datagram at most 1487 bytes long that the trace walks to its end; an IPFIX message
// at most 1452 bytes long whose length field is the datagram's and that the trace walks to its
// end. A frame the link step skips, or whose message is of another pfsync version, exports
// nothing; the latter ends the capture (status 1) on link type PFSYNC only.
//
// Input: one byte of settings, a link byte when settings bit 6 is set, then the frame. Settings:
// bits 0-1 the version (1, 5, 9, 10), bit 2 verbose, bits 3-4 the direction filter (any, in,
// out, any), bit 5 export through the loopback socket (otherwise there is none: v1/v5 then
// build nothing), bit 6 a link byte follows (otherwise the link type is PFSYNC), bit 7 with
// bits 3-4 both set (1 in 8 settings bytes): the interface lookups ask the kernel, as the
// daemon's do; otherwise the interface map of export_env.h answers them, with no system call.
// Link byte: bits 0-2 the link type (PFSYNC, EN10MB, LINUX_SLL, LINUX_SLL2, RAW, IPV4, NULL,
// LOOP).
//
// Counters are left as the fuzzer makes them: a v1/v5 record of counters near 2^64 is split
// until the chunk budget is spent, and the checks hold the records to that bound. The daemon's
// burst of 24,576 chunks would make one input slow under the sanitizers (two lookups a
// chunk, and with the kernel 127/8 is always asked), so this daemon's is FUZZ_CHUNKS for the
// whole input, without refill: enough for several full v1 and v5 datagrams of one state's
// chunks before the budget runs out, few enough that sending them does not make up most of an
// input's time.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon.h"
#include "export_env.h"
#include "exporter_testing.h"
#include "exporters.h"
#include "ipfix.h"
#include "log_testing.h"
#include "netflow_v1v5.h"
#include "pfsync.h"
#include "zeq.h"

namespace {

constexpr uint64_t FUZZ_CHUNKS = 128;

// The longest input: the settings and link bytes, the longest link header, an IPv4 header with
// 40 bytes of options and the longest pfsync message. scripts/fuzz.sh gives this target
// -max_len=61440.
constexpr size_t FUZZ_MAX_INPUT = 2 + LINK_MAX_HEADER + size_t{15} * 4 + PFSYNC_MAXLEN;
static_assert(FUZZ_MAX_INPUT == 61304 && FUZZ_MAX_INPUT <= 61440);

// The link byte's choice: every read link type, in the table's order. DLT_PFSYNC and DLT_RAW
// are the platform's values, as pcap_datalink() gives them.
constexpr int LINKS[8] = {DLT_PFSYNC, DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2,
                          DLT_RAW,    DLT_IPV4,   DLT_NULL,      DLT_LOOP};

// A fixed clock, so that a saved input replays the same: unix time 1700000100.25, uptime 100 s.
uint64_t fuzz_mono_ms = 0;
void fixed_source(timeval *wall, uint64_t *mono_ms) {
    *wall = {1700000100, 250000};
    *mono_ms = fuzz_mono_ms;
}

int sink_fd = -1;            // bound on 127.0.0.1, never connected
int export_fd = -1;          // connected to sink_fd
pcap_t *dead_pcap = nullptr; // what the fatal path asks to break out of

void open_sockets() {
    sink_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    export_fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (sink_fd < 0 || export_fd < 0) std::abort();
    int big = 8 << 20;
    setsockopt(sink_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(sink_fd, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        getsockname(sink_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        connect(export_fd, reinterpret_cast<sockaddr *>(&a), len) != 0)
        std::abort();
}

// Reads back every datagram the daemon sent for this input and holds it to its layout; the
// number read.
size_t check_datagrams(int version) {
    static uint8_t buf[65536];
    size_t n_read = 0;
    for (;; n_read++) {
        const ssize_t n = recv(sink_fd, buf, sizeof buf, 0);
        if (n < 0) return n_read;
        const auto len = static_cast<size_t>(n);
        if (len < 4 || wire::load_be16(std::span<const uint8_t, 2>(buf, 2)) != version)
            std::abort();
        const size_t count = wire::load_be16(std::span<const uint8_t, 2>(buf + 2, 2));
        if (version == 1 && (count == 0 || count > NF1_MAXFLOWS ||
                             len != sizeof(NF1_HEADER) + count * sizeof(NF1_FLOW)))
            std::abort();
        if (version == 5 && (count == 0 || count > NF5_MAXFLOWS ||
                             len != sizeof(NF5_HEADER) + count * sizeof(NF5_FLOW)))
            std::abort();
        if (version == 9 &&
            (count == 0 || len > ZEQ_MAX_PACKET || print_packet(std::span(buf, len), 1) != 0))
            std::abort();
        // For IPFIX the second field is the message length.
        if (version == 10 && (count != len || len > IPFIX_MAX_MESSAGE ||
                              ipfix_print_message(std::span(buf, len), 1) != 0))
            std::abort();
    }
}

// The daemons of the inputs, one whose lookups the map answers and one whose lookups ask the
// kernel, each with and without the send queue (the daemon queues unless it traces), kept for
// the process and renewed for every input to what a fresh one holds
// (export_env.h tells why), but for the lookup and the parts of a live capture (link watch,
// rebinder, statistics file), which the intake never uses. Without the announcement socket,
// which the intake never opens, the lookup that asks the kernel keeps no answer either. A member
// added to Daemon is renewed here too.
Daemon &renewed(bool asks_kernel, bool queued) {
    static Daemon *const daemons[2][2] = {
        {
            [] {
                auto *p = new Daemon;
                p->env.route.use_map(export_env::map());
                return p;
            }(),
            [] {
                auto *p = new Daemon;
                p->env.route.use_map(export_env::map());
                p->env.queue.enable();
                return p;
            }(),
        },
        {
            new Daemon,
            [] {
                auto *p = new Daemon;
                p->env.queue.enable();
                return p;
            }(),
        },
    };
    static Daemon fresh; // never changed (a const one would want a constructor of its own)
    Daemon *const d = daemons[asks_kernel][queued];
    export_env::renew(d->env);
    d->pcap = fresh.pcap;
    d->link = fresh.link;
    d->exporter.reset();
    d->live = fresh.live;
    d->follow.name = fresh.follow.name;
    d->follow.state = fresh.follow.state;
    d->follow.type_at_start = fresh.follow.type_at_start;
    d->follow.bound = fresh.follow.bound;
    d->follow.up = fresh.follow.up;
    d->fatal_status = fresh.fatal_status;
    d->intake = fresh.intake;
    d->claims = fresh.claims;
    return *d;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    set_log_sink([](int, const char *) {});
    open_sockets();
    dead_pcap = pcap_open_dead(LINKTYPE_PFSYNC, 65535);
    if (dead_pcap == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t cfg = data[0];
    static constexpr int versions[4] = {1, 5, 9, 10};
    static constexpr int directions[4] = {PF_INOUT, PF_IN, PF_OUT, PF_INOUT};
    const int version = versions[cfg & 3];
    size_t skip = 1;
    int dlt = DLT_PFSYNC;
    if ((cfg & 0x40) != 0) {
        if (size < 2) return 0;
        dlt = LINKS[data[1] & 7];
        skip = 2;
    }

    // A fresh daemon for every input: sequence numbers, templates and counters start over.
    const bool asks_kernel = (cfg & 0x98) == 0x98;
    const int verbose = (cfg >> 2) & 1;
    Daemon &d = renewed(asks_kernel, verbose == 0);
    d.pcap = dead_pcap;
    d.link = find_link_type(dlt);
    if (d.link == nullptr) std::abort();
    d.env.settings.version = version;
    d.env.settings.verbose = verbose;
    d.env.settings.direction = directions[(cfg >> 3) & 3];
    use_collector(d.env, (cfg & 0x20) != 0 ? export_fd : -1, "127.0.0.1");
    fuzz_mono_ms = 0;
    d.env.clock = Clock(fixed_source);
    d.env.clock.start_live();
    fuzz_mono_ms = 100000;
    d.env.v1v5.chunk_budget = ChunkBudget(FUZZ_CHUNKS, 0);
    d.exporter = find_exporter(version)(d.env);

    const size_t len = size - skip;
    // Exactly the frame's size, so that a read past the captured length is caught.
    auto frame = std::make_unique<uint8_t[]>(len);
    std::memcpy(frame.get(), data + skip, len);
    const std::span<const uint8_t> fspan(frame.get(), len);
    const RouteStats looked = d.env.route.stats();
    handle_frame(d, fspan, timeval{});
    d.exporter->flush();
    const size_t received = check_datagrams(version);
    // The socket outlives the input's collector, which takes it to have no segment size.
    if (!d.env.collectors.empty() && d.env.collectors[0].segment != 0) {
        const int none = 0;
        if (setsockopt(export_fd, SOL_UDP, UDP_SEGMENT, &none, sizeof none) != 0) std::abort();
    }

    // The link step on its own: a message inside the frame, or a skip that exports nothing.
    const LinkFrame lf = d.link->decode(fspan);
    const std::span<const uint8_t> msg = lf.message;
    if (lf.skip == LinkSkip::none &&
        (msg.data() < fspan.data() || msg.data() + msg.size() > fspan.data() + fspan.size()))
        std::abort();
    const Counters &c = d.env.counters;
    if (lf.skip != LinkSkip::none &&
        (c.link_skipped[static_cast<size_t>(lf.skip)] != 1 || c.states != 0 || received != 0))
        std::abort();
    const bool foreign =
        lf.skip == LinkSkip::none && msg.size() >= PFSYNC_HDRLEN && msg[0] != PFSYNC_VERSION;
    if ((foreign && !d.link->in_ip) != (d.fatal_status == 1)) std::abort();
    if (d.fatal_status != -1 && d.fatal_status != 1) std::abort();
    if (foreign && (c.states != 0 || received != 0 || c.other_version != 1)) std::abort();
    if (c.capped > c.states || c.datagrams + c.send_failed < received) std::abort();
    // Every state costs a chunk, and the first ones the rest of the frame's budget: at most two
    // records a chunk.
    if (version <= 5 && c.flows + c.flows_lost > 2 * (FUZZ_CHUNKS + c.states)) std::abort();
    // With the map every lookup is the map's, and the kernel is never asked; without, the map
    // answers none.
    const RouteStats &r = d.env.route.stats();
    const bool by_map =
        r.answered_map != looked.answered_map || r.map_uncovered != looked.map_uncovered;
    const bool by_kernel = r.asked_kernel != looked.asked_kernel || r.no_socket != looked.no_socket;
    if (asks_kernel ? by_map : by_kernel) std::abort();
    return 0;
}
