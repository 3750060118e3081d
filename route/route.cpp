// route: interface lookups over rtnetlink (RTM_GETROUTE), and the answers kept between them.
//
// Lookups go over one routing socket kept for the life of the object (closed after any error,
// reopened by the next lookup). Once the daemon takes the announcement socket (announce_fd), it
// also hears the kernel's announcements of route, rule, link, address, netconf, nexthop and
// neighbour changes, read without blocking when its poll says so (on_announce), and only then are
// answers kept.
//
// Why kept answers are exact. For each family the object holds a copy of the route prefixes of
// every table (with what their routes lead to, not the routes themselves); or, for a family of
// more prefixes than the copy holds (a full table), the bare set of those prefixes; or, beyond
// the set's bounds, nothing but the conditions below. For an address A let M(A) be the longest
// prefix of that set containing A. Two addresses with the same M contain, in every table, the
// very same routes, because prefixes that hold a common address are nested; this stays true of
// any superset of the set, so a prefix whose routes are gone may stay in the copy. With only
// the default rules (no selectors at all), single-nexthop routes without nexthop objects, no
// IPv6 source routes, no routes that expire (an IPv6 route past its lifetime is skipped at once
// but announced as gone only when it is collected, up to a minute later), and no choice between
// routes of one prefix that could be decided by neighbour state, the kernel's answer depends on
// those routes alone, so it is the same for A and B: with a copy or a set it is asked once per M
// and kept; without either it is kept per address. Addresses the kernel treats by their own value
// (0/8, 127/8, 224/3; ::/8, fe80::/10, ff00::/8) are always asked. When any condition fails for
// a family, that family is always asked.
//
// What an announcement throws away. A route announced added or deleted for prefix P changes the
// answers of addresses inside P only: with a copy, the kept answers of the prefixes that cover P
// or that P covers go (and those of the addresses in no prefix), and P joins the copy; with a
// set, P joins it and the answers of P's class and of the prefixes inside P go (answers are kept
// under their class's prefix, and once P is in the set no other class holds an address of P);
// with neither, the kept answers of the addresses inside P go. Every other announcement (rules,
// links, addresses, netconf, nexthop objects) drops every kept answer and has the copy read
// again, because the kernel changes routes on such events without announcing each one (an IPv4
// link going down drops its routes silently); a set or a family without a copy only has its
// rules read again, since it holds no routes and a prefix whose routes went may stay in it.
// On a host that does not forward IPv6, the kernel passes over a route whose gateway's neighbour
// entry failed and takes another (a shorter prefix): an announcement of the neighbour entry of
// an IPv6 gateway of the tables drops the IPv6 answers in the same way; other neighbours,
// and every neighbour on a host that forwards, change no answer.
// A read of the announcements takes a bounded number (what is left waits for the next read), and
// while some are left unread no kept answer is given: the lookups ask the kernel until a read
// finds the socket empty. Announcements that were lost (ENOBUFS) have both families read again.
// Reads are bounded in time: a family is read again at most once per nine times the length of its
// last read, and, once too large to copy, at most once a second; in between, its lookups ask the
// kernel.
//
// The kernel also changes tables by itself, after the command that caused it has returned (an
// IPv6 address gets its own local route only when its duplicate detection ends; links come up
// when the carrier is seen). Those changes are announced too, but they can fall between the last
// read of the announcements and the question that fills an answer. So the announcements are read
// again right after each answer that is to be kept: if one of them can touch the address, the
// answer is given once but not kept.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <endian.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "ifmap.h"
#include "route.h"

namespace {

// An address as one 128-bit number, most significant bit first; IPv4 in the top 32 bits, so
// that a prefix of length l is the top l bits in both families.
using Key = unsigned __int128;

// The kernel answers a route request while the request is being sent (rtnetlink runs in the
// sender's context), so the answer is already queued when send returns. The bound only matters
// when an answer went missing or signals keep interrupting the wait; 100 ms is far above any
// scheduling delay yet short enough that a burst of captured frames is not held up for seconds.
constexpr long answer_wait_ms = 100;
// A table read is many datagrams (a full IPv4 table is about 3,000): each gets this long.
constexpr long dump_wait_ms = 1000;
// And the whole read (rules and routes) no longer than this: the capture waits meanwhile. A full
// IPv4 table reads in about 0.65 s. An IPv6 read restarts its walk of the table from the top at
// every datagram when the table changed since the last one, so under steady changes a full
// IPv6 table would take minutes: such a read is given up, and tried again later and later.
constexpr int64_t read_budget_us = 2000000;

constexpr unsigned copy_slots = 32768;          // power of two
constexpr unsigned copy_limit = copy_slots / 2; // beyond this the family is kept per address
constexpr unsigned addr_ways = 4;               // kept addresses: 4-way buckets
constexpr unsigned addr_buckets[2] = {1u << 14, 1u << 13}; // IPv4 (1.5 MiB), IPv6 (768 KiB)
// Prefixes of a large family kept as a set (about 4 bytes each, 6 MB); beyond, answers are kept
// per address.
constexpr size_t set_limit = 1500000;
// Sub-prefixes looked up one by one when an announced prefix is split below this; above, the
// whole copy is walked.
constexpr uint64_t enumerate_limit = 4096;
// Datagrams read per drain: what is left is read at the next one (poll still says readable).
constexpr int drain_reads = 256;
// The announcement socket's buffer: 1,000 changes a second while a large table is read must
// not overflow it.
constexpr int notify_rcvbuf = 4 << 20;
constexpr uint16_t uncounted = 0xffff;

int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

Key load_key(const uint8_t *a, bool v4) {
    uint64_t hi = 0, lo = 0;
    if (v4) {
        uint32_t w;
        std::memcpy(&w, a, 4);
        hi = static_cast<uint64_t>(be32toh(w)) << 32;
    } else {
        std::memcpy(&hi, a, 8);
        std::memcpy(&lo, a + 8, 8);
        hi = be64toh(hi);
        lo = be64toh(lo);
    }
    return (static_cast<Key>(hi) << 64) | lo;
}

Key mask_key(Key k, unsigned len) {
    return len == 0 ? 0 : k & (~static_cast<Key>(0) << (128 - len));
}

// Every bit of the key moves every bit of the hash (MurmurHash3's finaliser): prefixes differ
// only in a few middle bits (IPv4 /24s: bits 8 to 31), which a plain product leaves in the top.
uint64_t mix(Key k, unsigned len) {
    uint64_t h = static_cast<uint64_t>(k >> 64) ^ static_cast<uint64_t>(k) * 0x9e3779b97f4a7c15ULL ^
                 len * 0xc2b2ae3d27d4eb4fULL;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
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

// Addresses whose answer the kernel derives from the address itself, not only from its route.
bool asked_always(const uint8_t *a, bool v4) {
    if (v4) return a[0] == 0 || a[0] == 127 || a[0] >= 224;
    return a[0] == 0 || a[0] == 0xff || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

// A prefix that holds only such addresses never decides a kept answer.
bool within_asked_always(Key k, unsigned len, bool v4) {
    const auto a0 = static_cast<unsigned>(k >> 120), a1 = static_cast<unsigned>(k >> 112) & 0xff;
    if (v4) return (len >= 8 && (a0 == 0 || a0 == 127)) || (len >= 3 && a0 >= 224);
    return (len >= 8 && (a0 == 0 || a0 == 0xff)) ||
           (len >= 10 && a0 == 0xfe && (a1 & 0xc0) == 0x80);
}

struct Slot {
    Key key;
    uint8_t len;
    bool used;
    bool has_answer;
    // What the routes of this prefix in the consulted tables lead to, to tell whether two of
    // them in one table could be chosen between by the kernel with different outcomes, and how
    // many there are, so that the record goes when the last one does (uncounted: never).
    uint8_t tables; // bit per table: local, main, default
    uint8_t type[3];
    int32_t answer;
    uint32_t oif[3];
    uint32_t prio[3]; // of the one route while routes is 1: what a replacement replaces
    uint16_t routes[3];
};

struct AddrEntry {
    uint64_t hi, lo;
    int32_t answer;
    // epoch << 8 | tag. Kept while the epoch is the family's (0: empty); tag 0 for an address,
    // else what a class's answer is kept under.
    uint32_t stamp;
};

struct Family {
    bool v4;
    bool routes_exact; // the routes meet the conditions
    bool rules_exact;  // only the default rules
    bool large;        // too many prefixes to copy: answers kept per class (its set) or address
    bool need_full;    // rules and routes to be read again before anything is kept
    bool need_rules;   // rules and forwarding to be read again (large family)
    bool v6_gateway;   // an IPv6 route through a gateway exists
    // The IPv6 gateways (and their links) of the routes read or heard since the last full
    // read, whose neighbour state decides answers on a host that does not forward; beyond the
    // room, any IPv6 neighbour may be one. v6_gws_valid: bit i, gateway i's neighbour entry
    // was valid at the last read and no announcement of it came since.
    Key v6_gws[16];
    uint32_t v6_gw_ifs[16];
    unsigned n_v6_gws;
    bool v6_gws_over;
    uint32_t v6_gws_valid;
    bool forwarding; // IPv6 forwarding on, at the last read
    int64_t next_full_us, next_rules_us;
    // Until when a route seen expiring may still change answers. A read reports the time left
    // in clock ticks, so a route in the last tick before its end (and the first after) reads as
    // 0 like one that never expires: what an earlier read saw is kept here, across reads.
    int64_t expiry_hold_us;
    unsigned rules;
    unsigned failed_reads; // in a row
    uint64_t prefixes;     // in the copy; estimated for a large family
    Slot *slots;           // copy_slots, or nullptr while large
    bool has_len[129];
    uint8_t lens[129]; // lengths present, longest first
    unsigned nlens;
    bool none_has_answer; // class of the addresses no prefix contains
    int32_t none_answer;
    // The /0 routes of a large family: several of them in one IPv4 table are chosen between by
    // neighbour state.
    Slot root;
    AddrEntry *addrs;
    unsigned addr_mask;
    uint32_t epoch; // below 2^24: it shares a kept answer's stamp with a tag
    // The prefix set of a large family (nullptr: answers kept per address).
    struct PrefixSet *set;
};

// One route message, as a read or an announcement gives it.
struct RouteMsg {
    bool v4;
    Key dst;
    unsigned len;
    uint32_t table, oif, prio;
    uint8_t type;
    bool odd;    // a form the copy cannot stand for (IPv6 source routes, a malformed prefix)
    bool choice; // the kernel picks among nexthops
    bool gateway;
    bool gw_known; // gw holds the IPv6 gateway's address
    Key gw;
    int32_t expires; // clock ticks left (negative: past its end)
};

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
                a.r->gateway = true;
                break;
            case RTA_VIA:
                a.r->gateway = true;
                break;
            case RTA_MULTIPATH:
            case RTA_NH_ID:
                a.r->choice = true;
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
            r.odd = true;
        else
            std::memcpy(addr, mnl_attr_get_payload(at.dst), alen);
    }
    if (r.len > alen * 8) r.odd = true;
    if (!r.v4 && at.gw != nullptr && mnl_attr_get_payload_len(at.gw) == 16) {
        r.gw = load_key(static_cast<const uint8_t *>(mnl_attr_get_payload(at.gw)), false);
        r.gw_known = true;
    }
    if (rtm->rtm_src_len != 0) r.odd = true;
    r.dst = r.odd ? 0 : mask_key(load_key(addr, r.v4), r.len);
    return true;
}

constexpr const char *IPV6_FORWARDING = "/proc/sys/net/ipv6/conf/all/forwarding";

// Read through a descriptor opened with the lookup, before the daemon's sandbox forbids opening
// files; a sysctl file reads afresh from offset 0.
bool ipv6_forwarding(int fd) {
    char c = 0;
    return fd >= 0 && pread(fd, &c, 1, 0) == 1 && c == '1';
}

// The kernel's valid neighbour states (its NUD_VALID, not in the uapi headers).
constexpr uint16_t neigh_valid =
    NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;

// Which of the family's IPv6 gateways gw on link oif is; -1 for none.
int gateway_index(const Family &f, Key gw, uint32_t oif) {
    for (unsigned i = 0; i < f.n_v6_gws; i++)
        if (f.v6_gws[i] == gw && f.v6_gw_ifs[i] == oif) return static_cast<int>(i);
    return -1;
}

// A neighbour message's address (NDA_DST), as a key; false when it has no IPv6 one.
bool neigh_dst(const nlmsghdr *m, Key &k) {
    const nlattr *dst = nullptr;
    mnl_attr_parse(
        m, sizeof(ndmsg),
        [](const nlattr *attr, void *data) {
            if (mnl_attr_get_type(attr) == NDA_DST) *static_cast<const nlattr **>(data) = attr;
            return MNL_CB_OK;
        },
        &dst);
    if (dst == nullptr || mnl_attr_get_payload_len(dst) != 16) return false;
    k = load_key(static_cast<const uint8_t *>(mnl_attr_get_payload(dst)), false);
    return true;
}

// Whether a route that is in the tables leaves the family's answers to its prefixes alone.
bool route_keeps_exact(Family &f, const RouteMsg &r) {
    if (r.odd || r.choice) return false;
    if (r.expires != 0 && table_bit(r.table) >= 0) {
        // In a table that is not consulted only its prefix counts, expired or not.
        static const long hz = sysconf(_SC_CLK_TCK);
        static const int64_t tick_us = hz > 0 && hz <= 1000 ? 1000000 / hz : 10000;
        const int64_t left = (r.expires < 0 ? -static_cast<int64_t>(r.expires) : r.expires);
        f.expiry_hold_us = std::max(f.expiry_hold_us, now_us() + (left + 2) * tick_us + 10000);
        return false;
    }
    // A host that does not forward IPv6 skips a gateway whose neighbour failed and falls back
    // to a shorter route: the gateway is noted, and an announcement of its neighbour entry
    // drops the family's kept answers.
    if (!r.v4 && r.gateway) {
        f.v6_gateway = true;
        if (!r.gw_known || r.oif == 0) {
            f.v6_gws_over = true;
        } else if (gateway_index(f, r.gw, r.oif) < 0) {
            if (f.n_v6_gws < std::size(f.v6_gws)) {
                f.v6_gws[f.n_v6_gws] = r.gw;
                f.v6_gw_ifs[f.n_v6_gws++] = r.oif;
            } else {
                f.v6_gws_over = true;
            }
        }
    }
    return true;
}

// Notes one more route of a prefix; false when two routes of it in one consulted table could
// end differently. A replacement takes the place of the route of the same priority (metric); when
// that one cannot be told, the count is no longer trusted.
bool note_route(Slot &s, const RouteMsg &r, bool replace) {
    const int b = table_bit(r.table);
    if (b < 0) return true;
    const auto bit = static_cast<uint8_t>(1u << b);
    if ((s.tables & bit) == 0 || (replace && s.routes[b] == 1 && s.prio[b] == r.prio)) {
        s.tables |= bit;
        s.type[b] = r.type;
        s.oif[b] = r.oif;
        s.prio[b] = r.prio;
        s.routes[b] = 1;
        return true;
    }
    if (s.type[b] != r.type || s.oif[b] != r.oif) return false;
    if (replace || s.routes[b] >= uncounted - 1)
        s.routes[b] = uncounted;
    else
        s.routes[b]++;
    return true;
}

void forget_route(Slot &s, const RouteMsg &r) {
    const int b = table_bit(r.table);
    if (b < 0) return;
    const auto bit = static_cast<uint8_t>(1u << b);
    if ((s.tables & bit) == 0 || s.routes[b] == uncounted) return;
    if (s.type[b] != r.type || s.oif[b] != r.oif) return;
    if (s.routes[b] == 1 && s.prio[b] != r.prio) return;
    if (--s.routes[b] == 0) s.tables = static_cast<uint8_t>(s.tables & ~bit);
}

// ---- The copy of the prefixes ----------------------------------------------------------------

unsigned slot_of(Key k, unsigned len) {
    return static_cast<unsigned>(mix(k, len)) & (copy_slots - 1);
}

Slot *find(Family &f, Key k, unsigned len) {
    for (unsigned i = slot_of(k, len);; i = (i + 1) & (copy_slots - 1)) {
        Slot &s = f.slots[i];
        if (!s.used) return nullptr;
        if (s.len == len && s.key == k) return &s;
    }
}

// The record of a prefix, made if new; nullptr when the copy is full.
Slot *insert(Family &f, Key k, unsigned len) {
    if (Slot *s = find(f, k, len)) return s;
    if (f.prefixes == copy_limit) return nullptr;
    unsigned i = slot_of(k, len);
    while (f.slots[i].used)
        i = (i + 1) & (copy_slots - 1);
    Slot &s = f.slots[i];
    s.used = true;
    s.key = k;
    s.len = static_cast<uint8_t>(len);
    f.prefixes++;
    if (!f.has_len[len]) {
        f.has_len[len] = true;
        f.nlens = 0;
        for (int l = 128; l >= 0; l--)
            if (f.has_len[l]) f.lens[f.nlens++] = static_cast<uint8_t>(l);
    }
    return &s;
}

void clear_copy(Family &f) {
    if (f.slots != nullptr && f.prefixes > 0)
        std::memset(static_cast<void *>(f.slots), 0, copy_slots * sizeof(Slot));
    f.prefixes = 0;
    std::memset(f.has_len, 0, sizeof f.has_len);
    f.nlens = 0;
    f.none_has_answer = false;
}

// Where the kept answer of k's class lives.
void locate(Family &f, Key k, bool *&has, int32_t *&answer) {
    has = &f.none_has_answer;
    answer = &f.none_answer;
    for (unsigned i = 0; i < f.nlens; i++) {
        if (Slot *s = find(f, mask_key(k, f.lens[i]), f.lens[i])) {
            has = &s->has_answer;
            answer = &s->answer;
            return;
        }
    }
}

// Drops the kept answers that a route of prefix p can change: those of the prefixes that cover
// it or that it covers. The addresses in no prefix keep theirs: p joins the copy and stays in it,
// so none of them is in p.
void forget_classes(Family &f, Key p, unsigned len) {
    uint64_t inside = 0;
    for (unsigned i = 0; i < f.nlens; i++) {
        const unsigned l = f.lens[i];
        if (l <= len) {
            if (Slot *s = find(f, mask_key(p, l), l)) s->has_answer = false;
        } else {
            inside += l - len >= 20 ? enumerate_limit + 1 : uint64_t{1} << (l - len);
        }
    }
    if (inside <= enumerate_limit) {
        for (unsigned i = 0; i < f.nlens && f.lens[i] > len; i++) {
            const unsigned l = f.lens[i];
            for (uint64_t j = 0; j < uint64_t{1} << (l - len); j++)
                if (Slot *s = find(f, p | static_cast<Key>(j) << (128 - l), l))
                    s->has_answer = false;
        }
        return;
    }
    for (unsigned i = 0; i < copy_slots; i++) {
        Slot &s = f.slots[i];
        if (s.used && s.has_answer && s.len > len && mask_key(s.key, len) == p)
            s.has_answer = false;
    }
}

// ---- Answers kept per address ----------------------------------------------------------------

AddrEntry *bucket_of(Family &f, Key k, unsigned tag) {
    return &f.addrs[(static_cast<unsigned>(mix(k, tag)) & f.addr_mask) * addr_ways];
}

AddrEntry *find_addr(Family &f, Key k, unsigned tag = 0) {
    AddrEntry *b = bucket_of(f, k, tag);
    const auto hi = static_cast<uint64_t>(k >> 64), lo = static_cast<uint64_t>(k);
    for (unsigned w = 0; w < addr_ways; w++)
        if (b[w].stamp == (f.epoch << 8 | tag) && b[w].lo == lo && b[w].hi == hi) return &b[w];
    return nullptr;
}

// The newest goes first; the oldest of a full bucket makes room.
void keep_addr(Family &f, Key k, unsigned tag, int32_t answer) {
    AddrEntry *b = bucket_of(f, k, tag);
    unsigned w = 0;
    while (w < addr_ways - 1 && b[w].stamp >> 8 == f.epoch)
        w++;
    for (; w > 0; w--)
        b[w] = b[w - 1];
    b[0] = {static_cast<uint64_t>(k >> 64), static_cast<uint64_t>(k), answer, f.epoch << 8 | tag};
}

void forget_all_addrs(Family &f) {
    if (++f.epoch == 1u << 24) {
        std::memset(static_cast<void *>(f.addrs), 0,
                    (f.addr_mask + 1) * addr_ways * sizeof(AddrEntry));
        f.epoch = 1;
    }
}

void forget_addrs(Family &f, Key p, unsigned len) {
    const unsigned host_bits = (f.v4 ? 32 : 128) - len;
    if (len == 0) {
        forget_all_addrs(f);
    } else if (host_bits <= 12) {
        const unsigned shift = f.v4 ? 96 : 0;
        for (uint64_t j = 0; j < uint64_t{1} << host_bits; j++)
            if (AddrEntry *e = find_addr(f, p | static_cast<Key>(j) << shift)) e->stamp = 0;
    } else {
        const unsigned n = (f.addr_mask + 1) * addr_ways;
        for (unsigned i = 0; i < n; i++) {
            AddrEntry &e = f.addrs[i];
            if (e.stamp >> 8 == f.epoch &&
                mask_key((static_cast<Key>(e.hi) << 64) | e.lo, len) == p)
                e.stamp = 0;
        }
    }
}

// ---- The prefix set of a large family ---------------------------------------------------------
//
// A full table (about 10^6 IPv4 prefixes, 2x10^5 IPv6 ones) is far beyond the copy, but its
// prefixes alone fit in about four bytes each. Most of them lie within a few bits below a block
// prefix: IPv4 /16 to /32 below a /16; IPv6 /24 to /48 below a /24 (registries allocate from
// /24s, and a full table holds little longer than /48). Those are kept per block as a sorted
// run of (the bits below the block, the length) in one array, the runs one after the other.
// IPv4 blocks are all 65,536 /16s in order; IPv6 blocks are the /24s that hold a prefix,
// numbered as they come and found by hashing. The rest are few: IPv4 prefixes shorter than /16
// as bits of a 64 Kbit map, IPv6 ones outside /24 to /48 in a sorted list. The set holds no
// routes, only what the classes need: an answer is still asked once per class and kept in the
// per-address store under the class's prefix and length, so a state of a popular network costs
// no question however large the table is. Prefixes whose routes are gone stay in it, as in the
// copy.

// Entries in pages mapped for them alone: memory is taken only as entries are written and given
// back whole when they go, and the entries never move (the capacity is fixed), so neither a full
// table's read nor the set it becomes leaves the heap grown behind it.
template <class T> class Pages {
  public:
    Pages() = default;
    Pages(const Pages &) = delete;
    Pages &operator=(const Pages &) = delete;
    Pages &operator=(Pages &&o) noexcept {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        std::swap(cap_, o.cap_);
        return *this;
    }
    ~Pages() { release(); }

    bool map(size_t cap) {
        if (p_ != nullptr) return true;
        void *m = mmap(nullptr, cap * sizeof(T), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) return false;
        p_ = static_cast<T *>(m);
        cap_ = cap;
        return true;
    }
    void release() {
        if (p_ != nullptr) munmap(p_, cap_ * sizeof(T));
        p_ = nullptr;
        n_ = cap_ = 0;
    }
    T *begin() const { return p_; }
    T *end() const { return p_ + n_; }
    size_t size() const { return n_; }
    size_t capacity() const { return cap_; }
    void resize(size_t n) { n_ = n; } // n <= capacity()
    T &operator[](size_t i) { return p_[i]; }
    bool push(T v) { // false when full
        if (n_ == cap_) return false;
        p_[n_++] = v;
        return true;
    }

  private:
    T *p_ = nullptr;
    size_t n_ = 0, cap_ = 0;
};

constexpr unsigned max_blocks = 65536;
constexpr unsigned block_slots = 2 * max_blocks; // IPv6 blocks' hash, power of two
constexpr uint32_t no_block = ~0u;
constexpr size_t outer_limit = 65536;

struct Outer {
    Key key;
    unsigned len;
    bool operator<(const Outer &o) const { return len != o.len ? len < o.len : key < o.key; }
    bool operator==(const Outer &o) const { return len == o.len && key == o.key; }
};

struct PrefixSet {
    bool v6 = false;
    unsigned base = 16;               // the block prefix's length: /16, IPv6 /24
    unsigned below = 16;              // runs hold the lengths base to base + below (IPv6 24)
    Pages<uint32_t> runs;             // (the bits below the block << 8) | length, block by block
    std::vector<uint32_t> start;      // blocks + 1: where each block's run starts
    std::vector<uint32_t> block_lens; // per block: bit l - base for each length l in it
    unsigned blocks = 0;
    std::vector<uint8_t> short_map; // IPv4: bit (1 << l) + (prefix >> (32 - l)), lengths l < 16
    uint32_t short_lens = 0;        // IPv4: bit l, a prefix of length l < 16 is in the map
    std::vector<uint32_t> slot_top, slot_block; // IPv6: the blocks' /24s, hashed
    std::vector<Outer> outer;                   // IPv6: the rest, sorted
    bool outer_len[129] = {};                   // IPv6: the lengths in outer
    uint8_t outer_lens[129] = {};               // the same, longest first
    unsigned n_outer_lens = 0;
    size_t singles = 0; // in the map or outer

    size_t size() const { return runs.size() + singles; }
};

// The block prefix's bits, and those below it that a run holds.
uint32_t top_of(const PrefixSet &s, Key k) { return static_cast<uint32_t>(k >> (128 - s.base)); }
uint32_t run_entry(const PrefixSet &s, Key k, unsigned len) {
    const auto bits = static_cast<uint32_t>(k >> (128 - s.base - s.below));
    return (bits & ((1u << s.below) - 1)) << 8 | len;
}
bool in_runs(const PrefixSet &s, unsigned len) { return len >= s.base && len <= s.base + s.below; }

unsigned top_slot(uint32_t top) { return (top * 2654435761u) >> 15 & (block_slots - 1); }

uint32_t block_of(const PrefixSet &s, uint32_t top) {
    if (!s.v6) return top;
    for (unsigned i = top_slot(top);; i = (i + 1) & (block_slots - 1)) {
        if (s.slot_block[i] == no_block) return no_block;
        if (s.slot_top[i] == top) return s.slot_block[i];
    }
}

// A new IPv6 block, its run empty at the end; no_block when there are as many as can be.
uint32_t block_add(PrefixSet &s, uint32_t top) {
    if (s.blocks == max_blocks) return no_block;
    unsigned i = top_slot(top);
    while (s.slot_block[i] != no_block)
        i = (i + 1) & (block_slots - 1);
    s.slot_top[i] = top;
    s.slot_block[i] = s.blocks;
    s.start.push_back(s.start.back());
    s.block_lens.push_back(0);
    return s.blocks++;
}

bool run_has(const PrefixSet &s, uint32_t block, uint32_t entry) {
    const auto first = s.runs.begin() + s.start[block], last = s.runs.begin() + s.start[block + 1];
    return std::binary_search(first, last, entry);
}

unsigned short_bit(Key k, unsigned len) {
    return (1u << len) + (len == 0 ? 0 : static_cast<unsigned>(k >> (128 - len)));
}
bool short_has(const PrefixSet &s, Key k, unsigned len) {
    const unsigned b = short_bit(k, len);
    return (s.short_map[b >> 3] >> (b & 7) & 1) != 0;
}
bool outer_has(const PrefixSet &s, Key k, unsigned len) {
    return std::binary_search(s.outer.begin(), s.outer.end(), Outer{k, len});
}

// k is the prefix, masked to len.
bool set_has(const PrefixSet &s, Key k, unsigned len) {
    if (in_runs(s, len)) {
        const uint32_t b = block_of(s, top_of(s, k));
        return b != no_block && (s.block_lens[b] >> (len - s.base) & 1) != 0 &&
               run_has(s, b, run_entry(s, k, len));
    }
    return s.v6 ? outer_has(s, k, len) : short_has(s, k, len);
}

// What an answer is kept under: a class's prefix and length + 1; 255 for the addresses in no
// prefix; 0 is an address of its own, kept without a set.
struct KeepKey {
    Key key;
    uint8_t tag;
};
constexpr KeepKey in_no_prefix{0, 255};

KeepKey set_class(const PrefixSet &s, Key a) {
    const auto found = [](Key k, unsigned len) {
        return KeepKey{k, static_cast<uint8_t>(len + 1)};
    };
    unsigned o = 0;
    // Longer than a run's lengths (IPv6 /49 and up: links' /64s, the host's own /128s).
    for (; o < s.n_outer_lens && s.outer_lens[o] > s.base + s.below; o++)
        if (outer_has(s, mask_key(a, s.outer_lens[o]), s.outer_lens[o]))
            return found(mask_key(a, s.outer_lens[o]), s.outer_lens[o]);
    if (const uint32_t b = block_of(s, top_of(s, a)); b != no_block) {
        for (uint32_t m = s.block_lens[b]; m != 0;) {
            const unsigned bit = 31 - static_cast<unsigned>(std::countl_zero(m));
            m &= ~(1u << bit);
            const unsigned len = s.base + bit;
            const Key k = mask_key(a, len);
            if (run_has(s, b, run_entry(s, k, len))) return found(k, len);
        }
    }
    for (; o < s.n_outer_lens; o++) // shorter than a block
        if (outer_has(s, mask_key(a, s.outer_lens[o]), s.outer_lens[o]))
            return found(mask_key(a, s.outer_lens[o]), s.outer_lens[o]);
    for (uint32_t m = s.v6 ? 0 : s.short_lens; m != 0;) {
        const auto len = 31 - static_cast<unsigned>(std::countl_zero(m));
        m &= ~(1u << len);
        if (short_has(s, a, len)) return found(mask_key(a, len), len);
    }
    return in_no_prefix;
}

void short_add(PrefixSet &s, Key k, unsigned len) {
    const unsigned b = short_bit(k, len);
    s.short_map[b >> 3] = static_cast<uint8_t>(s.short_map[b >> 3] | 1u << (b & 7));
    s.short_lens |= 1u << len;
    s.singles++;
}

void note_outer_len(PrefixSet &s, unsigned len) {
    if (s.outer_len[len]) return;
    s.outer_len[len] = true;
    s.n_outer_lens = 0;
    for (int l = 128; l >= 0; l--)
        if (s.outer_len[l]) s.outer_lens[s.n_outer_lens++] = static_cast<uint8_t>(l);
}

// The prefixes of a table read, in any order, repeats allowed, in about four bytes each while
// the read lasts, in pages that then hold the set's runs. Most of a full IPv4 table is /16 to
// /24, whose prefix leaves the low byte free for the length; the rest of IPv4 takes eight bytes.
// An IPv6 /24 to /48 is its run entry and the number of its block (two bytes more); the rest of
// IPv6 an Outer each.
struct SetRead {
    Pages<uint32_t> mid;         // IPv4 prefix | (length - 16), 16 to 24; IPv6 run entries
    Pages<uint16_t> owners;      // IPv6: each entry's block
    std::vector<uint64_t> other; // IPv4 (prefix << 8) | length
    std::vector<Outer> outer;    // IPv6 outside /24 to /48
    std::vector<uint32_t> tops;  // IPv6: the blocks' /24s, in the order they came
    std::unordered_map<uint32_t, uint16_t> top_ids;
    bool over = false; // more than the set can take

    void add(bool v4, Key k, unsigned len) {
        if (over) return;
        if (v4 && len >= 16 && len <= 24) {
            over =
                !mid.map(2 * set_limit) || !mid.push(static_cast<uint32_t>(k >> 96) | (len - 16));
        } else if (v4) {
            other.push_back(static_cast<uint64_t>(k >> 96) << 8 | len);
            over = other.size() > 2 * set_limit;
        } else if (len >= 24 && len <= 48) {
            const auto top = static_cast<uint32_t>(k >> 104);
            auto [it, added] = top_ids.try_emplace(top, static_cast<uint16_t>(tops.size()));
            if (added) {
                if (tops.size() == max_blocks) {
                    over = true;
                    return;
                }
                tops.push_back(top);
            }
            const uint32_t entry = (static_cast<uint32_t>(k >> 80) & 0xffffff) << 8 | len;
            over = !mid.map(2 * set_limit) || !owners.map(2 * set_limit) || !mid.push(entry) ||
                   !owners.push(it->second);
        } else {
            outer.push_back({k, len});
            over = outer.size() > 2 * outer_limit;
        }
    }
    void clear() {
        mid.release();
        owners.release();
        other = {};
        outer = {};
        tops = {};
        top_ids = {};
        over = false;
    }
};

void set_start(PrefixSet &s, bool v6) {
    s.v6 = v6;
    s.base = v6 ? 24 : 16;
    s.below = v6 ? 24 : 16;
    s.blocks = v6 ? 0 : max_blocks;
    s.start.assign(v6 ? 1 : max_blocks + 1, 0);
    s.block_lens.assign(v6 ? 0 : max_blocks, 0);
    if (v6) {
        s.slot_top.assign(block_slots, 0);
        s.slot_block.assign(block_slots, no_block);
    } else {
        s.short_map.assign(8192, 0);
    }
}

// An IPv4 set, built where the read lies: both lists sorted, then merged from the back into the
// read's own pages (a step never writes over an entry not yet read), repeats left out. False
// when it would hold more than the bound.
bool set_build4(PrefixSet &s, SetRead &read) {
    set_start(s, false);
    std::sort(read.mid.begin(), read.mid.end());
    std::sort(read.other.begin(), read.other.end());
    size_t longer = 0; // /25 to /32
    uint64_t last = ~uint64_t{0};
    for (const uint64_t v : read.other) {
        const auto len = static_cast<unsigned>(v & 0xff);
        if (len >= 16)
            longer++;
        else if (v != last)
            short_add(s, static_cast<Key>(v >> 8) << 96, len);
        last = v;
    }
    if (!read.mid.map(2 * set_limit) || read.mid.size() + longer > read.mid.capacity())
        return false;
    const size_t total = read.mid.size() + longer;
    size_t w = total, i = read.mid.size(), j = read.other.size();
    last = ~uint64_t{0};
    for (;;) {
        // The largest of what is left, as (prefix << 8) | length.
        while (j > 0 && (read.other[j - 1] & 0xff) < 16)
            j--;
        const uint64_t m = i > 0 ? static_cast<uint64_t>(read.mid[i - 1] & ~0xffu) << 8 |
                                       ((read.mid[i - 1] & 0xff) + 16)
                                 : 0;
        uint64_t v;
        if (j > 0 && (i == 0 || read.other[j - 1] > m)) {
            v = read.other[--j];
        } else if (i > 0) {
            v = m;
            i--;
        } else {
            break;
        }
        if (v == last) continue;
        last = v;
        const auto p = static_cast<uint32_t>(v >> 8);
        const auto len = static_cast<unsigned>(v & 0xff);
        read.mid[--w] = (p & 0xffff) << 8 | len;
        s.start[(p >> 16) + 1]++;
        s.block_lens[p >> 16] |= 1u << (len - 16);
    }
    std::memmove(read.mid.begin(), read.mid.begin() + w, (total - w) * sizeof(uint32_t));
    read.mid.resize(total - w);
    for (unsigned b = 0; b < max_blocks; b++)
        s.start[b + 1] += s.start[b];
    s.runs = std::move(read.mid);
    return s.size() <= set_limit;
}

// An IPv6 set, built where the read lies: blocks numbered as their /24s came, the entries moved
// into their block's place (each move puts one where it belongs), each run sorted, repeats left
// out. False when it would hold more than the bounds.
bool set_build6(PrefixSet &s, SetRead &read) {
    set_start(s, true);
    const auto blocks = static_cast<unsigned>(read.tops.size());
    std::vector<uint32_t> start(blocks + 1, 0);
    for (size_t i = 0; i < read.mid.size(); i++)
        start[read.owners[i] + 1u]++;
    for (unsigned b = 0; b < blocks; b++)
        start[b + 1] += start[b];
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (unsigned b = 0; b < blocks; b++) {
        while (next[b] < start[b + 1]) {
            const uint16_t c = read.owners[next[b]];
            if (c == b) {
                next[b]++;
            } else {
                std::swap(read.mid[next[b]], read.mid[next[c]]);
                std::swap(read.owners[next[b]], read.owners[next[c]]);
                next[c]++;
            }
        }
    }
    read.owners.release();
    size_t w = 0;
    for (unsigned b = 0; b < blocks; b++) {
        uint32_t *first = read.mid.begin() + start[b], *last = read.mid.begin() + start[b + 1];
        std::sort(first, last);
        last = std::unique(first, last);
        const uint32_t top = read.tops[b];
        const uint32_t id = block_add(s, top);
        if (id == no_block) return false;
        for (uint32_t *e = first; e != last; ++e) {
            read.mid[w++] = *e;
            s.block_lens[id] |= 1u << ((*e & 0xff) - 24);
        }
        s.start[id + 1] = static_cast<uint32_t>(w);
    }
    read.mid.resize(w);
    s.runs = std::move(read.mid);
    std::sort(read.outer.begin(), read.outer.end());
    read.outer.erase(std::unique(read.outer.begin(), read.outer.end()), read.outer.end());
    s.outer = std::move(read.outer);
    for (const Outer &o : s.outer)
        note_outer_len(s, o.len);
    s.singles = s.outer.size();
    return s.size() <= set_limit && s.outer.size() <= outer_limit;
}

// False when the set is full.
bool set_insert(PrefixSet &s, Key k, unsigned len) {
    if (set_has(s, k, len)) return true;
    if (s.size() >= set_limit) return false;
    if (!in_runs(s, len)) {
        if (!s.v6) {
            short_add(s, k, len);
            return true;
        }
        if (s.outer.size() >= outer_limit) return false;
        const Outer e{k, len};
        s.outer.insert(std::lower_bound(s.outer.begin(), s.outer.end(), e), e);
        note_outer_len(s, len);
        s.singles++;
        return true;
    }
    uint32_t b = block_of(s, top_of(s, k));
    if (b == no_block) b = block_add(s, top_of(s, k));
    if (b == no_block || !s.runs.map(2 * set_limit) || s.runs.size() == s.runs.capacity())
        return false;
    const uint32_t entry = run_entry(s, k, len);
    uint32_t *at =
        std::lower_bound(s.runs.begin() + s.start[b], s.runs.begin() + s.start[b + 1], entry);
    std::memmove(at + 1, at, static_cast<size_t>(s.runs.end() - at) * sizeof(uint32_t));
    *at = entry;
    s.runs.resize(s.runs.size() + 1);
    for (unsigned i = b + 1; i <= s.blocks; i++)
        s.start[i]++;
    s.block_lens[b] |= 1u << (len - s.base);
    return true;
}

KeepKey class_key(Key k, unsigned len) { return {k, static_cast<uint8_t>(len + 1)}; }

void forget_kept(Family &f, KeepKey k) {
    if (AddrEntry *e = find_addr(f, k.key, k.tag)) e->stamp = 0;
}

// Drops the kept answers that a route of prefix k can change: those of k's own class and of the
// classes of the prefixes inside it, whose addresses all lie in k. Answers are kept under their
// class's prefix, so no other class is touched: k is in the set from now on, so a covering
// prefix's class and the addresses in no prefix hold none of k's addresses. A change of a
// prefix shorter than /8 (IPv6 /16) drops them all.
void forget_set_classes(Family &f, Key k, unsigned len) {
    const PrefixSet &s = *f.set;
    if (len < (s.v6 ? 16u : 8u)) {
        forget_all_addrs(f);
        return;
    }
    forget_kept(f, class_key(k, len));
    for (unsigned l = len + 1; !s.v6 && l < 16; l++) {
        if ((s.short_lens >> l & 1) == 0) continue;
        for (uint32_t j = 0; j < 1u << (l - len); j++) {
            const Key q = k | static_cast<Key>(j) << (128 - l);
            if (short_has(s, q, l)) forget_kept(f, class_key(q, l));
        }
    }
    for (unsigned o = 0; o < s.n_outer_lens && s.outer_lens[o] > len; o++) {
        const unsigned l = s.outer_lens[o];
        for (auto it = std::lower_bound(s.outer.begin(), s.outer.end(), Outer{k, l});
             it != s.outer.end() && it->len == l && mask_key(it->key, len) == k; ++it)
            forget_kept(f, class_key(it->key, l));
    }
    if (len > s.base + s.below) return; // no run holds a prefix inside it
    // Runs are sorted by their bits: the prefixes inside k are one stretch of each block.
    const unsigned top_shift = 128 - s.base, low_shift = 128 - s.base - s.below;
    const auto forget_run = [&](uint32_t top, uint32_t b, uint64_t lo, uint64_t hi) {
        const auto end = s.runs.begin() + s.start[b + 1];
        for (auto it = std::lower_bound(s.runs.begin() + s.start[b], end, lo);
             it != end && *it < hi; ++it) {
            const unsigned l = *it & 0xff;
            if (l > len)
                forget_kept(f, class_key(static_cast<Key>(top) << top_shift |
                                             static_cast<Key>(*it >> 8) << low_shift,
                                         l));
        }
    };
    if (len >= s.base) {
        const uint32_t top = top_of(s, k), b = block_of(s, top);
        const uint64_t lo = run_entry(s, k, 0),
                       hi = lo + (uint64_t{1} << (s.base + s.below - len + 8));
        if (b != no_block) forget_run(top, b, lo, hi);
    } else if (!s.v6) {
        for (uint32_t top = top_of(s, k); top < top_of(s, k) + (1u << (16 - len)); top++)
            forget_run(top, top, 0, uint64_t{1} << 32);
    } else {
        for (unsigned i = 0; i < block_slots; i++)
            if (s.slot_block[i] != no_block &&
                mask_key(static_cast<Key>(s.slot_top[i]) << top_shift, len) == k)
                forget_run(s.slot_top[i], s.slot_block[i], 0, uint64_t{1} << 32);
    }
}

void drop_set(Family &f) {
    delete f.set;
    f.set = nullptr;
}

void reset_family(Family &f) {
    f.routes_exact = f.rules_exact = false;
    f.need_full = true;
    f.need_rules = false;
    f.failed_reads = 0;
    f.next_full_us = f.next_rules_us = 0;
    clear_copy(f);
    f.root = Slot{};
    drop_set(f);
    if (f.addrs != nullptr) forget_all_addrs(f);
}

enum class Asked { answer, refused, failed, no_socket };

} // namespace

struct InterfaceLookup::State {
    RouteStats stats{};
    int forwarding_fd = open(IPV6_FORWARDING, O_RDONLY | O_CLOEXEC);
    // Sequence number of the next lookup request; only equality with the echoed value matters.
    uint32_t seq = 0;
    // Table reads have numbers of their own, so that lookups alone use up seq.
    uint32_t dump_seq = 0x80000000u;
    bool cache_on = true;
    mnl_socket *rt = nullptr; // lookups and table reads
    uint32_t portid = 0;
    mnl_socket *notify = nullptr; // the kernel's change announcements
    Family fam[2]{};              // IPv4, IPv6
    // While an answer waits to be kept: set by any announcement that may change it.
    bool watching = false, watch_v4 = false, watch_hit = false;
    // Announcements left unread by the last drain: until one reads the socket empty, a kept
    // answer may be one that they change, and none is given or kept.
    bool unread = false;
    Key watch_key = 0;
    // Large enough for one datagram of a table read (the kernel fills up to 32 KiB per read).
    alignas(nlmsghdr) char buf[32768];
    alignas(nlmsghdr) char nbuf[16384];
    // The prefixes of a read in progress once the family is too large to copy, for its set.
    SetRead set_read;

    State();
    ~State();
    void close_sock(mnl_socket *&nl);
    bool open_rt();
    template <class F>
    bool exchange(nlmsghdr *req, long wait_ms, bool renew, F &&take, int64_t until_us = INT64_MAX);
    Asked ask(const uint8_t *addr, bool v4, int &index);
    int ask_counted(const uint8_t *addr, bool v4, Asked *how = nullptr);
    bool dump(uint16_t type, Family &f, bool &copy, uint64_t &distinct, int64_t until_us);
    void take_rule(const nlmsghdr *nlh, Family &f);
    void take_route(const RouteMsg &r, Family &f, bool &copy, uint64_t &distinct, Key &last,
                    int &last_len);
    void read_full(Family &f);
    void read_rules(Family &f);
    bool ready(Family &f);
    bool usable(const Family &f) const;
    int fill(Family &f, const uint8_t *a, bool v4, Key k, KeepKey keep);
    bool open_notify();
    bool drain();
    void heard(const nlmsghdr *m);
    void heard_route(const nlmsghdr *m);
    void heard_neigh(const nlmsghdr *m);
    void take_neigh(const nlmsghdr *m, Family &f);
    void read_gateways(Family &f);
    void drop_all(bool lost);
};

InterfaceLookup::State::State() {
    for (int i = 0; i < 2; i++) {
        Family &f = fam[i];
        f.v4 = i == 0;
        // calloc'd blocks of this size are fresh pages: memory is taken only as it is used.
        f.slots = static_cast<Slot *>(std::calloc(copy_slots, sizeof(Slot)));
        f.addrs =
            static_cast<AddrEntry *>(std::calloc(addr_buckets[i] * addr_ways, sizeof(AddrEntry)));
        f.addr_mask = addr_buckets[i] - 1;
        f.epoch = 1;
        reset_family(f);
    }
}

InterfaceLookup::State::~State() {
    close_sock(rt);
    close_sock(notify);
    for (Family &f : fam) {
        std::free(f.slots);
        std::free(f.addrs);
        drop_set(f);
    }
}

void InterfaceLookup::State::close_sock(mnl_socket *&nl) {
    if (nl != nullptr) mnl_socket_close(nl);
    nl = nullptr;
}

bool InterfaceLookup::State::open_rt() {
    if (rt != nullptr) return true;
    rt = mnl_socket_open(NETLINK_ROUTE);
    if (rt == nullptr) return false;
    if (mnl_socket_bind(rt, 0, MNL_SOCKET_AUTOPID) != 0) {
        close_sock(rt);
        return true; // opened, then failed: the caller's lookup still uses its number
    }
    portid = mnl_socket_get_portid(rt);
    return true;
}

namespace {

// One datagram of fd into buf by the deadline; -1 on timeout or error. The answer is normally
// queued already, so the first read does not wait; otherwise it waits for the time that is
// left, and a signal only makes it look again.
ssize_t receive(int fd, char *buf, size_t size, int64_t deadline_us) {
    for (;;) {
        // MSG_TRUNC: the datagram's whole length, so that a cut one is refused, never parsed.
        const ssize_t n = recv(fd, buf, size, MSG_DONTWAIT | MSG_TRUNC);
        if (n > static_cast<ssize_t>(size)) return -1;
        if (n >= 0) return n;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        const int64_t left = deadline_us - now_us();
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

} // namespace

// Sends req on the kept socket and hands take every message of the answer that carries the
// request's sequence number and this socket's port (exact comparison: libmnl's own check lets
// any sequence through when ours is 0), until take says the answer is complete. wait_ms bounds
// the whole exchange, or with renew each datagram of it, and until_us all of it. The daemon's
// signal handlers do not
// restart calls, so an interrupted send is sent again while time is left (netlink takes a
// datagram whole or not at all). A socket whose answer did not complete is closed, so that a
// late answer can never be taken for a later request.
template <class F>
bool InterfaceLookup::State::exchange(nlmsghdr *req, long wait_ms, bool renew, F &&take,
                                      int64_t until_us) {
    const uint32_t want = req->nlmsg_seq;
    int64_t deadline = std::min(now_us() + wait_ms * 1000, until_us);
    while (mnl_socket_sendto(rt, req, req->nlmsg_len) < 0) {
        if (errno != EINTR || now_us() >= deadline) {
            close_sock(rt);
            return false;
        }
    }
    const int fd = mnl_socket_get_fd(rt);
    for (;;) {
        // A read's next datagram is made while it is received, so it never waits: the bound on
        // the whole is looked at here.
        if (now_us() >= until_us) break;
        const ssize_t n = receive(fd, buf, sizeof buf, deadline);
        if (n <= 0) break;
        if (renew) deadline = std::min(now_us() + wait_ms * 1000, until_us);
        int left = static_cast<int>(n);
        for (auto *m = reinterpret_cast<const nlmsghdr *>(buf); mnl_nlmsg_ok(m, left);
             m = mnl_nlmsg_next(m, &left)) {
            if (m->nlmsg_seq != want || m->nlmsg_pid != portid) continue;
            if (take(m)) return true;
        }
    }
    close_sock(rt);
    return false;
}

// One lookup over the kept socket. answer, refused: what the routes say (index 0 when refused);
// failed: no usable answer came (index 0, not to be kept).
Asked InterfaceLookup::State::ask(const uint8_t *addr, bool v4, int &index) {
    index = 0;
    if (!open_rt()) return Asked::no_socket; // no socket: no number used
    const uint32_t s = seq++;
    if (rt == nullptr) return Asked::no_socket;
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = s;
    auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = v4 ? AF_INET : AF_INET6;
    rtm->rtm_dst_len = v4 ? 32 : 128;
    mnl_attr_put(nlh, RTA_DST, v4 ? 4 : 16, addr);
    Asked got = Asked::failed;
    exchange(nlh, answer_wait_ms, false, [&](const nlmsghdr *m) {
        if (m->nlmsg_type == NLMSG_ERROR) {
            got = route_refusal(m) ? Asked::refused : Asked::failed;
            return true;
        }
        if (m->nlmsg_type == RTM_NEWROUTE && m->nlmsg_len >= mnl_nlmsg_size(sizeof(rtmsg))) {
            index = answer_index(m);
            got = Asked::answer;
            return true;
        }
        return false;
    });
    return got;
}

int InterfaceLookup::State::ask_counted(const uint8_t *addr, bool v4, Asked *how) {
    int index = 0;
    const Asked a = ask(addr, v4, index);
    if (a == Asked::no_socket)
        stats.no_socket++;
    else
        stats.asked_kernel++;
    if (how != nullptr) *how = a;
    return index;
}

// ---- Reading the tables ----------------------------------------------------------------------

// One rule of a rule read: only the default rules, exactly as the kernel makes them, keep the
// family exact.
void InterfaceLookup::State::take_rule(const nlmsghdr *nlh, Family &f) {
    const auto *frh = static_cast<const fib_rule_hdr *>(mnl_nlmsg_get_payload(nlh));
    if (frh->family != (f.v4 ? AF_INET : AF_INET6)) return;
    f.rules++;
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
                                      (f.v4 && at.prio == 32767 && at.table == RT_TABLE_DEFAULT));
    if (!is_default) f.rules_exact = false;
}

// One route of a table read. copy turns false when the copy is full; the family is then kept
// per address and the rest of the read only checks the conditions.
void InterfaceLookup::State::take_route(const RouteMsg &r, Family &f, bool &copy,
                                        uint64_t &distinct, Key &last, int &last_len) {
    if (r.v4 != f.v4) return;
    // Prefixes of addresses that are asked every time (fe80::/64 and ff00::/8 of every link...)
    // are left out: they decide no kept answer.
    if (!r.odd && within_asked_always(r.dst, r.len, f.v4)) return;
    if (!route_keeps_exact(f, r)) f.routes_exact = false;
    if (r.odd) return;
    // Routes of one prefix come one after the other: a count of prefixes without a copy.
    const bool fresh = r.dst != last || static_cast<int>(r.len) != last_len;
    if (fresh) distinct++;
    last = r.dst;
    last_len = static_cast<int>(r.len);
    if (r.len == 0 && !note_route(f.root, r, false)) f.routes_exact = false;
    if (!copy) {
        // Routes of one prefix in several tables come apart: repeats are left to the set's build.
        if (fresh) set_read.add(f.v4, r.dst, r.len);
        return;
    }
    Slot *s = insert(f, r.dst, r.len);
    if (s == nullptr) {
        // Too large to copy: the set starts with what the copy held.
        copy = false;
        for (unsigned i = 0; i < copy_slots; i++)
            if (f.slots[i].used) set_read.add(f.v4, f.slots[i].key, f.slots[i].len);
        set_read.add(f.v4, r.dst, r.len);
    } else if (!note_route(*s, r, false)) {
        f.routes_exact = false;
    }
}

// Sends one read request and hands every message of its answer on; false on any failure,
// including a read the kernel marks as interrupted by a change.
bool InterfaceLookup::State::dump(uint16_t type, Family &f, bool &copy, uint64_t &distinct,
                                  int64_t until_us) {
    if (!open_rt() || rt == nullptr) return false;
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = dump_seq++;
    if (type == RTM_GETRULE) {
        auto *frh =
            static_cast<fib_rule_hdr *>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
        frh->family = f.v4 ? AF_INET : AF_INET6;
    } else if (type == RTM_GETNEIGH) {
        auto *nd = static_cast<ndmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
        nd->ndm_family = AF_INET6;
    } else {
        auto *rtm = static_cast<rtmsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = f.v4 ? AF_INET : AF_INET6;
    }
    bool ok = true;
    Key last = 0;
    int last_len = -1;
    const bool complete = exchange(
        nlh, dump_wait_ms, true,
        [&](const nlmsghdr *m) {
            if ((m->nlmsg_flags & NLM_F_DUMP_INTR) != 0) ok = false;
            if (m->nlmsg_type == NLMSG_DONE) return true;
            if (m->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                return true;
            }
            RouteMsg r;
            if (m->nlmsg_type == RTM_NEWROUTE && parse_route(m, r))
                take_route(r, f, copy, distinct, last, last_len);
            else if (m->nlmsg_type == RTM_NEWRULE &&
                     m->nlmsg_len >= mnl_nlmsg_size(sizeof(fib_rule_hdr)))
                take_rule(m, f);
            else if (m->nlmsg_type == RTM_NEWNEIGH && m->nlmsg_len >= mnl_nlmsg_size(sizeof(ndmsg)))
                take_neigh(m, f);
            return false;
        },
        until_us);
    return complete && ok;
}

// A neighbour entry of a dump: a gateway's that is valid (reachable, or recently so) leaves the
// routes through it taken. Every way out of a valid state is announced (a failure, a removal),
// while some changes between states that are not valid are not (an entry made failed by hand,
// a failed one probed again), so answers are kept only while every gateway's entry is valid.
void InterfaceLookup::State::take_neigh(const nlmsghdr *m, Family &f) {
    const auto *nd = static_cast<const ndmsg *>(mnl_nlmsg_get_payload(m));
    Key k = 0;
    if (nd->ndm_family != AF_INET6 || (nd->ndm_state & neigh_valid) == 0 || !neigh_dst(m, k))
        return;
    const int i = gateway_index(f, k, static_cast<uint32_t>(nd->ndm_ifindex));
    if (i >= 0) f.v6_gws_valid |= uint32_t{1} << i;
}

// On a host that does not forward IPv6, the state of the gateways' neighbour entries.
void InterfaceLookup::State::read_gateways(Family &f) {
    f.v6_gws_valid = 0;
    if (f.v4 || !f.v6_gateway || f.forwarding || f.v6_gws_over) return;
    bool no_copy = false;
    uint64_t unused = 0;
    if (!dump(RTM_GETNEIGH, f, no_copy, unused, now_us() + read_budget_us)) f.v6_gws_valid = 0;
}

void InterfaceLookup::State::read_full(Family &f) {
    // What came before the read is in the read: heard now, it is not counted again after it.
    for (int i = 0; i < 64 && drain(); i++) {
    }
    const int64_t start = now_us();
    const bool known_large = f.large && f.prefixes >= copy_limit;
    clear_copy(f);
    f.root = Slot{};
    forget_all_addrs(f);
    f.need_full = f.need_rules = false;
    f.routes_exact = f.rules_exact = true;
    f.v6_gateway = false;
    f.n_v6_gws = 0;
    f.v6_gws_over = false;
    f.rules = 0;
    f.forwarding = !f.v4 && ipv6_forwarding(forwarding_fd);
    // A family known to be too large is not copied again (its pages were given back).
    if (!known_large && f.slots == nullptr)
        f.slots = static_cast<Slot *>(std::calloc(copy_slots, sizeof(Slot)));
    f.large = known_large || f.slots == nullptr;
    uint64_t distinct = 0, unused = 0;
    bool copy = !f.large, no_copy = false;
    drop_set(f);
    set_read.clear();
    const int64_t until = start + read_budget_us;
    const bool ok = dump(RTM_GETRULE, f, no_copy, unused, until) &&
                    dump(RTM_GETROUTE, f, copy, distinct, until);
    f.failed_reads = ok ? 0 : std::min(f.failed_reads + 1, 7u);
    f.large = !copy;
    if (!ok) {
        f.routes_exact = false;
        f.need_full = true;
    }
    if (f.rules != (f.v4 ? 3u : 2u)) f.rules_exact = false;
    if (now_us() < f.expiry_hold_us) f.routes_exact = false;
    read_gateways(f);
    if (f.large) {
        clear_copy(f);
        std::free(f.slots);
        f.slots = nullptr;
        f.prefixes = distinct;
        if (ok && !set_read.over) {
            f.set = new PrefixSet;
            if (!(f.v4 ? set_build4(*f.set, set_read) : set_build6(*f.set, set_read))) drop_set(f);
        }
    }
    // Given back: a full table's read is 4 MB.
    set_read.clear();
    stats.tables_read[f.v4 ? 0 : 1]++;
    const int64_t took = now_us() - start;
    // After reads that failed in a row: 1 s, 2 s, ... up to 64 s.
    const int64_t backoff = f.failed_reads > 0 ? int64_t{1000000} << (f.failed_reads - 1) : 0;
    f.next_full_us = now_us() + std::max({9 * took, f.large ? int64_t{1000000} : 0, backoff});
}

void InterfaceLookup::State::read_rules(Family &f) {
    (void)drain();
    const int64_t start = now_us();
    f.need_rules = false;
    f.rules_exact = true;
    f.rules = 0;
    f.forwarding = !f.v4 && ipv6_forwarding(forwarding_fd);
    uint64_t unused = 0;
    bool no_copy = false;
    if (!dump(RTM_GETRULE, f, no_copy, unused, now_us() + read_budget_us)) {
        f.rules_exact = false;
        f.need_rules = true;
    }
    if (f.rules != (f.v4 ? 3u : 2u)) f.rules_exact = false;
    read_gateways(f);
    f.next_rules_us = now_us() + 9 * (now_us() - start);
}

bool InterfaceLookup::State::usable(const Family &f) const {
    return notify != nullptr && !unread && !f.need_full && !f.need_rules && f.routes_exact &&
           f.rules_exact && f.addrs != nullptr && (f.large || f.slots != nullptr) &&
           (f.v4 || !f.v6_gateway || f.forwarding ||
            (!f.v6_gws_over && f.v6_gws_valid == (uint32_t{1} << f.n_v6_gws) - 1));
}

// Reads what is due and allowed; true when answers may be kept for the family.
bool InterfaceLookup::State::ready(Family &f) {
    if (f.need_full && now_us() >= f.next_full_us) read_full(f);
    if (!f.need_full && f.need_rules && now_us() >= f.next_rules_us) read_rules(f);
    return usable(f);
}

// Asks for an address whose class has no kept answer yet, and keeps the answer for the class.
int InterfaceLookup::State::fill(Family &f, const uint8_t *a, bool v4, Key k, KeepKey keep) {
    Asked how = Asked::failed;
    const int index = ask_counted(a, v4, &how);
    if (how != Asked::answer && how != Asked::refused) return index;
    // The answer is of the tables as they are now; it stands for the class only if nothing
    // announced since the last drain touches the address.
    const bool large = f.large;
    const PrefixSet *set = f.set;
    watching = true;
    watch_v4 = v4;
    watch_key = k;
    watch_hit = false;
    (void)drain();
    watching = false;
    if (watch_hit || !usable(f) || f.large != large || f.set != set) return index;
    if (large) {
        keep_addr(f, keep.key, keep.tag, index);
    } else {
        bool *has;
        int32_t *answer;
        locate(f, k, has, answer);
        *has = true;
        *answer = index;
    }
    return index;
}

// ---- Announcements ---------------------------------------------------------------------------

bool InterfaceLookup::State::open_notify() {
    notify = mnl_socket_open2(NETLINK_ROUTE, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (notify == nullptr) return false;
    bool ok = mnl_socket_bind(notify, 0, MNL_SOCKET_AUTOPID) == 0;
    for (int group : {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE,
                      RTNLGRP_IPV6_ROUTE, RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE,
                      RTNLGRP_IPV4_NETCONF, RTNLGRP_IPV6_NETCONF, RTNLGRP_NEXTHOP, RTNLGRP_NEIGH})
        ok = ok && mnl_socket_setsockopt(notify, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    if (!ok) {
        close_sock(notify);
        return false;
    }
    // Beyond the system's limit where allowed (root); a smaller buffer only loses sooner.
    const int fd = mnl_socket_get_fd(notify);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &notify_rcvbuf, sizeof notify_rcvbuf) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &notify_rcvbuf, sizeof notify_rcvbuf);
    // What changed while nothing was heard is not known: read everything again.
    for (Family &f : fam)
        f.need_full = true;
    return true;
}

void InterfaceLookup::State::drop_all(bool lost) {
    watch_hit = true;
    for (Family &f : fam) {
        if (f.large && !lost) {
            // Without a copy nothing but the kept answers and the rules can be out of date.
            forget_all_addrs(f);
            f.need_rules = true;
        } else {
            f.need_full = true;
        }
    }
}

void InterfaceLookup::State::heard_route(const nlmsghdr *m) {
    RouteMsg r;
    if (!parse_route(m, r)) {
        drop_all(false);
        return;
    }
    Family &f = fam[r.v4 ? 0 : 1];
    if (r.odd) {
        watch_hit = watch_hit || (watching && watch_v4 == r.v4);
        f.routes_exact = false;
        f.need_full = true;
        return;
    }
    if (watching && watch_v4 == r.v4 && mask_key(watch_key, r.len) == r.dst) watch_hit = true;
    if (f.need_full) return; // read again before anything is kept
    if (within_asked_always(r.dst, r.len, r.v4)) return;
    const bool add = m->nlmsg_type == RTM_NEWROUTE;
    const unsigned gws = f.n_v6_gws;
    if (add && !route_keeps_exact(f, r)) {
        f.routes_exact = false;
        f.need_full = true; // until a read shows the conditions met again
        return;
    }
    // A new IPv6 gateway: its neighbour entry is read before answers are kept again.
    if (!f.v4 && !f.forwarding && (f.n_v6_gws != gws || f.v6_gws_over)) {
        f.v6_gws_valid = 0;
        if (f.large) {
            f.need_rules = true;
        } else {
            f.need_full = true;
            return;
        }
    }
    if (r.len == 0) {
        if (!add)
            forget_route(f.root, r);
        else if (!note_route(f.root, r, (m->nlmsg_flags & NLM_F_REPLACE) != 0))
            f.routes_exact = false;
    }
    if (f.large) {
        f.prefixes = add ? f.prefixes + 1 : f.prefixes - std::min<uint64_t>(f.prefixes, 1);
        // Shrunk enough to be copied again: read when allowed.
        if (f.prefixes < copy_limit / 2) f.need_full = true;
        if (!f.routes_exact) f.need_full = true;
        if (f.set == nullptr) {
            forget_addrs(f, r.dst, r.len);
            return;
        }
        // A set that is full is read again (deleted prefixes stay in it until then).
        if (add && !set_insert(*f.set, r.dst, r.len)) f.need_full = true;
        forget_set_classes(f, r.dst, r.len);
        return;
    }
    if (add) {
        Slot *s = insert(f, r.dst, r.len);
        // A full copy (deleted prefixes stay in it) is read again: compacted, or too large.
        if (s == nullptr || !note_route(*s, r, (m->nlmsg_flags & NLM_F_REPLACE) != 0)) {
            f.need_full = true;
            return;
        }
    } else if (Slot *s = find(f, r.dst, r.len)) {
        forget_route(*s, r);
    }
    if (!f.routes_exact) {
        f.need_full = true;
        return;
    }
    forget_classes(f, r.dst, r.len);
}

// A neighbour entry that changed: on a host that does not forward IPv6, the state of a
// gateway's entry decides whether its routes are taken, so the IPv6 answers go (the copy is read
// again; a family without one only forgets them). Other neighbours decide nothing.
void InterfaceLookup::State::heard_neigh(const nlmsghdr *m) {
    Family &f = fam[1];
    if (m->nlmsg_len < mnl_nlmsg_size(sizeof(ndmsg))) return;
    const auto *nd = static_cast<const ndmsg *>(mnl_nlmsg_get_payload(m));
    if (nd->ndm_family != AF_INET6 || f.forwarding || !f.v6_gateway || f.v6_gws_over) return;
    Key k = 0;
    if (neigh_dst(m, k) && gateway_index(f, k, static_cast<uint32_t>(nd->ndm_ifindex)) < 0) return;
    watch_hit = watch_hit || (watching && !watch_v4);
    f.v6_gws_valid = 0; // until read again
    if (f.large) {
        forget_all_addrs(f);
        f.need_rules = true;
    } else {
        f.need_full = true;
    }
}

void InterfaceLookup::State::heard(const nlmsghdr *m) {
    if (m->nlmsg_type == RTM_NEWROUTE || m->nlmsg_type == RTM_DELROUTE)
        heard_route(m);
    else if (m->nlmsg_type == RTM_NEWNEIGH || m->nlmsg_type == RTM_DELNEIGH)
        heard_neigh(m);
    else
        drop_all(false); // rules, links, addresses, netconf, nexthop objects
}

// Reads the kernel's announcements without waiting, a bounded number of datagrams: what is
// left is read at the next call (the descriptor stays readable), and meanwhile nothing is kept
// and no kept answer is given. True when that bound was reached.
bool InterfaceLookup::State::drain() {
    unread = false;
    if (notify == nullptr) return false;
    const int fd = mnl_socket_get_fd(notify);
    for (int i = 0; i < drain_reads; i++) {
        const ssize_t n = recv(fd, nbuf, sizeof nbuf, MSG_DONTWAIT | MSG_TRUNC);
        if (n > static_cast<ssize_t>(sizeof nbuf)) {
            drop_all(true); // cut: what it said is lost
            continue;
        }
        if (n >= 0) {
            int left = static_cast<int>(n);
            for (auto *m = reinterpret_cast<const nlmsghdr *>(nbuf); mnl_nlmsg_ok(m, left);
                 m = mnl_nlmsg_next(m, &left))
                heard(m);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        const int err = errno;
        if (err == EINTR) continue;
        drop_all(true); // ENOBUFS: announcements were lost
        if (err != ENOBUFS) {
            close_sock(notify); // anything else: start over, nothing kept until reopened
            return false;
        }
    }
    watch_hit = true;
    unread = true;
    return true;
}

// ---- The object ------------------------------------------------------------------------------

InterfaceLookup::InterfaceLookup() : st_(new State) {}
InterfaceLookup::~InterfaceLookup() {
    if (st_->forwarding_fd >= 0) close(st_->forwarding_fd);
    delete st_;
}

int InterfaceLookup::resolve(const pf_addr &host, uint8_t af) {
    State &s = *st_;
    if (map_ != nullptr) {
        const int index = map_->find(host.addr8, af == PFSYNC_AF_INET);
        if (index >= 0) {
            s.stats.answered_map++;
            return index;
        }
        s.stats.map_uncovered++;
        return 0;
    }
    const bool v4 = af == PFSYNC_AF_INET;
    const uint8_t *a = host.addr8;
    if (s.cache_on && s.notify != nullptr && !asked_always(a, v4)) {
        Family &f = s.fam[v4 ? 0 : 1];
        if (s.ready(f)) {
            const Key k = load_key(a, v4);
            if (!f.large) {
                bool *has;
                int32_t *answer;
                locate(f, k, has, answer);
                if (*has) {
                    s.stats.answered_kept++;
                    return *answer;
                }
                return s.fill(f, a, v4, k, {k, 0});
            }
            // Kept per class with the set, per address without.
            const KeepKey keep = f.set != nullptr ? set_class(*f.set, k) : KeepKey{k, 0};
            if (const AddrEntry *e = find_addr(f, keep.key, keep.tag)) {
                s.stats.answered_kept++;
                return e->answer;
            }
            return s.fill(f, a, v4, k, keep);
        }
    }
    return s.ask_counted(a, v4);
}

int InterfaceLookup::announce_fd() {
    State &s = *st_;
    if (!s.cache_on || map_ != nullptr) return -1;
    if (s.notify == nullptr && !s.open_notify()) return -1;
    return mnl_socket_get_fd(s.notify);
}

void InterfaceLookup::on_announce() { (void)st_->drain(); }

void InterfaceLookup::set_cache(bool on) {
    State &s = *st_;
    s.cache_on = on;
    s.close_sock(s.rt);
    s.close_sock(s.notify);
    for (Family &f : s.fam) {
        reset_family(f);
        f.large = false;
    }
}

void InterfaceLookup::use_map(std::unique_ptr<const InterfaceMap> map) {
    map_ = std::move(map);
    if (map_ != nullptr) set_cache(st_->cache_on); // closes what is open: nothing is asked again
}

const RouteStats &InterfaceLookup::stats() const { return st_->stats; }
uint32_t InterfaceLookup::sequence() const { return st_->seq; }
