// Interface lookups per second for the two address mixes a firewall exports, in a private
// network namespace: one inside address and one outside address per state, as the exporters ask.
//
//   route_bench [high|zipf] [STATES] [cache|nocache]
// high: 1,000 inside and 1,000 outside addresses; zipf: outside addresses Zipf(1) over 10^6.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sched.h>
#include <string>
#include <vector>

#include "zeq.h"

// Present in the zeq build that has them; weak so the bench also links the plain lookup.
__attribute__((weak)) void resolve_interface_begin_frame();
__attribute__((weak)) void zeq_route_cache(bool on);

namespace {

void sh(const char *cmd) {
    if (std::system(cmd) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd);
        std::exit(1);
    }
}

pf_addr v4(uint32_t a) {
    pf_addr p{};
    const uint32_t be = htonl(a);
    std::memcpy(p.addr8, &be, 4);
    return p;
}

// Outside addresses: spread over 11.0.0.0 - 42.255.255.255, away from every special range.
uint32_t outside(uint32_t rank) { return 0x0b000000u + (rank * 2654435761u) % 0x20000000u; }

} // namespace

int main(int argc, char **argv) {
    const std::string mix = argc > 1 ? argv[1] : "high";
    const long states = argc > 2 ? std::atol(argv[2]) : 200000;
    const bool cache = argc > 3 ? std::string(argv[3]) == "cache" : true;
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (needs root)");
        return 1;
    }
    sh("ip link set lo up && ip link add a0 type veth peer name b0 && "
       "ip link add a1 type veth peer name b1 && ip link set a0 up && ip link set b0 up && "
       "ip link set a1 up && ip link set b1 up && ip addr add 10.1.0.1/16 dev a0 && "
       "ip addr add 192.0.2.1/24 dev a1 && ip route add default via 192.0.2.254 dev a1 && "
       "ip route add 10.2.0.0/16 via 10.1.0.254 dev a0");
    if (zeq_route_cache != nullptr) zeq_route_cache(cache);

    std::mt19937 rng(42);
    std::vector<pf_addr> inside(1000), out_high(1000);
    for (uint32_t i = 0; i < 1000; i++)
        inside[i] = v4(0x0a010000u + 2 + i * 37 % 65000);
    for (uint32_t i = 0; i < 1000; i++)
        out_high[i] = v4(outside(i));
    // Zipf(1) over 10^6 outside addresses by inverse transform on the cumulative weights.
    std::vector<double> cdf;
    if (mix == "zipf") {
        cdf.resize(1000000);
        double sum = 0;
        for (size_t k = 0; k < cdf.size(); k++)
            cdf[k] = (sum += 1.0 / double(k + 1));
        for (double &c : cdf)
            c /= sum;
    }
    std::vector<pf_addr> seq_in(static_cast<size_t>(states)), seq_out(static_cast<size_t>(states));
    std::uniform_real_distribution<double> u(0, 1);
    for (size_t i = 0; i < seq_in.size(); i++) {
        seq_in[i] = inside[rng() % 1000];
        if (cdf.empty()) {
            seq_out[i] = out_high[rng() % 1000];
        } else {
            const auto k = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
            seq_out[i] = v4(outside(static_cast<uint32_t>(k)));
        }
    }

    unsigned long sum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < seq_in.size(); i++) {
        // pfsync sends about six states per frame: one notification drain per frame.
        if (i % 6 == 0 && resolve_interface_begin_frame != nullptr) resolve_interface_begin_frame();
        sum += static_cast<unsigned long>(resolve_interface(&seq_in[i], 2));
        sum += static_cast<unsigned long>(resolve_interface(&seq_out[i], 2));
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("mix=%s cache=%s states=%ld lookups=%ld time=%.3fs lookups/s=%.0f ns/lookup=%.1f "
                "checksum=%lu\n",
                mix.c_str(), zeq_route_cache != nullptr ? (cache ? "on" : "off") : "none", states,
                2 * states, secs, double(2 * states) / secs, secs * 1e9 / double(2 * states), sum);
    return 0;
}
