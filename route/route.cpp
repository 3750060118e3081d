// SPDX-License-Identifier: BSD-2-Clause
// route: interface lookups over rtnetlink (RTM_GETROUTE), and the answers kept between them:
// when they are kept, and what throws them away (the transport is netlink.cpp; the stores are
// prefix_copy.cpp, prefix_set.cpp and address_store.cpp).
//
// Lookups go over one routing socket kept for the life of the object (closed after any error,
// reopened by the next lookup). Once the announcement socket is open (open_announcements, or the
// first upkeep), the object also hears the kernel's announcements of route, rule, link, address,
// netconf, nexthop and neighbour changes, read without blocking when its poll says so
// (on_announce), and only then are answers kept. The tables are read only by the upkeep
// (maintain), which the capture loop runs between batches, never by a lookup: a lookup of a
// family whose read is due asks the kernel, whose answer is exact, until the upkeep has read it.
// IPv6 is read only once a lookup of it was made.
//
// Why kept answers are exact. For each family the object holds a copy of the route prefixes of
// every table (with what their routes lead to, not the routes themselves); or, for a family of more
// prefixes than the copy holds (a full table), the bare set of those prefixes; or, beyond the set's
// bounds, nothing but the conditions below. For an address A let M(A) be the longest prefix of that
// set containing A. Two addresses with the same M contain, in every table, the very same routes,
// because prefixes that hold a common address are nested; this stays true of any superset of the
// set, so a prefix whose routes are gone may stay in the copy. With only the default rules (no
// selectors at all; a rule whose uid range leaves out uid 0 is as good as absent, since every
// request asks as uid 0, as forwarded traffic is routed), single-nexthop routes without nexthop
// objects, no IPv6 source routes, no route near or past the end of its lifetime, and no choice
// between routes of one prefix that could be decided by neighbour state, the kernel's answer
// depends on those routes alone, so it is the same for A and B: with a copy or a set it is asked
// once per M and kept; without either it is kept per address. Addresses the kernel treats by their
// own value (0/8, 127/8, 224/3; ::/8, fe80::/10, ff00::/8) are always asked. When any condition
// fails for a family, that family is always asked.
//
// Routes that expire. Routes and default routers learned from router advertisements have a
// lifetime; past it, an IPv6 route is skipped by lookups at once but announced as gone only when
// it is collected, up to a minute later, and an advertisement heard meanwhile renews it, again
// unannounced. Each advertisement sets the lifetime afresh without announcing it, and may shorten
// it (a router gives at least 4 s). So an expiring route with more than two seconds left changes
// no answer for now, and while any route expires its family is read again every second (a host
// that takes advertisements has a small table, read in well under a millisecond): a lifetime cut
// short is seen before it nears its end. A route with two seconds or less left, or past its end,
// fails the conditions until it is gone or renewed (read again every second); and since a route
// in its last tick reads like one that never expires, a read within a route's last two seconds
// as an earlier read saw them fails them too.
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
// and every neighbour on a host that forwards, change no answer. A gateway is watched until the
// last route through it is announced deleted (deletions heard before the announcements made
// while the tables were read have all been read are not counted, since the read cannot tell a
// route it counted from one deleted meanwhile; a replaced route's old gateway stays counted:
// either way a gateway is watched longer, until the next full read).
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
#include "route.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "address_store.h"
#include "ifmap.h"
#include "netlink.h"
#include "prefix_copy.h"
#include "prefix_set.h"

using route::AddressAnswers;
using route::AddressStore;
using route::AnnounceSocket;
using route::Asked;
using route::KeptAnswers;
using route::Key;
using route::monotonic_us;
using route::PrefixCopy;
using route::PrefixRoutes;
using route::PrefixSet;
using route::PrefixSetRead;
using route::RouteMsg;
using route::RouteSocket;
using route::SetAnswers;

namespace {

// The whole read (rules and routes) no longer than this: the capture waits meanwhile. A full
// IPv4 table reads in about 0.65 s. An IPv6 read restarts its walk of the table from the top at
// every datagram when the table changed since the last one, so under steady changes a full
// IPv6 table would take minutes: such a read is given up, and tried again later and later.
constexpr int64_t READ_BUDGET_US = 2000000;
// Kept answers of a family without a copy: IPv4 (1.5 MiB), IPv6 (768 KiB).
constexpr unsigned ADDRESS_BUCKETS[2] = {1u << 14, 1u << 13};
// Datagrams read per drain: what is left is read at the next one (poll still says readable).
constexpr int DRAIN_READS = 256;
// The kernel's valid neighbour states (its NUD_VALID, not in the uapi headers).
constexpr uint16_t NEIGH_VALID =
    NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;

// A neighbour entry that has answered: valid, and not merely being probed.
constexpr uint16_t NEIGH_ANSWERED =
    NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_STALE | NUD_DELAY;

// An expiring route (one learned from a router advertisement) leaves kept answers exact while
// more than this is left of its lifetime: nearer its end, or past it, its family asks.
constexpr int64_t EXPIRY_MARGIN_US = 2000000;
// A router's next advertisement sets a route's lifetime afresh without announcing it, and may
// shorten it (RFC 4861 routers give at least 4 s): while a route expires, its family is read
// again at this interval.
constexpr int64_t EXPIRY_RECHECK_US = 1000000;

constexpr const char *IPV6_FORWARDING = "/proc/sys/net/ipv6/conf/all/forwarding";

// Read through a descriptor opened with the lookup, before the daemon's sandbox forbids opening
// files; a sysctl file reads afresh from offset 0.
bool ipv6_forwarding(int fd) {
    char c = 0;
    return fd >= 0 && pread(fd, &c, 1, 0) == 1 && c == '1';
}

struct Family {
    bool v4;
    bool routes_exact; // the routes meet the conditions
    bool rules_exact;  // only the default rules
    bool need_full;    // rules and routes to be read again before anything is kept
    bool need_rules;   // rules and forwarding to be read again (a family without a copy)
    // Lookups of the family are made: what is due is read at the upkeep. IPv4 from the start,
    // since nearly every state is IPv4 and its first batch would otherwise ask the kernel for
    // every lookup; IPv6 from its first lookup, since exporters of v1 and v5 never make one and a
    // full IPv6 table would be read for nothing.
    bool looked_up;
    bool v6_gateway; // an IPv6 route through a gateway exists
    // The IPv6 gateways (and their links) of the routes read or heard since the last full
    // read, whose neighbour state decides answers on a host that does not forward; beyond the
    // room, any IPv6 neighbour may be one. v6_gws_valid: bit i, gateway i's neighbour entry
    // was valid at the last read and no announcement of it came since.
    Key v6_gws[16];
    uint32_t v6_gw_ifs[16];
    uint32_t v6_gw_routes[16]; // routes through gateway i, read or heard (never fewer)
    unsigned n_v6_gws;
    bool v6_gws_over;
    // The routes' deletions heard may be counted down: set once the announcements made during
    // the last full read were read (one deleted while it was read was never counted up).
    bool gw_counts_settled;
    uint32_t v6_gws_valid;
    bool forwarding; // IPv6 forwarding on, at the last read
    int64_t next_full_us, next_rules_us;
    // When the upkeep reads the family again because a route expires (see EXPIRY_RECHECK_US).
    int64_t recheck_us;
    // Until when a route seen near its end may still change answers. A read reports the time
    // left in clock ticks, so a route in the last tick before its end (and the first after)
    // reads as 0 like one that never expires: what an earlier read saw is kept here, across
    // reads.
    int64_t expiry_hold_us;
    unsigned rules;
    unsigned failed_reads; // in a row
    // The /0 routes: several of them in one IPv4 table are chosen between by neighbour state.
    // (The copy notes them with its prefixes too; a family without one only here.)
    PrefixRoutes default_routes;
    // Where answers are kept per address or per class of a prefix set.
    std::unique_ptr<AddressStore> store;
    // The store the last full read chose: the copy, the set's classes or single addresses.
    std::unique_ptr<KeptAnswers> kept;
};

// What a route does to the conditions under which answers are kept.
enum class RouteForm {
    plain,   // leaves the answers to its prefix alone
    unfit,   // a form the copy cannot stand for, or nexthops the kernel chooses between
    expiring // in a consulted table, with a lifetime: may change answers when it ends
};

RouteForm route_form(const RouteMsg &r) {
    if (r.unrepresentable || r.picks_nexthop) return RouteForm::unfit;
    // In a table that is not consulted only its prefix counts, expired or not.
    if (r.expires != 0 && route::consulted_table_bit(r.table) >= 0) return RouteForm::expiring;
    return RouteForm::plain;
}

// Which of the family's IPv6 gateways gw on link oif is; -1 for none.
int gateway_index(const Family &f, Key gw, uint32_t oif) {
    for (unsigned i = 0; i < f.n_v6_gws; i++)
        if (f.v6_gws[i] == gw && f.v6_gw_ifs[i] == oif) return static_cast<int>(i);
    return -1;
}

// An expiring route: whether it leaves answers exact for now (far from its end), and when the
// family is to be read again (its lifetime may be set afresh, silently).
bool note_expiry(Family &f, const RouteMsg &r) {
    static const long hz = sysconf(_SC_CLK_TCK);
    static const int64_t tick_us = hz > 0 && hz <= 1000 ? 1000000 / hz : 10000;
    const int64_t now = monotonic_us();
    f.recheck_us = std::min(f.recheck_us, now + EXPIRY_RECHECK_US);
    if (r.expires > 0 && r.expires * tick_us > EXPIRY_MARGIN_US) return true;
    // Near its end, or past it (skipped by lookups, but collected later and may be set afresh
    // meanwhile): asked until it is gone or its lifetime renewed.
    if (r.expires > 0)
        f.expiry_hold_us = std::max(f.expiry_hold_us, now + (r.expires + 2) * tick_us + 10000);
    return false;
}

// Notes what a route in the tables means for the family: whether an expiring one may change
// answers, and which IPv6 gateways' neighbour entries decide them (a host that does not
// forward IPv6 skips a gateway whose neighbour failed and falls back to a shorter route, so an
// announcement of such an entry drops the family's kept answers). Returns whether the route
// leaves the family's answers to its prefixes alone.
bool note_route_conditions(Family &f, const RouteMsg &r) {
    const RouteForm form = route_form(r);
    if (form == RouteForm::unfit) return false;
    if (!r.v4 && r.has_gateway) {
        f.v6_gateway = true;
        const bool known = r.gateway_known && r.oif != 0;
        const int i = known ? gateway_index(f, r.gateway, r.oif) : -1;
        if (i >= 0) {
            f.v6_gw_routes[i]++;
        } else if (known && f.n_v6_gws < std::size(f.v6_gws)) {
            f.v6_gws[f.n_v6_gws] = r.gateway;
            f.v6_gw_routes[f.n_v6_gws] = 1;
            f.v6_gw_ifs[f.n_v6_gws++] = r.oif;
        } else {
            f.v6_gws_over = true; // not told apart, or more than can be watched
        }
    }
    return form == RouteForm::plain || note_expiry(f, r);
}

// A route through an IPv6 gateway deleted: once no route goes through it, its neighbour entry
// decides nothing and it is watched no longer. (A replaced route's old gateway is not told:
// it stays counted, watched until the next full read.)
void forget_gateway_route(Family &f, const RouteMsg &r) {
    if (r.v4 || !r.has_gateway || !r.gateway_known || r.oif == 0 || !f.gw_counts_settled) return;
    const int found = gateway_index(f, r.gateway, r.oif);
    if (found < 0) return;
    const auto i = static_cast<unsigned>(found);
    if (--f.v6_gw_routes[i] > 0) return;
    for (unsigned j = i; j + 1 < f.n_v6_gws; j++) {
        f.v6_gws[j] = f.v6_gws[j + 1];
        f.v6_gw_ifs[j] = f.v6_gw_ifs[j + 1];
        f.v6_gw_routes[j] = f.v6_gw_routes[j + 1];
    }
    f.n_v6_gws--;
    const uint32_t below = f.v6_gws_valid & ((uint32_t{1} << i) - 1);
    f.v6_gws_valid = below | ((f.v6_gws_valid >> (i + 1)) << i);
}

// A family without a copy holds no routes: an event that is not a route's only has its rules
// read again and its answers forgotten.
bool rules_read_suffices(const Family &f) { return f.kept != nullptr && !f.kept->holds_routes(); }

void reset_family(Family &f) {
    f.routes_exact = f.rules_exact = false;
    f.need_full = true;
    f.need_rules = false;
    f.failed_reads = 0;
    f.next_full_us = f.next_rules_us = 0;
    f.recheck_us = INT64_MAX;
    f.default_routes = PrefixRoutes{};
    f.kept.reset();
    if (f.store != nullptr) f.store->forget_all();
}

// One read of the announcements, with the address whose answer waits to be kept (if any): what
// it heard of that address, and whether it left some unread.
struct Drained {
    bool watching = false, v4 = false;
    Key key = 0;
    bool touched = false; // an announcement may change the watched address's answer
    bool more = false;    // the read's bound was reached: announcements are left unread

    static Drained watch(bool v4, Key key) { return Drained{true, v4, key}; }
    // A change of the family that may reach any of its addresses.
    void family_changed(bool family_v4) { touched = touched || (watching && v4 == family_v4); }
    // A route of dst/len added or deleted: only addresses inside it are reached.
    void prefix_changed(bool family_v4, Key dst, unsigned len) {
        touched = touched || (watching && v4 == family_v4 && route::mask_key(key, len) == dst);
    }
};

// The progress of one route read: the copy while the prefixes fit in it (then the set's read
// takes them), and the prefixes counted.
struct TableRead {
    std::unique_ptr<PrefixCopy> copy;
    uint64_t distinct = 0;
    Key last = 0;
    int last_len = -1;
};

} // namespace

struct InterfaceLookup::State {
    RouteStats stats{};
    int forwarding_fd = open(IPV6_FORWARDING, O_RDONLY | O_CLOEXEC);
    bool cache_on = true;
    RouteSocket rt;          // lookups and table reads
    AnnounceSocket announce; // the kernel's change announcements
    Family fam[2]{};         // IPv4, IPv6
    // Announcements left unread by the last drain: until one reads the socket empty, a kept
    // answer may be one that they change, and none is given or kept.
    bool unread = false;
    // The prefixes of a read in progress once the family is too large to copy, for its set.
    PrefixSetRead set_read;
    // The next hops watched, and whether a change of the routes has them asked again.
    std::vector<NextHop> hops;
    std::vector<std::array<uint8_t, 16>> hop_dst;
    bool hops_reask = false;
    bool hops_lost = false; // announcements were lost: their neighbour entries are read again

    State();
    ~State();
    // The lookups that ask the kernel are few once answers are kept: out of line, so that the
    // kept answer's path is short.
    [[gnu::noinline]] int ask_counted(const uint8_t *addr, bool v4, Asked *how = nullptr);
    void take_rule(const route::RuleMsg &r, Family &f);
    void take_route(const RouteMsg &r, Family &f, TableRead &t);
    void take_neigh(const route::NeighMsg &n, Family &f);
    bool dump_rules(Family &f, int64_t until_us);
    void read_full(Family &f);
    void read_rules(Family &f);
    void read_gateways(Family &f);
    void read_due(Family &f);
    bool usable(const Family &f) const;
    [[gnu::noinline]] int ask_and_keep(Family &f, const uint8_t *a, bool v4, Key k);
    bool open_announcements();
    Drained drain(Drained d = {});
    void take_announcement(const nlmsghdr *m, Drained &d);
    void take_route_announcement(const nlmsghdr *m, Drained &d);
    void take_neigh_announcement(const nlmsghdr *m, Drained &d);
    void invalidate_all(bool lost, Drained &d);
    void ask_hop(size_t i);
    void reask_hops();
    void take_hop_neigh(uint16_t type, const route::NeighMsg &n);
};

InterfaceLookup::State::State() {
    for (int i = 0; i < 2; i++) {
        Family &f = fam[i];
        f.v4 = i == 0;
        f.looked_up = f.v4;
        f.store = std::make_unique<AddressStore>(ADDRESS_BUCKETS[i]);
        reset_family(f);
    }
}

InterfaceLookup::State::~State() {
    if (forwarding_fd >= 0) close(forwarding_fd);
}

int InterfaceLookup::State::ask_counted(const uint8_t *addr, bool v4, Asked *how) {
    int index = 0;
    const Asked a = rt.ask(addr, v4, index);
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
void InterfaceLookup::State::take_rule(const route::RuleMsg &r, Family &f) {
    if (r.family != (f.v4 ? AF_INET : AF_INET6) || r.never_matches) return;
    f.rules++;
    const bool is_default = r.plain && ((r.prio == 0 && r.table == RT_TABLE_LOCAL) ||
                                        (r.prio == 32766 && r.table == RT_TABLE_MAIN) ||
                                        (f.v4 && r.prio == 32767 && r.table == RT_TABLE_DEFAULT));
    if (!is_default) f.rules_exact = false;
}

// One route of a table read. Once the copy is full the family is kept without it: the set's read
// takes the prefixes, and the rest of the read only checks the conditions.
void InterfaceLookup::State::take_route(const RouteMsg &r, Family &f, TableRead &t) {
    if (r.v4 != f.v4) return;
    // Prefixes of addresses that are asked every time (fe80::/64 and ff00::/8 of every link...)
    // are left out: they decide no kept answer.
    if (!r.unrepresentable && route::within_asked_always(r.dst, r.len, f.v4)) return;
    if (!note_route_conditions(f, r)) f.routes_exact = false;
    if (r.unrepresentable) return;
    // Routes of one prefix come one after the other: a count of prefixes without a copy.
    const bool fresh = r.dst != t.last || static_cast<int>(r.len) != t.last_len;
    if (fresh) t.distinct++;
    t.last = r.dst;
    t.last_len = static_cast<int>(r.len);
    if (r.len == 0 && !f.default_routes.note(r, false)) f.routes_exact = false;
    if (t.copy == nullptr) {
        // Routes of one prefix in several tables come apart: repeats are left to the set's build.
        if (fresh) set_read.add(f.v4, r.dst, r.len);
        return;
    }
    switch (t.copy->add_route(r)) {
    case PrefixCopy::Added::noted:
        break;
    case PrefixCopy::Added::conflict:
        f.routes_exact = false;
        break;
    case PrefixCopy::Added::full:
        // Too large to copy: the set starts with what the copy held.
        t.copy->for_each_prefix([&](Key k, unsigned len) { set_read.add(f.v4, k, len); });
        set_read.add(f.v4, r.dst, r.len);
        t.copy.reset();
        break;
    }
}

// A neighbour entry of a read: a gateway's that is valid (reachable, or recently so) leaves the
// routes through it taken. Every way out of a valid state is announced (a failure, a removal),
// while some changes between states that are not valid are not (an entry made failed by hand,
// a failed one probed again), so answers are kept only while every gateway's entry is valid.
void InterfaceLookup::State::take_neigh(const route::NeighMsg &n, Family &f) {
    if (n.family != AF_INET6 || (n.state & NEIGH_VALID) == 0 || !n.has_v6_dst) return;
    const int i = gateway_index(f, n.dst, n.ifindex);
    if (i >= 0) f.v6_gws_valid |= uint32_t{1} << i;
}

bool InterfaceLookup::State::dump_rules(Family &f, int64_t until_us) {
    return rt.dump(RTM_GETRULE, f.v4 ? AF_INET : AF_INET6, until_us, [&](const nlmsghdr *m) {
        route::RuleMsg r;
        if (m->nlmsg_type == RTM_NEWRULE && route::parse_rule(m, r)) take_rule(r, f);
    });
}

// On a host that does not forward IPv6, the state of the gateways' neighbour entries.
void InterfaceLookup::State::read_gateways(Family &f) {
    f.v6_gws_valid = 0;
    if (f.v4 || !f.v6_gateway || f.forwarding || f.v6_gws_over) return;
    const bool ok =
        rt.dump(RTM_GETNEIGH, AF_INET6, monotonic_us() + READ_BUDGET_US, [&](const nlmsghdr *m) {
            route::NeighMsg n;
            if (m->nlmsg_type == RTM_NEWNEIGH && route::parse_neigh(m, n)) take_neigh(n, f);
        });
    if (!ok) f.v6_gws_valid = 0;
}

// Rules and routes read afresh, and the store for the answers chosen by what they hold: the
// copy when the prefixes fit in it, else their set when it can be built, else single addresses.
void InterfaceLookup::State::read_full(Family &f) {
    // What came before the read is in the read: heard now, it is not counted again after it.
    for (int i = 0; i < 64 && drain().more; i++) {
    }
    const int64_t start = monotonic_us();
    // A family known to be too large is not copied again.
    const bool known_large =
        f.kept != nullptr && !f.kept->holds_routes() && f.kept->prefixes() >= PrefixCopy::LIMIT;
    f.kept.reset();
    f.store->forget_all();
    f.default_routes = PrefixRoutes{};
    f.need_full = f.need_rules = false;
    f.routes_exact = f.rules_exact = true;
    f.v6_gateway = false;
    f.n_v6_gws = 0;
    f.v6_gws_over = false;
    f.gw_counts_settled = false;
    f.recheck_us = INT64_MAX;
    f.rules = 0;
    f.forwarding = !f.v4 && ipv6_forwarding(forwarding_fd);
    TableRead t;
    if (!known_large) t.copy = PrefixCopy::make();
    set_read.clear();
    const int64_t until = start + READ_BUDGET_US;
    const bool ok = dump_rules(f, until) &&
                    rt.dump(RTM_GETROUTE, f.v4 ? AF_INET : AF_INET6, until, [&](const nlmsghdr *m) {
                        RouteMsg r;
                        if (m->nlmsg_type == RTM_NEWROUTE && route::parse_route(m, r))
                            take_route(r, f, t);
                    });
    f.failed_reads = ok ? 0 : std::min(f.failed_reads + 1, 7u);
    if (!ok) {
        f.routes_exact = false;
        f.need_full = true;
    }
    if (f.rules != (f.v4 ? 3u : 2u)) f.rules_exact = false;
    if (monotonic_us() < f.expiry_hold_us) {
        f.routes_exact = false;
        f.recheck_us = std::min(f.recheck_us, f.expiry_hold_us);
    }
    // Without the memory of the address store nothing is kept (it is checked here, once).
    if (!f.store->ok()) f.routes_exact = false;
    read_gateways(f);
    if (t.copy != nullptr) {
        f.kept = std::move(t.copy);
    } else {
        std::unique_ptr<PrefixSet> set;
        if (ok && !set_read.over) set = PrefixSet::build(f.v4, set_read);
        if (set != nullptr)
            f.kept = std::make_unique<SetAnswers>(std::move(set), *f.store, t.distinct);
        else
            f.kept = std::make_unique<AddressAnswers>(*f.store, f.v4, t.distinct);
    }
    // Given back: a full table's read is 4 MB.
    set_read.clear();
    stats.tables_read[f.v4 ? 0 : 1]++;
    const int64_t took = monotonic_us() - start;
    // After reads that failed in a row: 1 s, 2 s, ... up to 64 s.
    const int64_t backoff = f.failed_reads > 0 ? int64_t{1000000} << (f.failed_reads - 1) : 0;
    const int64_t large_pause = f.kept->holds_routes() ? 0 : int64_t{1000000};
    f.next_full_us = monotonic_us() + std::max({9 * took, large_pause, backoff});
    // What was announced while the tables were read is queued by now: once it is read, the
    // deletions heard are of routes the read counted.
    for (int i = 0; i < 64 && drain().more; i++) {
    }
    f.gw_counts_settled = !unread;
}

void InterfaceLookup::State::read_rules(Family &f) {
    (void)drain();
    const int64_t start = monotonic_us();
    f.need_rules = false;
    f.rules_exact = true;
    f.rules = 0;
    f.forwarding = !f.v4 && ipv6_forwarding(forwarding_fd);
    if (!dump_rules(f, monotonic_us() + READ_BUDGET_US)) {
        f.rules_exact = false;
        f.need_rules = true;
    }
    if (f.rules != (f.v4 ? 3u : 2u)) f.rules_exact = false;
    read_gateways(f);
    f.next_rules_us = monotonic_us() + 9 * (monotonic_us() - start);
}

// Reads what is due and its pacing allows, of a family that lookups use.
void InterfaceLookup::State::read_due(Family &f) {
    if (!f.looked_up) return;
    if (f.need_full && monotonic_us() >= f.next_full_us) read_full(f);
    if (!f.need_full && f.need_rules && monotonic_us() >= f.next_rules_us) read_rules(f);
}

// Whether answers may be kept for the family, and kept ones given.
bool InterfaceLookup::State::usable(const Family &f) const {
    return announce.is_open() && !unread && !f.need_full && !f.need_rules && f.routes_exact &&
           f.rules_exact && f.kept != nullptr &&
           (f.v4 || !f.v6_gateway || f.forwarding ||
            (!f.v6_gws_over && f.v6_gws_valid == (uint32_t{1} << f.n_v6_gws) - 1));
}

// Asks for an address whose class has no kept answer yet, and keeps the answer for the class.
int InterfaceLookup::State::ask_and_keep(Family &f, const uint8_t *a, bool v4, Key k) {
    Asked how = Asked::failed;
    const int index = ask_counted(a, v4, &how);
    if (how != Asked::answer && how != Asked::refused) return index;
    // The answer is of the tables as they are now; it stands for the class only if nothing
    // announced since the last drain touches the address.
    if (drain(Drained::watch(v4, k)).touched || !usable(f)) return index;
    f.kept->keep(k, index);
    return index;
}

// ---- Announcements ---------------------------------------------------------------------------

bool InterfaceLookup::State::open_announcements() {
    if (!announce.open()) return false;
    // What changed while nothing was heard is not known: read everything again.
    for (Family &f : fam)
        f.need_full = true;
    return true;
}

void InterfaceLookup::State::invalidate_all(bool lost, Drained &d) {
    d.touched = true;
    for (Family &f : fam) {
        if (!lost && rules_read_suffices(f)) {
            // Without a copy nothing but the kept answers and the rules can be out of date.
            f.kept->forget_all();
            f.need_rules = true;
        } else {
            f.need_full = true;
        }
    }
    // What was lost may have moved a next hop, or told of its neighbour entry.
    if (lost && !hops.empty()) {
        hops_reask = true;
        hops_lost = true;
    }
}

void InterfaceLookup::State::take_route_announcement(const nlmsghdr *m, Drained &d) {
    RouteMsg r;
    if (!route::parse_route(m, r)) {
        invalidate_all(false, d);
        return;
    }
    Family &f = fam[r.v4 ? 0 : 1];
    if (r.unrepresentable) {
        d.family_changed(r.v4);
        f.routes_exact = false;
        f.need_full = true;
        return;
    }
    d.prefix_changed(r.v4, r.dst, r.len);
    if (f.need_full || f.kept == nullptr) return; // read again before anything is kept
    if (route::within_asked_always(r.dst, r.len, r.v4)) return;
    const bool add = m->nlmsg_type == RTM_NEWROUTE;
    const bool replace = (m->nlmsg_flags & NLM_F_REPLACE) != 0;
    if (!add && route_form(r) != RouteForm::unfit) forget_gateway_route(f, r);
    const unsigned gws = f.n_v6_gws;
    if (add && !note_route_conditions(f, r)) {
        f.routes_exact = false;
        f.need_full = true; // until a read shows the conditions met again
        return;
    }
    // A new IPv6 gateway: its neighbour entry is read before answers are kept again.
    if (!f.v4 && !f.forwarding && (f.n_v6_gws != gws || f.v6_gws_over)) {
        f.v6_gws_valid = 0;
        if (rules_read_suffices(f)) {
            f.need_rules = true;
        } else {
            f.need_full = true;
            return;
        }
    }
    if (r.len == 0) {
        if (!add)
            f.default_routes.forget(r);
        else if (!f.default_routes.note(r, replace))
            f.routes_exact = false;
    }
    if (!f.kept->route_changed(r, add, replace) || !f.routes_exact) f.need_full = true;
}

// A neighbour entry that changed: on a host that does not forward IPv6, the state of a
// gateway's entry decides whether its routes are taken, so the IPv6 answers go (the copy is read
// again; a family without one only forgets them). Other neighbours decide nothing.
void InterfaceLookup::State::take_neigh_announcement(const nlmsghdr *m, Drained &d) {
    Family &f = fam[1];
    route::NeighMsg n;
    if (!route::parse_neigh(m, n)) return;
    if (!hops.empty()) take_hop_neigh(m->nlmsg_type, n);
    if (n.family != AF_INET6 || f.forwarding || !f.v6_gateway || f.v6_gws_over) return;
    if (n.has_v6_dst && gateway_index(f, n.dst, n.ifindex) < 0) return;
    d.family_changed(false);
    f.v6_gws_valid = 0; // until read again
    if (rules_read_suffices(f)) {
        f.kept->forget_all();
        f.need_rules = true;
    } else {
        f.need_full = true;
    }
}

// ---- Next hops of the daemon's own datagrams --------------------------------------------------

void InterfaceLookup::State::ask_hop(size_t i) {
    NextHop &h = hops[i];
    int index = 0;
    uint8_t addr[16];
    const Asked a = rt.ask(hop_dst[i].data(), h.v4, index, addr);
    if (a == Asked::failed || a == Asked::no_socket) {
        hops_reask = true; // asked again at the next read of the announcements
        return;
    }
    static constexpr uint8_t NONE[16] = {};
    if (std::memcmp(addr, NONE, sizeof addr) == 0) std::memcpy(addr, hop_dst[i].data(), 16);
    if (h.changes != 0 && index == h.ifindex && std::memcmp(addr, h.addr, sizeof addr) == 0) return;
    // Another next hop: what was heard of the last one says nothing of it.
    h.ifindex = index;
    std::memcpy(h.addr, addr, sizeof addr);
    h.silent = false;
    h.answered = index != 0 && (rt.neigh_state(addr, h.v4, index) & NEIGH_ANSWERED) != 0;
    h.changes++;
}

void InterfaceLookup::State::reask_hops() {
    if (!hops_reask) return;
    hops_reask = false;
    const bool lost = hops_lost;
    hops_lost = false;
    for (size_t i = 0; i < hops.size(); i++) {
        const uint64_t changes = hops[i].changes;
        ask_hop(i);
        NextHop &h = hops[i];
        if (!lost || h.changes != changes || h.ifindex == 0) continue;
        // The same next hop: its entry as it is now stands for the announcements lost.
        const uint16_t state = rt.neigh_state(h.addr, h.v4, h.ifindex);
        if ((state & NUD_FAILED) != 0 && !h.silent) {
            h.silent = true;
            h.failures++;
        } else if ((state & NEIGH_ANSWERED) != 0) {
            h.silent = false;
            h.answered = true;
        }
    }
}

// A neighbour entry of a next hop watched: failed, it does not answer; valid, it does again.
// A deletion says neither (a failed entry is collected, and made again by the next send).
void InterfaceLookup::State::take_hop_neigh(uint16_t type, const route::NeighMsg &n) {
    if (type != RTM_NEWNEIGH) return;
    for (NextHop &h : hops) {
        if (h.ifindex == 0 || static_cast<int>(n.ifindex) != h.ifindex) continue;
        if (h.v4 ? (n.family != AF_INET || !n.has_v4_dst) : (n.family != AF_INET6 || !n.has_v6_dst))
            continue;
        if (n.dst != route::load_key(h.addr, h.v4)) continue;
        if ((n.state & NUD_FAILED) != 0) {
            h.silent = true;
            h.failures++;
        } else if ((n.state & NEIGH_ANSWERED) != 0) {
            h.silent = false;
            h.answered = true;
        }
    }
}

void InterfaceLookup::State::take_announcement(const nlmsghdr *m, Drained &d) {
    if (m->nlmsg_type != RTM_NEWNEIGH && m->nlmsg_type != RTM_DELNEIGH) hops_reask = !hops.empty();
    if (m->nlmsg_type == RTM_NEWROUTE || m->nlmsg_type == RTM_DELROUTE)
        take_route_announcement(m, d);
    else if (m->nlmsg_type == RTM_NEWNEIGH || m->nlmsg_type == RTM_DELNEIGH)
        take_neigh_announcement(m, d);
    else
        invalidate_all(false, d); // rules, links, addresses, netconf, nexthop objects
}

// Reads the kernel's announcements without waiting, a bounded number of datagrams: what is
// left is read at the next call (the descriptor stays readable), and meanwhile nothing is kept
// and no kept answer is given. What it heard of the address d watches (if any), and whether the
// bound was reached, come back in d.
Drained InterfaceLookup::State::drain(Drained d) {
    unread = false;
    if (!announce.is_open()) return d;
    for (int i = 0; i < DRAIN_READS; i++) {
        int len = 0;
        switch (announce.next(len)) {
        case AnnounceSocket::Heard::datagram:
            route::for_each_message(announce.data(), len,
                                    [&](const nlmsghdr *m) { take_announcement(m, d); });
            break;
        case AnnounceSocket::Heard::interrupted:
        case AnnounceSocket::Heard::foreign: // not the kernel's: it says nothing of the tables
            break;
        case AnnounceSocket::Heard::cut:  // what it said is lost
        case AnnounceSocket::Heard::lost: // ENOBUFS: announcements were lost
            invalidate_all(true, d);
            break;
        case AnnounceSocket::Heard::empty:
            return d;
        case AnnounceSocket::Heard::failed:
            // Anything else: start over, nothing kept until reopened.
            invalidate_all(true, d);
            announce.close();
            return d;
        }
    }
    d.touched = true;
    d.more = unread = true;
    return d;
}

// ---- The object ------------------------------------------------------------------------------

InterfaceLookup::InterfaceLookup() : st_(new State) {}
InterfaceLookup::~InterfaceLookup() { delete st_; }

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
    Family &f = s.fam[v4 ? 0 : 1];
    if (s.cache_on && !route::asked_always(a, v4) && s.usable(f)) {
        const Key k = route::load_key(a, v4);
        int32_t answer = 0;
        if (f.kept->find(k, answer)) {
            s.stats.answered_kept++;
            return answer;
        }
        return s.ask_and_keep(f, a, v4, k);
    }
    f.looked_up = true; // a usable family was read, so it was looked up before
    return s.ask_counted(a, v4);
}

void InterfaceLookup::resolve_pair(const pf_addr &a, const pf_addr &b, uint8_t af, int &index_a,
                                   int &index_b) {
    State &s = *st_;
    const bool v4 = af == PFSYNC_AF_INET;
    Family &f = s.fam[v4 ? 0 : 1];
    int32_t answer = 0;
    // A kept answer changes nothing, so the second may take the first's checks; a question to
    // the kernel reads announcements, after which everything is checked again.
    if (map_ == nullptr && s.cache_on && !route::asked_always(a.addr8, v4) && s.usable(f) &&
        f.kept->find(route::load_key(a.addr8, v4), answer)) {
        s.stats.answered_kept++;
        index_a = answer;
        if (!route::asked_always(b.addr8, v4) &&
            f.kept->find(route::load_key(b.addr8, v4), answer)) {
            s.stats.answered_kept++;
            index_b = answer;
            return;
        }
        index_b = resolve(b, af);
        return;
    }
    index_a = resolve(a, af);
    index_b = resolve(b, af);
}

int InterfaceLookup::announce_fd() const {
    if ((!st_->cache_on || map_ != nullptr) && st_->hops.empty()) return -1;
    return st_->announce.fd();
}

void InterfaceLookup::open_announcements() {
    State &s = *st_;
    if (((s.cache_on && map_ == nullptr) || !s.hops.empty()) && !s.announce.is_open())
        (void)s.open_announcements();
}

void InterfaceLookup::on_announce() {
    (void)st_->drain();
    st_->reask_hops();
}

void InterfaceLookup::maintain() {
    State &s = *st_;
    const bool keeping = s.cache_on && map_ == nullptr;
    if (!keeping && s.hops.empty()) return;
    if (!s.announce.is_open() && !s.open_announcements()) return;
    // A drain reads a bounded number at a time: what it left is read on before the lookups,
    // whether or not the loop's poll has looked since.
    if (s.unread) (void)s.drain();
    s.reask_hops();
    if (!keeping) return;
    for (Family &f : s.fam) {
        if (f.recheck_us != INT64_MAX && monotonic_us() >= f.recheck_us) {
            f.recheck_us = INT64_MAX;
            f.need_full = true;
        }
        s.read_due(f);
    }
}

void InterfaceLookup::set_cache(bool on) {
    State &s = *st_;
    s.cache_on = on;
    s.rt.close();
    s.announce.close();
    for (Family &f : s.fam)
        reset_family(f);
}

void InterfaceLookup::use_map(std::unique_ptr<const InterfaceMap> map) {
    map_ = std::move(map);
    if (map_ != nullptr) set_cache(st_->cache_on); // closes what is open: nothing is asked again
}

int InterfaceLookup::watch_next_hop(const uint8_t *addr, bool v4) {
    // With a map the routing table is never asked, for the daemon's own datagrams neither.
    if (map_ != nullptr) return -1;
    State &s = *st_;
    NextHop &h = s.hops.emplace_back();
    h.v4 = v4;
    auto &dst = s.hop_dst.emplace_back();
    dst.fill(0);
    std::memcpy(dst.data(), addr, v4 ? 4 : 16);
    s.ask_hop(s.hops.size() - 1);
    return static_cast<int>(s.hops.size() - 1);
}

const NextHop &InterfaceLookup::next_hop(int id) const {
    return st_->hops[static_cast<size_t>(id)];
}

const RouteStats &InterfaceLookup::stats() const { return st_->stats; }
uint32_t InterfaceLookup::sequence() const { return st_->rt.sequence(); }
