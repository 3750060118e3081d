// SPDX-License-Identifier: BSD-2-Clause
// The capture interface as rtnetlink announces it (RTM_NEWLINK, RTM_DELLINK): its current index,
// its hardware type and whether it is up, so that a live capture follows it through a flap,
// through being deleted and created again under the same name, and through a rename (the capture
// is bound to the interface, not to its name).
//
// The socket (route::AnnounceSocket, which hears the kernel only) is opened at start-up;
// afterwards it is only read (recvfrom) and, when announcements were lost, asked once for the
// interface again (send, to the kernel only): no privilege is needed for either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <net/if.h>

#include "netlink.h"

struct LinkState {
    int index = 0;     // 0 while no interface has the name
    uint16_t type = 0; // ARPHRD_*
    bool up = false;   // administratively up and running (carrier)
    // This announcement gave the interface another name (LinkWatch::name() has it now).
    bool renamed = false;
};

class LinkWatch {
  public:
    LinkWatch() = default;
    LinkWatch(const LinkWatch &) = delete;
    LinkWatch &operator=(const LinkWatch &) = delete;

    // Start-up: subscribes to link announcements and asks for name's state, waiting for the
    // answer up to a second. False with errno set when the socket cannot be had.
    bool open(const char *name, LinkState &now);
    int fd() const { return sock_.fd(); }
    // The name followed: the one given to open, or the one a rename gave the interface since.
    const char *name() const { return name_; }
    // The name it had before the last rename ("" before any).
    const char *renamed_from() const { return renamed_from_; }
    // The next announcement of the named interface, without blocking: true with its state.
    // Others' announcements are skipped. When announcements were lost (ENOBUFS) the interface
    // is asked for again, and its answer comes as one more announcement.
    bool next(LinkState &out);

  private:
    bool ask(); // for the interface followed: by its index once known, else by the name
    bool take(const void *msg, LinkState &out);

    route::AnnounceSocket sock_;
    uint32_t seq_ = 0;
    bool answered_ = false; // the answer to the start-up question came
    char name_[IFNAMSIZ] = {};
    char renamed_from_[IFNAMSIZ] = {};
    int index_ = 0;       // the index last announced under the name
    int asked_index_ = 0; // the index the last ask() named (0: it named the name)
    // The datagram read last (in sock_), handed out a message at a time.
    size_t len_ = 0, at_ = 0;
};

// A live capture on a named interface follows it by its link announcements (src/capture.cpp):
// the name, the state last announced, the hardware type it had at start-up, the index the
// capture is bound to (0 while none; the rebinder binds it and says so), and whether the capture
// passes frames again: bound to the interface that has the name now, and that one up.
struct LinkFollow {
    const char *name = nullptr; // the name followed, through renames; nullptr: none followed
    LinkWatch watch;
    LinkState state;
    uint16_t type_at_start = 0;
    int bound = 0;
    bool up = true;
};
