// SPDX-License-Identifier: BSD-2-Clause
// Interface lookups per second for the two address mixes a firewall exports, in a private
// network namespace: one inside address and one outside address per state, as the exporters ask,
// with a routing table of PREFIXES extra IPv4 prefixes (/24s, every 16th a /20, over the outside
// addresses) and, for each rate in CHANGES, a background `ip -batch` deleting and adding back
// prefixes at that many changes a second while the lookups run.
//
//   route_bench PREFIXES [MIXES] [CHANGES] [SECONDS] [cache|nocache|map:LINES]
// MIXES: high,zipf (high: 1,000 inside and 1,000 outside addresses; zipf: outside addresses
// Zipf(1) over 10^6). CHANGES: e.g. 0,100,1000. One line per run: lookups/s, what answered,
// reads, resident memory. map:LINES answers from an interface map of LINES lines instead of
// the kernel (the default routes, the inside networks, then the table's prefixes), with the
// same addresses and the same poll per frame.
//
// Built with -DROUTE_BENCH_LEGACY against the signal-driven lookup of the past (its free
// functions), it runs the same loop, so that both announcement designs are measured in one run.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef ROUTE_BENCH_LEGACY
#include "zeq.h"
#else
#include "ifmap.h"
#include "route_testing.h"
#endif

namespace {

void sh(const std::string &cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

pf_addr v4(uint32_t a) {
    pf_addr p{};
    const uint32_t be = htonl(a);
    std::memcpy(p.addr8, &be, 4);
    return p;
}

std::string dotted(uint32_t a) {
    char t[INET_ADDRSTRLEN];
    const uint32_t be = htonl(a);
    inet_ntop(AF_INET, &be, t, sizeof t);
    return t;
}

// Outside addresses: spread over 11.0.0.0 - 42.255.255.255, away from every special range.
uint32_t outside(uint32_t rank) { return 0x0b000000u + (rank * 2654435761u) % 0x20000000u; }

// The i-th table prefix: distinct /24s over the same range (an odd multiplier is a bijection
// modulo 2^21); every 16th widened to a /20.
std::string table_prefix(uint32_t i) {
    const uint32_t net = 0x0b000000u + ((i * 2654435761u) & 0x1fffffu) * 256u;
    return i % 16 == 15 ? dotted(net & 0xfffff000u) + "/20" : dotted(net) + "/24";
}

long rss_kb() {
    FILE *fp = std::fopen("/proc/self/status", "re");
    long kb = -1;
    char line[256];
    while (fp != nullptr && std::fgets(line, sizeof line, fp) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld", &kb) == 1) break;
    if (fp != nullptr) std::fclose(fp);
    return kb;
}

// The background changes: a child feeding `ip -force -batch -`, one deletion and one addition
// back of a table prefix (of a spare prefix when the table has none) per pair, paced every 10 ms.
pid_t start_churn(uint32_t prefixes, unsigned per_second) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    FILE *ip = popen("ip -force -batch - >/dev/null 2>&1", "w");
    if (ip == nullptr) _exit(1);
    std::mt19937 rng(1);
    const auto t0 = std::chrono::steady_clock::now();
    double done = 0;
    for (int tick = 1; tick < 100 * 600; tick++) { // bounded: ten minutes at most
        const double due = per_second * tick / 100.0;
        for (; done + 2 <= due; done += 2) {
            const std::string p = prefixes > 0
                                      ? table_prefix(static_cast<uint32_t>(rng() % prefixes))
                                      : "100.64." + std::to_string(rng() % 256) + ".0/24";
            std::fprintf(ip, "route del %s\nroute add %s dev a%u\n", p.c_str(), p.c_str(),
                         static_cast<unsigned>(rng() % 2));
        }
        std::fflush(ip);
        const auto next = t0 + std::chrono::milliseconds(10 * tick);
        const auto left = next - std::chrono::steady_clock::now();
        if (left.count() > 0)
            usleep(static_cast<useconds_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
    }
    pclose(ip);
    _exit(0);
}

void stop_churn(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    usleep(100000); // the ip it fed sees the end of its input and leaves
}

} // namespace

int main(int argc, char **argv) {
    const auto prefixes = static_cast<uint32_t>(argc > 1 ? std::atol(argv[1]) : 0);
    const std::string mixes = argc > 2 ? argv[2] : "high,zipf";
    const std::string rates = argc > 3 ? argv[3] : "0";
    const double seconds = argc > 4 ? std::atof(argv[4]) : 2.0;
    const std::string mode = argc > 5 ? argv[5] : "cache";
    const bool cache = mode != "nocache";
    const long map_lines = mode.rfind("map:", 0) == 0 ? std::atol(mode.c_str() + 4) : -1;
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (needs root)");
        return 1;
    }
    sh("ip link set lo up && ip link add a0 type veth peer name b0 && "
       "ip link add a1 type veth peer name b1 && ip link set a0 up && ip link set b0 up && "
       "ip link set a1 up && ip link set b1 up && ip addr add 10.1.0.1/16 dev a0 && "
       "ip addr add 192.0.2.1/24 dev a1 && ip route add default via 192.0.2.254 dev a1 && "
       "ip route add 10.2.0.0/16 via 10.1.0.254 dev a0");
    if (prefixes > 0) {
        const std::string batch = "/tmp/route_bench_batch." + std::to_string(getpid());
        FILE *fp = std::fopen(batch.c_str(), "w");
        for (uint32_t i = 0; fp != nullptr && i < prefixes; i++)
            std::fprintf(fp, "route add %s dev a%u\n", table_prefix(i).c_str(), i % 2);
        if (fp != nullptr) std::fclose(fp);
        const auto t0 = std::chrono::steady_clock::now();
        sh("ip -force -batch " + batch + " >/dev/null 2>&1 || true");
        std::remove(batch.c_str());
        std::fprintf(stderr, "loaded %u prefixes in %.1f s\n", prefixes,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }

    std::mt19937 rng(42);
    std::vector<pf_addr> inside(1000), out_high(1000);
    for (uint32_t i = 0; i < 1000; i++)
        inside[i] = v4(0x0a010000u + 2 + i * 37 % 65000);
    for (uint32_t i = 0; i < 1000; i++)
        out_high[i] = v4(outside(i));
    std::vector<double> cdf(1000000);
    double sum = 0;
    for (size_t k = 0; k < cdf.size(); k++)
        cdf[k] = (sum += 1.0 / double(k + 1));
    for (double &c : cdf)
        c /= sum;
    constexpr size_t states = 1 << 20; // replayed until the time is up
    std::vector<pf_addr> seq_in(states), seq_out(states);
    // Stands for pcap's descriptor, which the daemon polls anyway: always readable.
    int ready[2];
    if (pipe(ready) != 0 || write(ready[1], "x", 1) != 1) return 1;

    for (size_t m0 = 0; m0 < mixes.size();) {
        const size_t m1 = std::min(mixes.find(',', m0), mixes.size());
        const std::string mix = mixes.substr(m0, m1 - m0);
        m0 = m1 + 1;
        std::uniform_real_distribution<double> u(0, 1);
        for (size_t i = 0; i < states; i++) {
            seq_in[i] = inside[rng() % 1000];
            if (mix == "high") {
                seq_out[i] = out_high[rng() % 1000];
            } else {
                const auto k = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
                seq_out[i] = v4(outside(static_cast<uint32_t>(k)));
            }
        }
        for (size_t r0 = 0; r0 < rates.size();) {
            const size_t r1 = std::min(rates.find(',', r0), rates.size());
            const auto rate = static_cast<unsigned>(std::atol(rates.substr(r0, r1 - r0).c_str()));
            r0 = r1 + 1;
            const long rss0 = rss_kb();
#ifdef ROUTE_BENCH_LEGACY
            zeq_route_cache(cache);
            auto resolve = [](const pf_addr &a) { return resolve_interface(&a, 2); };
            auto frame = [&] {
                pollfd p{ready[0], POLLIN, 0};
                (void)poll(&p, 1, 0);
                resolve_interface_begin_frame();
            };
#else
            auto *lookup = new InterfaceLookup;
            InterfaceLookupTesting::set_cache(*lookup, cache);
            double build_ms = 0;
            if (map_lines >= 0) {
                // The firewall's defaults and inside networks, then the table's prefixes over
                // the outside addresses, on two interfaces in turn.
                std::string text = "0.0.0.0/0 1\n::/0 1\n10.1.0.0/16 2\n10.2.0.0/16 2\n";
                for (uint32_t i = 0; i + 4 < static_cast<uint32_t>(map_lines); i++)
                    text += table_prefix(i) + " " + std::to_string(3 + i % 2) + "\n";
                const auto b0 = std::chrono::steady_clock::now();
                auto map = std::make_unique<InterfaceMap>();
                std::string err;
                if (!map->parse(text, "bench map", err)) {
                    std::fprintf(stderr, "%s\n", err.c_str());
                    return 1;
                }
                lookup->use_map(std::move(map));
                build_ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - b0)
                        .count();
            }
            auto resolve = [&](const pf_addr &a) { return lookup->resolve(a, 2); };
            auto frame = [&] {
                pollfd p[2] = {{ready[0], POLLIN, 0}, {lookup->announce_fd(), POLLIN, 0}};
                if (poll(p, 2, 0) > 0 && (p[1].revents & POLLIN) != 0) lookup->on_announce();
                lookup->maintain();
            };
#endif
            // The first upkeep reads the tables: timed apart, with the first lookups.
            auto t0 = std::chrono::steady_clock::now();
            frame();
            (void)resolve(seq_in[0]);
            (void)resolve(seq_out[0]);
            const double first_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            const pid_t churn = rate > 0 ? start_churn(prefixes, rate) : 0;
            unsigned long checksum = 0, lookups = 0;
            t0 = std::chrono::steady_clock::now();
            double secs = 0;
            while (secs < seconds) {
                for (size_t i = 0; i < states; i += 6) {
                    // pfsync sends about six states per frame: one poll per frame.
                    frame();
                    for (size_t j = i; j < i + 6 && j < states; j++) {
                        checksum += static_cast<unsigned long>(resolve(seq_in[j]));
                        checksum += static_cast<unsigned long>(resolve(seq_out[j]));
                    }
                    lookups += 12;
                    if ((i & 0xfff) == 0) {
                        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                                   .count();
                        if (secs >= seconds) break;
                    }
                }
            }
            stop_churn(churn);
            const long rss1 = rss_kb();
#ifdef ROUTE_BENCH_LEGACY
            std::printf("design=sigio prefixes=%u mix=%s changes/s=%u cache=%s lookups/s=%.0f "
                        "ns/lookup=%.1f first_ms=%.1f rss_growth_kb=%ld checksum=%lu\n",
                        prefixes, mix.c_str(), rate, cache ? "on" : "off", double(lookups) / secs,
                        secs * 1e9 / double(lookups), first_ms, rss1 - rss0, checksum);
#else
            const RouteStats &st = lookup->stats();
            if (map_lines >= 0)
                std::printf("design=map lines=%ld mix=%s changes/s=%u lookups/s=%.0f "
                            "ns/lookup=%.1f build_ms=%.1f covered=%.4f rss_growth_kb=%ld "
                            "checksum=%lu\n",
                            map_lines, mix.c_str(), rate, double(lookups) / secs,
                            secs * 1e9 / double(lookups), build_ms,
                            double(st.answered_map) / double(st.answered_map + st.map_uncovered),
                            rss1 - rss0, checksum);
            else
                std::printf("design=poll prefixes=%u mix=%s changes/s=%u cache=%s lookups/s=%.0f "
                            "ns/lookup=%.1f first_ms=%.1f kept=%.4f asked=%lu reads=%lu+%lu "
                            "rss_growth_kb=%ld checksum=%lu\n",
                            prefixes, mix.c_str(), rate, cache ? "on" : "off",
                            double(lookups) / secs, secs * 1e9 / double(lookups), first_ms,
                            double(st.answered_kept) / double(st.answered_kept + st.asked_kernel),
                            static_cast<unsigned long>(st.asked_kernel),
                            static_cast<unsigned long>(st.tables_read[0]),
                            static_cast<unsigned long>(st.tables_read[1]), rss1 - rss0, checksum);
            delete lookup;
#endif
            std::fflush(stdout);
        }
    }
    return 0;
}
