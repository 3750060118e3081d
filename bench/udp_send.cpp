// SPDX-License-Identifier: BSD-2-Clause
// bench send floor: sends datagrams of given sizes on a connected UDP socket and nothing else,
// the least that an exporter of the same datagrams must do with one send each (a segmented
// send of several datagrams costs less).
//   udp_send PORT SIZES_FILE   SIZES_FILE: "size count" lines (as the sink writes them)
// The datagrams go out interleaved by size in proportion to their counts, one send each.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: udp_send PORT SIZES_FILE\n");
        return 2;
    }
    struct Size {
        size_t len;
        unsigned long long left;
    };
    std::vector<Size> sizes;
    FILE *f = std::fopen(argv[2], "r");
    if (f == nullptr) return perror(argv[2]), 1;
    size_t len;
    unsigned long long count, total = 0;
    while (std::fscanf(f, "%zu %llu", &len, &count) == 2)
        if (count > 0) {
            sizes.push_back({len, count});
            total += count;
        }
    std::fclose(f);

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return perror("socket"), 1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return perror("connect"), 1;

    static uint8_t buf[65536];
    unsigned long long sent = 0, failed = 0, bytes = 0;
    // Round robin over the sizes still owed, so large and small datagrams mix as in a real run.
    while (sent + failed < total) {
        for (Size &s : sizes) {
            if (s.left == 0) continue;
            s.left--;
            if (send(fd, buf, s.len, 0) < 0) {
                failed++;
            } else {
                sent++;
                bytes += s.len;
            }
        }
    }
    std::printf("sent=%llu\nfailed=%llu\nbytes=%llu\n", sent, failed, bytes);
    return failed == 0 ? 0 : 1;
}
