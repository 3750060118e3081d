// The interface an address is routed out through, asked of the kernel over rtnetlink, with
// answers kept for as long as they provably stay what the kernel would answer.
#pragma once

#include <cstdint>

#include "pfsync.h"

// What the lookups did, for the daemon's summary.
struct RouteStats {
    uint64_t asked_kernel = 0;  // answers asked of the kernel
    uint64_t answered_kept = 0; // answers given from kept ones
    uint64_t no_socket = 0;     // lookups that could not ask the kernel (no descriptor left...)
};

// One per daemon. Opens nothing until first used.
class InterfaceLookup {
  public:
    InterfaceLookup();
    ~InterfaceLookup();
    InterfaceLookup(const InterfaceLookup &) = delete;
    InterfaceLookup &operator=(const InterfaceLookup &) = delete;

    // Index of the interface the kernel routes host out through; 0 on any failure. af is the
    // wire family (2 IPv4, anything else IPv6).
    int resolve(const pf_addr &host, uint8_t af);
    // The descriptor of the kernel's change announcements, for the capture loop's poll; -1
    // while there is none.
    int announce_fd();
    // Takes in what the kernel announced, without waiting; safe to call at any time.
    void on_announce();
    // Turns keeping answers on (the default) or off; either way everything kept is forgotten.
    void set_cache(bool on);
    const RouteStats &stats() const { return stats_; }

  private:
    RouteStats stats_;
};

// The lookup's module-level routines (to be folded into the object).
int resolve_interface(const pf_addr *host, int af);
uint32_t zeq_rt_sequence();
void resolve_interface_begin_frame();
void zeq_route_cache(bool on);
