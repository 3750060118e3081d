// bench sink: a UDP receiver on 127.0.0.1 that counts datagrams, bytes and NetFlow records as
// fast as the kernel hands them over, so that it is never what limits a sender.
//
//   sink [-p PORT] [-s SIZES_FILE]
// Prints "port=N" once bound (port 0 picks one). It polls without sleeping (one core busy while
// it runs). On SIGUSR1 it drains until the socket has been quiet for 200 ms, then prints its
// counts (key=value lines) and exits; SIGTERM stops it at once.
// SIZES_FILE receives one "size count" line per datagram length seen, for the send floor.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t draining = 0;
volatile std::sig_atomic_t stopping = 0;

constexpr unsigned batch = 256;
constexpr size_t max_len = 65536;

uint8_t bufs[batch][max_len];
uint64_t sizes[max_len + 1];

} // namespace

int main(int argc, char **argv) {
    int port = 0;
    const char *sizes_file = nullptr;
    for (int opt; (opt = getopt(argc, argv, "p:s:")) != -1;) {
        if (opt == 'p')
            port = std::atoi(optarg);
        else if (opt == 's')
            sizes_file = optarg;
        else
            return 2;
    }
    std::signal(SIGUSR1, [](int) { draining = 1; });
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return perror("socket"), 1;
    // As root the limit of net.core.rmem_max does not apply; 512 MiB holds several seconds of
    // any sender here even if this process is descheduled for a while.
    int rcvbuf = 512 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return perror("bind"), 1;
    socklen_t sl = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &sl);
    std::printf("port=%u\n", ntohs(sa.sin_port));
    std::fflush(stdout);

    static mmsghdr msgs[batch];
    static iovec iov[batch];
    static char ctl[batch][CMSG_SPACE(sizeof(uint32_t))];
    uint64_t datagrams = 0, bytes = 0, records = 0, template_datagrams = 0, v9_datagrams = 0;
    uint32_t dropped = 0;
    // The sink never sleeps while it waits: a sleeping receiver would make every send pay for
    // its wake-up (an inter-processor interrupt), which a collector on another host never costs.
    // Once told to drain, 200 ms without a datagram ends it.
    timespec quiet_since{};
    for (;;) {
        if (stopping) break;
        for (unsigned i = 0; i < batch; i++) {
            iov[i] = {bufs[i], max_len};
            msgs[i].msg_hdr = msghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = ctl[i];
            msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
        }
        const int got = recvmmsg(fd, msgs, batch, MSG_DONTWAIT, nullptr);
        if (got <= 0) {
            if (draining) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                if (quiet_since.tv_sec == 0) quiet_since = now;
                const long ms = (now.tv_sec - quiet_since.tv_sec) * 1000 +
                                (now.tv_nsec - quiet_since.tv_nsec) / 1000000;
                if (ms >= 200) break;
            }
            continue;
        }
        quiet_since = timespec{};
        for (int i = 0; i < got; i++) {
            const size_t len = msgs[i].msg_len;
            const uint8_t *d = bufs[i];
            datagrams++;
            bytes += len;
            sizes[len]++;
            if (len >= 4) records += static_cast<unsigned>(d[2] << 8 | d[3]);
            if (len >= 24 && d[0] == 0 && d[1] == 9) {
                v9_datagrams++;
                if (d[20] == 0 && d[21] == 0) template_datagrams++;
            }
            for (cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
                 c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                    std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        }
    }
    std::printf("datagrams=%llu\nbytes=%llu\nrecords=%llu\nv9_datagrams=%llu\n"
                "template_datagrams=%llu\ndropped=%u\n",
                static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(v9_datagrams),
                static_cast<unsigned long long>(template_datagrams), dropped);
    if (sizes_file != nullptr) {
        FILE *f = std::fopen(sizes_file, "w");
        if (f == nullptr) return perror(sizes_file), 1;
        for (size_t len = 0; len <= max_len; len++)
            if (sizes[len] != 0)
                std::fprintf(f, "%zu %llu\n", len, static_cast<unsigned long long>(sizes[len]));
        std::fclose(f);
    }
    return 0;
}
