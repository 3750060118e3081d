// SPDX-License-Identifier: BSD-2-Clause
// route: the interface an address is routed out through, asked of the kernel over rtnetlink
// (RTM_GETROUTE), with answers kept for as long as they provably stay what the kernel would
// answer.
#pragma once

#include <cstdint>
#include <memory>

#include "pfsync.h"

struct RouteStats {
    uint64_t asked_kernel;   // lookups answered by a request to the kernel (or its failure)
    uint64_t answered_kept;  // lookups answered from kept answers, with no system call
    uint64_t no_socket;      // lookups that could not ask the kernel, e.g. no descriptor left
    uint64_t tables_read[2]; // full reads of the rules and routes: IPv4, IPv6
    uint64_t answered_map;   // lookups a line of the interface map answered
    uint64_t map_uncovered;  // lookups with a map that no line of it covered (index 0)
};

class InterfaceMap;

// The next hop of the daemon's own datagrams to one address (a collector), as the route to it and
// the neighbour announcements tell.
struct NextHop {
    bool v4 = true;
    uint8_t addr[16] = {}; // the route's gateway, or the address itself when it is on the link
    int ifindex = 0;       // 0: no route
    // Its neighbour entry failed (no answer to ARP or neighbour solicitation), and has not
    // answered since; failures counts the announcements of a failure.
    bool silent = false;
    uint64_t failures = 0;
    // It has answered since it became the next hop (its entry was valid then, or was announced
    // valid since): until then nothing sent to it is known to have arrived.
    bool answered = false;
    uint64_t changes = 0; // times it became another next hop (the first included)
};

// One per daemon. Not thread-safe; every call comes from the capture loop.
//
// Answers are kept only while the announcement socket is open (open_announcements(), or the
// first maintain()): the caller then promises to call on_announce() whenever that descriptor is
// readable, before the next lookup. Until then, and whenever keeping is off, every lookup asks
// the kernel. The tables are read only by maintain(), never by a lookup.
class InterfaceLookup {
  public:
    InterfaceLookup(); // opens nothing until first use
    ~InterfaceLookup();
    InterfaceLookup(const InterfaceLookup &) = delete;
    InterfaceLookup &operator=(const InterfaceLookup &) = delete;

    // Index of the interface the kernel routes host out through; 0 on any failure. af is the
    // wire family (2 IPv4, anything else IPv6). With a map, the map's answer instead. Answers
    // from what is kept, or asks the kernel: it never reads a table.
    int resolve(const pf_addr &host, uint8_t af);
    // Both endpoints of a state, as resolve(a) then resolve(b): what decides whether kept
    // answers are given is asked once when the first is one of them.
    void resolve_pair(const pf_addr &a, const pf_addr &b, uint8_t af, int &index_a, int &index_b);

    // From now on every lookup is answered by map (0 where no line covers the address), and
    // the kernel is never asked: no socket is opened, announce_fd() is -1.
    void use_map(std::unique_ptr<const InterfaceMap> map);

    // Opens the announcement socket now, if keeping is on and none is open, and has the tables
    // read again at the next maintain(). The daemon does it before its sandbox, while it may
    // still size the socket's buffer beyond the usual limit.
    void open_announcements();
    // The announcement socket's descriptor; -1 if none is open or keeping is off. Ask before
    // every poll: maintain() can open a new one.
    int announce_fd() const;
    // Reads what the kernel announced, without blocking. Call it when poll says the descriptor
    // is readable; it is safe to call at any time.
    void on_announce();
    // Table upkeep, for the loop between batches: opens the announcement socket if none is
    // open (keeping on, no map), and reads the tables that announcements or a start have made
    // due, as far as their pacing allows: IPv4's always, IPv6's once a lookup of it was made.
    // Until a due read is done, lookups of its family ask the kernel.
    void maintain();

    // Watches the next hop of the daemon's own datagrams to addr from now on: asked of the
    // routes now and again after every change of them, its neighbour entry followed through the
    // announcements (which are then read whether answers are kept or not). Returns its number
    // for next_hop(); -1 with a map, which leaves the routing table unasked.
    int watch_next_hop(const uint8_t *addr, bool v4);
    const NextHop &next_hop(int id) const;

    const RouteStats &stats() const;

    struct State;

  private:
    // The tests' and the bench's way in (route_testing.h).
    friend struct InterfaceLookupTesting;

    // Keeping answers on (the default) or off; either way the lookup starts afresh (sockets
    // closed, everything kept forgotten).
    void set_cache(bool on);
    // Sequence number the next lookup request will carry: one per lookup that had a socket.
    uint32_t sequence() const;

    State *st_;
    std::unique_ptr<const InterfaceMap> map_;
};
