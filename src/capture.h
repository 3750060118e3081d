// SPDX-License-Identifier: BSD-2-Clause
// The capture: opened on an interface or a file with its filter, and on a named interface the
// following of that interface's link.
#pragma once

#include <cstdint>

struct Daemon;

// The frames the interface took while the capture was not on it, which the kernel hands no
// capture socket: the last moments of a link going down, the first of one coming up (see
// capture.cpp). A second packet socket, on every interface and never unhooked, counts the
// interface's frames that the capture's filter takes; -1 once the capture is on another
// interface than the one it counts.
struct LinkCount {
    int fd = -1;
    uint64_t seen = 0;     // frames it counted
    uint64_t captured = 0; // frames the capture socket took meanwhile
    uint32_t last_recv = 0;
};

// Opens the capture (live on dev, or the file capfile), finds its link step and installs the
// filter; every failure ends the process with its message.
void setup_packet_capture(Daemon &d, const char *dev, const char *capfile, const char *bpf_prog);
// Live on a named interface: watches its link announcements from now on (start-up only).
void follow_interface(Daemon &d, const char *dev);
// Takes the link announcements waiting: logs and counts the interface going down and coming
// back, and binds the capture to the interface that has the name now.
void follow_link(Daemon &d);
// Takes what the rebinder has said since the last look: the capture bound anew, or why not.
void take_rebind_notes(Daemon &d);
// Starts the count of the frames the capture interface took but not the capture (start-up,
// as the last step before the loop).
void count_link_frames(Daemon &d);
// Brings counters.link_missed up to date (before the summary or the stats file is written).
void take_link_count(Daemon &d);
