// SPDX-License-Identifier: BSD-2-Clause
// The daemon context: everything the capture loop works with, handed to libpcap's callback as
// its user pointer. It holds each unit's state as one member, declared by the unit's own header
// (the intake's, the next-hop watch's, the interface following's). Nothing else in the daemon is
// process-wide and mutable but the flags and self-pipe that the signal handlers reach (loop.cpp),
// the PID file's state, which the exit-time clean-up reads (pidfile.cpp), and the capture's
// compiled filter, kept for the life of the process (capture.cpp).
#pragma once

#include <csignal>
#include <memory>
#include <pcap/pcap.h>
#include <string>
#include <vector>

#include "capture.h"
#include "exporter.h"
#include "instance.h"
#include "intake.h"
#include "link.h"
#include "linkwatch.h"
#include "nexthop.h"
#include "notify.h"
#include "rebinder.h"

struct Daemon {
    ExportEnv env;
    pcap_t *pcap = nullptr;
    const LinkType *link = nullptr;
    std::unique_ptr<Exporter> exporter;
    bool live = false;
    LinkFollow follow; // the named interface of a live capture (src/capture.cpp)
    Rebinder rebinder;
    LinkCount link_count;
    // Set by the intake when the capture must end (a pfsync version the daemon cannot read on
    // link type PFSYNC): the exit status.
    int fatal_status = -1;
    IntakeState intake{env.warnings};
    StatsFile stats;         // live only
    std::vector<int> claims; // on the interface for each collector (claim_capture)
    Notifier notify;         // the service manager's socket, when it names one
    // The claims that other users held: logged once the log is open (claim_listen).
    std::vector<std::string> claims_skipped;
    NextHopWatch next_hops;
};
