// The stats file's writes: the whole content at offset 0, a file that never shrinks (a shorter
// content is padded with a comment of blanks), and what a reader then reads: only samples,
// comments and the padding, every sample of the content in hand.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon.h"
#include "instance.h"

namespace {

std::string contents(int fd) {
    std::string s(1 << 16, '\0');
    const ssize_t n = pread(fd, s.data(), s.size(), 0);
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
}

TEST(StatsFile, NeverShrinksAndHoldsOneWholeContent) {
    char path[] = "/tmp/tallyd-stats-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    static Daemon d; // large: not on the stack
    d.stats.fd = fd;
    d.stats.source = "eth1";
    d.env.use_collector(-1, "");
    CollectorOut &c = d.env.collectors.emplace_back();
    c.name = "127.0.0.1:2055";

    d.env.counters.frames = 123456789012;
    c.counters.datagrams = 5555555;
    stats_write(d);
    const std::string big = contents(fd);
    std::string text;
    stats_text(d, text);
    EXPECT_EQ(big, text);
    EXPECT_NE(big.find("# TYPE tallyd_frames_total counter\n"
                       "tallyd_frames_total{interface=\"eth1\",version=\""),
              std::string::npos);
    EXPECT_NE(big.find("tallyd_datagrams_total{collector=\"127.0.0.1:2055\",interface=\"eth1\","
                       "version=\""),
              std::string::npos);

    // Shorter by one byte and by many: padded to the old length (by two at the least).
    size_t length = big.size();
    for (uint64_t frames : {12345678901ull, 7ull}) {
        d.env.counters.frames = frames;
        stats_text(d, text);
        stats_write(d);
        const std::string now = contents(fd);
        const size_t pad = length - text.size();
        ASSERT_EQ(now.size(), pad < 2 ? length + 1 : length) << frames;
        length = now.size();
        EXPECT_EQ(now.substr(0, text.size()), text) << frames;
        const std::string tail = now.substr(text.size());
        EXPECT_EQ(tail.front(), '#');
        EXPECT_EQ(tail.back(), '\n');
        EXPECT_EQ(tail.find_first_not_of(' ', 1), tail.size() - 1) << frames;
    }
    d.stats.fd = -1;
    close(fd);
}

TEST(StatsFile, LabelValuesAreEscaped) {
    static Daemon d;
    d.stats.source = "a\"b\\c\nd";
    std::string text;
    stats_text(d, text);
    EXPECT_NE(text.find("interface=\"a\\\"b\\\\c\\nd\""), std::string::npos) << text;
}

} // namespace
