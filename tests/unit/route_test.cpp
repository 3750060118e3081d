// SPDX-License-Identifier: BSD-2-Clause
// Interface lookup against the kernel of a private network namespace that the test fills itself.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <random>
#include <string>
#include <thread>

#include "route_testing.h"
#include "test_support.h"

// Interrupted and stalled calls on demand. The daemon's signal handlers do not restart calls,
// so a send or a receive of the kept socket can fail with EINTR; these stand in for the C
// library's and fail that way before doing anything while a count is set. stalled_recvs makes
// receives find nothing (EAGAIN) although the answer is queued: an answer that comes too late.
// change_before_lookup is made just before the next single route request goes out (not a table
// read): a change that falls between the reading of the tables and a lookup. forged_oif has
// another process answer that request first, as the kernel would, naming that interface.
namespace {
int interrupted_sends = 0, interrupted_recvs = 0, stalled_recvs = 0;
const char *change_before_lookup = nullptr;
uint32_t forged_oif = 0;
bool forged_sent = false;
bool ip(const std::string &args);
void forge_answer(int fd, const nlmsghdr &request);
} // namespace
extern "C" ssize_t sendto(int fd, const void *buf, size_t len, int flags, const sockaddr *to,
                          socklen_t tolen) {
    using fn = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
    static const auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "sendto"));
    if (interrupted_sends > 0) {
        interrupted_sends--;
        errno = EINTR;
        return -1;
    }
    nlmsghdr h{};
    if ((change_before_lookup != nullptr || forged_oif != 0) && len >= sizeof h) {
        std::memcpy(&h, buf, sizeof h);
        if (h.nlmsg_type == RTM_GETROUTE && (h.nlmsg_flags & NLM_F_DUMP) == 0) {
            if (change_before_lookup != nullptr) {
                const char *change = change_before_lookup;
                change_before_lookup = nullptr;
                (void)ip(change);
            }
            if (forged_oif != 0) forge_answer(fd, h);
        }
    }
    return real(fd, buf, len, flags, to, tolen);
}
extern "C" ssize_t recvfrom(int fd, void *buf, size_t len, int flags, sockaddr *from,
                            socklen_t *fromlen) {
    using fn = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);
    static const auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "recvfrom"));
    if (interrupted_recvs > 0) {
        interrupted_recvs--;
        errno = EINTR;
        return -1;
    }
    if (stalled_recvs > 0) {
        stalled_recvs--;
        errno = EAGAIN;
        return -1;
    }
    return real(fd, buf, len, flags, from, fromlen);
}

namespace {

// The routes these tests add must never reach the machine's own table: the binary moves itself
// into a network namespace of its own, however it was started (needs root).
bool own_netns() {
    static const bool ok = unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
    return ok;
}

bool ip(const std::string &args) {
    const std::string cmd = "ip " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// An answer to request as the kernel gives it (its sequence number, the asker's port, RTA_OIF),
// from a socket of this process, queued on fd before the request goes out.
void forge_answer(int fd, const nlmsghdr &request) {
    sockaddr_nl self{};
    socklen_t self_len = sizeof self;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &self_len) != 0) return;
    alignas(nlmsghdr) char buf[256] = {};
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWROUTE;
    nlh->nlmsg_seq = request.nlmsg_seq;
    nlh->nlmsg_pid = self.nl_pid;
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = 32;
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_type = RTN_UNICAST;
    mnl_attr_put_u32(nlh, RTA_OIF, forged_oif);
    forged_sent = ts::send_as_process(fd, nlh, nlh->nlmsg_len);
}

// Two veth pairs with a route of each family; made once for the whole binary (own namespace).
class Route : public ::testing::Test {
  protected:
    static inline int a0 = 0, a1 = 0;
    static void SetUpTestSuite() {
        if (!own_netns() || a0 != 0) return;
        for (const char *cmd :
             {"link add a0 type veth peer name b0", "link add a1 type veth peer name b1",
              "link set a0 up", "link set b0 up", "link set a1 up", "link set b1 up",
              "route add 198.51.100.0/24 dev a0", "-6 route add 2001:db8::/32 dev a1"}) {
            if (!ip(cmd)) return;
        }
        a0 = static_cast<int>(if_nametoindex("a0"));
        a1 = static_cast<int>(if_nametoindex("a1"));
    }
    void SetUp() override {
        if (!own_netns()) {
            if (std::getenv("CI") != nullptr) FAIL() << "needs a private network namespace (root)";
            GTEST_SKIP() << "needs a private network namespace (root)";
        }
        ASSERT_GT(a0, 1);
        ASSERT_GT(a1, 1);
    }
    InterfaceLookup lookup;
    int resolve(const pf_addr &a, int af) { return lookup.resolve(a, static_cast<uint8_t>(af)); }
    // What the daemon's loop does before a frame: poll the announcement socket and read it
    // when it is readable, then the table upkeep (which opens the socket on the first call).
    void frame() {
        pollfd p{lookup.announce_fd(), POLLIN, 0};
        if (p.fd >= 0 && poll(&p, 1, 0) > 0) lookup.on_announce();
        lookup.maintain();
    }
    // Keeping on, and both families read as the loop reads them: a lookup of each finds no
    // kept answer, and the next frame's upkeep reads the tables it wants.
    void start_keeping() {
        InterfaceLookupTesting::set_cache(lookup, true);
        (void)resolve(ts::addr4("198.51.100.7"), 2);
        (void)resolve(ts::addr6("2001:db8:1::5"), 28);
        frame();
    }
    uint64_t n_asked() const { return lookup.stats().asked_kernel; }
    uint64_t n_kept() const { return lookup.stats().answered_kept; }
};

TEST_F(Route, AnswersTheKernelsInterfaceOrZero) {
    pf_addr junk_tail = ts::addr4("198.51.100.7");
    std::memset(junk_tail.addr8 + 4, 0xa5, 12);
    struct Case {
        const char *name;
        pf_addr addr;
        int af;
        int want;
    } cases[] = {
        {"ipv4 route", ts::addr4("198.51.100.7"), 2, a0},
        {"ipv4 loopback", ts::addr4("127.0.0.9"), 2, 1},
        {"ipv4 no route", ts::addr4("203.0.113.1"), 2, 0},
        {"ipv4 junk after the first 4 bytes", junk_tail, 2, a0},
        {"ipv6 route", ts::addr6("2001:db8:1::5"), 28, a1},
        {"ipv6 loopback", ts::addr6("::1"), 28, 1},
        {"ipv6 no route", ts::addr6("2001:db9::1"), 28, 0},
        // Every family but 2 asks for IPv6 with all 16 bytes.
        {"family 10 is ipv6", ts::addr6("2001:db8:1::5"), 10, a1},
        {"family 0 is ipv6", ts::addr6("2001:db8:1::5"), 0, a1},
        {"family -1 is ipv6", ts::addr6("2001:db8:1::5"), -1, a1},
        {"ipv4 bytes read as ipv6", ts::addr4("198.51.100.7"), 28, 0},
    };
    // Asked every time; then with answers kept (the first pass fills, the second reads).
    InterfaceLookupTesting::set_cache(lookup, true);
    for (const auto &c : cases)
        EXPECT_EQ(resolve(c.addr, c.af), c.want) << c.name;
    frame();
    for (int pass = 0; pass < 2; pass++)
        for (const auto &c : cases)
            EXPECT_EQ(resolve(c.addr, c.af), c.want) << c.name << " kept, pass " << pass;
    // In pairs of one family, as a state's two endpoints are asked: the same answers, whether
    // the first is kept, asked or a loopback's that is always asked.
    for (const auto &x : cases)
        for (const auto &y : cases) {
            if (x.af != y.af) continue;
            int ix = -1, iy = -1;
            lookup.resolve_pair(x.addr, y.addr, static_cast<uint8_t>(x.af), ix, iy);
            EXPECT_EQ(ix, x.want) << x.name << ", then " << y.name;
            EXPECT_EQ(iy, y.want) << x.name << ", then " << y.name;
        }
}

TEST_F(Route, EveryLookupIsCountedAndUsesOneSequenceNumber) {
    ts::LogCapture log;
    const pf_addr routed = ts::addr4("198.51.100.7"), unrouted = ts::addr4("203.0.113.1");
    InterfaceLookupTesting::set_cache(lookup, false); // every lookup asks the kernel
    const uint32_t s0 = InterfaceLookupTesting::sequence(lookup);
    EXPECT_EQ(resolve(routed, 2), a0);
    EXPECT_EQ(resolve(unrouted, 2), 0); // refused, still asked
    EXPECT_EQ(resolve(routed, 2), a0);
    EXPECT_EQ(InterfaceLookupTesting::sequence(lookup), s0 + 3);
    EXPECT_EQ(n_asked(), 3u);
    EXPECT_EQ(lookup.announce_fd(), -1) << "nothing to hear while keeping is off";

    // No descriptor left: the socket cannot be opened, the result is 0 and no number is used.
    InterfaceLookupTesting::set_cache(lookup, false); // closes the kept socket
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = open("/dev/null", O_RDONLY); // every lower descriptor is taken
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int starved = resolve(routed, 2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(starved, 0);
    EXPECT_EQ(InterfaceLookupTesting::sequence(lookup), s0 + 3);
    EXPECT_EQ(lookup.stats().no_socket, 1u);
    EXPECT_EQ(resolve(routed, 2), a0);
    EXPECT_EQ(InterfaceLookupTesting::sequence(lookup), s0 + 4);
    EXPECT_EQ(n_asked(), 4u);

    // Keeping on: the first lookup of a class asks, the rest are kept.
    start_keeping(); // two lookups
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(resolve(routed, 2), a0);
    EXPECT_EQ(n_asked(), 7u);
    EXPECT_EQ(n_kept(), 4u);
    EXPECT_EQ(lookup.stats().no_socket, 1u);
    EXPECT_TRUE(log.lines.empty()) << "lookups log nothing";
}

// A signal during a lookup makes it try again within its time; an answer that does not come in
// time gives 0 and is never kept, and can never be taken for a later request.
TEST_F(Route, InterruptedOrLateAnswersAreNeverWrong) {
    const pf_addr v4 = ts::addr4("198.51.100.7"), v6 = ts::addr6("2001:db8:1::5");
    struct Case {
        const char *name;
        int sends, recvs, stalls; // interrupted sends, interrupted receives, empty receives
        int want;                 // the first lookup's answer
    } cases[] = {
        {"send interrupted", 3, 0, 0, a0},
        {"receive interrupted", 0, 3, 0, a0},
        {"both interrupted", 2, 5, 0, a0},
        {"answer waited for", 0, 0, 2, a0},
        // The answer is queued but never read in time: the socket it is on is given up.
        {"answer too late", 0, 0, 1 << 30, 0},
        {"send interrupted until the time is up", 1 << 30, 0, 0, 0},
    };
    for (bool cache : {false, true}) {
        for (const auto &c : cases) {
            InterfaceLookupTesting::set_cache(lookup, cache);
            (void)resolve(v6, 28);
            frame();               // with keeping on, the tables are read
            (void)resolve(v6, 28); // and this answer kept
            const uint64_t asked0 = n_asked();
            interrupted_sends = c.sends;
            interrupted_recvs = c.recvs;
            stalled_recvs = c.stalls;
            const int first = resolve(v4, 2);
            interrupted_sends = interrupted_recvs = stalled_recvs = 0;
            EXPECT_EQ(first, c.want) << c.name << ", cache " << cache;
            EXPECT_EQ(n_asked(), asked0 + 1) << c.name << ": asked once";
            // The next lookups get their own answers: a late one of the address before is not
            // taken, and a failed one was not kept.
            EXPECT_EQ(resolve(v6, 28), a1) << c.name << ", cache " << cache;
            EXPECT_EQ(resolve(v4, 2), a0) << c.name << ", cache " << cache;
        }
    }
    InterfaceLookupTesting::set_cache(lookup, true);
}

// A route that appears between the reading of the tables and the lookup that fills an answer
// (as an IPv6 address's own route does when its duplicate detection ends a moment after the
// address was added): the answer is of the newer table, and the older copy does not know that
// the class it would be kept for is now split, so it must not be kept for the others.
TEST_F(Route, AnAnswerAskedAfterAnUnreadChangeIsNotKeptForOthers) {
    ASSERT_TRUE(ip("route replace 10.77.0.0/24 dev a0"));
    (void)ip("route del 10.77.0.5/32");
    const pf_addr split = ts::addr4("10.77.0.5"), rest = ts::addr4("10.77.0.9");
    start_keeping();
    change_before_lookup = "route add 10.77.0.5/32 dev a1";
    EXPECT_EQ(resolve(split, 2), a1); // asked of the table as it is now
    EXPECT_EQ(change_before_lookup, nullptr) << "the change was not made";
    EXPECT_EQ(resolve(rest, 2), a0) << "the /32's answer was kept for the /24";
    for (int f = 0; f < 2; f++) { // the change is heard, and answers are kept again
        frame();
        EXPECT_EQ(resolve(split, 2), a1) << "frame " << f;
        EXPECT_EQ(resolve(rest, 2), a0) << "frame " << f;
    }
    const uint64_t asked0 = n_asked();
    EXPECT_EQ(resolve(rest, 2), a0);
    EXPECT_EQ(n_asked(), asked0) << "kept again once the change was heard";
    (void)ip("route del 10.77.0.5/32");
    (void)ip("route del 10.77.0.0/24");
}

// Only the kernel speaks for the tables: what another process sends to the lookup's sockets is
// passed over, however well it mimics the kernel. An answer forged with the request's own
// sequence number and port, queued before the kernel's, does not decide the lookup; a link
// announcement forged on the announcement socket drops no kept answer and has nothing read.
TEST_F(Route, OnlyTheKernelIsHeard) {
    const pf_addr routed = ts::addr4("198.51.100.7");
    InterfaceLookupTesting::set_cache(lookup, false);
    forged_oif = static_cast<uint32_t>(a1);
    forged_sent = false;
    const int answer = resolve(routed, 2);
    forged_oif = 0;
    ASSERT_TRUE(forged_sent) << "the forged answer was not queued";
    EXPECT_EQ(answer, a0) << "a forged answer decided the lookup";

    start_keeping();
    (void)resolve(routed, 2);
    const uint64_t asked0 = n_asked(), reads0 = lookup.stats().tables_read[0];
    alignas(nlmsghdr) char buf[256] = {};
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWLINK;
    auto *ifi = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_index = a0;
    ASSERT_TRUE(ts::send_as_process(lookup.announce_fd(), nlh, nlh->nlmsg_len));
    frame();
    EXPECT_EQ(resolve(routed, 2), a0);
    EXPECT_EQ(n_asked(), asked0) << "a forged announcement dropped the kept answer";
    EXPECT_EQ(lookup.stats().tables_read[0], reads0) << "a forged announcement had a read";
}

// ---- Kept answers against fresh ones -------------------------------------------------------

// What the kernel answers right now, on a socket of its own: the judge of every kept answer.
int fresh_answer(const pf_addr &a, int af) {
    const bool v4 = af == 2;
    mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
    if (nl == nullptr) return -1;
    int oif = 0;
    alignas(nlmsghdr) static char buf[8192];
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) == 0) {
        nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = RTM_GETROUTE;
        nlh->nlmsg_flags = NLM_F_REQUEST;
        nlh->nlmsg_seq = 7;
        auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = v4 ? AF_INET : AF_INET6;
        mnl_attr_put(nlh, RTA_DST, v4 ? 4 : 16, a.addr8);
        const ssize_t n = mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0
                              ? -1
                              : mnl_socket_recvfrom(nl, buf, sizeof buf);
        const auto *m = reinterpret_cast<const nlmsghdr *>(buf);
        if (n > 0 && m->nlmsg_type == RTM_NEWROUTE) {
            mnl_attr_parse(
                m, sizeof(rtmsg),
                [](const nlattr *attr, void *data) {
                    if (mnl_attr_get_type(attr) == RTA_OIF)
                        *static_cast<int *>(data) = static_cast<int>(mnl_attr_get_u32(attr));
                    return MNL_CB_OK;
                },
                &oif);
        }
    }
    mnl_socket_close(nl);
    return oif;
}

struct Probe {
    const char *text;
    pf_addr addr;
    int af;
};

std::vector<Probe> probes() {
    std::vector<Probe> p;
    for (const char *t :
         {"10.1.2.7",   "10.1.2.8",       "10.1.2.130", "10.1.2.255", "10.1.3.1",     "10.1.200.9",
          "10.2.0.1",   "10.9.0.1",       "10.9.0.77",  "10.50.1.1",  "10.50.2.2",    "10.50.3.3",
          "172.16.5.5", "172.31.255.255", "192.0.2.1",  "192.0.2.99", "198.51.100.7", "8.8.8.8",
          "127.0.0.1",  "224.0.0.5",      "0.0.0.0"})
        p.push_back({t, ts::addr4(t), 2});
    for (const char *t : {"2001:db8:1:2::7", "2001:db8:1:2::8", "2001:db8:1:3::1", "2001:db8:1::1",
                          "2001:db8:ffff::1", "2001:db8:ff00::1", "2001:db8:9::1", "2001:db8:9::77",
                          "2001:db9::1", "2a00::1", "::1", "fe80::1", "ff02::1"})
        p.push_back({t, ts::addr6(t), 28});
    return p;
}

// Route, rule, link, address and forwarding changes, nested prefixes on purpose (a more
// specific route appearing inside a prefix whose answer is kept), IPv6 gateways on a host that
// does not forward whose neighbour entries fail (the kernel falls back to a shorter prefix) and
// come back, and the features under which answers must not be kept (rules, multipath,
// competing routes of one prefix).
const char *const changes[] = {
    "route add 10.0.0.0/8 dev e0",
    "route del 10.0.0.0/8",
    "route add 10.1.0.0/16 dev e1",
    "route del 10.1.0.0/16",
    "route add 10.1.2.0/24 dev e2",
    "route del 10.1.2.0/24",
    "route add 10.1.2.128/25 dev e0",
    "route del 10.1.2.128/25",
    "route add 10.1.2.7/32 dev e1",
    "route del 10.1.2.7/32",
    "route replace 10.1.0.0/16 dev e2",
    "route add default dev e2",
    "route del default",
    "route add default via 10.9.0.254 dev e0",
    "route append default via 10.8.0.254 dev e1",
    "neigh replace 10.9.0.254 dev e0 nud failed",
    "neigh replace 10.8.0.254 dev e1 lladdr 02:00:00:00:00:01 nud reachable",
    "neigh del 10.9.0.254 dev e0",
    "neigh del 10.8.0.254 dev e1",
    "route del default via 10.8.0.254 dev e1",
    "route add blackhole 10.1.3.0/24",
    "route del 10.1.3.0/24",
    "route add unreachable 172.16.0.0/12",
    "route del 172.16.0.0/12",
    "route add 10.1.0.0/16 dev e0 metric 50",
    "route del 10.1.0.0/16 dev e0 metric 50",
    "route add 10.50.0.0/16 nexthop dev e0 nexthop dev e1",
    "route del 10.50.0.0/16",
    "route add 10.50.0.0/16 dev e2",
    "rule add to 10.1.0.0/16 table 100 pref 100",
    "rule del pref 100",
    "route add 10.1.0.0/16 dev e0 table 100",
    // Requests ask as uid 0: a rule whose range leaves it out decides nothing, the others do.
    "rule add uidrange 999-999 table 100 pref 102",
    "rule add not uidrange 999-999 table 100 pref 103",
    "rule del pref 103",
    "rule add uidrange 0-999 table 100 pref 104",
    "rule del pref 104",
    "rule del pref 102",
    "route del 10.1.0.0/16 table 100",
    "rule add to 10.1.2.0/24 table 101 pref 101",
    "route add default dev e0 table 101",
    "route del default table 101",
    "rule del pref 101",
    "addr add 10.1.2.8/24 dev e1",
    "addr del 10.1.2.8/24 dev e1",
    "addr add 192.0.2.1/24 dev e2",
    "addr del 192.0.2.1/24 dev e2",
    "link set e1 down",
    "link set e1 up",
    "link set e2 down",
    "link set e2 up",
    "link add e3 type veth peer name f3",
    "link set e3 up",
    "route add 10.2.0.0/16 dev e3",
    "route add 172.16.0.0/12 dev e3",
    "link del e3",
    "-6 route add 2001:db8::/32 dev e0",
    "-6 route del 2001:db8::/32",
    "-6 route add 2001:db8:1::/48 dev e1",
    "-6 route del 2001:db8:1::/48",
    "-6 route add 2001:db8:1:2::/64 dev e2",
    "-6 route del 2001:db8:1:2::/64",
    "-6 route add 2001:db8:1:2::7/128 dev e0",
    "-6 route del 2001:db8:1:2::7/128",
    "-6 route replace 2001:db8:1::/48 dev e0",
    "-6 route add default dev e1",
    "-6 route del default",
    "-6 route add 2001:db8:ffff::/48 via 2001:db8:9::fe dev e0",
    "-6 route add 2001:db8:ff00::/40 dev e1",
    "-6 neigh replace 2001:db8:9::fe dev e0 nud failed",
    "-6 neigh replace 2001:db8:9::fe dev e0 lladdr 02:00:00:00:00:02 nud reachable",
    "-6 neigh replace 2001:db8:9::fe dev e0 nud stale",
    "-6 neigh replace 2001:db8:9::fe dev e0 nud failed",
    "-6 neigh del 2001:db8:9::fe dev e0",
    "-6 route add default via 2001:db8:9::fd dev e0",
    "-6 neigh replace 2001:db8:9::fd dev e0 nud failed",
    "-6 neigh replace 2001:db8:9::fd dev e0 lladdr 02:00:00:00:00:03 nud reachable",
    "-6 neigh replace 2001:db8:9::fc dev e0 nud failed",
    "-6 neigh del 2001:db8:9::fd dev e0",
    "-6 route del default via 2001:db8:9::fd dev e0",
    "-6 route del 2001:db8:ff00::/40",
    "-6 route del 2001:db8:ffff::/48",
    "-6 route add 2001:db8::/32 dev e1 metric 50",
    "-6 route del 2001:db8::/32 dev e1 metric 50",
    ("-6 route add 2a00::/12 nexthop via 2001:db8:9::fe dev e0 nexthop via 2001:db8:9::fd dev "
     "e0"),
    "-6 route del 2a00::/12",
    "-6 rule add to 2001:db8:1::/48 table 100 pref 100",
    "-6 rule del pref 100",
    "-6 route add 2001:db8:1::/48 dev e2 table 100",
    "-6 route del 2001:db8:1::/48 table 100",
    "-6 rule add to 2001:db8:1:2::/64 table 101 pref 101",
    "-6 route add default dev e0 table 101",
    "-6 route del default table 101",
    "-6 rule del pref 101",
    "-6 addr add 2001:db8:1:2::8/64 dev e1 nodad",
    "-6 addr del 2001:db8:1:2::8/64 dev e1",
    "sysctl:1",
    "sysctl:0",
};

void apply(const char *change) {
    if (std::strncmp(change, "sysctl:", 7) == 0) {
        const std::string cmd =
            std::string("echo ") + (change + 7) + " > /proc/sys/net/ipv6/conf/all/forwarding";
        (void)std::system(cmd.c_str());
        return;
    }
    (void)ip(change); // a change that the kernel refuses (nothing to delete) is a change too
}

TEST_F(Route, KeptAnswersEqualFreshOnesThroughEveryChange) {
    for (const char *cmd :
         {"link add e0 type veth peer name f0", "link add e1 type veth peer name f1",
          "link add e2 type veth peer name f2", "link set e0 up", "link set f0 up",
          "link set e1 up", "link set f1 up", "link set e2 up", "link set f2 up",
          "addr add 10.9.0.1/24 dev e0", "addr add 10.8.0.1/24 dev e1",
          "-6 addr add 2001:db8:9::1/64 dev e0 nodad"})
        ASSERT_TRUE(ip(cmd)) << cmd;
    const auto all = probes();
    start_keeping();
    unsigned seed = 20240611;
    if (const char *s = std::getenv("ROUTE_TEST_SEED")) seed = static_cast<unsigned>(std::atol(s));
    std::mt19937 rng(seed);
    // 127/8, 224/3, 0/8, ::/8, fe80::/10 and ff00::/8 are asked every time.
    const auto always_asked =
        static_cast<uint32_t>(std::count_if(all.begin(), all.end(), [](const Probe &p) {
            const uint8_t b = p.addr.addr8[0];
            return p.af == 2
                       ? b == 0 || b == 127 || b >= 224
                       : b == 0 || b == 0xff || (b == 0xfe && (p.addr.addr8[1] & 0xc0) == 0x80);
        }));
    unsigned kept_steps = 0, lookups = 0, moving_rounds = 0;
    std::string history, moves;
    constexpr size_t n_changes = sizeof changes / sizeof changes[0];
    const size_t n = all.size();
    std::vector<int> before(n), after(n), kept(2 * n), fresh(2 * n);
    // First every change in order (each undoes the one before it where it can), then at random.
    for (size_t step = 0; step < 2 * n_changes + 300; step++) {
        const char *change =
            step < 2 * n_changes ? changes[step % n_changes] : changes[rng() % n_changes];
        apply(change);
        history += std::string(change) + "\n";
        // The kernel finishes some changes by itself a moment later (an IPv6 address's own
        // route after its duplicate detection, a link's carrier), so a frame can see answers
        // move with no change made. Each round is one frame, framed by the kernel's answers
        // before and after it: an address whose answer stayed put must get exactly that answer;
        // one whose answer moved must get one of the answers the kernel gave it in the round.
        // Rounds go on, with no change made, until the kernel's answers hold still for a whole
        // round, and that round must agree exactly: a change the kernel never announces shows
        // up there as a kept answer that differs.
        for (int round = 0;; round++) {
            for (size_t i = 0; i < n; i++)
                before[i] = fresh_answer(all[i].addr, all[i].af);
            frame();
            uint32_t asked_in_pass1 = 0;
            for (size_t pass = 0; pass < 2; pass++) {
                const uint64_t asked0 = n_asked();
                for (size_t i = 0; i < n; i++) {
                    kept[pass * n + i] = resolve(all[i].addr, all[i].af);
                    fresh[pass * n + i] = fresh_answer(all[i].addr, all[i].af);
                    lookups++;
                }
                if (pass == 1) asked_in_pass1 = static_cast<uint32_t>(n_asked() - asked0);
            }
            for (size_t i = 0; i < n; i++)
                after[i] = fresh_answer(all[i].addr, all[i].af);
            bool moved_any = false;
            for (size_t i = 0; i < n; i++) {
                const int seen[4] = {before[i], fresh[i], fresh[n + i], after[i]};
                const bool moved = std::count(seen, seen + 4, before[i]) != 4;
                for (size_t pass = 0; pass < 2; pass++) {
                    const int k = kept[pass * n + i], f = fresh[pass * n + i];
                    const std::string where =
                        std::string(all[i].text) + " after step " + std::to_string(step) +
                        " (seed " + std::to_string(seed) + "), round " + std::to_string(round) +
                        ", pass " + std::to_string(pass) + ", changes so far:\n" + history;
                    if (!moved) {
                        ASSERT_EQ(k, f) << where;
                    } else {
                        ASSERT_NE(std::find(seen, seen + 4, k), seen + 4)
                            << "kept " << k << " is none of the kernel's answers " << seen[0] << " "
                            << seen[1] << " " << seen[2] << " " << seen[3] << " for " << where;
                    }
                }
                if (moved) {
                    moved_any = true;
                    moves += std::string(all[i].text) + " " + std::to_string(before[i]) + "->" +
                             std::to_string(after[i]) + " after \"" + change + "\"\n";
                }
            }
            if (!moved_any) {
                // Only the addresses that are always asked went to the kernel: all else was kept.
                if (asked_in_pass1 == always_asked) kept_steps++;
                break;
            }
            moving_rounds++;
            ASSERT_LT(round, 200) << "the kernel's answers kept moving after step " << step;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (moving_rounds > 0)
        std::printf("%u rounds in which the kernel moved answers by itself:\n%s", moving_rounds,
                    moves.c_str());
    // The comparison means something only if answers were often kept; under rules, multipath
    // and competing routes they are not, and the random walk spends a good part of its time there.
    const size_t steps = 2 * n_changes + 300;
    EXPECT_GT(kept_steps, steps / 4) << "answers were hardly ever kept";
    std::printf("%u lookups; in %u of %zu steps every answer but the always-asked ones was kept\n",
                lookups, kept_steps, steps);
    (void)std::system("echo 0 > /proc/sys/net/ipv6/conf/all/forwarding");
}

// An IPv6 route past its lifetime is skipped by lookups at once, but announced as gone only when
// it is collected, tens of seconds later: no answer may be kept while such a route counts.
TEST_F(Route, AnswersFollowARouteThatExpires) {
    // Tables that earlier tests left as they please: start from the fixture's own.
    for (const char *cmd : {"-6 rule del pref 100", "-6 rule del pref 101"})
        (void)ip(cmd);
    (void)std::system("ip -6 route flush table main >/dev/null 2>&1");
    (void)std::system("ip -6 route flush table 100 >/dev/null 2>&1");
    (void)std::system("ip -6 route flush table 101 >/dev/null 2>&1");
    ASSERT_TRUE(ip("-6 route replace 2001:db8:70::/44 dev a1"));
    const pf_addr addr = ts::addr6("2001:db8:77::1");
    start_keeping();
    ASSERT_EQ(resolve(addr, 28), a1);
    const uint64_t asked0 = n_asked();
    ASSERT_EQ(resolve(addr, 28), a1);
    ASSERT_EQ(n_asked(), asked0) << "IPv6 answers are not kept here: the test would show nothing";
    ASSERT_TRUE(ip("-6 route add 2001:db8:77::/48 dev a0 expires 1"));
    const auto added = std::chrono::steady_clock::now(); // the route ends about 1 s from here
    // Frames every few milliseconds; one of them, just before the end, follows an unrelated
    // change, so that the copy is read again in the moment when the time left reads as 0 (it is
    // reported in clock ticks); the frames after it hear nothing.
    bool poked = false, expired = false;
    while (std::chrono::steady_clock::now() < added + std::chrono::milliseconds(1300)) {
        if (!poked && std::chrono::steady_clock::now() >= added + std::chrono::milliseconds(990)) {
            ASSERT_TRUE(ip("-6 route replace 2001:db8:7f::/48 dev a1"));
            poked = true;
        }
        const int was = fresh_answer(addr, 28);
        frame();
        const int kept = resolve(addr, 28);
        const int now = fresh_answer(addr, 28);
        if (was == now) {
            ASSERT_EQ(kept, now);
        }
        expired = now == a1; // the /44 through a1 once the /48 no longer counts
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_TRUE(expired) << "the route never expired";
    for (int i = 0; i < 3; i++) {
        frame();
        EXPECT_EQ(resolve(addr, 28), a1) << "frame " << i << " after the expiry";
    }
    (void)ip("-6 route del 2001:db8:77::/48");
    (void)ip("-6 route del 2001:db8:70::/44");
    (void)ip("-6 route del 2001:db8:7f::/48");
}

// Waits until done() holds (a state the kernel reaches by itself a moment later), looking every
// 10 ms for at most 10 s.
template <typename F> bool eventually(F done) {
    for (int i = 0; i < 1000; i++) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A router advertisement sent from b0 to a0 by scapy (the system's python3-scapy) (from fe80::99,
// with b0's link-layer address, so that a0 makes a neighbour entry for the router): lifetime 0
// withdraws the default router.
bool advertise(int lifetime) {
    const std::string cmd =
        "/usr/bin/python3 -c \"from scapy.all import *; m = get_if_hwaddr('b0'); "
        "sendp(Ether(src=m, dst='33:33:00:00:00:01') / "
        "IPv6(src='fe80::99', dst='ff02::1', hlim=255) / ICMPv6ND_RA(routerlifetime=" +
        std::to_string(lifetime) +
        ") / ICMPv6NDOptSrcLLAddr(lladdr=m), iface='b0', verbose=0)\" >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Seconds left of the default router's route on a0 (-1: none; a route past its end reads 0).
int default_router_left() {
    FILE *p = popen("ip -6 route show default dev a0 proto ra 2>/dev/null", "r");
    if (p == nullptr) return -1;
    char line[512] = {};
    int left = -1;
    if (std::fgets(line, sizeof line, p) != nullptr) {
        const char *e = std::strstr(line, "expires ");
        left = e != nullptr ? std::atoi(e + 8) : 0;
    }
    pclose(p);
    return left;
}

// A host that takes router advertisements and does not forward: the kernel learns a default
// router, has each advertisement set its lifetime afresh without announcing it (longer, or cut
// short), lets it expire (skipped at once, collected later), renews it, and withdraws it; a
// route of its kind is also made by hand through its end. Every kept answer must be the
// kernel's, and answers are kept again soon after each step, but near or past a route's end.
TEST_F(Route, AnswersOfAHostTakingAdvertisementsAreKeptAndExact) {
    (void)std::system("echo 0 > /proc/sys/net/ipv6/conf/all/forwarding");
    (void)std::system("ip -6 route flush table main >/dev/null 2>&1");
    ASSERT_TRUE(ip("-6 route replace 2001:db8::/32 dev a1"));
    ASSERT_EQ(std::system("echo 2 > /proc/sys/net/ipv6/conf/a0/accept_ra"), 0);
    ASSERT_TRUE(ip("-6 neigh replace fe80::1 dev a0 lladdr 02:00:00:00:00:01 nud permanent"));
    const pf_addr beyond = ts::addr6("2001:db9::1");   // only the default router's route
    const pf_addr inside = ts::addr6("2001:db8:5::1"); // the /32, or a /64 through fe80::1
    start_keeping();
    unsigned n_lookups = 0;
    uint64_t asked0 = n_asked(), kept0 = n_kept();
    // Frames and lookups of both addresses for `ms` (or, with `settle`, until they are kept
    // after more than a second, past the next read of the tables); each kept answer must be the
    // kernel's (one taken while the kernel's changed is not judged). Returns whether answers
    // were kept by the end: a lookup of each asked nothing.
    auto run = [&](int ms, const char *step, bool settle = false) {
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + std::chrono::milliseconds(ms);
        bool kept = false;
        do {
            kept = true;
            for (const pf_addr &a : {beyond, inside}) {
                const int was = fresh_answer(a, 28);
                frame();
                const uint64_t before = n_asked();
                const int got = resolve(a, 28);
                n_lookups++;
                const bool asked = n_asked() != before;
                if (fresh_answer(a, 28) == was) {
                    EXPECT_EQ(got, was) << step;
                }
                kept = kept && !asked;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (settle && kept &&
                std::chrono::steady_clock::now() > start + std::chrono::milliseconds(1200))
                break;
        } while (std::chrono::steady_clock::now() < until);
        return kept;
    };
    ASSERT_TRUE(advertise(60));
    ASSERT_TRUE(eventually([] { return default_router_left() > 0; })) << "no router learned";
    EXPECT_EQ(fresh_answer(beyond, 28), a0);
    EXPECT_TRUE(run(3000, "learned", true)) << "not kept once learned";
    asked0 = n_asked();
    kept0 = n_kept();
    EXPECT_TRUE(run(2000, "learned, steady"));
    std::printf("with a default router learned: %llu lookups kept, %llu asked\n",
                static_cast<unsigned long long>(n_kept() - kept0),
                static_cast<unsigned long long>(n_asked() - asked0));
    ASSERT_TRUE(advertise(90));
    ASSERT_TRUE(eventually([] { return default_router_left() > 60; }));
    EXPECT_TRUE(run(3000, "refreshed", true)) << "not kept once refreshed";
    // Cut short: gone in 5 s, unannounced, and collected only later.
    ASSERT_TRUE(advertise(5));
    ASSERT_TRUE(eventually([] { return default_router_left() <= 5; }));
    (void)run(6500, "cut short, through its end");
    EXPECT_EQ(fresh_answer(beyond, 28), 0) << "the router never expired";
    EXPECT_FALSE(run(500, "expired")) << "kept past a route's end, before it was collected";
    // Renewed while expired (unannounced), then withdrawn (announced).
    ASSERT_TRUE(advertise(60));
    ASSERT_TRUE(eventually([&] { return fresh_answer(beyond, 28) == a0; }));
    EXPECT_TRUE(run(3000, "renewed", true)) << "not kept once renewed";
    ASSERT_TRUE(advertise(0));
    ASSERT_TRUE(eventually([] { return default_router_left() < 0; }));
    EXPECT_TRUE(run(3000, "withdrawn", true)) << "not kept once withdrawn";
    EXPECT_EQ(resolve(beyond, 28), 0);
    // A route of the kind made by hand, through its end; then one withdrawn before its end.
    ASSERT_TRUE(ip("-6 route add 2001:db8:5::/64 via fe80::1 dev a0 proto ra expires 4"));
    EXPECT_TRUE(run(1000, "prefix learned")) << "not kept with 3 s left";
    (void)run(4000, "prefix through its end");
    EXPECT_EQ(resolve(inside, 28), a1);
    (void)ip("-6 route del 2001:db8:5::/64");
    ASSERT_TRUE(ip("-6 route add 2001:db8:5::/64 via fe80::1 dev a0 proto ra expires 3000"));
    EXPECT_TRUE(run(2000, "prefix learned again", true));
    ASSERT_TRUE(ip("-6 route del 2001:db8:5::/64"));
    EXPECT_TRUE(run(2000, "prefix withdrawn", true)) << "not kept once withdrawn";
    EXPECT_EQ(resolve(inside, 28), a1);
    std::printf("%u lookups through the steps\n", n_lookups);
    (void)ip("-6 neigh del fe80::1 dev a0");
    (void)std::system("echo 0 > /proc/sys/net/ipv6/conf/a0/accept_ra");
}

// ---- Per-prefix changes and large tables ---------------------------------------------------

// Tables that earlier tests left as they please: back to the fixture's own (IPv4).
void plain_ipv4_tables() {
    for (const char *cmd : {"rule del pref 100", "rule del pref 101", "rule del pref 102",
                            "rule del pref 103", "rule del pref 104", "route flush table main",
                            "route flush table 100", "route flush table 101"})
        (void)ip(cmd);
    (void)std::system("echo 0 > /proc/sys/net/ipv6/conf/all/forwarding");
    ASSERT_TRUE(ip("route add 198.51.100.0/24 dev a0"));
}

// A route change costs only the kept answers it can change: those of prefixes it covers or that
// cover it; every other address stays kept.
TEST_F(Route, ARouteChangeDropsOnlyTheAnswersItCanChange) {
    plain_ipv4_tables();
    ASSERT_TRUE(ip("route add 10.60.0.0/16 dev a1"));
    ASSERT_TRUE(ip("-6 route replace 2001:db8:60::/48 dev a0"));
    const pf_addr near = ts::addr4("198.51.100.7"), far = ts::addr4("10.60.3.3"),
                  v6 = ts::addr6("2001:db8:60::9");
    struct Case {
        const char *name, *change, *undo;
        int near, far, v6;        // answers after the change
        bool near_kept, far_kept; // answered without asking after the change
    } cases[] = {
        {"unrelated prefix", "route add 10.99.0.0/16 dev a1", "route del 10.99.0.0/16", a0, a1, a0,
         true, true},
        {"more specific inside", "route add 198.51.100.0/25 dev a1", "route del 198.51.100.0/25",
         a1, a1, a0, false, true},
        {"covering prefix", "route add 10.0.0.0/8 dev a0", "route del 10.0.0.0/8", a0, a1, a0, true,
         false},
        {"the prefix itself goes", "route del 10.60.0.0/16", "route add 10.60.0.0/16 dev a1", a0, 0,
         a0, true, false},
        {"other family", "-6 route add 2001:db8:60:1::/64 dev a1",
         "-6 route del 2001:db8:60:1::/64", a0, a1, a0, true, true},
        {"a link change drops all", "link set b1 mtu 1400", "link set b1 mtu 1500", a0, a1, a0,
         false, false},
    };
    start_keeping();
    for (const auto &c : cases) {
        for (int i = 0; i < 2; i++) { // fills, then kept
            ASSERT_EQ(resolve(near, 2), a0) << c.name;
            ASSERT_EQ(resolve(far, 2), a1) << c.name;
            ASSERT_EQ(resolve(v6, 28), a0) << c.name;
        }
        ASSERT_TRUE(ip(c.change)) << c.change;
        frame();
        uint64_t asked0 = n_asked();
        EXPECT_EQ(resolve(near, 2), c.near) << c.name;
        EXPECT_EQ(n_asked() - asked0, c.near_kept ? 0u : 1u) << c.name << ": near";
        asked0 = n_asked();
        EXPECT_EQ(resolve(far, 2), c.far) << c.name;
        EXPECT_EQ(n_asked() - asked0, c.far_kept ? 0u : 1u) << c.name << ": far";
        EXPECT_EQ(resolve(v6, 28), c.v6) << c.name;
        ASSERT_TRUE(ip(c.undo)) << c.undo;
        frame();
    }
    (void)ip("route del 10.60.0.0/16");
    (void)ip("-6 route del 2001:db8:60::/48");
}

// On a host that does not forward IPv6, a route through a gateway whose neighbour entry failed
// is passed over for a shorter one: IPv6 answers are kept only while every gateway's entry is
// valid, and an announcement of a gateway's entry (not of another neighbour) drops them.
TEST_F(Route, AGatewaysNeighbourEntryDecidesWhetherIPv6AnswersAreKept) {
    (void)std::system("echo 0 > /proc/sys/net/ipv6/conf/all/forwarding");
    for (const char *cmd :
         {"-6 addr add 2001:db8:77::1/64 dev a0 nodad", "-6 route add 2001:db8:7000::/40 dev a1",
          "-6 route add 2001:db8:7000::/48 via 2001:db8:77::fe dev a0"})
        ASSERT_TRUE(ip(cmd)) << cmd;
    const pf_addr dst = ts::addr6("2001:db8:7000::9");
    struct Case {
        const char *change;
        int want;  // 0: whatever the kernel answers
        bool kept; // the second lookup asks nothing
    } cases[] = {
        {"-6 neigh replace 2001:db8:77::fe dev a0 lladdr 02:00:00:00:00:07 nud permanent", a0,
         true},
        {"-6 neigh replace 2001:db8:77::99 dev a0 lladdr 02:00:00:00:00:09 nud permanent", a0,
         true},
        {"-6 neigh replace 2001:db8:77::fe dev a0 nud failed", a1, false},
        {"-6 neigh replace 2001:db8:77::fe dev a0 lladdr 02:00:00:00:00:07 nud permanent", a0,
         true},
        {"-6 neigh del 2001:db8:77::fe dev a0", 0, false},
        // Its last route gone, the gateway decides nothing: its entry failing is no change.
        {"-6 neigh replace 2001:db8:77::fe dev a0 lladdr 02:00:00:00:00:07 nud permanent", a0,
         true},
        {"-6 route del 2001:db8:7000::/48", a1, true},
        {"-6 neigh replace 2001:db8:77::fe dev a0 nud failed", a1, true},
    };
    start_keeping();
    for (const auto &c : cases) {
        const uint64_t reads = lookup.stats().tables_read[1];
        ASSERT_TRUE(ip(c.change)) << c.change;
        frame();
        if (std::strstr(c.change, "nud failed") != nullptr && c.kept) {
            EXPECT_EQ(lookup.stats().tables_read[1], reads) << "read again for " << c.change;
        }
        const int fresh = fresh_answer(dst, 28);
        if (c.want != 0) {
            EXPECT_EQ(fresh, c.want) << c.change;
        }
        // A table is read again at most once per nine times its last read: until then lookups
        // ask. Kept: one lookup soon asks nothing; not kept: none does, long after that. Each
        // lookup follows a frame's upkeep, as in the daemon's loop.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        bool kept = false;
        while (!kept && std::chrono::steady_clock::now() < until) {
            frame();
            const uint64_t asked0 = n_asked();
            EXPECT_EQ(resolve(dst, 28), fresh) << c.change;
            kept = n_asked() == asked0;
            if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(kept, c.kept) << c.change;
    }
    for (const char *cmd :
         {"-6 neigh del 2001:db8:77::99 dev a0", "-6 neigh del 2001:db8:77::fe dev a0",
          "-6 route del 2001:db8:7000::/40", "-6 addr del 2001:db8:77::1/64 dev a0"})
        (void)ip(cmd);
}

// Tables of 5,000 IPv4 and 1,000 IPv6 prefixes (copied), then 10^5 IPv4 prefixes (too many to
// copy: their set is kept, answers per class) and 20,000 IPv6 ones (answers kept per address),
// loaded while the announcement socket is open (10^5 announcements overflow it), then route
// changes between lookups, and the changes that drop routes without announcing each one. Every
// answer must be the kernel's; answers must be kept between changes; route changes and link
// changes must not make a large table be read again. Each step below is one of these; the test
// at the end runs them in order, for each size of table.
class LargeTables : public Route {
  protected:
    int g[3] = {}; // the links g0, g1 and g2
    std::mt19937 rng{7};
    uint32_t n = 0, n6 = 0; // IPv4 and IPv6 prefixes of this size
    bool wide = false;      // IPv6 /48s as a full table has them, not a host's /64s
    std::vector<Probe> all;
    std::string history; // the changes made at this size, told with a failure

    // The i-th /24 of 20.0.0.0/7.
    static std::string prefix(uint32_t i) {
        return std::to_string(20 + (i >> 16)) + "." + std::to_string((i >> 8) & 255) + "." +
               std::to_string(i & 255);
    }
    // The i-th IPv6 prefix: /48s over 2001:4000::/18 as a full table has them (256 to a /32,
    // in 64 /24s one after the other), or /64s of 2001:db8:4000::/34 as a host's links have them.
    static std::string prefix6(bool wide, uint32_t i) {
        char t[64];
        if (wide)
            std::snprintf(t, sizeof t,
                          "2001:%x:%x00::", 0x4000 + ((i >> 8) & 63) * 256 + ((i >> 14) & 0xff),
                          i & 0xff);
        else
            std::snprintf(t, sizeof t, "2001:db8:%x:%x::", 0x4000 + (i >> 16), i & 0xffff);
        return std::string(t);
    }
    static void flush() {
        for (const char *cmd : {"route flush root 20.0.0.0/7", "-6 route flush root 2001:4000::/18",
                                "-6 route flush root 2001:4000::/18 table 100",
                                "-6 route flush root 2001:db8:4000::/34"})
            (void)ip(cmd);
    }
    static std::string text(const Probe &p) {
        char t[INET6_ADDRSTRLEN];
        inet_ntop(p.af == 2 ? AF_INET : AF_INET6, p.addr.addr8, t, sizeof t);
        return std::string(t);
    }

    // No IPv6 link-local addresses, whose duplicate detection would keep announcing for a while;
    // then the links' own announcements (carrier) settle before anything is counted.
    void make_links() {
        for (const char *cmd :
             {"link add g0 type veth peer name h0", "link add g1 type veth peer name h1",
              "link add g2 type veth peer name h2", "link set g0 addrgenmode none",
              "link set g1 addrgenmode none", "link set g2 addrgenmode none",
              // the peers too: their link-local addresses' detection ends a second later, and its
              // announcement would drop everything in the middle of the counted run
              "link set h0 addrgenmode none", "link set h1 addrgenmode none",
              "link set h2 addrgenmode none", "link set h0 up", "link set h1 up", "link set h2 up",
              "link set g0 up", "link set g1 up", "link set g2 up"})
            ASSERT_TRUE(ip(cmd)) << cmd;
        // The kernel takes a link's carrier in a moment of its own, and announces it as it
        // sets the link's operational state.
        ASSERT_TRUE(eventually([] {
            return std::system("for l in g0 g1 g2 h0 h1 h2; do ip -o link show dev $l | "
                               "grep -q 'state UP' || exit 1; done") == 0;
        })) << "the links never came up";
        // Nor the fixture's, when this test runs first: the end of their detection is announced.
        (void)eventually(
            [] { return std::system("ip -6 addr show tentative | grep -q inet6") != 0; });
        g[0] = static_cast<int>(if_nametoindex("g0"));
        g[1] = static_cast<int>(if_nametoindex("g1"));
        g[2] = static_cast<int>(if_nametoindex("g2"));
        for (int k = 0; k < 3; k++)
            ASSERT_GT(g[k], 1);
    }

    // 5,000 IPv4 prefixes (copied) with 20,000 IPv6 /48s (their set); 10^5 IPv4 ones (their
    // set) with 70,000 IPv6 /64s (more than the set takes outside /24 to /48: kept per address).
    void load(uint32_t size) {
        n = size;
        wide = n == 5000;
        n6 = wide ? 20000 : 70000;
        history.clear();
        flush();
        start_keeping(); // heard from here on: the load itself is announced
        const std::string batch = "/tmp/route_test_batch." + std::to_string(getpid());
        {
            FILE *fp = std::fopen(batch.c_str(), "w");
            ASSERT_NE(fp, nullptr);
            for (uint32_t i = 0; i < n; i++)
                std::fprintf(fp, "route add %s.0/24 dev g%u\n", prefix(i).c_str(), i % 3);
            // Longer and shorter ones among them, read with the rest.
            for (uint32_t i = 0; i < n; i += 997)
                std::fprintf(fp, "route add %s.64/26 dev g%u\n", prefix(i).c_str(), (i + 1) % 3);
            std::fprintf(fp, "route add 21.16.0.0/12 dev g1\nroute add 20.64.0.0/10 dev g2\n");
            // Not through g1, which goes down below: IPv6 announces each route it takes away,
            // and 7,000 of them would overflow the announcement socket (both families read).
            for (uint32_t i = 0; i < n6; i++)
                std::fprintf(fp, "route add %s/%d dev g%u\n", prefix6(wide, i).c_str(),
                             wide ? 48 : 64, i % 2 * 2);
            // Prefixes of another table, which a read gives apart from the main one's.
            for (uint32_t i = 0; wide && i < n6; i += 97)
                std::fprintf(fp, "route add %s/44 dev g0 table 100\n", prefix6(true, i).c_str());
            std::fclose(fp);
        }
        ASSERT_TRUE(ip("-batch " + batch));
        std::remove(batch.c_str());
    }

    // Addresses in random prefixes of both families, in /26s and beside them, and two more.
    void pick_probes() {
        all.clear();
        for (int i = 0; i < 150; i++) {
            const uint32_t p = static_cast<uint32_t>(rng() % n);
            const std::string t = prefix(p) + "." + std::to_string(1 + rng() % 254);
            all.push_back({nullptr, ts::addr4(t.c_str()), 2});
        }
        for (int i = 0; i < 50; i++) {
            const uint32_t p = static_cast<uint32_t>(rng() % n6);
            const std::string t =
                prefix6(wide, p) + std::to_string(1 + static_cast<unsigned>(rng() % 999));
            all.push_back({nullptr, ts::addr6(t.c_str()), 28});
        }
        for (int i = 0; i < 20; i++) {
            const uint32_t p = 997 * static_cast<uint32_t>(rng() % (n / 997));
            const std::string t = prefix(p) + "." + std::to_string(64 + rng() % 64);
            all.push_back({nullptr, ts::addr4(t.c_str()), 2});
            all.push_back({nullptr, ts::addr4((prefix(p) + ".5").c_str()), 2}); // beside it
        }
        all.push_back({nullptr, ts::addr4("22.1.2.3"), 2}); // no route
        all.push_back({nullptr, ts::addr4("198.51.100.9"), 2});
    }

    // Two passes, each lookup against the kernel's answer just after it; the second is all
    // kept when nothing changed in between.
    void check(const std::string &after) {
        frame();
        for (int pass = 0; pass < 2; pass++) {
            for (const auto &p : all) {
                const int k = resolve(p.addr, p.af);
                ASSERT_EQ(k, fresh_answer(p.addr, p.af))
                    << text(p) << " pass " << pass << " after " << after << "\n"
                    << history;
            }
        }
    }

    // Addresses of one prefix share one question, however large the table.
    void one_question_per_prefix() {
        {
            const auto i = static_cast<uint32_t>(rng() % n);
            const std::string net = prefix(i);
            const uint64_t before = n_asked();
            for (int h = 1; h < 255; h++)
                ASSERT_EQ(resolve(ts::addr4((net + "." + std::to_string(h)).c_str()), 2), g[i % 3])
                    << net;
            EXPECT_LE(n_asked() - before, 1u) << net << ".0/24";
        }
        if (wide) { // and for an IPv6 table's /48
            const auto i = static_cast<uint32_t>(rng() % n6);
            const uint64_t before = n_asked();
            for (int h = 1; h < 255; h++)
                ASSERT_EQ(
                    resolve(ts::addr6((prefix6(true, i) + std::to_string(h) + ":1").c_str()), 28),
                    g[size_t{i % 2} * 2])
                    << prefix6(true, i);
            EXPECT_LE(n_asked() - before, 1u) << prefix6(true, i) << "/48";
        }
    }

    // A random route change of one of six kinds, near the i-th /24.
    std::string random_change(uint32_t i) {
        const std::string net = prefix(i);
        switch (rng() % 6) {
        case 0:
            return "route del " + net + ".0/24";
        case 1:
            return "route replace " + net + ".0/24 dev g" + std::to_string(rng() % 3);
        case 2:
            return "route add " + net + ".128/25 dev g" + std::to_string(rng() % 3);
        case 3:
            return "route add " + std::to_string(20 + (i >> 16)) + "." +
                   std::to_string((i >> 8) & 255) + ".0.0/16 dev g" + std::to_string(rng() % 3);
        case 4: // shorter than a /16
            return "route replace " + std::to_string(20 + (i >> 16)) + "." +
                   std::to_string((i >> 8) & 0xf0) + ".0.0/12 dev g" + std::to_string(rng() % 3);
        default: // a prefix of the IPv6 table, or a /64 inside one of its first /48s
            return "-6 route replace " +
                   (rng() % 2 != 0
                        ? prefix6(wide, static_cast<uint32_t>(rng() % n6)) + (wide ? "/48" : "/64")
                        : prefix6(true, static_cast<uint32_t>(rng() % 4)) + "/64") +
                   " dev g" + std::to_string(rng() % 3);
        }
    }

    // 150 random route changes, every answer checked after each. Route changes are applied to
    // what is kept, never by reading the tables again (a copy that fills up with added prefixes
    // is read once more).
    void random_changes() {
        const uint64_t reads0[2] = {lookup.stats().tables_read[0], lookup.stats().tables_read[1]};
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t asked0 = n_asked(), kept0 = n_kept();
        for (int step = 0; step < 150; step++) {
            const std::string change = random_change(static_cast<uint32_t>(rng() % n));
            (void)ip(change);
            history += change + "\n";
            check(change);
        }
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int v = 0; v < 2; v++)
            EXPECT_LE(lookup.stats().tables_read[v] - reads0[v], 1u + static_cast<uint64_t>(secs))
                << (v == 0 ? "IPv4" : "IPv6");
        EXPECT_GT(n_kept() - kept0, 3 * (n_asked() - asked0))
            << "most answers must be kept through route changes";
    }

    // An unrelated change costs nothing: a /24 that holds no probe.
    void unrelated_change() {
        uint32_t empty = 0;
        for (;; empty = static_cast<uint32_t>(rng() % n)) {
            bool used = false;
            for (const auto &p : all)
                used =
                    used || (p.af == 2 &&
                             std::memcmp(p.addr.addr8,
                                         ts::addr4((prefix(empty) + ".0").c_str()).addr8, 3) == 0);
            if (!used) break;
        }
        check("nothing");
        ASSERT_TRUE(ip("route del " + prefix(empty) + ".0/24"));
        frame();
        const uint64_t asked1 = n_asked();
        for (const auto &p : all)
            (void)resolve(p.addr, p.af);
        EXPECT_EQ(n_asked(), asked1) << "a change that touches no kept address asked again";
    }

    // The answers for in and out, each step of steps made between them.
    void aimed(int af, const std::string &in, const std::string &out,
               const std::vector<std::string> &steps) {
        const pf_addr inner = af == 2 ? ts::addr4(in.c_str()) : ts::addr6(in.c_str()),
                      outer = af == 2 ? ts::addr4(out.c_str()) : ts::addr6(out.c_str());
        for (const auto &step : steps) {
            for (int pass = 0; pass < 2; pass++) { // the second pass is kept
                ASSERT_EQ(resolve(inner, af), fresh_answer(inner, af)) << in << " before " << step;
                ASSERT_EQ(resolve(outer, af), fresh_answer(outer, af)) << out << " before " << step;
            }
            ASSERT_TRUE(ip(step)) << step;
            history += step + "\n";
            frame();
            EXPECT_EQ(resolve(inner, af), fresh_answer(inner, af)) << in << " after " << step;
            EXPECT_EQ(resolve(outer, af), fresh_answer(outer, af)) << out << " after " << step;
        }
    }

    // Changes aimed at kept answers: a prefix inside another whose route goes (it stays known,
    // its addresses then follow the outer route), and the outer route changing under both.
    void aimed_changes() {
        const auto i = static_cast<uint32_t>(rng() % n);
        const std::string net = prefix(i);
        aimed(2, net + ".200", net + ".5",
              {"route add " + net + ".128/25 dev g" + std::to_string((i + 1) % 3),
               "route del " + net + ".128/25",
               "route replace " + net + ".0/24 dev g" + std::to_string((i + 2) % 3),
               "route replace " + net + ".0/24 dev g" + std::to_string(i % 3)});
        const auto j = static_cast<uint32_t>(rng() % n6);
        const std::string p6 = prefix6(wide, j), whole = p6 + (wide ? "/48" : "/64"),
                          part = p6 + (wide ? "/64" : "/96");
        aimed(28, p6 + "5", p6.substr(0, p6.size() - 1) + "1::5",
              {// a longer prefix first, which the one of the next step must be placed before
               "-6 route add 2001:4000:ff00::1/128 dev g1",
               "-6 route add " + part + " dev g" + std::to_string((j + 1) % 3),
               "-6 route del " + part,
               "-6 route replace " + whole + " dev g" + std::to_string((j + 2) % 3),
               "-6 route replace " + whole + " dev g" + std::to_string(j % 2 * 2)});
    }

    // Changes that take routes away without announcing each one, and links: the kernel's
    // answers, and no reading of a large table again.
    void unannounced_changes() {
        const uint64_t reads1 = lookup.stats().tables_read[0];
        for (const char *change : {"addr add 20.0.5.1/24 dev g0", "addr del 20.0.5.1/24 dev g0",
                                   "link set g1 mtu 1400", "link set g1 down", "link set g1 up"}) {
            ASSERT_TRUE(ip(change)) << change;
            history += std::string(change) + "\n";
            check(change);
        }
        if (n > 16384) {
            EXPECT_EQ(lookup.stats().tables_read[0], reads1)
                << "the large IPv4 table was read again";
        }
    }

    // Announcements lost (ENOBUFS) while the set answers, a more specific route among them: a
    // /28 inside a /24 whose answer is kept, through another link. The set does not know the
    // /28, and a route change alone does not have a large table read again: only the loss can
    // tell that the /24's class is split. The announcement socket's buffer is shrunk, so that a
    // few hundred changes made while it is not read overflow it.
    void lost_announcements() {
        const auto i = static_cast<uint32_t>(rng() % n);
        const std::string net = prefix(i);
        const pf_addr inside = ts::addr4((net + ".200").c_str()),
                      beside = ts::addr4((net + ".5").c_str());
        frame();
        for (int pass = 0; pass < 2; pass++) {
            ASSERT_EQ(resolve(beside, 2), fresh_answer(beside, 2)) << net << ".5";
            ASSERT_EQ(resolve(inside, 2), fresh_answer(inside, 2)) << net << ".200";
        }
        const uint64_t asked0 = n_asked(), reads0 = lookup.stats().tables_read[0];
        (void)resolve(beside, 2);
        ASSERT_EQ(n_asked(), asked0) << "the /24's answer is not kept";

        const int fd = lookup.announce_fd();
        const int tiny = 1, saved = 4 << 20;
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
        const std::string batch = "/tmp/route_test_lost." + std::to_string(getpid());
        {
            FILE *fp = std::fopen(batch.c_str(), "w");
            ASSERT_NE(fp, nullptr);
            for (int k = 0; k < 256; k++)
                std::fprintf(fp, "route add 21.200.%d.0/24 dev g%d\n", k, k % 3);
            std::fprintf(fp, "route add %s.192/28 dev g%u\n", net.c_str(), (i + 1) % 3);
            std::fclose(fp);
        }
        const bool loaded = ip("-batch " + batch);
        std::remove(batch.c_str());
        ASSERT_TRUE(loaded);
        history += "lost announcements, " + net + ".192/28 among them\n";
        // The loss is reported by the socket still: its buffer can be given back now.
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &saved, sizeof saved), 0);

        // In either order, at once and after the upkeep has read the tables again.
        const auto agree = [&](const char *when) {
            for (int pass = 0; pass < 2; pass++) {
                EXPECT_EQ(resolve(inside, 2), g[(i + 1) % 3]) << net << ".200 " << when;
                EXPECT_EQ(resolve(beside, 2), g[i % 3]) << net << ".5 " << when;
                EXPECT_EQ(resolve(beside, 2), fresh_answer(beside, 2)) << net << ".5 " << when;
                EXPECT_EQ(resolve(inside, 2), fresh_answer(inside, 2)) << net << ".200 " << when;
            }
        };
        frame();
        agree("after the loss");
        ASSERT_TRUE(eventually([&] {
            frame();
            return lookup.stats().tables_read[0] > reads0;
        })) << "the loss was not heard: the table was never read again";
        agree("after the table was read again");
        check("lost announcements");
        (void)ip("route del " + net + ".192/28");
        (void)ip("route flush root 21.200.0.0/16");
    }
};

TEST_F(LargeTables, AndChurnKeepAnswersEqualToTheKernels) {
    plain_ipv4_tables();
    ASSERT_NO_FATAL_FAILURE(make_links());
    for (const uint32_t size : {5000u, 100000u}) {
        SCOPED_TRACE("prefixes " + std::to_string(size));
        ASSERT_NO_FATAL_FAILURE(load(size));
        pick_probes();
        check("the load");
        ASSERT_NO_FATAL_FAILURE(one_question_per_prefix());
        random_changes();
        ASSERT_NO_FATAL_FAILURE(unrelated_change());
        aimed_changes();
        ASSERT_NO_FATAL_FAILURE(unannounced_changes());
        if (n > 16384) {
            ASSERT_NO_FATAL_FAILURE(lost_announcements());
        }
    }
    flush();
    for (const char *cmd : {"link del g0", "link del g1", "link del g2"})
        (void)ip(cmd);
}

} // namespace

namespace {

// While IPv6 routes keep changing, the kernel restarts its walk of the table at every datagram
// of a read, so reading 3x10^5 IPv6 routes took 10 s and a full table minutes, all of it with
// the capture waiting. The read is now given up after its budget and tried again only later;
// meanwhile every lookup still gets the kernel's own answer.
TEST_F(Route, AReadTheKernelDragsOutIsGivenUpAndAnswersStayExact) {
    (void)ip("-6 route flush root 2001:5000::/20");
    const std::string batch = "/tmp/route_test_slow." + std::to_string(getpid());
    {
        FILE *fp = std::fopen(batch.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        for (uint32_t i = 0; i < 300000; i++)
            std::fprintf(fp, "route add 2001:%x:%x00::/48 dev a%u\n", 0x5000 + (i >> 8), i & 0xff,
                         i % 2);
        std::fclose(fp);
    }
    ASSERT_TRUE(ip("-batch " + batch));
    std::remove(batch.c_str());
    // Changes as fast as ip makes them, by a child of this test's own.
    const pf_addr churned = ts::addr6("2001:5fff:ff00::1");
    ASSERT_NE(fresh_answer(churned, 28), a0);
    const pid_t churn = fork();
    ASSERT_GE(churn, 0);
    if (churn == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c",
              "yes 'route replace 2001:5fff:ff00::/48 dev a0' | ip -6 -force -batch - "
              ">/dev/null 2>&1",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // Under way once its route is there.
    if (!eventually([&] { return fresh_answer(churned, 28) == a0; })) {
        kill(-churn, SIGKILL);
        waitpid(churn, nullptr, 0);
        FAIL() << "the changes never began";
    }
    InterfaceLookupTesting::set_cache(lookup, true);
    const pf_addr a = ts::addr6("2001:5001:300::9"); // in the 0x103rd /48: through a1
    (void)resolve(a, 28);                            // asked: the next upkeep reads the table
    const uint64_t reads0 = lookup.stats().tables_read[1];
    // A frame and its lookup: the loop's upkeep reads the tables, the lookup asks or is kept.
    auto timed = [&](int &answer) {
        const auto t0 = std::chrono::steady_clock::now();
        frame();
        answer = resolve(a, 28);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    int first = -1, second = -1;
    const double read_s = timed(first);
    const double next_s = timed(second);
    kill(-churn, SIGKILL);
    waitpid(churn, nullptr, 0);
    EXPECT_EQ(lookup.stats().tables_read[1] - reads0, 1u);
    EXPECT_LT(read_s, 3.0) << "the read that met the changes";
    EXPECT_LT(next_s, 0.1) << "a lookup soon after it: no read again yet";
    EXPECT_EQ(first, a1);
    EXPECT_EQ(second, a1);
    EXPECT_EQ(second, fresh_answer(a, 28));
    (void)ip("-6 route flush root 2001:5000::/20");
}

// No lookup reads a table, since lookups are made inside pcap's callback: the loop's upkeep
// does (maintain, between batches). From an announcement that has the tables read again until
// the upkeep has read them, every lookup asks the kernel and gets its answer of the moment.
TEST_F(Route, TablesAreReadByTheLoopsUpkeepAndLookupsMeanwhileAskTheKernel) {
    const pf_addr v4 = ts::addr4("198.51.100.7"), v6 = ts::addr6("2001:db8:1::5");
    const int a6 = fresh_answer(v6, 28);
    const auto reads = [&] {
        return lookup.stats().tables_read[0] + lookup.stats().tables_read[1];
    };
    // Until the tables are read the lookups ask; the upkeep can be paced (nine times the length
    // of the last read): it is run until it reads, within a bound.
    const auto upkeep_reads = [&](uint64_t before) {
        for (int i = 0; i < 5000 && reads() == before; i++) {
            frame();
            if (reads() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return reads() > before;
    };
    InterfaceLookupTesting::set_cache(lookup, true);
    const uint64_t r0 = reads();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(resolve(v4, 2), a0);
    EXPECT_EQ(reads(), r0) << "a lookup read the tables";
    EXPECT_EQ(lookup.announce_fd(), -1) << "opened by the upkeep, not by a lookup";
    ASSERT_TRUE(upkeep_reads(r0));
    ASSERT_GE(lookup.announce_fd(), 0);
    // IPv6 is read only once lookups use it: none was made yet.
    EXPECT_EQ(lookup.stats().tables_read[1], 0u);
    EXPECT_EQ(resolve(v6, 28), a6);
    ASSERT_TRUE(upkeep_reads(reads()));
    EXPECT_EQ(lookup.stats().tables_read[1], 1u);
    (void)resolve(v4, 2);
    (void)resolve(v6, 28);
    const uint64_t kept0 = n_kept();
    EXPECT_EQ(resolve(v4, 2), a0);
    EXPECT_EQ(resolve(v6, 28), a6);
    EXPECT_EQ(n_kept(), kept0 + 2);

    // A link change: the kernel may have moved routes without announcing them, so the tables
    // are to be read again. Then a route change that the lookups must see at once.
    ASSERT_TRUE(ip("link set dev b0 mtu 1400"));
    ASSERT_TRUE(ip("route add 198.51.100.0/25 dev a1"));
    pollfd p{lookup.announce_fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "no announcement came";
    const uint64_t r1 = reads(), asked1 = n_asked(), v4_reads1 = lookup.stats().tables_read[0];
    lookup.on_announce(); // what the loop does before a batch, without the upkeep after it
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(resolve(v4, 2), a1) << "lookup " << i;
        EXPECT_EQ(resolve(v6, 28), a6) << "lookup " << i;
    }
    EXPECT_EQ(n_asked(), asked1 + 10) << "every lookup asks while the read is due";
    EXPECT_EQ(reads(), r1) << "a lookup read the tables";

    ASSERT_TRUE(upkeep_reads(r1));
    // Both families are due: IPv4's read may be paced after IPv6's (nine times its last one).
    ASSERT_TRUE(eventually([&] {
        frame();
        return lookup.stats().tables_read[0] > v4_reads1;
    })) << "IPv4 was never read again";
    (void)resolve(v4, 2);
    const uint64_t asked2 = n_asked();
    EXPECT_EQ(resolve(v4, 2), a1);
    EXPECT_EQ(n_asked(), asked2) << "kept again after the upkeep's read";
    (void)ip("route del 198.51.100.0/25 dev a1");
    (void)ip("link set dev b0 mtu 1500");
}

// One read of the announcements takes 256 datagrams; the rest wait for the next. A kept answer
// must not be given while some are unread, since the change may be among them: after 258 and
// after 3,074 queued changes, the last of them moving the probe's route, the very next lookup
// (behind one read, as the daemon's loop does before a batch) and every one after it give the
// new interface.
TEST_F(Route, NoKeptAnswerIsGivenBehindABacklogOfAnnouncements) {
    plain_ipv4_tables();
    const pf_addr probe = ts::addr4("10.71.0.9");
    for (const int n : {258, 3074}) {
        SCOPED_TRACE("queued " + std::to_string(n));
        ASSERT_TRUE(ip("route replace 10.71.0.0/16 dev a0"));
        start_keeping();
        ASSERT_EQ(resolve(probe, 2), a0);
        frame();
        const uint64_t asked = n_asked();
        ASSERT_EQ(resolve(probe, 2), a0);
        ASSERT_EQ(n_asked(), asked) << "the answer is kept before the changes";
        const std::string batch = "/tmp/route_test_backlog." + std::to_string(getpid());
        FILE *fp = std::fopen(batch.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        for (int i = 0; i < n - 1; i++)
            std::fprintf(fp, "route add 10.72.%d.%d/32 dev a0\n", i / 250, i % 250 + 1);
        std::fprintf(fp, "route replace 10.71.0.0/16 dev a1\n");
        std::fclose(fp);
        ASSERT_TRUE(ip("-batch " + batch));
        std::remove(batch.c_str());
        // Until the backlog is read through, and after.
        for (int i = 0; i < n / 256 + 3; i++) {
            frame();
            ASSERT_EQ(resolve(probe, 2), a1) << "after " << i + 1 << " reads";
        }
        const uint64_t asked_after = n_asked();
        EXPECT_EQ(resolve(probe, 2), a1);
        EXPECT_EQ(n_asked(), asked_after) << "kept again once everything is read";
        (void)ip("route flush root 10.72.0.0/16");
    }
    (void)ip("route del 10.71.0.0/16");
}

} // namespace
