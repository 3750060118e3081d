// SPDX-License-Identifier: BSD-2-Clause
// The stats file's rewrites: the whole content at offset 0 over a content of the same layout, so
// that a read meeting a rewrite, with some pages of each, still reads whole lines and every
// counter as one of the two; label values escaped.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "daemon.h"
#include "instance.h"
#include "summary.h"
#include "test_support.h"

namespace {

std::string contents(int fd) {
    std::string s(1 << 16, '\0');
    const ssize_t n = pread(fd, s.data(), s.size(), 0);
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
}

std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(s.substr(at, nl - at));
    if (at != s.size()) out.push_back(s.substr(at) + "<no line feed>");
    return out;
}

// A sample line as its series (everything up to the value) and its value.
std::pair<std::string, std::string> split_sample(const std::string &l) {
    const size_t close = l.rfind('}');
    const size_t v = l.find_first_not_of(' ', close + 1);
    return {l.substr(0, close + 1), v == std::string::npos ? "" : l.substr(v)};
}

// Before and after a rewrite whose counters grew, with the interface named source.
std::pair<std::string, std::string> rewrite(const std::string &source) {
    char path[] = "/tmp/tallyd-stats-test-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    unlink(path);
    auto owned = std::make_unique<Daemon>(); // large: not on the stack
    Daemon &d = *owned;
    d.stats.fd = fd;
    d.stats.source = source;
    for (const char *name : {"127.0.0.1:2055", "collector.example:9995", "[::1]:4739"})
        d.env.collectors.emplace_back().name = name;
    d.env.counters.frames = 7;
    d.env.collectors[1].counters.datagrams = 3;
    stats_write(d);
    std::string before = contents(fd), text;
    stats_text(d, text);
    EXPECT_EQ(before, text);
    // Every counter of the daemon and the collectors grows to 19 or 20 digits.
    std::memset(static_cast<void *>(&d.env.counters), 0x11, sizeof d.env.counters);
    d.env.counters.frames = UINT64_MAX;
    for (CollectorOut &c : d.env.collectors)
        std::memset(static_cast<void *>(&c.counters), 0x22, sizeof c.counters);
    stats_write(d);
    std::string after = contents(fd);
    d.stats.fd = -1;
    close(fd);
    return {before, after};
}

TEST(StatsFile, ARewriteKeepsTheLayoutSoThatAnyMixOfPagesReadsWhole) {
    // Interface names of every length up to a value's width move every value across the
    // page boundaries.
    for (size_t len = 1; len <= STATS_VALUE_WIDTH + 1; len++) {
        const auto [before, after] = rewrite(std::string(len, 'e'));
        ASSERT_GT(before.size(), STATS_PAGE) << "a page boundary to cut at";
        ASSERT_EQ(after.size(), before.size());
        if (len == 4) {
            // The version once, as a gauge of its own, and on no counter.
            EXPECT_TRUE(after.starts_with("# HELP tallyd_build_info The daemon's version.\n"
                                          "# TYPE tallyd_build_info gauge\n"
                                          "tallyd_build_info{interface=\"eeee\",version=\"" +
                                          std::string(tallyd_version()) + "\"} 1\n"))
                << after.substr(0, 200);
            EXPECT_EQ(after.find("version=", after.find("version=") + 1), std::string::npos);
            EXPECT_NE(after.find("# TYPE tallyd_frames_total counter\n"
                                 "tallyd_frames_total{interface=\"eeee\"} "),
                      std::string::npos);
            EXPECT_NE(after.find("\"} 18446744073709551615\n"), std::string::npos);
            EXPECT_NE(after.find("tallyd_datagrams_total{collector=\"collector.example:9995\","
                                 "interface=\"eeee\"} "),
                      std::string::npos);
        }
        // Cut at every page boundary, either way round: the lines of the one content, each
        // value that of one of the two.
        const auto b = lines_of(before), a = lines_of(after);
        ASSERT_EQ(a.size(), b.size());
        for (size_t cut = STATS_PAGE; cut < before.size(); cut += STATS_PAGE)
            for (const auto &[head, tail] :
                 {std::pair{&before, &after}, std::pair{&after, &before}}) {
                const auto m = lines_of(head->substr(0, cut) + tail->substr(cut));
                ASSERT_EQ(m.size(), b.size()) << cut;
                for (size_t i = 0; i < m.size(); i++) {
                    if (b[i].starts_with("#")) {
                        EXPECT_EQ(m[i], b[i]) << cut;
                        continue;
                    }
                    const auto [series, value] = split_sample(m[i]);
                    EXPECT_EQ(series, split_sample(b[i]).first) << cut << ": " << m[i];
                    EXPECT_TRUE(value == split_sample(b[i]).second ||
                                value == split_sample(a[i]).second)
                        << len << " at " << cut << ": " << m[i];
                }
            }
    }
}

// The first write fixes the length, the only one the sandbox lets through: a content of another
// length is not written (the file keeps the last whole one), and is said once.
TEST(StatsFile, AContentOfAnotherLengthIsNotWritten) {
    char path[] = "/tmp/tallyd-stats-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    auto owned = std::make_unique<Daemon>();
    Daemon &d = *owned;
    d.stats.fd = fd;
    std::snprintf(d.stats.path, sizeof d.stats.path, "%s", "/run/t.prom");
    d.stats.source = "eth1";
    d.env.collectors.emplace_back().name = "127.0.0.1:2055";
    ts::LogCapture log;
    stats_write(d);
    const std::string first = contents(fd);
    EXPECT_EQ(d.stats.length, first.size());
    d.env.collectors[0].name = "127.0.0.1:20555";
    for (int k = 0; k < 2; k++)
        stats_write(d);
    EXPECT_EQ(contents(fd), first);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Couldn't write stats file /run/t.prom: File "
                                                    "too large"});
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

// {KEY: value} of a summary or collector line after its head ("summary", "collector NAME").
std::map<std::string, uint64_t> keys_of(const std::string &line, size_t head_words) {
    std::map<std::string, uint64_t> out;
    std::istringstream in(line);
    std::string word;
    for (size_t i = 0; i < head_words; i++)
        in >> word;
    while (in >> word) {
        const size_t eq = word.find('=');
        EXPECT_TRUE(out.emplace(word.substr(0, eq), std::stoull(word.substr(eq + 1))).second)
            << word << " twice in " << line;
    }
    return out;
}

// The stats file and the summary's lines say the same: each sample without a collector is the
// summary's key of its name (of its cause, by cause), each collector's sample that key on the
// collector's line, and neither has a counter the other lacks.
TEST(StatsFile, TellsWhatTheSummaryLinesTell) {
    auto owned = std::make_unique<Daemon>();
    Daemon &d = *owned;
    d.stats.source = "eth1";
    for (const char *name : {"a:2055", "b:2055"}) {
        CollectorOut &o = d.env.collectors.emplace_back();
        o.name = name;
        std::snprintf(o.label, sizeof o.label, "%s", name);
    }
    // Every count its own value, the collectors' unlike the daemon's totals.
    auto *all = reinterpret_cast<uint64_t *>(&d.env.counters);
    for (size_t i = 0; i < sizeof d.env.counters / sizeof(uint64_t); i++)
        all[i] = 100 + i;
    for (size_t c = 0; c < 2; c++) {
        auto *own = reinterpret_cast<uint64_t *>(&d.env.collectors[c].counters);
        for (size_t i = 0; i < sizeof(CollectorCounters) / sizeof(uint64_t); i++)
            own[i] = 1000 * (c + 1) + i;
    }
    ts::LogCapture log;
    log_summary(d);
    const auto lines = log.texts();
    ASSERT_EQ(lines.size(), 3u);
    auto summary = keys_of(lines[0], 1);
    std::map<std::string, std::map<std::string, uint64_t>> per{{"a:2055", keys_of(lines[1], 2)},
                                                               {"b:2055", keys_of(lines[2], 2)}};
    std::string text;
    stats_text(d, text);
    for (const std::string &l : lines_of(text)) {
        if (l.starts_with("#") || l.starts_with("tallyd_build_info")) continue;
        const auto [series, value] = split_sample(l);
        const size_t brace = series.find('{');
        ASSERT_TRUE(series.starts_with("tallyd_") && series.substr(0, brace).ends_with("_total"))
            << l;
        std::string key = series.substr(7, brace - 7 - 6);
        std::string collector;
        for (const char *label : {"cause=\"", "collector=\""}) {
            const size_t at = series.find(label);
            if (at == std::string::npos) continue;
            const size_t from = at + std::strlen(label);
            const std::string v = series.substr(from, series.find('"', from) - from);
            (label[1] == 'a' ? key : collector) = v;
        }
        auto &keys = collector.empty() ? summary : per.at(collector);
        const auto it = keys.find(key);
        ASSERT_NE(it, keys.end()) << l;
        EXPECT_EQ(std::to_string(it->second), value) << l;
        keys.erase(it);
    }
    std::set<std::string> left, per_collector;
    for (const auto &[key, v] : summary)
        left.insert(key);
    for (const auto &[key, v] : keys_of(lines[1], 2))
        per_collector.insert(key);
    EXPECT_EQ(per["a:2055"], (std::map<std::string, uint64_t>{})) << "not in the stats file";
    EXPECT_EQ(per["b:2055"], (std::map<std::string, uint64_t>{})) << "not in the stats file";
    // Left on the summary line: the totals of what each collector counts, which the stats file
    // leaves to the sum of the collectors' samples.
    EXPECT_EQ(left, per_collector);
    EXPECT_FALSE(per_collector.empty());
}

} // namespace
