// Tests of the pending socket error: an ICMP error that an earlier datagram provoked (the
// collector was not listening) must not fail or lose the next datagram, in v1, v5 and v9.
#include <gtest/gtest.h>

#include <poll.h>

#include "tallyd.h"
#include "test_support.h"
#include "zeq.h"

namespace {

void fixed_clock(struct timeval *tv) { *tv = {1700000000, 250000}; }

int bound_udp(uint16_t port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

uint16_t port_of(int s) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

// Datagrams waiting on s after a short wait for the first.
int datagrams_on(int s) {
    pollfd p{s, POLLIN, 0};
    poll(&p, 1, 200);
    int n = 0;
    char b[2048];
    while (recv(s, b, sizeof b, MSG_DONTWAIT) >= 0)
        n++;
    return n;
}

// Waits until the port-unreachable answer to an earlier datagram is pending on s.
bool error_pending(int s) {
    for (int i = 0; i < 100; i++) {
        pollfd p{s, 0, 0};
        if (poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0) return true;
        usleep(2000);
    }
    return false;
}

int export_one(unsigned version, int sock) {
    const pfsync_state st = ts::make_state({});
    if (version == 9)
        return send_netflow_v9(&st, 1, &flows_exported, sock, PF_INOUT, start_time, 0, 30, 1000, 0);
    netflow_socket = sock;
    const int r = version == 1 ? send_netflow_v1(&st, 1, &flows_exported)
                               : send_netflow_v5(&st, 1, &flows_exported);
    netflow_socket = -1;
    return r;
}

class PendingError : public ::testing::TestWithParam<unsigned> {
  protected:
    void SetUp() override {
        tallyd_clock = fixed_clock;
        zeq_set_clock(fixed_clock);
        start_time = {1699999000, 0};
        verbose_flag = 0;
        direction = PF_INOUT;
        zeq_reset();
    }
};

TEST_P(PendingError, NextDatagramStillReachesTheCollector) {
    const unsigned v = GetParam();
    const int want = v == 9 ? 6 : 2; // v9: four templates and two records
    // A collector that went away: its port answers with port unreachable.
    int rx = bound_udp(0);
    ASSERT_GE(rx, 0);
    const uint16_t port = port_of(rx);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(connect(tx, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(rx);
    EXPECT_EQ(export_one(v, tx), want); // sent; the answer comes back as a pending error
    ASSERT_TRUE(error_pending(tx));

    // The collector is back on its port: the next datagram arrives, exactly once, and the call
    // reports it.
    rx = bound_udp(port);
    ASSERT_GE(rx, 0);
    EXPECT_EQ(export_one(v, tx), 2);
    EXPECT_EQ(datagrams_on(rx), 1);
    close(rx);
    close(tx);
}

TEST_P(PendingError, AFailureOfTheSendItselfStillFails) {
    const unsigned v = GetParam();
    // Sending is shut down: every send fails with EPIPE, which no ICMP answer leaves behind.
    ts::SocketPair pair;
    ASSERT_GE(pair.tx, 0);
    ASSERT_EQ(shutdown(pair.tx, SHUT_WR), 0);
    EXPECT_EQ(export_one(v, pair.tx), -1);
    EXPECT_EQ(datagrams_on(pair.rx), 0);
}

const char *const VERSION_NAMES[] = {"v1", "v5", "v9"};
INSTANTIATE_TEST_SUITE_P(Versions, PendingError, ::testing::Values(1u, 5u, 9u),
                         [](const ::testing::TestParamInfo<unsigned> &p) {
                             return std::string(VERSION_NAMES[p.index]);
                         });

} // namespace
