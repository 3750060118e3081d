// route: the free functions that callers used before the daemon context owned the lookup.
#include "route.h"

InterfaceLookup &default_interface_lookup() {
    static InterfaceLookup lookup;
    return lookup;
}

int resolve_interface(const pf_addr *host, int af) {
    return default_interface_lookup().resolve(*host, static_cast<uint8_t>(af));
}

// Without the daemon's poll, each frame reads the announcement socket itself (a recv that
// usually finds nothing).
void resolve_interface_begin_frame() {
    InterfaceLookup &l = default_interface_lookup();
    if (l.announce_fd() >= 0) l.on_announce();
}

void zeq_route_cache(bool on) { default_interface_lookup().set_cache(on); }

uint32_t zeq_rt_sequence() { return default_interface_lookup().sequence(); }
