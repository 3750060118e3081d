// SPDX-License-Identifier: BSD-2-Clause
// route/netlink.h: the rtnetlink transport of the interface lookup: one route request and its
// answer, table reads (dumps), the announcement socket, and the messages of all three parsed
// into plain structs. It keeps no answers: what to keep, and for how long, is route.cpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <libmnl/libmnl.h>
#include <span>
#include <sys/types.h>
#include <type_traits>

#include "key.h"

namespace route {

// Microseconds of the monotonic clock: the deadlines of requests and the pacing of reads.
int64_t monotonic_us();

// One datagram of a netlink socket into buf, without waiting: its length, or -1 with errno
// (EAGAIN: nothing waiting). MSG_TRUNC: a datagram larger than size gives its whole length, so
// that a cut one is refused, never parsed. Only the kernel (port 0) speaks for the tables: a
// datagram another process sent to the socket's port is passed over whole and gives FOREIGN, so
// that a caller reading a bounded number of datagrams counts it among them.
constexpr ssize_t FOREIGN = -2;
ssize_t receive_from_kernel(int fd, char *buf, size_t size);

// One route message, as a read or an announcement gives it.
struct RouteMsg {
    bool v4;
    Key dst; // masked to len
    unsigned len;
    uint32_t table, oif, prio;
    uint8_t type;
    // A form a prefix cannot stand for: an IPv6 source route, a malformed prefix (dst is 0).
    bool unrepresentable;
    bool picks_nexthop; // the kernel chooses among nexthops (multipath, nexthop objects)
    bool has_gateway;
    bool gateway_known; // gateway holds the IPv6 gateway's address
    Key gateway;
    int32_t expires; // clock ticks left (negative: past its end)
};
// False when it is no route message of IPv4 or IPv6.
bool parse_route(const nlmsghdr *nlh, RouteMsg &r);

// One rule message.
struct RuleMsg {
    uint8_t family;
    uint32_t table, prio;
    // No selector, no flag, no attribute beyond table, priority and protocol, and the action
    // "look up a table": a rule as the kernel makes its default ones.
    bool plain;
    // Its uid range leaves out uid 0, as which every route request asks: it decides no answer.
    bool never_matches;
};
bool parse_rule(const nlmsghdr *nlh, RuleMsg &r);

// One neighbour message.
struct NeighMsg {
    uint8_t family;
    uint16_t state;
    uint32_t ifindex;
    bool has_v6_dst; // dst holds an IPv6 address (NDA_DST)
    bool has_v4_dst; // dst holds an IPv4 address
    Key dst;
};
bool parse_neigh(const nlmsghdr *nlh, NeighMsg &n);

// What a route request came to.
enum class Asked {
    answer,   // the routes name an interface (or none: index 0)
    refused,  // the routes refuse it (unreachable, prohibit, blackhole, no route): index 0
    failed,   // no usable answer came (index 0, says nothing about the routes)
    no_socket // the socket could not be opened
};

// The socket of route requests and table reads, kept for the life of the object, closed after
// any error and opened again by the next request.
class RouteSocket {
  public:
    RouteSocket() = default;
    ~RouteSocket() { close(); }
    RouteSocket(const RouteSocket &) = delete;
    RouteSocket &operator=(const RouteSocket &) = delete;

    void close();
    // The interface the kernel routes addr out through (RTM_GETROUTE of one address), asked as
    // forwarded traffic is routed (uid 0). With gateway, asked as the daemon's own sends are
    // routed instead, and the route's gateway goes to its 16 bytes (all 0: none, the address is
    // on the link).
    Asked ask(const uint8_t *addr, bool v4, int &index, uint8_t *gateway = nullptr);
    // A table read: every message of the answer to a dump request of type (RTM_GETRULE,
    // RTM_GETROUTE or RTM_GETNEIGH) for family goes to take(ctx, message). False on any failure,
    // including a read the kernel marks as interrupted by a change, and a read not done by
    // until_us.
    using Take = void (*)(void *ctx, const nlmsghdr *m);
    bool dump(uint16_t type, uint8_t family, int64_t until_us, Take take, void *ctx);
    template <class F> bool dump(uint16_t type, uint8_t family, int64_t until_us, F &&take) {
        return dump(
            type, family, until_us,
            [](void *ctx, const nlmsghdr *m) {
                (*static_cast<std::remove_reference_t<F> *>(ctx))(m);
            },
            &take);
    }
    // The state of the neighbour entry of addr on link ifindex (NUD_*; 0 when there is none or
    // no answer came).
    uint16_t neigh_state(const uint8_t *addr, bool v4, int ifindex);
    // Sequence number the next route request will carry: one per request that had a socket.
    uint32_t sequence() const { return seq_; }

  private:
    bool open();
    template <class F>
    bool exchange(nlmsghdr *req, long wait_ms, bool renew, F &&take, int64_t until_us);

    mnl_socket *nl_ = nullptr;
    uint32_t portid_ = 0;
    // Only equality with the echoed value matters.
    uint32_t seq_ = 0;
    // Table reads have numbers of their own, so that route requests alone use up seq_.
    uint32_t dump_seq_ = 0x80000000u;
    // Large enough for one datagram of a table read (the kernel fills up to 32 KiB per read).
    alignas(nlmsghdr) char buf_[32768];
};

// A socket of the kernel's announcements, read without blocking. The interface lookup hears
// route, rule, link, address, netconf, nexthop and neighbour changes; the link watch only links,
// and asks its questions on the same socket, so that answers and announcements come in the
// kernel's order.
class AnnounceSocket {
  public:
    AnnounceSocket() = default;
    ~AnnounceSocket() { close(); }
    AnnounceSocket(const AnnounceSocket &) = delete;
    AnnounceSocket &operator=(const AnnounceSocket &) = delete;

    // The lookup's groups, with a receive buffer that a burst of changes does not overflow.
    bool open();
    // Subscribed to groups (RTNLGRP_*); rcvbuf: the receive buffer asked for, 0 for the system's.
    // False with errno set when the socket cannot be had.
    bool open(std::span<const unsigned> groups, int rcvbuf);
    void close();
    bool is_open() const { return nl_ != nullptr; }
    int fd() const { return nl_ != nullptr ? mnl_socket_get_fd(nl_) : -1; }

    enum class Heard {
        datagram,    // len bytes of messages in data()
        empty,       // nothing waiting
        interrupted, // a signal: look again
        cut,         // a datagram larger than the buffer: what it said is lost
        lost,        // the kernel dropped announcements (ENOBUFS)
        foreign,     // a datagram of another process, not the kernel's: passed over
        failed       // any other error: the socket is of no more use
    };
    Heard next(int &len);
    const char *data() const { return buf_; }
    // A request to the kernel (no destination address: the kernel is the only one it reaches);
    // its answer comes among the announcements. False when it did not go out whole.
    bool ask(const nlmsghdr *req);

  private:
    mnl_socket *nl_ = nullptr;
    alignas(nlmsghdr) char buf_[16384];
};

// Hands each whole message of a datagram to f.
template <class F> void for_each_message(const char *buf, int len, F &&f) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): libmnl reads them in place
    for (auto *m = reinterpret_cast<const nlmsghdr *>(buf); mnl_nlmsg_ok(m, len);
         m = mnl_nlmsg_next(m, &len))
        f(m);
}

} // namespace route
