// SPDX-License-Identifier: BSD-2-Clause
// bench injector: writes the frames of an Ethernet capture (pfsyncgen --link ethernet) onto an
// interface through an AF_PACKET socket, paced by the clock to a number of pfsync states a
// second, in sendmmsg batches. The capture is sent over and over until the run's states are out.
//   inject -i IFACE -r CAPTURE -R STATES_PER_S -t SECONDS [-b BATCH] [-T THREADS]
// With THREADS > 1 each thread has a socket of its own and sends every THREADS-th frame at
// its share of the rate (on a veth pair the receiving side's work is done by the sender's CPU,
// so one thread stops at about 2 x 10^6 states/s).
// Prints key=value lines: frames, states (deleted states in the frames sent), seconds (first to
// last send), rate (states/s achieved), behind_max_ms (the most it ever lagged its schedule),
// send_errors, user_us, sys_us. Exit status 1 when a send fails for good.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Frame {
    const uint8_t *data;
    uint32_t len;
    uint32_t states; // deleted states the daemon should count in it
};

uint32_t rd32(const uint8_t *p, bool swap) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swap ? __builtin_bswap32(v) : v;
}

// Deleted pfsync v3 states in an Ethernet frame: IPv4 protocol 240, then the pfsync header
// (version, af, action, count); 0 for anything else.
uint32_t states_in(const uint8_t *f, uint32_t len) {
    if (len < 14 + 20 + 20) return 0;
    if (f[12] != 0x08 || f[13] != 0x00) return 0;
    const uint8_t *ip = f + 14;
    const uint32_t ihl = (ip[0] & 0x0fu) * 4;
    if ((ip[0] >> 4) != 4 || ip[9] != 240 || len < 14 + ihl + 20) return 0;
    const uint8_t *ps = ip + ihl;
    return ps[0] == 3 && ps[2] == 3 ? ps[3] : 0;
}

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void sleep_until(double t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t);
    ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

struct Result {
    uint64_t frames = 0, states = 0, errors = 0;
    double behind_max = 0, t_last = 0;
    bool failed = false;
};

// One sender: frames first, first + step, ... of the capture, over and over, paced to rate
// states/s from t0 until goal states are out.
Result send_paced(const char *ifname, const std::vector<Frame> &all, unsigned first, unsigned step,
                  double rate, uint64_t goal, unsigned batch, double t0) {
    Result out;
    std::vector<Frame> frames;
    for (size_t i = first; i < all.size(); i += step)
        frames.push_back(all[i]);
    out.t_last = t0;
    if (frames.empty() || goal == 0) return out;
    const int fd = socket(AF_PACKET, SOCK_RAW, 0); // protocol 0: it never receives
    if (fd < 0) return perror("socket(AF_PACKET)"), out.failed = true, out;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    if (sll.sll_ifindex == 0) return perror(ifname), out.failed = true, out;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sll), sizeof sll) != 0)
        return perror("bind"), out.failed = true, out;
    int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    int sndbuf = 64 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); // wake-ups on time, not up to 50 us late

    std::vector<mmsghdr> msgs(batch);
    std::vector<iovec> iov(batch);
    uint64_t sent_states = 0, sent_frames = 0, send_errors = 0;
    double behind_max = 0;
    size_t next = 0;
    sleep_until(t0);
    while (sent_states < goal) {
        // Frames whose states are due by now, at most one batch.
        const double t = now_s();
        const double due = rate * (t - t0);
        unsigned k = 0;
        uint64_t in_batch = 0;
        while (k < batch && sent_states + in_batch < goal) {
            const Frame &f = frames[(next + k) % frames.size()];
            if (static_cast<double>(sent_states + in_batch + f.states) > due) break;
            iov[k] = {const_cast<uint8_t *>(f.data), f.len};
            msgs[k].msg_hdr = msghdr{};
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
            in_batch += f.states;
            k++;
        }
        if (k == 0) {
            const Frame &f = frames[next % frames.size()];
            sleep_until(t0 + static_cast<double>(sent_states + f.states) / rate);
            continue;
        }
        const double lag = due - static_cast<double>(sent_states + in_batch);
        if (k == batch && lag / rate > behind_max) behind_max = lag / rate;
        unsigned done = 0;
        while (done < k) {
            const int r = sendmmsg(fd, msgs.data() + done, k - done, 0);
            if (r > 0) {
                for (unsigned i = done; i < done + static_cast<unsigned>(r); i++)
                    sent_states += frames[(next + i) % frames.size()].states;
                done += static_cast<unsigned>(r);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == ENOBUFS || errno == EAGAIN) {
                send_errors++;
                usleep(50);
                continue;
            }
            perror("sendmmsg");
            out.failed = true;
            return out;
        }
        sent_frames += k;
        next = (next + k) % frames.size();
        out.t_last = now_s();
    }
    out.frames = sent_frames;
    out.states = sent_states;
    out.errors = send_errors;
    out.behind_max = behind_max;
    return out;
}

} // namespace

int main(int argc, char **argv) {
    const char *ifname = nullptr, *capture = nullptr;
    double rate = 0, seconds = 0;
    unsigned batch = 64, threads = 1;
    for (int opt; (opt = getopt(argc, argv, "i:r:R:t:b:T:")) != -1;) {
        switch (opt) {
        case 'i':
            ifname = optarg;
            break;
        case 'r':
            capture = optarg;
            break;
        case 'R':
            rate = std::atof(optarg);
            break;
        case 't':
            seconds = std::atof(optarg);
            break;
        case 'b':
            batch = static_cast<unsigned>(std::atoi(optarg));
            break;
        case 'T':
            threads = static_cast<unsigned>(std::atoi(optarg));
            break;
        default:
            return 2;
        }
    }
    if (ifname == nullptr || capture == nullptr || rate <= 0 || seconds <= 0 || batch == 0 ||
        batch > 1024 || threads == 0 || threads > 64) {
        std::fprintf(stderr, "usage: inject -i IFACE -r CAPTURE -R STATES_PER_S -t SECONDS "
                             "[-b BATCH] [-T THREADS]\n");
        return 2;
    }

    // The capture, mapped: a pcap file header, then a 16-byte header before each frame.
    const int cfd = open(capture, O_RDONLY);
    if (cfd < 0) return perror(capture), 1;
    struct stat st {};
    fstat(cfd, &st);
    const size_t size = static_cast<size_t>(st.st_size);
    auto *map = static_cast<const uint8_t *>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, cfd, 0));
    if (map == MAP_FAILED) return perror("mmap"), 1;
    madvise(const_cast<uint8_t *>(map), size, MADV_WILLNEED);
    if (size < 24) return std::fprintf(stderr, "%s: not a capture\n", capture), 1;
    const uint32_t magic = rd32(map, false);
    bool swap;
    if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d)
        swap = false;
    else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1)
        swap = true;
    else
        return std::fprintf(stderr, "%s: not a pcap file\n", capture), 1;
    if (rd32(map + 20, swap) != 1) return std::fprintf(stderr, "%s: not Ethernet\n", capture), 1;
    std::vector<Frame> frames;
    uint64_t capture_states = 0;
    for (size_t off = 24; off + 16 <= size;) {
        const uint32_t caplen = rd32(map + off + 8, swap);
        if (off + 16 + caplen > size) break;
        const uint8_t *f = map + off + 16;
        const uint32_t n = states_in(f, caplen);
        frames.push_back({f, caplen, n});
        capture_states += n;
        off += 16 + caplen;
    }
    if (frames.empty() || capture_states == 0)
        return std::fprintf(stderr, "%s: no pfsync states\n", capture), 1;
    // Touch every page now, so that the paced loop never waits for the disk.
    volatile uint8_t sum = 0;
    for (size_t off = 0; off < size; off += 4096)
        sum = static_cast<uint8_t>(sum + map[off]);

    std::vector<Result> res(threads);
    std::vector<std::thread> pool;
    const double t0 = now_s() + 0.01;
    for (unsigned j = 0; j < threads; j++)
        pool.emplace_back([&, j] {
            res[j] = send_paced(ifname, frames, j, threads, rate / threads,
                                static_cast<uint64_t>(rate * seconds) / threads +
                                    (j < static_cast<uint64_t>(rate * seconds) % threads),
                                batch, t0);
        });
    for (std::thread &t : pool)
        t.join();
    uint64_t sent_states = 0, sent_frames = 0, send_errors = 0;
    double behind_max = 0, t_last = t0;
    for (const Result &r : res) {
        if (r.failed) return 1;
        sent_states += r.states;
        sent_frames += r.frames;
        send_errors += r.errors;
        behind_max = r.behind_max > behind_max ? r.behind_max : behind_max;
        t_last = r.t_last > t_last ? r.t_last : t_last;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("frames=%llu\nstates=%llu\nseconds=%.6f\nrate=%.0f\nbehind_max_ms=%.3f\n"
                "send_errors=%llu\ncapture_frames=%zu\ncapture_states=%llu\nuser_us=%lld\n"
                "sys_us=%lld\n",
                static_cast<unsigned long long>(sent_frames),
                static_cast<unsigned long long>(sent_states), t_last - t0,
                static_cast<double>(sent_states) / (t_last - t0), behind_max * 1e3,
                static_cast<unsigned long long>(send_errors), frames.size(),
                static_cast<unsigned long long>(capture_states),
                ru.ru_utime.tv_sec * 1000000LL + ru.ru_utime.tv_usec,
                ru.ru_stime.tv_sec * 1000000LL + ru.ru_stime.tv_usec);
    return 0;
}
