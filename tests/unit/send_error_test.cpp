// SPDX-License-Identifier: BSD-2-Clause
// Tests of the pending socket error: an ICMP error that an earlier datagram provoked (the
// collector was not listening) must not fail or lose the next datagram, in v1, v5 and v9; a
// collector that comes back gets the templates at once (v9, IPFIX); several collectors each get
// every datagram, with their own templates, counters and warnings.
#include <algorithm>
#include <gtest/gtest.h>

#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>

#include "ipfix.h"
#include "test_support.h"
#include "zeq.h"

namespace {

// A second collector beside the first, as a second -n adds it.
void add_collector(ExportEnv &env, int sock, const char *name) {
    CollectorOut &c = env.collectors.emplace_back();
    c.sock = sock;
    c.name = name;
    std::snprintf(c.label, sizeof c.label, "%s (127.0.0.1)", name);
}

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

using ts::error_pending;

// A state with packets one way: one record, so one datagram in every version (v9 fills a
// datagram per direction).
pfsync_state one_way() { return ts::make_state({.pkts1 = 0}); }

// One such state through sock: the flows in datagrams sent.
int export_one(ts::Exp &x, int sock) {
    use_collector(x.env, sock, "127.0.0.1");
    return x.send({one_way()});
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
    EXPECT_EQ(export_one(x, tx), 1); // sent; the answer comes back as a pending error
    ASSERT_TRUE(error_pending(tx));

    // The collector is back on its port: the next datagram arrives, exactly once, and is
    // counted as sent; the error it cleared is counted and told as the collector's.
    rx = bound_udp(port);
    ASSERT_GE(rx, 0);
    EXPECT_EQ(export_one(x, tx), 1);
    EXPECT_EQ(datagrams_on(rx), 1);
    const Counters &k = x.env.counters;
    EXPECT_EQ(k.datagrams, 2u);
    EXPECT_EQ(k.pending_errors, 1u);
    EXPECT_EQ(k.send_failed, 0u);
    EXPECT_EQ(k.flows, 2u);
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
    EXPECT_EQ(k.flows_lost, 1u);
    EXPECT_EQ(k.datagrams, 0u);
    EXPECT_EQ(k.pending_errors, 0u);
}

// A collector's port that refuses (nothing bound) until back() binds it again.
struct Comeback {
    int tx = -1, rx = -1;
    uint16_t port = 0;
    Comeback() {
        rx = bound_udp(0);
        port = port_of(rx);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        EXPECT_EQ(connect(tx, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(rx);
        rx = -1;
    }
    void back() { rx = bound_udp(port); }
    void away() {
        close(rx);
        rx = -1;
    }
    ~Comeback() {
        if (rx >= 0) close(rx);
        close(tx);
    }
    std::vector<std::vector<uint8_t>> drain() const {
        std::vector<std::vector<uint8_t>> out;
        pollfd p{rx, POLLIN, 0};
        poll(&p, 1, 200);
        uint8_t b[2048];
        ssize_t n;
        while ((n = recv(rx, b, sizeof b, MSG_DONTWAIT)) >= 0)
            out.emplace_back(b, b + n);
        return out;
    }
};

uint16_t be16_at(const std::vector<uint8_t> &d, size_t off) {
    return static_cast<uint16_t>(d[off] << 8 | d[off + 1]);
}

// What a datagram says about itself: whether it opens with the templates, its data records,
// and whether its header agrees with its sets (v9: the record count; IPFIX: the length).
struct Shape {
    bool templates = false;
    unsigned data_records = 0;
    bool consistent = false;
};
Shape shape(int version, const std::vector<uint8_t> &d) {
    Shape sh;
    const size_t head = version == 9 ? 20 : 16;
    unsigned records = 0;
    size_t at = head;
    while (at + 4 <= d.size()) {
        const uint16_t id = be16_at(d, at), len = be16_at(d, at + 4 - 2);
        if (len < 4 || at + len > d.size()) return sh;
        if (at == head) sh.templates = id == (version == 9 ? 0 : IPFIX_TEMPLATE_SET);
        if (version == 9 && id == 0) {
            records += 4;
        } else if (id >= 256) {
            // Every state here is IPv4: one record length in v9.
            const size_t rec = version == 9 ? sizeof(ZEQ_IPV4_DATA) : ipfix_data_length(id);
            sh.data_records += static_cast<unsigned>((len - 4) / rec);
            records += static_cast<unsigned>((len - 4) / rec);
        }
        at += len;
    }
    sh.consistent =
        at == d.size() && (version == 9 ? be16_at(d, 2) == records : be16_at(d, 2) == d.size());
    return sh;
}

class Templates : public ::testing::TestWithParam<int> {};

TEST_P(Templates, ACollectorThatComesBackGetsThemInItsFirstDatagram) {
    const int version = GetParam();
    ts::Exp x(version);
    ts::LogCapture log;
    Comeback dead;
    const auto one = [&] { return x.send({one_way()}); };
    use_collector(x.env, dead.tx, "127.0.0.1");
    ts::TestClock::mono_ms = 1000;
    EXPECT_EQ(one(), 1); // with the templates (the first datagram); refused
    ASSERT_TRUE(error_pending(dead.tx));
    // The collector is back before the next datagram, which the refusal still gave the
    // templates, long before the -p/-m schedule would.
    dead.back();
    EXPECT_EQ(one(), 1);
    // Templates until one sent 3 s after the last refusal has drawn no refusal for 3 s more.
    struct Step {
        uint64_t at_ms;
        bool templates;
    } steps[] = {{1000, true}, {3999, true}, {4000, true}, {6999, true}, {7000, false}};
    for (const Step &st : steps) {
        ts::TestClock::mono_ms = st.at_ms;
        EXPECT_EQ(one(), 1) << st.at_ms;
    }
    const auto got = dead.drain();
    ASSERT_EQ(got.size(), 1u + std::size(steps));
    EXPECT_TRUE(shape(version, got[0]).templates) << "the first datagram after the return";
    for (size_t i = 0; i < std::size(steps); i++) {
        const Shape sh = shape(version, got[i + 1]);
        EXPECT_TRUE(sh.consistent) << i;
        EXPECT_EQ(sh.templates, steps[i].templates) << steps[i].at_ms;
    }
    const CollectorCounters &k = x.env.collectors[0].counters;
    EXPECT_EQ(k.template_datagrams, 6u); // the refused first one, and five after the return
    EXPECT_EQ(k.pending_errors, 1u);
    EXPECT_EQ(log.texts(LOG_WARNING),
              std::vector<std::string>{"Collector 127.0.0.1: Connection refused"});
}

TEST_P(Templates, EachCollectorGetsEveryDatagramWithItsOwnTemplates) {
    const int version = GetParam();
    ts::Exp x(version);
    ts::LogCapture log;
    Comeback dead;
    use_collector(x.env, x.pair.tx, "healthy:2055");
    add_collector(x.env, dead.tx, "returning:2055");
    ts::TestClock::mono_ms = 1000;
    const auto states = [](int n) {
        std::vector<pfsync_state> v;
        v.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; i++)
            v.push_back(ts::make_state({.lan_port = static_cast<uint16_t>(1000 + i), .pkts1 = 0}));
        return v;
    };
    x.send(states(1)); // both with templates; the second collector refuses
    ASSERT_TRUE(error_pending(dead.tx));
    dead.back();
    x.send(states(3)); // only the returning one needs the templates
    const auto healthy = x.drain(), returning = dead.drain();
    ASSERT_EQ(healthy.size(), 2u);
    ASSERT_EQ(returning.size(), 1u);
    EXPECT_TRUE(shape(version, healthy[0]).templates);
    const Shape h = shape(version, healthy[1]), r = shape(version, returning[0]);
    EXPECT_TRUE(h.consistent);
    EXPECT_TRUE(r.consistent);
    EXPECT_FALSE(h.templates);
    EXPECT_TRUE(r.templates);
    EXPECT_EQ(h.data_records, 3u);
    EXPECT_EQ(r.data_records, 3u);
    // The same datagram apart from the templates: header (but its count or length), records.
    const std::ptrdiff_t head = version == 9 ? 20 : 16;
    const auto tmpl = static_cast<std::ptrdiff_t>(returning[0].size() - healthy[1].size());
    EXPECT_EQ(std::vector<uint8_t>(healthy[1].begin() + 4, healthy[1].begin() + head),
              std::vector<uint8_t>(returning[0].begin() + 4, returning[0].begin() + head));
    EXPECT_EQ(std::vector<uint8_t>(healthy[1].begin() + head, healthy[1].end()),
              std::vector<uint8_t>(returning[0].begin() + head + tmpl, returning[0].end()));
    const CollectorCounters &ka = x.env.collectors[0].counters, &kb = x.env.collectors[1].counters;
    EXPECT_EQ(ka.datagrams, 2u);
    EXPECT_EQ(ka.template_datagrams, 1u);
    EXPECT_EQ(ka.pending_errors, 0u);
    EXPECT_EQ(kb.datagrams, 2u); // the refused one went out too
    EXPECT_EQ(kb.template_datagrams, 2u);
    EXPECT_EQ(kb.pending_errors, 1u);
    EXPECT_EQ(x.env.counters.datagrams, 4u);
    EXPECT_EQ(x.env.counters.flows, 8u);
    EXPECT_EQ(log.texts(LOG_WARNING),
              std::vector<std::string>{"Collector returning:2055 (127.0.0.1): Connection refused"});
}

TEST_P(Templates, ARefusalThatComesWhileTheDatagramFillsStillLetsItThrough) {
    // The pending error is read as a datagram is begun; one that comes later fails the send
    // itself, which takes it: the datagram goes once more and arrives.
    ts::Exp x(GetParam());
    ts::LogCapture log;
    Comeback dead;
    use_collector(x.env, dead.tx, "127.0.0.1");
    x.add({one_way()});
    ASSERT_EQ(send(dead.tx, "x", 1, 0), 1); // to the closed port: refused
    ASSERT_TRUE(error_pending(dead.tx));
    dead.back();
    x.exporter->flush();
    EXPECT_EQ(dead.drain().size(), 1u);
    const Counters &k = x.env.counters;
    EXPECT_EQ(k.datagrams, 1u);
    EXPECT_EQ(k.pending_errors, 1u);
    EXPECT_EQ(k.send_failed, 0u);
    EXPECT_EQ(log.texts(LOG_WARNING),
              std::vector<std::string>{"Collector 127.0.0.1: Connection refused"});
}

INSTANTIATE_TEST_SUITE_P(Versions, Templates, ::testing::Values(9, 10),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return p.param == 9 ? std::string("v9") : std::string("ipfix");
                         });

TEST(Collectors, AFailingOneLeavesTheOthersAlone) {
    ts::Exp x(5);
    ts::LogCapture log;
    ts::SocketPair second;
    use_collector(x.env, x.pair.tx, "a:2055");
    add_collector(x.env, second.tx, "b:2055");
    EXPECT_EQ(x.send({ts::make_state({})}), 4); // two flows, to each of two collectors
    ASSERT_EQ(shutdown(second.tx, SHUT_WR), 0);
    EXPECT_EQ(x.send({ts::make_state({})}), 2);
    const auto a = x.drain(), bb = second.drain();
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(bb.size(), 1u);
    EXPECT_EQ(a[0], bb[0]);
    EXPECT_EQ(x.env.collectors[1].counters.send_failed, 1u);
    EXPECT_EQ(x.env.collectors[1].counters.flows_lost, 2u);
    EXPECT_EQ(x.env.collectors[0].counters.send_failed, 0u);
    EXPECT_EQ(x.env.counters.send_failed, 1u);
    EXPECT_EQ(log.texts(LOG_WARNING),
              std::vector<std::string>{"Sending to b:2055 (127.0.0.1) failed: Broken pipe"});
}

// The queue's runs: entries sent whole and not sent before, of the first one's size, the last
// possibly shorter.
TEST(SendQueue, RunsSplitAtEachOtherSizeAndEachDatagramNotSentWhole) {
    struct Case {
        const char *name;
        std::vector<size_t> sizes;
        uint64_t whole;             // bit i: entry i goes whole to the collector
        std::vector<size_t> sent{}; // entries sent before their lane (templates go first)
        std::vector<size_t> runs;
    } cases[] = {
        {"full_then_shorter", {1464, 1464, 1464, 408}, ~uint64_t{0}, {}, {4}},
        {"shorter_ends_a_run", {1464, 1416, 1464, 1464, 1416}, ~uint64_t{0}, {}, {2, 3}},
        {"longer_starts_one", {1416, 1464, 1464}, ~uint64_t{0}, {}, {1, 2}},
        {"not_whole_goes_alone", {1464, 1464, 1464, 1464}, 0b1101, {}, {1, 1, 2}},
        {"none_whole", {900, 900}, 0, {}, {1, 1}},
        {"sent_before_ends_a_run", {1452, 1456, 1452, 1452}, ~uint64_t{0}, {1}, {1, 1, 2}},
        {"as_many_as_a_lane_holds", std::vector<size_t>(64, 100), ~uint64_t{0}, {}, {64}},
    };
    for (const Case &c : cases) {
        SendQueue q;
        q.enable(2);
        const std::vector<uint8_t> bytes(2048);
        for (size_t i = 0; i < c.sizes.size(); i++) {
            ASSERT_TRUE(q.fits(1, c.sizes[i])) << c.name;
            DatagramFacts f;
            f.whole = c.whole >> i & 1;
            q.push(1, std::span(bytes).first(c.sizes[i]), f);
        }
        for (size_t i : c.sent)
            q.mark_sent(1, i);
        std::vector<size_t> runs;
        for (size_t i = 0; i < q.size(1); i += runs.back())
            runs.push_back(run_length(q, 1, 0, i));
        EXPECT_EQ(runs, c.runs) << c.name;
        EXPECT_EQ(q.size(0), 0u) << "the other lane holds nothing";
    }
    SendQueue q;
    q.enable();
    const std::vector<uint8_t> big(1464);
    for (int i = 0; i < 44; i++)
        q.push(0, big, {});
    EXPECT_FALSE(q.fits(0, 1464)) << "a 45th would pass the largest UDP payload";
    EXPECT_TRUE(q.fits(1, 1464)) << "each lane has room of its own";
}

// Two-way states, each with its own port: two records each.
std::vector<pfsync_state> two_way(int n) {
    std::vector<pfsync_state> v;
    v.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        v.push_back(ts::make_state({.lan_port = static_cast<uint16_t>(1000 + i)}));
    return v;
}

uint32_t be32_at(const std::vector<uint8_t> &d, size_t off) {
    return static_cast<uint32_t>(be16_at(d, off)) << 16 | be16_at(d, off + 2);
}

// Writes a count at offset 4 of each datagram, as an exporter numbers what it sends.
struct CountingNumbering final : Numbering {
    uint32_t next = 0xfffffffe; // they wrap as they go
    void number(std::span<uint8_t> d, const DatagramFacts &) override {
        wire::store_be32(d.subspan(4).first<4>(), next++);
    }
};

// Datagrams that carry no number (as v1's).
struct NoNumbering final : Numbering {
    void number(std::span<uint8_t>, const DatagramFacts &) override {}
};

// A datagram of `size` bytes of `fill`, its number (offset 4) blank.
std::vector<uint8_t> blank(size_t size, uint8_t fill) {
    std::vector<uint8_t> d(size, fill);
    std::fill_n(d.begin() + 4, 4, 0);
    return d;
}

// The order a flush sends in: every lane's datagrams with templates first, then each lane's in
// the order they were finished; each numbered by the exporter as it goes, in that order.
TEST(SendQueue, TemplatesFirstThenEachLaneInTurnNumberedAsSent) {
    ts::Exp x(5);
    x.env.queue.enable(3);
    CountingNumbering numbering;
    struct Queued {
        unsigned lane;
        size_t size;
        bool templates;
    } queued[] = {{0, 1452, false}, {2, 1412, false}, {0, 1456, true}, {0, 1452, false},
                  {2, 1412, false}, {1, 900, false},  {2, 1424, true}, {0, 600, false}};
    std::vector<std::vector<uint8_t>> want_order;
    for (int pick : {2, 6, 0, 3, 7, 5, 1, 4})
        want_order.push_back(blank(queued[pick].size, static_cast<uint8_t>(pick + 1)));
    for (size_t i = 0; i < std::size(queued); i++) {
        std::vector<uint8_t> d = blank(queued[i].size, static_cast<uint8_t>(i + 1));
        DatagramFacts f;
        f.flows = 1;
        if (queued[i].templates) f.templates = {20, 212, 4};
        EXPECT_TRUE(send_datagram(x.env, numbering, queued[i].lane, d, f));
    }
    EXPECT_EQ(x.env.counters.datagrams, 0u) << "queued until the flush";
    send_queued(x.env, numbering);
    auto got = x.drain();
    ASSERT_EQ(got.size(), want_order.size());
    uint32_t n = 0xfffffffe;
    for (size_t k = 0; k < got.size(); k++) {
        EXPECT_EQ(be32_at(got[k], 4), n++) << k;
        std::fill_n(got[k].begin() + 4, 4, 0);
        EXPECT_EQ(got[k], want_order[k]) << k;
    }
    EXPECT_TRUE(x.env.queue.empty());
    EXPECT_EQ(x.env.counters.datagrams, 8u);
    EXPECT_EQ(x.env.collectors[0].segment, 1412u) << "the last lane went as a run of two";
}

TEST(SendQueue, RunsReachTheCollectorAsTheSameDatagramsInOrder) {
    // 800 two-way states: 53 full v5 datagrams and one of 10 records, more than one queue
    // holds, so that it goes out when full and at the flush.
    ts::Exp x(5);
    x.env.queue.enable();
    EXPECT_EQ(x.send(two_way(800)), 1600);
    const auto got = x.drain();
    ASSERT_EQ(got.size(), 54u);
    for (size_t i = 0; i < got.size(); i++) {
        const unsigned count = i < 53 ? 30 : 10;
        EXPECT_EQ(got[i].size(), 24 + 48 * count) << i;
        EXPECT_EQ(be16_at(got[i], 0), 5u) << i;
        EXPECT_EQ(be16_at(got[i], 2), count) << i;
        EXPECT_EQ(be32_at(got[i], 16), 30 * i) << i; // flow_sequence
    }
    const Counters &k = x.env.counters;
    EXPECT_EQ(k.datagrams, 54u);
    EXPECT_EQ(k.flows, 1600u);
    EXPECT_EQ(x.env.collectors[0].segment, 1464u) << "sent segmented";
    EXPECT_FALSE(x.env.collectors[0].one_each);
}

TEST(SendQueue, ARefusedRunCountsOneRefusalAndGoesOnceMore) {
    ts::Exp x(5);
    x.env.queue.enable();
    ts::LogCapture log;
    Comeback dead;
    use_collector(x.env, dead.tx, "127.0.0.1");
    EXPECT_EQ(x.send(two_way(1)), 2); // refused: the answer waits on the socket
    ASSERT_TRUE(error_pending(dead.tx));
    dead.back();
    EXPECT_EQ(x.send(two_way(100)), 200); // 7 datagrams, of which a run of 7
    const auto got = dead.drain();
    ASSERT_EQ(got.size(), 7u);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(be32_at(got[i], 16), 2 + 30 * i) << i;
    const Counters &k = x.env.counters;
    EXPECT_EQ(k.datagrams, 8u);
    EXPECT_EQ(k.pending_errors, 1u);
    EXPECT_EQ(k.send_failed, 0u);
    std::vector<std::string> warnings;
    for (const auto &l : log.lines)
        if (l.pri == LOG_WARNING) warnings.push_back(l.text);
    EXPECT_EQ(warnings, std::vector<std::string>{"Collector 127.0.0.1: Connection refused"});
}

TEST(SendQueue, AFailedRunLosesEachOfItsDatagrams) {
    ts::Exp x(5);
    x.env.queue.enable();
    ts::LogCapture log;
    ASSERT_EQ(shutdown(x.pair.tx, SHUT_WR), 0);
    EXPECT_EQ(x.send(two_way(100)), 0);
    const Counters &k = x.env.counters;
    EXPECT_EQ(k.send_failed, 7u);
    EXPECT_EQ(k.flows_lost, 200u);
    EXPECT_EQ(k.datagrams, 0u);
    EXPECT_EQ(k.pending_errors, 0u);
    EXPECT_EQ(x.env.collectors[0].counters.send_failed, 7u);
    std::vector<std::string> warnings, sends;
    for (const auto &l : log.lines) {
        if (l.pri == LOG_WARNING) warnings.push_back(l.text);
        if (l.text.rfind("send: ", 0) == 0) sends.push_back(l.text);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{"Sending to 127.0.0.1 failed: Broken pipe"});
    ASSERT_FALSE(sends.empty());
    EXPECT_EQ(sends[0], "send: Broken pipe");
}

TEST_P(Templates, WithTheQueueTheFirstDatagramOfAFlushAfterARefusalCarriesThem) {
    // The pending error is read once per flush, as its first datagram is begun.
    const int version = GetParam();
    ts::Exp x(version);
    x.env.queue.enable();
    ts::LogCapture log;
    Comeback dead;
    use_collector(x.env, dead.tx, "127.0.0.1");
    ts::TestClock::mono_ms = 1000;
    EXPECT_EQ(x.send({one_way()}), 1); // with the templates (the first datagram); refused
    ASSERT_TRUE(error_pending(dead.tx));
    dead.back();
    EXPECT_EQ(x.send(two_way(100)), 200);
    const auto got = dead.drain();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got.size(), x.env.counters.datagrams - 1);
    EXPECT_TRUE(shape(version, got[0]).templates);
    EXPECT_EQ(x.env.counters.pending_errors, 1u);
    EXPECT_EQ(x.env.counters.send_failed, 0u);
    EXPECT_EQ(log.texts(LOG_WARNING),
              std::vector<std::string>{"Collector 127.0.0.1: Connection refused"});
}

TEST_P(Templates, WithTheQueueACollectorThatNeedsNoTemplatesGetsEachDatagramWithout) {
    const int version = GetParam();
    ts::Exp x(version);
    x.env.queue.enable();
    Comeback dead;
    use_collector(x.env, x.pair.tx, "healthy:2055");
    add_collector(x.env, dead.tx, "returning:2055");
    ts::TestClock::mono_ms = 1000;
    x.send(two_way(1)); // both with templates; the second collector refuses
    ASSERT_TRUE(error_pending(dead.tx));
    dead.back();
    (void)x.drain();
    x.send(two_way(100)); // every datagram with templates for the returning one only
    const auto healthy = x.drain(), returning = dead.drain();
    ASSERT_GE(healthy.size(), 3u);
    ASSERT_EQ(returning.size(), healthy.size());
    const size_t head = version == 9 ? 20 : 16;
    for (size_t i = 0; i < healthy.size(); i++) {
        const Shape h = shape(version, healthy[i]), r = shape(version, returning[i]);
        EXPECT_TRUE(h.consistent && r.consistent) << i;
        EXPECT_FALSE(h.templates) << i;
        EXPECT_TRUE(r.templates) << i;
        // The same records after the templates.
        const auto tmpl = static_cast<std::ptrdiff_t>(returning[i].size() - healthy[i].size());
        EXPECT_EQ(
            std::vector<uint8_t>(healthy[i].begin() + static_cast<std::ptrdiff_t>(head),
                                 healthy[i].end()),
            std::vector<uint8_t>(returning[i].begin() + static_cast<std::ptrdiff_t>(head) + tmpl,
                                 returning[i].end()))
            << i;
    }
    EXPECT_EQ(x.env.counters.send_failed, 0u);
}

// Queues each datagram (a flow each, no number) in lane 0 and flushes: a flush's worth.
void flush_raw(ts::Exp &x, std::initializer_list<std::vector<uint8_t> *> dgrams) {
    NoNumbering numbering;
    DatagramFacts f;
    f.flows = 1;
    const uint64_t before = x.env.counters.datagrams;
    for (auto *d : dgrams)
        EXPECT_TRUE(send_datagram(x.env, numbering, 0, *d, f));
    EXPECT_EQ(x.env.counters.datagrams, before) << "queued until the flush";
    send_queued(x.env, numbering);
}

TEST(SendQueue, ADatagramLongerThanTheLastRunsSegmentGoesWhole) {
    // The first flush sends 1000 and 900 as one run, segmented at 1000; the next one's 1300
    // alone, which that size would cut in two.
    ts::Exp x(5);
    x.env.queue.enable();
    std::vector<uint8_t> a(900, 1), b(1000, 2), c(1300, 3);
    flush_raw(x, {&b, &a});
    EXPECT_EQ(x.env.collectors[0].segment, 1000u);
    flush_raw(x, {&c});
    EXPECT_EQ(x.drain(), (std::vector<std::vector<uint8_t>>{b, a, c}));
    EXPECT_EQ(x.env.counters.datagrams, 3u);
    EXPECT_EQ(x.env.counters.send_failed, 0u);
    EXPECT_EQ(x.env.collectors[0].segment, 0u) << "lowered for the single send";
}

// The loopback's MTU lowered for one test (in the test's own namespace), as a path that shrinks.
struct LoopbackMtu {
    explicit LoopbackMtu(int mtu) { ok = set(mtu); }
    ~LoopbackMtu() { (void)set(65536); }
    bool set(int mtu) {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        ifr.ifr_mtu = mtu;
        const bool done = ioctl(s, SIOCSIFMTU, &ifr) == 0;
        close(s);
        return done;
    }
    bool ok = false;
};

TEST(SendQueue, OnceThePathIsBelowTheSegmentEverySendIsPlain) {
    if (std::getenv("TALLYD_NO_NETNS") != nullptr) GTEST_SKIP() << "needs the test's namespace";
    // A run of 1000 and 900 leaves the segment size at 1000; then the path shrinks below it and
    // its headers. A shorter datagram alone that the path takes only as fragments must still go
    // (a one-segment send of it is refused), and a run of 1000s goes one by one, fragmented,
    // each arriving whole.
    ts::Exp x(5);
    x.env.queue.enable();
    ts::LogCapture log;
    std::vector<uint8_t> a(900, 1), b(1000, 2), c(940, 3);
    flush_raw(x, {&b, &a});
    ASSERT_EQ(x.env.collectors[0].segment, 1000u);
    LoopbackMtu mtu(950);
    ASSERT_TRUE(mtu.ok);
    flush_raw(x, {&c});
    flush_raw(x, {&b, &b, &b});
    EXPECT_EQ(x.drain(), (std::vector<std::vector<uint8_t>>{b, a, c, b, b, b}));
    EXPECT_EQ(x.env.counters.datagrams, 6u);
    EXPECT_EQ(x.env.counters.send_failed, 0u);
    EXPECT_TRUE(x.env.collectors[0].one_each);
    EXPECT_EQ(log.texts(LOG_INFO),
              std::vector<std::string>{
                  "Collector 127.0.0.1: one send per datagram (segmented sends refused: Message "
                  "too long)"});
    EXPECT_EQ(x.env.counters.pending_errors, 0u) << "the kernel's own refusal is no answer";
    EXPECT_EQ(x.env.counters.flows_lost, 0u);
}

// v9 and IPFIX sizes vary, and a collector that needs no templates gets a templated datagram
// without them: a segment size left by a run must not cut a longer datagram after it.
TEST_P(Templates, QueuedDatagramsOfEverySizeArriveWhole) {
    const int version = GetParam();
    ts::Exp x(version);
    x.env.settings.refresh_packets = 3; // templates (the longest datagrams) every third
    x.restart();
    x.env.queue.enable();
    ts::SocketPair second;
    add_collector(x.env, second.tx, "b:2055");
    std::vector<pfsync_state> states = two_way(300);
    for (size_t i = 0; i < states.size(); i += 7)
        states[i] = ts::make_state({.af = PFSYNC_AF_INET6, .lan = "2001:db8::1", .ext = "::1"});
    x.add(states);
    x.exporter->flush();
    const auto a = x.drain(), bb = second.drain();
    ASSERT_EQ(a.size(), x.env.counters.datagrams / 2);
    EXPECT_EQ(a, bb);
    EXPECT_EQ(x.env.counters.send_failed, 0u);
    uint32_t records = 0;
    size_t templated = 0;
    for (size_t i = 0; i < a.size(); i++) {
        // The header's sequence: v9 counts datagrams, IPFIX the data records before.
        EXPECT_EQ(be32_at(a[i], version == 9 ? 12 : 8), version == 9 ? i : records) << i;
        if (version == 10) {
            EXPECT_EQ(be16_at(a[i], 2), a[i].size()) << i;
        }
        const size_t head = version == 9 ? 20 : 16;
        templated += be16_at(a[i], head) == (version == 9 ? 0 : IPFIX_TEMPLATE_SET) ? 1 : 0;
        size_t at = head;
        while (at + 4 <= a[i].size()) {
            const uint16_t id = be16_at(a[i], at), len = be16_at(a[i], at + 2);
            ASSERT_GE(len, 4u);
            const bool v4 = id == ZEQ_TID_IPV4_INGRESS || id == ZEQ_TID_IPV4_EGRESS;
            if (id >= 256)
                records += static_cast<uint32_t>(
                    (len - 4) / (version == 9 ? (v4 ? sizeof(ZEQ_IPV4_DATA) : sizeof(ZEQ_IPV6_DATA))
                                              : ipfix_data_length(id)));
            at += len;
        }
        EXPECT_EQ(at, a[i].size()) << "the sets fill the datagram exactly, " << i;
    }
    EXPECT_EQ(records, x.env.counters.flows / 2);
    // Due every third datagram begun (v9: in both families' datagrams when both are open), and
    // sent first in their flush.
    EXPECT_GE(templated, (a.size() + 2) / 3);
    EXPECT_LE(templated, 2 * ((a.size() + 2) / 3));
}

// A collector on another host whose port is closed from 100 ms to 6 s, with a datagram every
// 100 ms: the host answers a closed port once a second at most, so the port is closed here for
// the datagram it answers each second and left open for those between, which such a host drops
// without a word. v1, v5, v9 and IPFIX; the queue off (-D) and on; alone, and beside a healthy
// collector.
class RateLimitedHost : public ::testing::TestWithParam<std::tuple<int, bool, bool>> {};

TEST_P(RateLimitedHost, WarnedOnceBackOnceAndTheFlowsSentMeanwhileLost) {
    const auto [version, queued, beside] = GetParam();
    ts::Exp x(version);
    if (queued) x.env.queue.enable();
    ts::LogCapture log;
    Comeback dead;
    dead.back();
    use_collector(x.env, dead.tx, "far:2055");
    if (beside) add_collector(x.env, x.pair.tx, "near:2055");
    const auto answered = [](uint64_t t) { return t == 6000 || (t <= 5100 && t % 1000 == 100); };
    const bool templates = version >= 9;
    size_t lines = 0;
    uint64_t again_at = 0;
    for (uint64_t t = 0; t <= 13000; t += 100) {
        ts::TestClock::mono_ms = 20000 + t;
        if (answered(t)) dead.away();
        ASSERT_EQ(x.send({one_way()}), beside ? 2 : 1) << t;
        if (answered(t)) {
            ASSERT_TRUE(error_pending(dead.tx)) << t;
            dead.back();
        } else {
            const auto got = dead.drain();
            ASSERT_EQ(got.size(), 1u) << t;
            // The templates from the first refusal until it is back, and only then (v9, IPFIX).
            if (templates) {
                EXPECT_EQ(shape(version, got[0]).templates, t == 0 || (t >= 200 && t < 12100)) << t;
            }
        }
        if (beside) {
            const auto near = x.drain();
            ASSERT_EQ(near.size(), 1u) << t;
            if (templates) {
                EXPECT_EQ(shape(version, near[0]).templates, t == 0) << t;
            }
        }
        for (; lines < log.lines.size(); lines++)
            if (log.lines[lines].text == "Collector far:2055 takes datagrams again") again_at = t;
    }
    // Read at 200, 1200, ... 5200 and 6100; told once, and what was held back at the end.
    EXPECT_EQ(log.texts(LOG_WARNING),
              std::vector<std::string>{"Collector far:2055: Connection refused"});
    EXPECT_EQ(again_at, 12100u) << "3 s after the first datagram sent 3 s after the last refusal";
    std::vector<std::string> info;
    for (const auto &l : log.lines)
        if (l.pri == LOG_INFO) info.push_back(l.text);
    EXPECT_EQ(info,
              (std::vector<std::string>{"Collector far:2055 takes datagrams again",
                                        "before that, the same warning: 6 more in the last 11 s"}));
    const CollectorCounters &k = x.env.collectors[0].counters;
    EXPECT_EQ(k.pending_errors, 7u);
    EXPECT_EQ(k.datagrams, 131u);
    EXPECT_EQ(k.send_failed, 0u);
    // The 60 datagrams from 100 ms to 6 s met a closed port: the first drew the first refusal,
    // the last the last one.
    EXPECT_EQ(k.flows_lost, 60u);
    EXPECT_EQ(x.env.counters.flows_lost, 60u);
    EXPECT_EQ(x.env.counters.pending_errors, 7u);
    if (beside) {
        EXPECT_EQ(x.env.collectors[1].counters.flows_lost, 0u);
        EXPECT_EQ(x.env.collectors[1].counters.pending_errors, 0u);
    }
}

std::string rate_limited_name(const ::testing::TestParamInfo<std::tuple<int, bool, bool>> &info) {
    const auto [v, q, b] = info.param;
    return "v" + std::to_string(v) + (q ? "_queued" : "") + (b ? "_beside_another" : "");
}
INSTANTIATE_TEST_SUITE_P(All, RateLimitedHost,
                         ::testing::Combine(::testing::Values(1, 5, 9, 10), ::testing::Bool(),
                                            ::testing::Bool()),
                         rate_limited_name);

// With the queue, a refusal read as a datagram is begun marks that entry; the marks are the
// flush's. Kept beyond it, they would take every later datagram at that place for one that met
// a refusal, and the return would never be told where the send proves it.
TEST_P(Templates, WithTheQueueTheReturnIsToldByTheSendThatProvesIt) {
    ts::Exp x(GetParam());
    x.env.queue.enable();
    ts::LogCapture log;
    Comeback dead;
    use_collector(x.env, dead.tx, "127.0.0.1");
    ts::TestClock::mono_ms = 1000;
    x.send({one_way()}); // refused
    ASSERT_TRUE(error_pending(dead.tx));
    dead.back();
    x.send({one_way()}); // the refusal read as it is begun: its entry marked
    ts::TestClock::mono_ms = 4000;
    x.send({one_way()}); // 3 s after the refusal: the proof
    ts::TestClock::mono_ms = 6999;
    x.add({one_way()}); // begun (the socket read) before the window is over
    ts::TestClock::mono_ms = 7000;
    x.exporter->flush(); // sent once it is: this send proves the return
    EXPECT_EQ(log.texts(LOG_INFO),
              (std::vector<std::string>{"Collector 127.0.0.1: Connection refused",
                                        "Collector 127.0.0.1 takes datagrams again"}));
    EXPECT_EQ(dead.drain().size(), 3u);
}

// After a quiet spell of 2 s the first datagram carries the templates, to every collector.
TEST_P(Templates, AfterAQuietSpellEveryCollectorGetsThem) {
    const int version = GetParam();
    for (const auto &[gap, want] : {std::pair{1999u, false}, std::pair{2000u, true}}) {
        ts::Exp x(version);
        ts::SocketPair second;
        add_collector(x.env, second.tx, "b:2055");
        ts::TestClock::mono_ms = 5000;
        x.send({one_way()});
        (void)x.drain(), (void)second.drain();
        ts::TestClock::mono_ms = 5000 + gap;
        x.send({one_way()});
        const auto a = x.drain(), b = second.drain();
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b, a);
        EXPECT_EQ(shape(version, a[0]).templates, want) << gap;
        EXPECT_EQ(x.env.collectors[1].counters.template_datagrams, want ? 2u : 1u) << gap;
    }
}

const char *const VERSION_NAMES[] = {"v1", "v5", "v9"};
INSTANTIATE_TEST_SUITE_P(Versions, PendingError, ::testing::Values(1, 5, 9),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return std::string(VERSION_NAMES[p.index]);
                         });

} // namespace
