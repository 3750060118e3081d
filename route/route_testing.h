// SPDX-License-Identifier: BSD-2-Clause
// What the interface lookup's tests and the bench do that the daemon never does (route.h):
// turn keeping answers off, and read the lookups' sequence number. Nothing in the daemon
// includes it.
#pragma once

#include <cstdint>

#include "route.h"

struct InterfaceLookupTesting {
    // Keeping answers on (the daemon's way) or off; either way the lookup starts afresh
    // (sockets closed, everything kept forgotten).
    static void set_cache(InterfaceLookup &l, bool on) { l.set_cache(on); }
    // Sequence number the next lookup request will carry: one per lookup that had a socket.
    static uint32_t sequence(const InterfaceLookup &l) { return l.sequence(); }
};
