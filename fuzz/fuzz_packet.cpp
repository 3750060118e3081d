// Fuzz target: the pfsync packet handler packet_cb fed arbitrary captured frames, exported as
// NetFlow v1, v5 or v9, the debug trace on or off, with no export socket or through a loopback
// socket whose every datagram is then checked: its version, a record count within the limit of
// its version and, for v1/v5, a length of exactly header + 48 x count; a v9 datagram at most
// 1487 bytes long that the trace walks to its end.
//
// Input: one byte of settings, then the frame. Settings: bits 0-1 the NetFlow version (1, 5, 9,
// 9), bit 2 verbose, bits 3-4 the direction filter (any, in, out, any), bit 5 export through
// the loopback socket (otherwise netflow_socket is -1: v1/v5 then build nothing).
//
// Two things are steered around on purpose. A frame of 20 bytes or more whose first byte is not
// 3 ends the process (an unsupported pfsync version exits with status 1, as designed), so the
// version byte is forced to 3. And for v1/v5 a record with a counter of V is split into about
// V / 0xFFFFFFFF chunks, up to 2^32 of them for a counter near 2^64, each a datagram: the upper
// counter words are cut to two bits so that one input stays a few chunks long.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "pfsync.h"
#include "tallyd.h"
#include "zeq.h"

// Fixed clocks and a fresh v9 module for every input, so that a saved input replays the same.
static void fixed_clock(struct timeval *tv) { *tv = {1700000100, 250000}; }

static int sink_fd = -1;   // bound on 127.0.0.1, never connected
static int export_fd = -1; // connected to sink_fd

static void open_sockets() {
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

// Reads back every datagram the daemon sent for this input and holds it to its layout.
static void check_datagrams(uint32_t version) {
    static uint8_t buf[65536];
    for (;;) {
        const ssize_t n = recv(sink_fd, buf, sizeof buf, 0);
        if (n < 0) return;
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
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_sink = [](int, const char *) {};
    tallyd_clock = fixed_clock;
    zeq_set_clock(fixed_clock);
    open_sockets();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t cfg = data[0];
    static constexpr uint32_t versions[4] = {1, 5, 9, 9};
    static constexpr int directions[4] = {PF_INOUT, PF_IN, PF_OUT, PF_INOUT};
    export_version = versions[cfg & 3];
    verbose_flag = (cfg >> 2) & 1;
    direction = directions[(cfg >> 3) & 3];
    netflow_socket = (cfg & 0x20) != 0 ? export_fd : -1;
    start_time = {1700000000, 0};
    flows_exported = 0;
    zeq_reset();

    const size_t len = size - 1;
    // Exactly the frame's size, so that a read past the captured length is caught.
    auto frame = std::make_unique<uint8_t[]>(len);
    std::memcpy(frame.get(), data + 1, len);
    if (len >= 1) frame[0] = PFSYNC_VERSION;
    if (export_version != 9) {
        for (size_t off = PFSYNC_HDRLEN; off + PFSYNC_STATELEN <= len; off += PFSYNC_STATELEN) {
            for (size_t c : {offsetof(pfsync_state, packets), offsetof(pfsync_state, bytes)}) {
                frame[off + c] = 0, frame[off + c + 1] = 0, frame[off + c + 2] = 0;
                frame[off + c + 3] &= 3;
                frame[off + c + 8] = 0, frame[off + c + 9] = 0, frame[off + c + 10] = 0;
                frame[off + c + 11] &= 3;
            }
        }
    }

    pcap_pkthdr hdr{};
    hdr.caplen = static_cast<bpf_u_int32>(len);
    hdr.len = hdr.caplen;
    packet_cb(nullptr, &hdr, frame.get());
    check_datagrams(export_version);
    return 0;
}
