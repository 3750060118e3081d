// SPDX-License-Identifier: BSD-2-Clause
// The rebinder: a small process of its own that binds the live capture to the interface that
// has the capture's name now, when that interface is deleted and created again with another
// index. The daemon itself then never binds its capture socket nor sets its options after
// start-up, so that nothing running as the daemon can point the capture at another interface
// or turn promiscuous mode on elsewhere (a system-call filter cannot look inside the address).
//
// The child keeps a duplicate of the capture descriptor (the same socket), link announcements
// of its own for the fixed name, standard error and its end of a socket pair to the daemon; it
// takes nothing from the daemon, only tells it what it did. It dies with the daemon
// (PR_SET_PDEATHSIG) and runs under a filter of its own that allows no more than that.
#pragma once

#include "sandbox.h"

#include <cstdint>
#include <sys/types.h>

// What the rebinder tells the daemon, one datagram each on a local socket pair (both ends are
// this program).
struct RebindNote {
    enum class Kind : int32_t {
        ready,          // set-up done: the filter is on
        bound,          // the capture is bound to index (promiscuous unless a promisc note came)
        bind_failed,    // bind to index failed with err
        promisc_failed, // the membership on index failed with err
        setup_failed,   // step failed with err, before ready
        ended,          // (daemon side) the rebinder is gone: its end of the pair closed
    };
    Kind kind = Kind::ended;
    int32_t index = 0;
    int32_t err = 0;
    char step[40] = {};
};

class Rebinder {
  public:
    Rebinder() = default;
    ~Rebinder();
    Rebinder(const Rebinder &) = delete;
    Rebinder &operator=(const Rebinder &) = delete;

    // Forks the rebinder for capture_fd (a packet socket bound to the interface name, of
    // ARPHRD type type, 0 for any) and waits until it is set up. False with the reason in
    // error when fork or the child's set-up failed.
    // run_as: the user the daemon becomes at the end of start-up, which the rebinder becomes
    // first of all (nullptr: it stays the user it is, without capabilities).
    bool start(int capture_fd, const char *name, uint16_t type, const SandboxUser *run_as,
               char *error, size_t error_size);
    // The daemon's end of the pair, -1 before start and once the rebinder has ended.
    int fd() const { return fd_; }
    pid_t pid() const { return pid_; }
    // The next note without blocking: false when none waits. The rebinder's end comes once, as
    // a note of kind ended, after which fd() is -1.
    bool next(RebindNote &out);

  private:
    int fd_ = -1;
    pid_t pid_ = -1;
};
