// Start-up pieces that the daemon's runs cannot show directly: the number reader's edges and
// the lock on a live capture descriptor.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "tallyd.h"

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

// After start-up has locked a live capture, its filter can be neither replaced nor removed.
TEST(CaptureLock, FilterCannotChangeAfterStartUp) {
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    pcap_t *p = nullptr;
    setup_packet_capture(&p, "lo", nullptr, "udp");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pcap_snapshot(p), static_cast<int>(PFSYNC_MAXLEN));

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
