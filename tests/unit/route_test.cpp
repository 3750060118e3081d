// Interface lookup against the kernel of a private network namespace that the test fills itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "test_support.h"
#include "zeq.h"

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
        if (!own_netns()) GTEST_SKIP() << "needs a private network namespace (root)";
        ASSERT_GT(a0, 1);
        ASSERT_GT(a1, 1);
    }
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
    for (const auto &c : cases)
        EXPECT_EQ(resolve_interface(&c.addr, c.af), c.want) << c.name;
}

TEST_F(Route, EveryLookupThatOpenedASocketUsesOneSequenceNumber) {
    ts::LogCapture log;
    const pf_addr routed = ts::addr4("198.51.100.7"), unrouted = ts::addr4("203.0.113.1");
    const uint32_t s0 = zeq_rt_sequence();
    EXPECT_EQ(resolve_interface(&routed, 2), a0);
    EXPECT_EQ(zeq_rt_sequence(), s0 + 1);
    EXPECT_EQ(resolve_interface(&unrouted, 2), 0); // failed, still uses its number
    EXPECT_EQ(zeq_rt_sequence(), s0 + 2);
    EXPECT_EQ(resolve_interface(&routed, 2), a0);
    EXPECT_EQ(zeq_rt_sequence(), s0 + 3);

    // No descriptor left: the socket cannot be opened, the result is 0 and no number is used.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = open("/dev/null", O_RDONLY); // every lower descriptor is taken
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int starved = resolve_interface(&routed, 2);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(starved, 0);
    EXPECT_EQ(zeq_rt_sequence(), s0 + 3);
    EXPECT_EQ(resolve_interface(&routed, 2), a0);
    EXPECT_EQ(zeq_rt_sequence(), s0 + 4);
    EXPECT_TRUE(log.lines.empty()) << "lookups log nothing";
}

} // namespace
