// SPDX-License-Identifier: BSD-2-Clause
// bench sink: a UDP receiver on 127.0.0.1 that counts datagrams, bytes and NetFlow records as
// fast as the kernel hands them over, so that it is never what limits a sender.
//
//   sink [-p PORT] [-s SIZES_FILE] [-f FULL_SIZES_FILE]
// Prints "port=N" once bound (port 0 picks one). It polls without sleeping (one core busy while
// it runs). On SIGUSR1 it drains until the socket has been quiet for 200 ms, then prints its
// counts (key=value lines) and exits; SIGTERM stops it at once.
// SIZES_FILE receives one "size count" line per datagram length seen, for the send floor.
// FULL_SIZES_FILE receives the same for the records received packed into full datagrams: v5
// with 30 records each, v9 a datagram per template filled up to 1472 bytes, a record placed
// only while the datagram's exact length with it fits (the records and template refreshes of
// the received stream, in its order), IPFIX a message per template filled up to 1452 bytes, a
// state placed only while its own room fits (the records and template sets of the received
// stream, in its order).
// data_records counts flow records only: v5 and v9 records without templates, IPFIX data
// records (their lengths from the templates received).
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

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The received v9 records packed anew as the exporter packs them: a datagram per template, each
// with one data flowset, a record placed only while the datagram's exact length with it (the
// header, the template flowset when it carries the templates, the flowset header, its records,
// pad bytes to a multiple of 4) stays within 1472 bytes, the most one IPv4 packet of a 1500-byte
// link carries (the sink is reached over IPv4). Every record is placed on its own: the two
// records of a two-way state go to the ingress and egress templates. The templates go into the
// first datagram begun and into the one begun after each template flowset received.
class V9Packer {
  public:
    static constexpr size_t max_packet = 1472, header = 20, set_header = 4, template_set = 212;
    static constexpr int unknown = -1;

    // The lane of a data template id (its place in the table below), unknown for an id the
    // exporter never sends.
    static int lane_of(uint16_t id) {
        for (size_t i = 0; i < lanes; i++)
            if (templates[i].id == id) return static_cast<int>(i);
        return unknown;
    }
    static size_t record_length(int lane) { return templates[lane].len; }
    void template_seen() { templates_pending_ = true; }
    void record(int lane) {
        Lane &l = lanes_[lane];
        const size_t len = templates[lane].len;
        if (!l.open) {
            begin(l);
        } else if ((l.written + len + 3) / 4 * 4 > max_packet) {
            close(l);
            begin(l);
        }
        l.written += len;
    }
    void finish() {
        for (Lane &l : lanes_)
            if (l.open) close(l);
    }
    uint64_t sizes[65536 + 1] = {};

  private:
    struct Template {
        uint16_t id;
        size_t len;
    };
    // IPv4 and IPv6, ingress and egress; egress with the counters in the ingress fields (-I).
    static constexpr Template templates[] = {{512, 42},  {513, 42},  {515, 42},
                                             {7168, 66}, {7169, 66}, {7171, 66}};
    static constexpr size_t lanes = sizeof templates / sizeof templates[0];
    struct Lane {
        bool open = false;
        size_t written = 0;
    };
    // A datagram opens with its data flowset's header: it holds no other.
    void begin(Lane &l) {
        l.open = true;
        l.written = header + set_header;
        if (templates_pending_) l.written += template_set;
        templates_pending_ = false;
    }
    void close(Lane &l) {
        const size_t len = (l.written + 3) / 4 * 4;
        sizes[len < 65536 ? len : 65536]++;
        l.open = false;
    }
    Lane lanes_[lanes];
    bool templates_pending_ = true;
};

// The received IPFIX data records packed anew as the exporter packs them: a message per
// template, each with one data set, filled up to 1452 bytes, the template set in the first
// message begun and in the one begun after each received template set. A record is placed only
// while its room fits, as the exporter decides it: the pad bytes of the set it closes and the
// header of a new one (none when it joins the open set), the record and the pad bytes of its
// set; the two records of a state may lie in two messages.
class IpfixPacker {
  public:
    static constexpr size_t max_message = 1452, header = 16, set_header = 4, template_set = 244;
    static constexpr int no_direction = -1;

    void message_begins() {}
    void template_seen() { templates_pending_ = true; }
    // direction: the record's flowDirection byte (no_direction when its template has none),
    // which the packing no longer needs.
    void record(uint16_t id, size_t len, int /*direction*/) {
        Lane &l = lanes_[id];
        const size_t room = (l.has_set ? 0 : 3 + set_header) + len + 3;
        if (!l.open) {
            begin(l);
        } else if (l.written + room > max_message) {
            close(l);
            begin(l);
        }
        if (!l.has_set) {
            l.has_set = true;
            l.set_len = set_header;
            l.written += set_header;
        }
        l.set_len += len;
        l.written += len;
    }
    void set_ends() {}
    void finish() {
        for (Lane &l : lanes_)
            if (l.open) close(l);
    }
    uint64_t sizes[65536 + 1] = {};

  private:
    // A message being filled with the records of one template, in one data set.
    struct Lane {
        bool open = false, has_set = false;
        size_t written = 0, set_len = 0;
    };
    void begin(Lane &l) {
        l.open = true;
        l.has_set = false;
        l.written = header;
        if (templates_pending_) l.written += template_set;
        templates_pending_ = false;
    }
    void close(Lane &l) {
        if (l.has_set) l.written += (4 - l.set_len % 4) % 4;
        sizes[l.written < 65536 ? l.written : 65536]++;
        l.open = false;
    }
    Lane lanes_[65536]; // by template id
    bool templates_pending_ = true;
};

V9Packer v9_packer;
IpfixPacker ipfix_packer;
uint64_t v5_records = 0, v1_records = 0;

// Data record lengths of the IPFIX templates seen (0: unknown or of variable length), and
// where in their records the flowDirection byte is (-1: none).
uint16_t ipfix_len[65536];
int32_t ipfix_direction_at[65536];

// Flow records of one v9 datagram (fed to the packer); its template flowsets counted apart.
uint64_t v9_data(const uint8_t *d, size_t len, bool &templates) {
    uint64_t n = 0;
    for (size_t off = 20; off + 4 <= len;) {
        const uint16_t id = be16(d + off), fl = be16(d + off + 2);
        if (fl < 4 || off + fl > len) break;
        if (id == 0) {
            templates = true;
            v9_packer.template_seen();
        } else if (const int lane = V9Packer::lane_of(id); lane != V9Packer::unknown) {
            const size_t rl = V9Packer::record_length(lane);
            for (size_t k = 0; k < (fl - 4u) / rl; k++, n++)
                v9_packer.record(lane);
        }
        off += fl;
    }
    return n;
}

// Records of one IPFIX datagram: template records (and the lengths they give) and data records
// (fed to the packer).
uint64_t ipfix_records(const uint8_t *d, size_t len, bool &templates, uint64_t &data) {
    uint64_t all = 0;
    ipfix_packer.message_begins();
    for (size_t off = 16; off + 4 <= len;) {
        const uint16_t id = be16(d + off), sl = be16(d + off + 2);
        if (sl < 4 || off + sl > len) break;
        const uint8_t *p = d + off + 4, *end = d + off + sl;
        if (id == 2) {
            templates = true;
            ipfix_packer.template_seen();
            while (p + 4 <= end) {
                const uint16_t tid = be16(p), fields = be16(p + 2);
                p += 4;
                unsigned rl = 0;
                int32_t direction_at = IpfixPacker::no_direction;
                for (unsigned k = 0; k < fields && p + 4 <= end; k++) {
                    const uint16_t fid = be16(p), fl = be16(p + 2);
                    p += (fid & 0x8000) ? 8 : 4;
                    if (fid == 61 && fl == 1 && rl < 65535) // flowDirection
                        direction_at = static_cast<int32_t>(rl);
                    rl = (fl == 65535 || rl == 65535) ? 65535 : rl + fl;
                }
                ipfix_len[tid] = rl < 65535 ? static_cast<uint16_t>(rl) : 0;
                ipfix_direction_at[tid] = direction_at;
                all++;
            }
        } else if (id >= 256 && ipfix_len[id] != 0) {
            const size_t rl = ipfix_len[id];
            const uint64_t n = (sl - 4u) / rl;
            const int32_t at = ipfix_direction_at[id];
            for (uint64_t k = 0; k < n; k++)
                ipfix_packer.record(id, rl, at == IpfixPacker::no_direction ? at : p[k * rl + at]);
            ipfix_packer.set_ends();
            data += n;
            all += n;
        }
        off += sl;
    }
    return all;
}

void write_sizes(const char *name, const uint64_t *counts) {
    FILE *f = std::fopen(name, "w");
    if (f == nullptr) {
        perror(name);
        std::exit(1);
    }
    for (size_t len = 0; len <= 65536; len++)
        if (counts[len] != 0)
            std::fprintf(f, "%zu %llu\n", len, static_cast<unsigned long long>(counts[len]));
    std::fclose(f);
}

volatile std::sig_atomic_t draining = 0;
volatile std::sig_atomic_t stopping = 0;

constexpr unsigned batch = 256;
constexpr size_t max_len = 65536;

uint8_t bufs[batch][max_len];
uint64_t sizes[max_len + 1];

} // namespace

int main(int argc, char **argv) {
    int port = 0;
    const char *sizes_file = nullptr, *full_file = nullptr;
    for (int opt; (opt = getopt(argc, argv, "p:s:f:")) != -1;) {
        if (opt == 'p')
            port = std::atoi(optarg);
        else if (opt == 's')
            sizes_file = optarg;
        else if (opt == 'f')
            full_file = optarg;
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
    uint64_t data_records = 0, ipfix_datagrams = 0;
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
            const unsigned version = len >= 4 ? be16(d) : 0;
            bool templates = false;
            if (version == 10) {
                ipfix_datagrams++;
                records += ipfix_records(d, len, templates, data_records);
            } else if (len >= 4) {
                const unsigned count = be16(d + 2);
                records += count;
                if (version == 9 && len >= 20) {
                    v9_datagrams++;
                    data_records += v9_data(d, len, templates);
                } else {
                    data_records += count;
                    (version == 5 ? v5_records : v1_records) += count;
                }
            }
            if (templates) template_datagrams++;
            for (cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
                 c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL)
                    std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
        }
    }
    // Full datagrams of the same records: v5 30 a datagram (v1 24), v9 and IPFIX as packed above.
    v9_packer.finish();
    ipfix_packer.finish();
    uint64_t *full = v9_packer.sizes;
    for (size_t len = 0; len <= max_len; len++)
        full[len] += ipfix_packer.sizes[len];
    const auto pack = [full](uint64_t n, size_t hdr, size_t per) {
        full[hdr + 48 * per] += n / per;
        if (n % per != 0) full[hdr + 48 * (n % per)]++;
    };
    pack(v5_records, 24, 30);
    pack(v1_records, 16, 24);
    uint64_t full_datagrams = 0;
    for (size_t len = 0; len <= max_len; len++)
        full_datagrams += full[len];
    std::printf("datagrams=%llu\nbytes=%llu\nrecords=%llu\ndata_records=%llu\nv9_datagrams=%llu\n"
                "ipfix_datagrams=%llu\ntemplate_datagrams=%llu\nfull_datagrams=%llu\ndropped=%u\n",
                static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(data_records),
                static_cast<unsigned long long>(v9_datagrams),
                static_cast<unsigned long long>(ipfix_datagrams),
                static_cast<unsigned long long>(template_datagrams),
                static_cast<unsigned long long>(full_datagrams), dropped);
    if (sizes_file != nullptr) write_sizes(sizes_file, sizes);
    if (full_file != nullptr) write_sizes(full_file, full);
    return 0;
}
