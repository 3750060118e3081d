// SPDX-License-Identifier: BSD-2-Clause
// route/answers.h: the one shape of the answers a family keeps, whichever store holds them (the
// prefix copy, the prefix set's classes, or single addresses); chosen once after a table read.
#pragma once

#include <cstdint>

#include "key.h"
#include "netlink.h"

namespace route {

class KeptAnswers {
  public:
    virtual ~KeptAnswers() = default;

    // The answer kept for the class of address a, if there is one.
    virtual bool find(Key a, int32_t &answer) = 0;
    // Keeps answer for the class of address a.
    virtual void keep(Key a, int32_t answer) = 0;
    // A route of r.dst/r.len was announced added (add; in place of another: replace) or deleted:
    // the kept answers it can change go. False when this store can no longer stand for the
    // table (it is full, or small enough again to be copied): the family is to be read again.
    virtual bool route_changed(const RouteMsg &r, bool add, bool replace) = 0;
    virtual void forget_all() = 0;
    // True for the copy, which holds what the routes lead to: an announcement of anything but a
    // route (the kernel then drops or moves routes without announcing each) has it read again.
    // The others hold prefixes only, which such an event leaves true: they forget their
    // answers, and only the rules are read again.
    virtual bool holds_routes() const = 0;
    // The family's prefixes: counted in the copy, estimated beyond it.
    virtual uint64_t prefixes() const = 0;
};

} // namespace route
