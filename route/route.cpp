// zeq_route: the interface an address is routed out through, asked of the kernel over rtnetlink,
// with answers cached for as long as they provably stay what the kernel would answer.
//
// Lookups go over one routing socket kept for the life of the process (reopened after any
// error). Once the capture loop announces frames (resolve_interface_begin_frame), a second
// socket listens to the kernel's announcements of route, rule, link, address, netconf and
// nexthop changes; it is drained without blocking at the start of a frame whenever the kernel
// has queued anything on it, and any announcement at all throws every cached answer away. The
// socket is in signal-driven mode: the kernel raises SIGIO as it queues an announcement (and
// kicks a running process into taking it at once), so a frame with nothing announced costs a
// look at a flag instead of a system call that finds nothing.
//
// The kernel also changes tables by itself, after the command that caused it has returned: an
// IPv6 address gets its own local route only when its duplicate detection ends (a moment later
// even with nodad, from a work queue; a second or so for a tentative one), and links come up
// when the carrier is seen. Those changes are announced too, but they can fall between the
// reading of the prefix copy and the question that fills an answer, and an answer asked of the
// newer table must not be handed to addresses that the older copy grouped together (the local
// route of one address would become every neighbour's answer). So the announcements are
// drained again right after each answer that is to be kept: if anything came in, the answer is
// given once but not kept, and the rest of the frame asks the kernel. A change still pending at
// the start of a frame is seen at the next one, as any other change is.
//
// Why the cache is exact. While answers are cached, the process holds a copy of the set of route
// prefixes of every table (no routes themselves). For an address A let M(A) be the longest
// prefix of that set containing A. Two addresses with the same M contain, in every table, the
// very same routes, because prefixes that hold a common address are nested. With only the
// default rules (no selectors at all), single-nexthop routes without nexthop objects, no IPv6
// source routes, no routes that expire (an IPv6 route past its lifetime is skipped at once but
// announced as gone only when it is collected, up to a minute later), and no choice between
// routes of one prefix that could be decided by neighbour state, the kernel's answer depends on
// those routes alone, so it is the same for A and B: it is asked once per M and kept. Addresses
// the kernel treats by their own value (0/8, 127/8, 224/3; ::/8, fe80::/10, ff00::/8) are
// always asked. When any condition fails for a family, that family is always asked.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <endian.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "route.h"

namespace {

// Sequence number of the next lookup request; only equality with the echoed value matters.
uint32_t rt_sequence = 0;
// Table reads have numbers of their own, so that lookups alone use up rt_sequence.
uint32_t dump_sequence = 0x80000000u;

// Large enough for one datagram of a table dump (the kernel fills up to 32 KiB per read).
alignas(nlmsghdr) char rt_buf[32768];

// The kernel answers a route request while the request is being sent (rtnetlink runs in the
// sender's context), so the answer is already queued when send returns. The bound only matters
// when an answer went missing or signals keep interrupting the wait; 100 ms is far above any
// scheduling delay yet short enough that a burst of captured frames is not held up for seconds.
constexpr long answer_wait_ms = 100;
// A table read is many datagrams; the whole read gets this long.
constexpr long dump_wait_ms = 1000;

mnl_socket *rt_sock = nullptr; // lookups and table reads
uint32_t rt_portid = 0;
mnl_socket *notify_sock = nullptr; // the kernel's change announcements
// Set by SIGIO when the kernel queued something on notify_sock (or lost announcements).
volatile std::sig_atomic_t announced = 1;
void on_sigio(int) { announced = 1; }
bool cache_on = true;
bool armed = false;         // frames are announced and changes are heard: answers may be kept
bool stale = true;          // the prefix copy must be read again before it is used
bool read_failed = false;   // the last read did not complete: read again at the next frame
bool read_in_frame = false; // one read per frame; changes after it are asked until the next

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void close_sock(mnl_socket *&nl) {
    if (nl != nullptr) mnl_socket_close(nl);
    nl = nullptr;
}

bool open_rt_sock() {
    if (rt_sock != nullptr) return true;
    rt_sock = mnl_socket_open(NETLINK_ROUTE);
    if (rt_sock == nullptr) return false;
    if (mnl_socket_bind(rt_sock, 0, MNL_SOCKET_AUTOPID) != 0) {
        close_sock(rt_sock);
        return true; // opened, then failed: the caller's lookup still uses its number
    }
    rt_portid = mnl_socket_get_portid(rt_sock);
    return true;
}

// Sends one request on the kept socket. The daemon's signal handlers do not restart calls, so
// an interrupted send is sent again while time is left (netlink takes a datagram whole or not
// at all).
bool send_request(const nlmsghdr *nlh, long deadline) {
    for (;;) {
        if (mnl_socket_sendto(rt_sock, nlh, nlh->nlmsg_len) >= 0) return true;
        if (errno != EINTR || now_ms() >= deadline) return false;
    }
}

// One datagram of the kept socket into rt_buf by the deadline; -1 on timeout or error. The
// answer is normally queued already, so the first read does not wait; otherwise it waits for
// the time that is left, and a signal only makes it look again.
ssize_t receive(long deadline) {
    const int fd = mnl_socket_get_fd(rt_sock);
    for (;;) {
        // MSG_TRUNC: the datagram's whole length, so that a cut one is refused, never parsed.
        const ssize_t n = recv(fd, rt_buf, sizeof rt_buf, MSG_DONTWAIT | MSG_TRUNC);
        if (n > static_cast<ssize_t>(sizeof rt_buf)) return -1;
        if (n >= 0) return n;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const long left = deadline - now_ms();
        if (left <= 0) return -1;
        if (errno == EINTR) continue;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -1;
    }
}

// ---- Asking the kernel -----------------------------------------------------------------------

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

enum class Asked { answer, refused, failed };

// Refusals that the routes decide (none, unreachable, prohibit, blackhole); any other error
// (out of memory...) says nothing about the routes and is not kept.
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

// One lookup over the kept socket. answer, refused: what the routes say (index 0 when refused);
// failed: no usable answer came (index 0, not to be kept). A socket whose answer did not come
// is closed, so that a late answer can never be taken for a later request; on a kept socket
// an answer is taken only with this lookup's own sequence number and port.
Asked ask_kernel(const uint8_t *addr, bool v4, int &index) {
    index = 0;
    if (!open_rt_sock()) return Asked::failed; // no socket: no number used
    const uint32_t seq = rt_sequence++;
    if (rt_sock == nullptr) return Asked::failed;
    nlmsghdr *nlh = mnl_nlmsg_put_header(rt_buf);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = seq;
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = v4 ? AF_INET : AF_INET6;
    rtm->rtm_dst_len = v4 ? 32 : 128;
    mnl_attr_put(nlh, RTA_DST, v4 ? 4 : 16, addr);
    const long deadline = now_ms() + answer_wait_ms;
    if (!send_request(nlh, deadline)) {
        close_sock(rt_sock);
        return Asked::failed;
    }
    for (;;) {
        const ssize_t n = receive(deadline);
        if (n <= 0) break;
        int left = static_cast<int>(n);
        for (auto *m = reinterpret_cast<const nlmsghdr *>(rt_buf); mnl_nlmsg_ok(m, left);
             m = mnl_nlmsg_next(m, &left)) {
            // Exact comparison: libmnl's own check lets any sequence through when ours is 0.
            if (m->nlmsg_seq != seq || m->nlmsg_pid != rt_portid) continue;
            if (m->nlmsg_type == NLMSG_ERROR)
                return route_refusal(m) ? Asked::refused : Asked::failed;
            if (m->nlmsg_type == RTM_NEWROUTE && m->nlmsg_len >= mnl_nlmsg_size(sizeof(rtmsg))) {
                index = answer_index(m);
                return Asked::answer;
            }
        }
    }
    close_sock(rt_sock);
    return Asked::failed;
}

// ---- The copy of the route prefixes ----------------------------------------------------------

// An address as two big-endian words; IPv4 in the upper half of hi.
struct Key {
    uint64_t hi, lo;
};

Key load_key(const uint8_t *a, bool v4) {
    Key k{0, 0};
    if (v4) {
        uint32_t w;
        std::memcpy(&w, a, 4);
        k.hi = static_cast<uint64_t>(be32toh(w)) << 32;
    } else {
        std::memcpy(&k.hi, a, 8);
        std::memcpy(&k.lo, a + 8, 8);
        k.hi = be64toh(k.hi);
        k.lo = be64toh(k.lo);
    }
    return k;
}

Key mask_key(Key k, unsigned len) {
    if (len == 0) return {0, 0};
    if (len < 64) return {k.hi & (~0ULL << (64 - len)), 0};
    if (len == 64) return {k.hi, 0};
    if (len < 128) return {k.hi, k.lo & (~0ULL << (128 - len))};
    return k;
}

constexpr unsigned table_slots = 8192;               // power of two
constexpr unsigned table_prefixes = table_slots / 2; // beyond this the family is always asked

struct Slot {
    Key key;
    uint8_t len;
    bool used;
    bool has_answer;
    int answer;
    // What the routes of this prefix in the consulted tables lead to, to tell whether two of
    // them in one table could be chosen between by the kernel with different outcomes.
    uint8_t tables; // bit per table: local, main, default
    uint8_t type[3];
    uint32_t oif[3];
};

struct Family {
    bool exact;
    bool has_len[129];
    uint8_t lens[129]; // lengths present, longest first
    unsigned nlens;
    unsigned count;
    bool none_has_answer; // class of the addresses no prefix contains
    int none_answer;
    Slot slots[table_slots];
};

Family fam4, fam6;

// Until when a route seen expiring may still change answers, per family (IPv4, IPv6). A read
// reports the time left in clock ticks, so a route in the last tick before its end (and the
// first after) reads as 0 like one that never expires: what an earlier read saw is kept here,
// across reads, to cover that moment.
long expiry_hold_ms[2] = {0, 0};

unsigned slot_of(Key k, unsigned len) {
    uint64_t h = k.hi * 0x9e3779b97f4a7c15ULL ^ (k.lo + len) * 0xc2b2ae3d27d4eb4fULL;
    h ^= h >> 29;
    return static_cast<unsigned>(h) & (table_slots - 1);
}

Slot *find(Family &f, Key k, unsigned len) {
    for (unsigned i = slot_of(k, len);; i = (i + 1) & (table_slots - 1)) {
        Slot &s = f.slots[i];
        if (!s.used) return nullptr;
        if (s.len == len && s.key.hi == k.hi && s.key.lo == k.lo) return &s;
    }
}

int table_bit(uint32_t table) {
    switch (table) {
    case RT_TABLE_LOCAL:
        return 0;
    case RT_TABLE_MAIN:
        return 1;
    case RT_TABLE_DEFAULT:
        return 2;
    default:
        return -1; // not consulted by the default rules: only its prefix counts
    }
}

void add_prefix(Family &f, Key k, unsigned len, uint32_t table, uint8_t type, uint32_t oif) {
    if (!f.exact) return;
    k = mask_key(k, len);
    Slot *s = find(f, k, len);
    if (s == nullptr) {
        if (f.count == table_prefixes) {
            f.exact = false;
            return;
        }
        unsigned i = slot_of(k, len);
        while (f.slots[i].used)
            i = (i + 1) & (table_slots - 1);
        s = &f.slots[i];
        s->used = true;
        s->key = k;
        s->len = static_cast<uint8_t>(len);
        f.count++;
        f.has_len[len] = true;
    }
    const int b = table_bit(table);
    if (b < 0) return;
    const auto bit = static_cast<uint8_t>(1u << b);
    if ((s->tables & bit) != 0) {
        // Two routes of one prefix in one table: harmless only when either choice ends alike.
        if (s->type[b] != type || s->oif[b] != oif) f.exact = false;
        return;
    }
    s->tables |= bit;
    s->type[b] = type;
    s->oif[b] = oif;
}

struct DumpState {
    bool v4;
    bool ok;
    unsigned rules;
    bool v6_gateway;
};

// Addresses whose answer the kernel derives from the address itself, not only from its route.
bool asked_always(const uint8_t *a, bool v4) {
    if (v4) return a[0] == 0 || a[0] == 127 || a[0] >= 224;
    return a[0] == 0 || a[0] == 0xff || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

// A prefix that holds only such addresses never decides a kept answer.
bool within_asked_always(const uint8_t *a, unsigned len, bool v4) {
    if (v4) return (len >= 8 && (a[0] == 0 || a[0] == 127)) || (len >= 3 && a[0] >= 224);
    return (len >= 8 && (a[0] == 0 || a[0] == 0xff)) ||
           (len >= 10 && a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

// One route of a table read.
void take_route(const nlmsghdr *nlh, DumpState &d) {
    Family &f = d.v4 ? fam4 : fam6;
    const auto *rtm = static_cast<const rtmsg *>(mnl_nlmsg_get_payload(nlh));
    if (rtm->rtm_family != (d.v4 ? AF_INET : AF_INET6)) return;
    struct Attrs {
        const nlattr *dst = nullptr;
        uint32_t table = 0, oif = 0;
        bool gateway = false, choice = false; // choice: the kernel picks among nexthops
        int32_t expires = 0;                  // clock ticks left (negative: past its end)
    } at;
    at.table = rtm->rtm_table;
    mnl_attr_parse(
        nlh, sizeof(rtmsg),
        [](const nlattr *attr, void *data) {
            auto &a = *static_cast<Attrs *>(data);
            switch (mnl_attr_get_type(attr)) {
            case RTA_DST:
                a.dst = attr;
                break;
            case RTA_TABLE:
                if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) a.table = mnl_attr_get_u32(attr);
                break;
            case RTA_OIF:
                if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) a.oif = mnl_attr_get_u32(attr);
                break;
            case RTA_GATEWAY:
            case RTA_VIA:
                a.gateway = true;
                break;
            case RTA_MULTIPATH:
            case RTA_NH_ID:
                a.choice = true;
                break;
            case RTA_CACHEINFO:
                if (mnl_attr_get_payload_len(attr) >= sizeof(rta_cacheinfo)) {
                    rta_cacheinfo ci;
                    std::memcpy(&ci, mnl_attr_get_payload(attr), sizeof ci);
                    a.expires = ci.rta_expires;
                }
                break;
            default:
                break;
            }
            return MNL_CB_OK;
        },
        &at);
    const unsigned alen = d.v4 ? 4 : 16;
    uint8_t addr[16] = {};
    if (at.dst != nullptr) {
        if (mnl_attr_get_payload_len(at.dst) != alen) {
            f.exact = false;
            return;
        }
        std::memcpy(addr, mnl_attr_get_payload(at.dst), alen);
    }
    if (rtm->rtm_dst_len > alen * 8) {
        f.exact = false;
        return;
    }
    // Prefixes of addresses that are asked every time (fe80::/64 and ff00::/8 of every link...)
    // are left out: they decide no kept answer.
    if (within_asked_always(addr, rtm->rtm_dst_len, d.v4)) return;
    if (at.choice || rtm->rtm_src_len != 0) f.exact = false; // multipath, IPv6 source routes
    // A route that expires stops counting when its time is up, unannounced until it is
    // collected; in a table that is not consulted only its prefix counts, expired or not.
    if (at.expires != 0 && table_bit(at.table) >= 0) {
        f.exact = false;
        static const long hz = sysconf(_SC_CLK_TCK);
        static const long tick_ms = hz > 0 && hz <= 1000 ? 1000 / hz : 10;
        const long left_ms =
            (at.expires < 0 ? -static_cast<long>(at.expires) : at.expires) * tick_ms;
        long &hold = expiry_hold_ms[d.v4 ? 0 : 1];
        hold = std::max(hold, now_ms() + left_ms + 2 * tick_ms + 10);
    }
    if (!d.v4 && at.gateway) d.v6_gateway = true;
    add_prefix(f, load_key(addr, d.v4), rtm->rtm_dst_len, at.table, rtm->rtm_type, at.oif);
}

// One rule of a rule read: only the default rules, exactly as the kernel makes them, keep the
// family exact.
void take_rule(const nlmsghdr *nlh, DumpState &d) {
    Family &f = d.v4 ? fam4 : fam6;
    const auto *frh = static_cast<const fib_rule_hdr *>(mnl_nlmsg_get_payload(nlh));
    if (frh->family != (d.v4 ? AF_INET : AF_INET6)) return;
    d.rules++;
    struct Attrs {
        uint32_t table = 0, prio = 0;
        bool other = false;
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
    const bool plain = frh->dst_len == 0 && frh->src_len == 0 && frh->tos == 0 &&
                       frh->action == FR_ACT_TO_TBL && frh->flags == 0 && !at.other;
    const bool is_default = plain && ((at.prio == 0 && at.table == RT_TABLE_LOCAL) ||
                                      (at.prio == 32766 && at.table == RT_TABLE_MAIN) ||
                                      (d.v4 && at.prio == 32767 && at.table == RT_TABLE_DEFAULT));
    if (!is_default) f.exact = false;
}

// Sends one dump request and hands every message of its answer to take; false on any failure,
// including a dump the kernel marks as interrupted by a change.
bool dump(uint16_t type, bool v4, DumpState &d) {
    if (rt_sock == nullptr && (!open_rt_sock() || rt_sock == nullptr)) return false;
    const uint32_t seq = dump_sequence++;
    nlmsghdr *nlh = mnl_nlmsg_put_header(rt_buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = seq;
    if (type == RTM_GETRULE) {
        auto *frh =
            static_cast<fib_rule_hdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
        frh->family = v4 ? AF_INET : AF_INET6;
    } else {
        auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = v4 ? AF_INET : AF_INET6;
    }
    const long deadline = now_ms() + dump_wait_ms;
    if (!send_request(nlh, deadline)) {
        close_sock(rt_sock);
        return false;
    }
    for (;;) {
        const ssize_t n = receive(deadline);
        if (n <= 0) break;
        int left = static_cast<int>(n);
        for (auto *m = reinterpret_cast<const nlmsghdr *>(rt_buf); mnl_nlmsg_ok(m, left);
             m = mnl_nlmsg_next(m, &left)) {
            if (m->nlmsg_seq != seq || m->nlmsg_pid != rt_portid) continue;
            if ((m->nlmsg_flags & NLM_F_DUMP_INTR) != 0) d.ok = false;
            if (m->nlmsg_type == NLMSG_DONE) return d.ok;
            if (m->nlmsg_type == NLMSG_ERROR) {
                d.ok = false;
                return false;
            }
            if (m->nlmsg_type == RTM_NEWROUTE && m->nlmsg_len >= mnl_nlmsg_size(sizeof(rtmsg)))
                take_route(m, d);
            else if (m->nlmsg_type == RTM_NEWRULE &&
                     m->nlmsg_len >= mnl_nlmsg_size(sizeof(fib_rule_hdr)))
                take_rule(m, d);
        }
    }
    close_sock(rt_sock); // unread rest of the dump
    return false;
}

bool ipv6_forwarding() {
    FILE *fp = std::fopen("/proc/sys/net/ipv6/conf/all/forwarding", "re");
    if (fp == nullptr) return false;
    const int c = std::fgetc(fp);
    std::fclose(fp);
    return c == '1';
}

void reset_family(Family &f) { std::memset(static_cast<void *>(&f), 0, sizeof f); }

void read_family(Family &f, bool v4) {
    reset_family(f);
    f.exact = true;
    DumpState d{v4, true, 0, false};
    if (!dump(RTM_GETRULE, v4, d) || !dump(RTM_GETROUTE, v4, d)) {
        f.exact = false;
        read_failed = true;
    }
    if (d.rules != (v4 ? 3u : 2u)) f.exact = false;
    if (now_ms() < expiry_hold_ms[v4 ? 0 : 1]) f.exact = false;
    // A host that does not forward IPv6 skips a gateway whose neighbour failed and falls back
    // to a shorter route: neighbour state, which is not announced here, would decide.
    if (!v4 && d.v6_gateway && !ipv6_forwarding()) f.exact = false;
    if (!f.exact) return;
    f.nlens = 0;
    for (int len = v4 ? 32 : 128; len >= 0; len--)
        if (f.has_len[len]) f.lens[f.nlens++] = static_cast<uint8_t>(len);
}

void read_tables() {
    stale = false;
    read_failed = false;
    read_in_frame = true;
    read_family(fam4, true);
    read_family(fam6, false);
    // A failed read is tried again at the next frame, not at every lookup.
}

bool open_notify_sock() {
    notify_sock = mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK);
    if (notify_sock == nullptr) return false;
    bool ok = mnl_socket_bind(notify_sock, 0, MNL_SOCKET_AUTOPID) == 0;
    for (int group : {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
                      RTNLGRP_IPV6_ROUTE, RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE,
                      RTNLGRP_IPV4_NETCONF, RTNLGRP_IPV6_NETCONF, RTNLGRP_NEXTHOP})
        ok = ok &&
             mnl_socket_setsockopt(notify_sock, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    // Signal-driven: the handler first (SIGIO's default action ends the process), then the
    // owner, then the mode. SA_RESTART, so that the signal does not cut other calls short.
    if (ok) {
        struct sigaction sa {};
        sa.sa_handler = on_sigio;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        const int fd = mnl_socket_get_fd(notify_sock);
        const int fl = fcntl(fd, F_GETFL);
        ok = sigaction(SIGIO, &sa, nullptr) == 0 && fcntl(fd, F_SETOWN, getpid()) == 0 &&
             fl != -1 && fcntl(fd, F_SETFL, fl | O_ASYNC | O_NONBLOCK) == 0;
    }
    if (!ok) close_sock(notify_sock);
    announced = 1; // read once whatever came before the mode was set
    return ok;
}

// Reads the kernel's announcements without waiting; true when anything was announced or may
// have been lost, and then the prefix copy is stale. Only whether matters, not what: a bounded
// number of reads, and whatever is left is found by the next drain.
bool drain_announcements() {
    static char drain_buf[8192];
    bool any = false;
    for (int i = 0;; i++) {
        if (i == 64) {
            announced = 1; // more is queued: no new signal will say so, so look again next frame
            break;
        }
        const ssize_t n = recv(mnl_socket_get_fd(notify_sock), drain_buf, sizeof drain_buf, 0);
        if (n >= 0) {
            any = true;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        any = true; // ENOBUFS: announcements were lost; any other error: start over
        if (errno != ENOBUFS) {
            close_sock(notify_sock);
            armed = false;
            break;
        }
    }
    if (any) stale = true;
    return any;
}

// Makes the prefix copy current before it is used; false when it cannot be this frame and the
// lookup is to be asked. Rare (after changes only), so kept apart from the path of kept answers.
[[gnu::noinline]] bool refresh_copy() {
    // Changes came in after this frame's read: asked until the next frame, so that a burst of
    // changes costs one read per frame at most.
    if (read_in_frame) return false;
    drain_announcements(); // what came before the read is in the read
    read_tables();
    return notify_sock != nullptr; // the drain failed: nothing is heard, nothing is kept
}

// Asks for an address whose class has no kept answer yet, and keeps the answer for the class.
[[gnu::noinline]] int fill(const uint8_t *a, bool v4, bool &has, int &answer) {
    int index = 0;
    // The answer is of the table as it is now; it stands for the whole class only if the table
    // is still the one the copy was read from, i.e. nothing was announced in between.
    if (ask_kernel(a, v4, index) != Asked::failed && !drain_announcements()) {
        has = true;
        answer = index;
    }
    return index;
}

} // namespace

uint32_t zeq_rt_sequence() { return rt_sequence; }

void zeq_route_cache(bool on) {
    cache_on = on;
    armed = false;
    stale = true;
    close_sock(rt_sock);
    close_sock(notify_sock);
}

void resolve_interface_begin_frame() {
    if (!cache_on) return;
    read_in_frame = false;
    if (notify_sock == nullptr) {
        armed = false;
        stale = true;
        if (!open_notify_sock()) return;
    }
    if (announced != 0) {
        announced = 0; // cleared first: what arrives during the drain raises it again
        std::atomic_signal_fence(std::memory_order_seq_cst);
        drain_announcements();
    }
    if (read_failed) stale = true;
    armed = notify_sock != nullptr;
}

int resolve_interface(const pf_addr *host, int af) {
    const bool v4 = af == PFSYNC_AF_INET;
    const uint8_t *a = host->addr8;
    int index = 0;
    if (!cache_on || !armed || asked_always(a, v4) || (stale && !refresh_copy())) {
        ask_kernel(a, v4, index);
        return index;
    }
    Family &f = v4 ? fam4 : fam6;
    if (!f.exact) {
        ask_kernel(a, v4, index);
        return index;
    }
    const Key k = load_key(a, v4);
    bool *has = &f.none_has_answer;
    int *answer = &f.none_answer;
    for (unsigned i = 0; i < f.nlens; i++) {
        if (Slot *s = find(f, mask_key(k, f.lens[i]), f.lens[i])) {
            has = &s->has_answer;
            answer = &s->answer;
            break;
        }
    }
    if (*has) return *answer;
    return fill(a, v4, *has, *answer);
}

InterfaceLookup::InterfaceLookup() = default;
InterfaceLookup::~InterfaceLookup() { zeq_route_cache(cache_on); }
int InterfaceLookup::resolve(const pf_addr &host, uint8_t af) { return resolve_interface(&host, af); }
int InterfaceLookup::announce_fd() { return -1; }
void InterfaceLookup::on_announce() { resolve_interface_begin_frame(); }
void InterfaceLookup::set_cache(bool on) { zeq_route_cache(on); }
