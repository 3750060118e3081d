// SPDX-License-Identifier: BSD-2-Clause
// route/netlink.cpp: rtnetlink requests, table reads and announcements over libmnl.
#include "netlink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/fib_rules.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

namespace route {

namespace {

// The kernel answers a route request while the request is being sent (rtnetlink runs in the
// sender's context), so the answer is already queued when send returns. The bound only matters
// when an answer went missing or signals keep interrupting the wait; 100 ms is far above any
// scheduling delay yet short enough that a burst of captured frames is not held up for seconds.
constexpr long ANSWER_WAIT_MS = 100;
// A table read is many datagrams (a full IPv4 table is about 3,000): each gets this long.
constexpr long DUMP_WAIT_MS = 1000;
// The announcement socket's buffer: 1,000 changes a second while a large table is read must
// not overflow it.
constexpr int ANNOUNCE_RCVBUF = 4 << 20;

// One datagram of the kernel's on fd into buf by the deadline; -1 on timeout or error. The answer
// is normally queued already, so the first read does not wait; otherwise it waits for the time that
// is left, and a signal only makes it look again.
ssize_t receive(int fd, char *buf, size_t size, int64_t deadline_us) {
    for (;;) {
        const ssize_t n = receive_from_kernel(fd, buf, size);
        if (n > static_cast<ssize_t>(size)) return -1;
        if (n >= 0) return n;
        // Another process's datagram: passed over, within the same bound.
        if (n == FOREIGN) {
            if (monotonic_us() >= deadline_us) return -1;
            continue;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const int64_t left = deadline_us - monotonic_us();
        if (left <= 0) return -1;
        if (errno == EINTR) continue;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>((left + 999) / 1000)) < 0 && errno != EINTR) return -1;
    }
}

// The output interface of a route answer, 0 when it names none (blackhole, unreachable...).
int answer_index(const nlmsghdr *nlh) {
    uint32_t oif = 0;
    mnl_attr_parse(
        nlh, sizeof(rtmsg),
        [](const nlattr *attr, void *data) {
            if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
                *static_cast<uint32_t *>(data) = mnl_attr_get_u32(attr);
            return MNL_CB_OK;
        },
        &oif);
    return oif > 0x7fffffff ? 0 : static_cast<int>(oif);
}

// The gateway of a route answer into out (16 bytes), left as it is when the answer names none.
void answer_gateway(const nlmsghdr *nlh, bool v4, uint8_t *out) {
    const nlattr *gw = nullptr;
    mnl_attr_parse(
        nlh, sizeof(rtmsg),
        [](const nlattr *attr, void *data) {
            if (mnl_attr_get_type(attr) == RTA_GATEWAY) *static_cast<const nlattr **>(data) = attr;
            return MNL_CB_OK;
        },
        &gw);
    if (gw != nullptr && mnl_attr_get_payload_len(gw) == (v4 ? 4u : 16u))
        std::memcpy(out, mnl_attr_get_payload(gw), v4 ? 4 : 16);
}

// Refusals that the routes decide (none, unreachable, prohibit, blackhole); any other error
// (out of memory...) says nothing about the routes.
bool route_refusal(const nlmsghdr *m) {
    if (m->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return false;
    const auto *e = static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(m));
    switch (-e->error) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EACCES:
    case EPERM:
    case EINVAL:
        return true;
    default:
        return false;
    }
}

} // namespace

ssize_t receive_from_kernel(int fd, char *buf, size_t size) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): sockets take a sockaddr
    auto *from_sa = reinterpret_cast<sockaddr *>(&from);
    const ssize_t n = recvfrom(fd, buf, size, MSG_DONTWAIT | MSG_TRUNC, from_sa, &from_len);
    if (n >= 0 && (from_len < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0))
        return FOREIGN;
    return n;
}

int64_t monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// ---- Messages --------------------------------------------------------------------------------

bool parse_route(const nlmsghdr *nlh, RouteMsg &r) {
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return false;
    const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(nlh));
    if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return false;
    r = RouteMsg{};
    r.v4 = rtm->rtm_family == AF_INET;
    r.table = rtm->rtm_table;
    r.type = rtm->rtm_type;
    r.len = rtm->rtm_dst_len;
    struct Attrs {
        RouteMsg *r;
        const nlattr *dst, *gw;
    } at{&r, nullptr, nullptr};
    mnl_attr_parse(
        nlh, sizeof(rtmsg),
        [](const nlattr *attr, void *data) {
            auto &a = *static_cast<Attrs *>(data);
            const bool u32 = mnl_attr_validate(attr, MNL_TYPE_U32) >= 0;
            switch (mnl_attr_get_type(attr)) {
            case RTA_DST:
                a.dst = attr;
                break;
            case RTA_TABLE:
                if (u32) a.r->table = mnl_attr_get_u32(attr);
                break;
            case RTA_OIF:
                if (u32) a.r->oif = mnl_attr_get_u32(attr);
                break;
            case RTA_PRIORITY:
                if (u32) a.r->prio = mnl_attr_get_u32(attr);
                break;
            case RTA_GATEWAY:
                a.gw = attr;
                a.r->has_gateway = true;
                break;
            case RTA_VIA:
                a.r->has_gateway = true;
                break;
            case RTA_MULTIPATH:
            case RTA_NH_ID:
                a.r->picks_nexthop = true;
                break;
            case RTA_CACHEINFO:
                if (mnl_attr_get_payload_len(attr) >= sizeof(rta_cacheinfo)) {
                    rta_cacheinfo ci;
                    std::memcpy(&ci, mnl_attr_get_payload(attr), sizeof ci);
                    a.r->expires = ci.rta_expires;
                }
                break;
            default:
                break;
            }
            return MNL_CB_OK;
        },
        &at);
    const unsigned alen = r.v4 ? 4 : 16;
    uint8_t addr[16] = {};
    if (at.dst != nullptr) {
        if (mnl_attr_get_payload_len(at.dst) != alen)
            r.unrepresentable = true;
        else
            std::memcpy(addr, mnl_attr_get_payload(at.dst), alen);
    }
    if (r.len > alen * 8) r.unrepresentable = true;
    if (!r.v4 && at.gw != nullptr && mnl_attr_get_payload_len(at.gw) == 16) {
        r.gateway = load_key(static_cast<const uint8_t *>(mnl_attr_get_payload(at.gw)), false);
        r.gateway_known = true;
    }
    if (rtm->rtm_src_len != 0) r.unrepresentable = true;
    r.dst = r.unrepresentable ? 0 : mask_key(load_key(addr, r.v4), r.len);
    return true;
}

bool parse_rule(const nlmsghdr *nlh, RuleMsg &r) {
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(fib_rule_hdr))) return false;
    const auto *frh = static_cast<const fib_rule_hdr *>(mnl_nlmsg_get_payload(nlh));
    struct Attrs {
        uint32_t table = 0, prio = 0;
        bool other = false, excludes_root = false;
    } at;
    at.table = frh->table;
    mnl_attr_parse(
        nlh, sizeof(fib_rule_hdr),
        [](const nlattr *attr, void *data) {
            auto &a = *static_cast<Attrs *>(data);
            const bool u32 = mnl_attr_validate(attr, MNL_TYPE_U32) >= 0;
            switch (mnl_attr_get_type(attr)) {
            case FRA_TABLE:
                if (u32) a.table = mnl_attr_get_u32(attr);
                break;
            case FRA_PRIORITY:
                if (u32) a.prio = mnl_attr_get_u32(attr);
                break;
            case FRA_PROTOCOL:
                break;
            case FRA_UID_RANGE:
                // A range without uid 0 never matches a route request, which asks as uid 0.
                if (mnl_attr_get_payload_len(attr) >= sizeof(fib_rule_uid_range)) {
                    fib_rule_uid_range u;
                    std::memcpy(&u, mnl_attr_get_payload(attr), sizeof u);
                    if (u.start > 0) a.excludes_root = true;
                }
                a.other = true;
                break;
            case FRA_SUPPRESS_PREFIXLEN:
            case FRA_SUPPRESS_IFGROUP:
                // The kernel reports "not set" as all ones.
                if (!u32 || mnl_attr_get_u32(attr) != 0xffffffffu) a.other = true;
                break;
            default:
                a.other = true;
                break;
            }
            return MNL_CB_OK;
        },
        &at);
    r.family = frh->family;
    r.table = at.table;
    r.prio = at.prio;
    r.plain = frh->dst_len == 0 && frh->src_len == 0 && frh->tos == 0 &&
              frh->action == FR_ACT_TO_TBL && frh->flags == 0 && !at.other;
    // An inverted rule ("not uidrange ...") matches exactly the uids its range leaves out.
    r.never_matches = at.excludes_root && (frh->flags & FIB_RULE_INVERT) == 0;
    return true;
}

bool parse_neigh(const nlmsghdr *nlh, NeighMsg &n) {
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ndmsg))) return false;
    const auto *nd = static_cast<const ndmsg *>(mnl_nlmsg_get_payload(nlh));
    const nlattr *dst = nullptr;
    mnl_attr_parse(
        nlh, sizeof(ndmsg),
        [](const nlattr *attr, void *data) {
            if (mnl_attr_get_type(attr) == NDA_DST) *static_cast<const nlattr **>(data) = attr;
            return MNL_CB_OK;
        },
        &dst);
    n.family = nd->ndm_family;
    n.state = nd->ndm_state;
    n.ifindex = static_cast<uint32_t>(nd->ndm_ifindex);
    n.has_v6_dst = dst != nullptr && mnl_attr_get_payload_len(dst) == 16;
    n.has_v4_dst = dst != nullptr && mnl_attr_get_payload_len(dst) == 4;
    n.dst = n.has_v6_dst || n.has_v4_dst
                ? load_key(static_cast<const uint8_t *>(mnl_attr_get_payload(dst)), n.has_v4_dst)
                : 0;
    return true;
}

// ---- Requests and reads ----------------------------------------------------------------------

void RouteSocket::close() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
    nl_ = nullptr;
}

// True when a socket was opened, even if binding it then failed and closed it again: the
// caller's request still uses its number.
bool RouteSocket::open() {
    if (nl_ != nullptr) return true;
    nl_ = mnl_socket_open(NETLINK_ROUTE);
    if (nl_ == nullptr) return false;
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) != 0) {
        close();
        return true;
    }
    portid_ = mnl_socket_get_portid(nl_);
    return true;
}

// Sends req on the kept socket and hands take every message of the answer that carries the
// request's sequence number and this socket's port (exact comparison: libmnl's own check lets
// any sequence through when ours is 0), until take says the answer is complete. wait_ms bounds
// the whole exchange, or with renew each datagram of it, and until_us all of it. The daemon's
// signal handlers do not restart calls, so an interrupted send is sent again while time is left
// (netlink takes a datagram whole or not at all). A socket whose answer did not complete is
// closed, so that a late answer can never be taken for a later request.
template <class F>
bool RouteSocket::exchange(nlmsghdr *req, long wait_ms, bool renew, F &&take, int64_t until_us) {
    const uint32_t want = req->nlmsg_seq;
    int64_t deadline = std::min(monotonic_us() + wait_ms * 1000, until_us);
    while (mnl_socket_sendto(nl_, req, req->nlmsg_len) < 0) {
        if (errno != EINTR || monotonic_us() >= deadline) {
            close();
            return false;
        }
    }
    const int fd = mnl_socket_get_fd(nl_);
    for (;;) {
        // A read's next datagram is made while it is received, so it never waits: the bound on
        // the whole is looked at here.
        if (monotonic_us() >= until_us) break;
        const ssize_t n = receive(fd, buf_, sizeof buf_, deadline);
        if (n <= 0) break;
        if (renew) deadline = std::min(monotonic_us() + wait_ms * 1000, until_us);
        int left = static_cast<int>(n);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): libmnl reads them in place
        for (auto *m = reinterpret_cast<const nlmsghdr *>(buf_); mnl_nlmsg_ok(m, left);
             m = mnl_nlmsg_next(m, &left)) {
            if (m->nlmsg_seq != want || m->nlmsg_pid != portid_) continue;
            if (take(m)) return true;
        }
    }
    close();
    return false;
}

Asked RouteSocket::ask(const uint8_t *addr, bool v4, int &index, uint8_t *gateway) {
    index = 0;
    if (gateway != nullptr) std::memset(gateway, 0, 16);
    if (!open()) return Asked::no_socket; // no socket: no number used
    const uint32_t s = seq_++;
    if (nl_ == nullptr) return Asked::no_socket;
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf_);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = s;
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = v4 ? AF_INET : AF_INET6;
    rtm->rtm_dst_len = v4 ? 32 : 128;
    mnl_attr_put(nlh, RTA_DST, v4 ? 4 : 16, addr);
    // Asked as forwarded traffic is routed, as uid 0: without it the kernel answers for the
    // daemon's own user, whom uidrange rules may send elsewhere.
    if (gateway == nullptr) mnl_attr_put_u32(nlh, RTA_UID, 0);
    Asked got = Asked::failed;
    exchange(
        nlh, ANSWER_WAIT_MS, false,
        [&](const nlmsghdr *m) {
            if (m->nlmsg_type == NLMSG_ERROR) {
                got = route_refusal(m) ? Asked::refused : Asked::failed;
                return true;
            }
            if (m->nlmsg_type == RTM_NEWROUTE && m->nlmsg_len >= mnl_nlmsg_size(sizeof(rtmsg))) {
                index = answer_index(m);
                if (gateway != nullptr) answer_gateway(m, v4, gateway);
                got = Asked::answer;
                return true;
            }
            return false;
        },
        INT64_MAX);
    return got;
}

uint16_t RouteSocket::neigh_state(const uint8_t *addr, bool v4, int ifindex) {
    if (!open() || nl_ == nullptr) return 0;
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf_);
    nlh->nlmsg_type = RTM_GETNEIGH;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = dump_seq_++; // not a route request: seq_ counts only those
    auto *nd = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    nd->ndm_family = v4 ? AF_INET : AF_INET6;
    nd->ndm_ifindex = ifindex;
    mnl_attr_put(nlh, NDA_DST, v4 ? 4 : 16, addr);
    uint16_t state = 0;
    exchange(
        nlh, ANSWER_WAIT_MS, false,
        [&](const nlmsghdr *m) {
            if (m->nlmsg_type == RTM_NEWNEIGH && m->nlmsg_len >= mnl_nlmsg_size(sizeof(ndmsg)))
                state = static_cast<const ndmsg *>(mnl_nlmsg_get_payload(m))->ndm_state;
            return m->nlmsg_type == RTM_NEWNEIGH || m->nlmsg_type == NLMSG_ERROR;
        },
        INT64_MAX);
    return state;
}

bool RouteSocket::dump(uint16_t type, uint8_t family, int64_t until_us, Take take, void *ctx) {
    if (!open() || nl_ == nullptr) return false;
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf_);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = dump_seq_++;
    // The family is the first byte of each request's header.
    if (type == RTM_GETRULE) {
        auto *frh =
            static_cast<fib_rule_hdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
        frh->family = family;
    } else if (type == RTM_GETNEIGH) {
        auto *nd = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
        nd->ndm_family = family;
    } else {
        auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = family;
    }
    bool ok = true;
    const bool complete = exchange(
        nlh, DUMP_WAIT_MS, true,
        [&](const nlmsghdr *m) {
            if ((m->nlmsg_flags & NLM_F_DUMP_INTR) != 0) ok = false;
            if (m->nlmsg_type == NLMSG_DONE) return true;
            if (m->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                return true;
            }
            take(ctx, m);
            return false;
        },
        until_us);
    return complete && ok;
}

// ---- Announcements ---------------------------------------------------------------------------

bool AnnounceSocket::open() {
    static constexpr unsigned GROUPS[] = {
        RTNLGRP_LINK,         RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
        RTNLGRP_IPV6_ROUTE,   RTNLGRP_IPV4_RULE,   RTNLGRP_IPV6_RULE,   RTNLGRP_IPV4_NETCONF,
        RTNLGRP_IPV6_NETCONF, RTNLGRP_NEXTHOP,     RTNLGRP_NEIGH};
    return open(GROUPS, ANNOUNCE_RCVBUF);
}

bool AnnounceSocket::open(std::span<const unsigned> groups, int rcvbuf) {
    if (nl_ != nullptr) return true;
    nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (nl_ == nullptr) return false;
    bool ok = mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) == 0;
    for (unsigned group : groups)
        ok = ok && mnl_socket_setsockopt(nl_, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    if (!ok) {
        const int err = errno;
        close();
        errno = err;
        return false;
    }
    // Beyond the system's limit where allowed (root); a smaller buffer only loses sooner.
    const int fd = mnl_socket_get_fd(nl_);
    if (rcvbuf > 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    return true;
}

void AnnounceSocket::close() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
    nl_ = nullptr;
}

AnnounceSocket::Heard AnnounceSocket::next(int &len) {
    len = 0;
    if (nl_ == nullptr) return Heard::failed;
    const ssize_t n = receive_from_kernel(mnl_socket_get_fd(nl_), buf_, sizeof buf_);
    if (n == FOREIGN) return Heard::foreign;
    if (n > static_cast<ssize_t>(sizeof buf_)) return Heard::cut;
    if (n >= 0) {
        len = static_cast<int>(n);
        return Heard::datagram;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Heard::empty;
    if (errno == EINTR) return Heard::interrupted;
    return errno == ENOBUFS ? Heard::lost : Heard::failed;
}

bool AnnounceSocket::ask(const nlmsghdr *req) {
    if (nl_ == nullptr) return false;
    return send(mnl_socket_get_fd(nl_), req, req->nlmsg_len, 0) ==
           static_cast<ssize_t>(req->nlmsg_len);
}

} // namespace route
