// SPDX-License-Identifier: BSD-2-Clause
// bench read floor: reads a capture file with libpcap and does nothing with the frames, the
// least that any reader of the same file must do: through a stdio buffer of 1 MiB, as the
// daemon reads it (stdio's own is the file's block size, 4 KiB a read).
//   pcap_read FILE        prints frames=N caplen_bytes=B
#include <cstdint>
#include <cstdio>
#include <pcap/pcap.h>
#include <vector>

namespace {

struct Counts {
    uint64_t frames = 0, bytes = 0;
};

// Touches only the header libpcap already filled in, so the loop costs what pcap_loop costs.
void count_frame(u_char *user, const pcap_pkthdr *h, const u_char *) {
    auto *c = reinterpret_cast<Counts *>(user); // the pointer handed to pcap_loop below
    c->frames++;
    c->bytes += h->caplen;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pcap_read FILE\n");
        return 2;
    }
    FILE *f = std::fopen(argv[1], "rb");
    if (f == nullptr) return perror(argv[1]), 1;
    std::vector<char> buffer(size_t{1} << 20);
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    char err[PCAP_ERRBUF_SIZE];
    pcap_t *p = pcap_fopen_offline(f, err);
    if (p == nullptr) {
        std::fprintf(stderr, "pcap_fopen_offline: %s\n", err);
        return 1;
    }
    Counts c;
    if (pcap_loop(p, -1, count_frame, reinterpret_cast<u_char *>(&c)) == -1) {
        std::fprintf(stderr, "pcap_loop: %s\n", pcap_geterr(p));
        return 1;
    }
    pcap_close(p);
    std::printf("frames=%llu\ncaplen_bytes=%llu\n", static_cast<unsigned long long>(c.frames),
                static_cast<unsigned long long>(c.bytes));
    return 0;
}
