// SPDX-License-Identifier: BSD-2-Clause
// Shared helpers of the unit tests: building pfsync records, capturing log lines, reading
// datagrams off a socket pair, an exporter of each version on a clock the test sets, and
// netlink messages of another process than the kernel.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "daemon.h"
#include "exporter.h"
#include "exporter_testing.h"
#include "exporters.h"
#include "log_testing.h"
#include "pfsync.h"
#include "route_testing.h"
#include "wire.h"

namespace ts {

// Every log line written while one of these lives, with its priority.
struct LogCapture {
    struct Line {
        int pri;
        std::string text;
    };
    static inline std::vector<Line> *current = nullptr;
    std::vector<Line> lines;
    LogCapture() {
        current = &lines;
        set_log_sink([](int pri, const char *line) { current->push_back({pri, line}); });
    }
    ~LogCapture() {
        set_log_sink(nullptr);
        current = nullptr;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> v;
        for (const auto &l : lines)
            v.push_back(l.text);
        return v;
    }
    // The lines of priority pri or more urgent (LOG_WARNING: warnings and errors).
    std::vector<std::string> texts(int pri) const {
        std::vector<std::string> v;
        for (const auto &l : lines)
            if (l.pri <= pri) v.push_back(l.text);
        return v;
    }
};

inline pf_addr addr4(const char *s) {
    pf_addr a{};
    inet_pton(AF_INET, s, a.addr8);
    return a;
}
inline pf_addr addr6(const char *s) {
    pf_addr a{};
    inet_pton(AF_INET6, s, a.addr8);
    return a;
}
inline void set_counter(pf_counter &c, uint64_t v) {
    wire::store_be32(std::span<uint8_t, 4>(c[0]), static_cast<uint32_t>(v >> 32));
    wire::store_be32(std::span<uint8_t, 4>(c[1]), static_cast<uint32_t>(v));
}
inline void set_port(pfsync_state_host &h, uint16_t port) {
    wire::store_be16(std::span<uint8_t, 2>(h.port), port);
}

// A deleted-state record with recognisable values; tests change what they look at.
struct StateSpec {
    uint8_t af = PFSYNC_AF_INET;
    uint8_t proto = 6;
    uint8_t dir = PF_OUT;
    const char *lan = "10.0.0.1";
    uint16_t lan_port = 0x494a;
    const char *ext = "198.51.100.7";
    uint16_t ext_port = 80;
    uint64_t pkts0 = 10, pkts1 = 20;
    uint64_t bytes0 = 1000, bytes1 = 2000;
    uint32_t creation = 60;
    const char *ifname = "em0";
};
inline pfsync_state make_state(const StateSpec &s) {
    pfsync_state st{};
    st.af = s.af;
    st.proto = s.proto;
    st.direction = s.dir;
    auto conv = [&](const char *a) { return s.af == PFSYNC_AF_INET ? addr4(a) : addr6(a); };
    st.lan.addr = conv(s.lan);
    set_port(st.lan, s.lan_port);
    st.ext.addr = conv(s.ext);
    set_port(st.ext, s.ext_port);
    set_counter(st.packets[0], s.pkts0);
    set_counter(st.packets[1], s.pkts1);
    set_counter(st.bytes[0], s.bytes0);
    set_counter(st.bytes[1], s.bytes1);
    wire::store_be32(std::span<uint8_t, 4>(st.creation), s.creation);
    // ifname is NUL-terminated only when shorter than its 16 bytes (strncpy's bound would warn)
    std::memcpy(st.ifname, s.ifname, std::min(std::strlen(s.ifname), sizeof st.ifname));
    return st;
}

// A pfsync message: header plus records, as a frame would be captured.
inline std::vector<uint8_t> make_message(const std::vector<pfsync_state> &states,
                                         uint8_t action = PFSYNC_ACT_DEL,
                                         uint8_t version = PFSYNC_VERSION) {
    std::vector<uint8_t> m(PFSYNC_HDRLEN + states.size() * PFSYNC_STATELEN);
    m[0] = version;
    m[2] = action;
    m[3] = static_cast<uint8_t>(states.size());
    for (size_t i = 0; i < states.size(); i++)
        std::memcpy(m.data() + PFSYNC_HDRLEN + i * PFSYNC_STATELEN, &states[i], PFSYNC_STATELEN);
    return m;
}

// A connected UDP pair on loopback: the exporter sends on `tx`, the test reads what was sent
// on `rx` (UDP, not AF_UNIX, whose short queue would block a sender of many datagrams).
struct SocketPair {
    int tx = -1, rx = -1;
    SocketPair() {
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        tx = socket(AF_INET, SOCK_DGRAM, 0);
        int big = 4 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (bind(rx, reinterpret_cast<sockaddr *>(&a), l) != 0 ||
            getsockname(rx, reinterpret_cast<sockaddr *>(&a), &l) != 0 ||
            connect(tx, reinterpret_cast<sockaddr *>(&a), l) != 0) {
            close(rx);
            close(tx);
            rx = tx = -1;
        }
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    ~SocketPair() {
        if (tx >= 0) close(tx);
        if (rx >= 0) close(rx);
    }
    // Every datagram waiting on rx, without blocking.
    std::vector<std::vector<uint8_t>> drain() const {
        std::vector<std::vector<uint8_t>> out;
        for (;;) {
            std::vector<uint8_t> b(65536);
            ssize_t r = recv(rx, b.data(), b.size(), MSG_DONTWAIT);
            if (r < 0) break;
            b.resize(static_cast<size_t>(r));
            out.push_back(std::move(b));
        }
        return out;
    }
};

// The clock source of the tests: unix time and a monotonic count of milliseconds that the test
// sets, every reading counted. A Clock takes a plain function, hence the static members.
struct TestClock {
    static inline timeval wall{1700000000, 250000};
    static inline uint64_t mono_ms = 0;
    static inline int reads = 0;
    static void source(timeval *w, uint64_t *m) {
        *w = wall;
        *m = mono_ms;
        reads++;
    }
};

// Puts env on the test clock, started (live) at monotonic 0, so that its uptime is whatever
// TestClock::mono_ms says; reads it once for env.now and clears the count of readings.
inline void use_test_clock(ExportEnv &env, timeval wall, uint64_t uptime_ms) {
    TestClock::wall = wall;
    TestClock::mono_ms = 0;
    env.clock = Clock(TestClock::source);
    env.clock.start_live();
    TestClock::mono_ms = uptime_ms;
    env.now = env.clock.read({});
    TestClock::reads = 0;
}

// One exporter of NetFlow version `version` (as the daemon's table makes it) in an environment
// of its own: default settings, the test clock at `uptime_ms` and `wall`, and a loopback socket
// pair whose sending end is the export socket (none after use_collector(env, -1, ...)).
struct Exp {
    static constexpr timeval WALL{1700000000, 250000};
    SocketPair pair;
    ExportEnv env;
    std::unique_ptr<Exporter> exporter;
    int version;

    explicit Exp(int v, uint64_t uptime_ms = 1000250, timeval wall = WALL) : version(v) {
        use_collector(env, pair.tx, "127.0.0.1");
        use_test_clock(env, wall, uptime_ms);
        restart();
    }
    Exp(const Exp &) = delete;
    Exp &operator=(const Exp &) = delete;

    // A fresh exporter in the same environment: sequence numbers and templates start over, as
    // in a new process.
    void restart() {
        exporter.reset();
        exporter = find_exporter(version)(env);
    }
    // Moves the test clock's uptime for the next batch (TestClock::wall is the unix time).
    void at(uint64_t uptime_ms) { TestClock::mono_ms = uptime_ms; }
    // One batch as the intake hands over a frame: the clock read once, every state to the
    // exporter; the datagram stays open.
    void add(const std::vector<pfsync_state> &states) {
        env.now = env.clock.read({});
        for (const pfsync_state &s : states)
            exporter->add_state(s);
    }
    // add, then flush: the flows that this put into datagrams that were sent.
    int send(const std::vector<pfsync_state> &states) {
        const uint64_t before = env.counters.flows;
        add(states);
        exporter->flush();
        return static_cast<int>(env.counters.flows - before);
    }
    std::vector<std::vector<uint8_t>> drain() const { return pair.drain(); }
};

// Waits, up to five seconds, until an error (the port-unreachable answer to an earlier
// datagram) is pending on s: poll reports it whatever it is asked for.
inline bool error_pending(int s) {
    pollfd p{s, 0, 0};
    int n;
    while ((n = poll(&p, 1, 5000)) < 0 && errno == EINTR) {
    }
    return n == 1 && (p.revents & POLLERR) != 0;
}

// Sends msg (whole netlink messages) to the netlink socket target from a socket of this
// process: a unicast datagram whose sender is a process, not the kernel, addressed to target's
// port (which needs CAP_NET_ADMIN). True when it was queued.
inline bool send_as_process(int target, const void *msg, size_t len) {
    sockaddr_nl to{};
    socklen_t to_len = sizeof to;
    if (getsockname(target, reinterpret_cast<sockaddr *>(&to), &to_len) != 0) return false;
    to.nl_groups = 0;
    const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0) return false;
    const bool sent = sendto(s, msg, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
                      static_cast<ssize_t>(len);
    close(s);
    return sent;
}

} // namespace ts
