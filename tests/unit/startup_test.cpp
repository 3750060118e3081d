// SPDX-License-Identifier: BSD-2-Clause
// Start-up pieces that the daemon's runs cannot show directly: the number reader's edges, the
// -n argument's split and its addresses, the capture's link type and the lock on a live
// capture descriptor.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>

#include "capture.h"
#include "cmdline.h"
#include "daemon.h"
#include "instance.h"
#include "need.h"

namespace {

struct NumberCase {
    const char *text;
    int want;
};

TEST(ReadNumber, AtoiGrammarSaturatingOutOfRange) {
    constexpr NumberCase cases[] = {
        {"42", 42},
        {"  \t\n-17", -17},
        {"+8", 8},
        {"5x", 5},
        {"x5", 0},
        {"", 0},
        {"-", 0},
        {"- 3", 0},
        {"0009", 9},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"4294967301", INT_MAX}, // would wrap to 5
        {"99999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999", INT_MIN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read_number(c.text), c.want) << '"' << c.text << '"';
}

TEST(ArgvJoin, SingleSpacesNoneForNoArguments) {
    char a[] = "tcp", b[] = "-d", c[] = "port";
    char *argv[] = {a, b, c};
    EXPECT_EQ(argv_join(0, argv), nullptr);
    char *joined = argv_join(3, argv);
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, "tcp -d port");
    free(joined);
}

// ---- -n host:port -----------------------------------------------------------------------------

struct HostPortCase {
    const char *arg;
    const char *host; // nullptr: refused
    const char *port;
};

TEST(SplitHostport, Table) {
    constexpr HostPortCase cases[] = {
        {"127.0.0.1:2055", "127.0.0.1", "2055"},
        {"collector.example:netflow", "collector.example", "netflow"}, // a service name
        {"[::1]:2055", "::1", "2055"},
        {"::1:2055", "::1", "2055"}, // the last colon splits
        {"[2001:db8::1]:9995", "2001:db8::1", "9995"},
        {"h:1", "h", "1"},
        {"h:65535", "h", "65535"},
        {"h:00080", "h", "00080"},
        {"noport", nullptr, nullptr},
        {"host:", nullptr, nullptr},
        {":2055", nullptr, nullptr},
        {"[]:2055", nullptr, nullptr},
        {"[::1]", nullptr, nullptr}, // brackets without a port: its colons name none
        {"[::1]2055", nullptr, nullptr},
        {"[::1", nullptr, nullptr},
        {"h:0", nullptr, nullptr}, // the resolver would take these modulo 65536, or as 0
        {"h:65536", nullptr, nullptr},
        {"h:99999", nullptr, nullptr},
        {"h:18446744073709551617", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        std::string copy = c.arg;
        const char *host = nullptr, *port = nullptr;
        const bool ok = split_hostport(copy.data(), &host, &port);
        EXPECT_EQ(ok, c.host != nullptr) << c.arg;
        if (!ok || c.host == nullptr) continue;
        EXPECT_STREQ(host, c.host) << c.arg;
        EXPECT_STREQ(port, c.port) << c.arg;
    }
}

TEST(ParseHostport, RefusesMalformedArguments) {
    for (const char *arg : {"[::1]", "127.0.0.1:0", "127.0.0.1:65536"}) {
        Collector c;
        EXPECT_FALSE(parse_hostport(arg, c)) << arg; // the caller prints the message and usage
        EXPECT_EQ(c.addrs, nullptr) << arg;
    }
}

// The argument is kept for messages, and the last -n wins.
TEST(ParseHostport, KeepsTheAddressesAndTheText) {
    Collector c;
    parse_hostport("192.0.2.1:9", c);
    parse_hostport("127.0.0.1:2055", c);
    ASSERT_NE(c.addrs, nullptr);
    EXPECT_STREQ(c.text, "127.0.0.1:2055");
    ASSERT_EQ(c.addrs->ai_family, AF_INET);
    const auto *sin = reinterpret_cast<const sockaddr_in *>(c.addrs->ai_addr);
    EXPECT_EQ(ntohl(sin->sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(sin->sin_port), 2055);
    EXPECT_EQ(c.addrs->ai_next, nullptr);
}

addrinfo *lookup(const char *host, const char *port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *res = nullptr;
    EXPECT_EQ(getaddrinfo(host, port, &hints, &res), 0) << host;
    return res;
}

uint16_t peer_port(int s) {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    if (getpeername(s, reinterpret_cast<sockaddr *>(&a), &l) != 0) return 0;
    return ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port);
}

// A name with several addresses: each is tried in turn until one connects. In the test's
// namespace 192.0.2.1 has no route, so connecting to it fails.
TEST(CollectorSocket, TriesEveryAddressInTurn) {
    if (std::getenv("TALLYD_NO_NETNS") != nullptr) GTEST_SKIP() << "needs the test's namespace";
    Collector c;
    c.addrs = lookup("192.0.2.1", "9");
    ASSERT_NE(c.addrs, nullptr);
    c.addrs->ai_next = lookup("127.0.0.1", "2055"); // freed with the first (glibc frees a chain)
    const int s = collector_socket(c);
    ASSERT_GE(s, 0);
    EXPECT_EQ(peer_port(s), 2055);
    close(s);

    Collector none;
    none.addrs = lookup("192.0.2.1", "9");
    EXPECT_EXIT(collector_socket(none), ::testing::ExitedWithCode(1),
                std::string("connect\\(\\) error: ") + std::strerror(ENETUNREACH));
}

// ---- The capture ------------------------------------------------------------------------------

// A capture file of link type lt with no frames; removed by the caller.
std::string empty_capture(int lt) {
    char path[] = "/tmp/tallyd-startup-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    pcap_t *dead = pcap_open_dead(lt, 65535);
    pcap_dumper_t *dump = pcap_dump_open(dead, path);
    EXPECT_NE(dump, nullptr);
    pcap_dump_close(dump);
    pcap_close(dead);
    return path;
}

TEST(SetupPacketCapture, FileOfLinkTypePfsync) {
    const std::string path = empty_capture(LINKTYPE_PFSYNC);
    Daemon d;
    setup_packet_capture(d, nullptr, path.c_str(), nullptr);
    unlink(path.c_str());
    ASSERT_NE(d.pcap, nullptr);
    ASSERT_NE(d.link, nullptr);
    EXPECT_EQ(d.link->linktype, LINKTYPE_PFSYNC);
    EXPECT_FALSE(d.live);
    pcap_close(d.pcap);
}

TEST(SetupPacketCapture, LinkTypeItCannotReadEndsStartUp) {
    const std::string path = empty_capture(DLT_IEEE802_11);
    EXPECT_EXIT(
        {
            Daemon d;
            setup_packet_capture(d, nullptr, path.c_str(), nullptr);
        },
        ::testing::ExitedWithCode(1),
        "Link type IEEE802_11 \\(105\\) is not supported; tallyd reads PFSYNC, EN10MB, "
        "LINUX_SLL, LINUX_SLL2, RAW, IPV4, NULL, LOOP\n");
    unlink(path.c_str());
}

// After start-up has locked a live capture, its filter can be neither replaced nor removed.
TEST(CaptureLock, FilterCannotChangeAfterStartUp) {
    NEED_OR_SKIP(geteuid() == 0, "live capture needs root");
    // Loopback is the one interface of the test's namespace; its frames are Ethernet's.
    Daemon d;
    setup_packet_capture(d, "lo", nullptr, "src host 127.0.0.1");
    pcap_t *p = d.pcap;
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(d.live);
    EXPECT_EQ(pcap_snapshot(p), static_cast<int>(link_snaplen()));

    struct bpf_program wider;
    ASSERT_EQ(pcap_compile(p, &wider, "", 1, 0), 0);
    EXPECT_EQ(pcap_setfilter(p, &wider), -1);
    EXPECT_NE(std::string(pcap_geterr(p)).find(std::strerror(EPERM)), std::string::npos)
        << pcap_geterr(p);
    pcap_freecode(&wider);
    pcap_close(p);

    // The same change on an unlocked handle goes through: the refusal above is the lock's.
    char ebuf[PCAP_ERRBUF_SIZE];
    pcap_t *open = pcap_open_live("lo", 2020, 0, 0, ebuf);
    ASSERT_NE(open, nullptr) << ebuf;
    ASSERT_EQ(pcap_compile(open, &wider, "", 1, 0), 0);
    EXPECT_EQ(pcap_setfilter(open, &wider), 0) << pcap_geterr(open);
    pcap_freecode(&wider);
    pcap_close(open);
}

} // namespace
