// Tests of the pending socket error: an ICMP error that an earlier datagram provoked (the
// collector was not listening) must not fail or lose the next datagram, in v1, v5 and v9.
#include <gtest/gtest.h>

#include <poll.h>

#include "test_support.h"

namespace {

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

// One state with packets both ways through sock: the flows in datagrams sent.
int export_one(ts::Exp &x, int sock) {
    x.env.sock = sock;
    return x.send({ts::make_state({})});
}

class PendingError : public ::testing::TestWithParam<int> {};

TEST_P(PendingError, NextDatagramStillReachesTheCollector) {
    ts::Exp x(GetParam());
    ts::LogCapture log;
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
    EXPECT_EQ(export_one(x, tx), 2); // sent; the answer comes back as a pending error
    ASSERT_TRUE(error_pending(tx));

    // The collector is back on its port: the next datagram arrives, exactly once, and is
    // counted as sent; the error it cleared is counted and told as the collector's.
    rx = bound_udp(port);
    ASSERT_GE(rx, 0);
    EXPECT_EQ(export_one(x, tx), 2);
    EXPECT_EQ(datagrams_on(rx), 1);
    const Counters &k = x.env.counters;
    EXPECT_EQ(k.datagrams, 2u);
    EXPECT_EQ(k.pending_errors, 1u);
    EXPECT_EQ(k.send_failed, 0u);
    EXPECT_EQ(k.flows, 4u);
    std::vector<std::string> warnings;
    for (const auto &l : log.lines)
        if (l.pri == LOG_WARNING) warnings.push_back(l.text);
    EXPECT_EQ(warnings, std::vector<std::string>{"Collector 127.0.0.1: Connection refused"});
    close(rx);
    close(tx);
}

TEST_P(PendingError, AFailureOfTheSendItselfStillFails) {
    ts::Exp x(GetParam());
    ts::LogCapture log;
    // Sending is shut down: every send fails with EPIPE, which no ICMP answer leaves behind.
    ASSERT_EQ(shutdown(x.pair.tx, SHUT_WR), 0);
    EXPECT_EQ(export_one(x, x.pair.tx), 0);
    EXPECT_EQ(datagrams_on(x.pair.rx), 0);
    const Counters &k = x.env.counters;
    EXPECT_EQ(k.send_failed, 1u);
    EXPECT_EQ(k.flows_lost, 2u);
    EXPECT_EQ(k.datagrams, 0u);
    EXPECT_EQ(k.pending_errors, 0u);
}

const char *const VERSION_NAMES[] = {"v1", "v5", "v9"};
INSTANTIATE_TEST_SUITE_P(Versions, PendingError, ::testing::Values(1, 5, 9),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::string(VERSION_NAMES[p.index]);
                         });

} // namespace
