// SPDX-License-Identifier: BSD-2-Clause
// The rebinder's system-call filter (see rebinder.h).
#pragma once

// Loads the filter that holds the rebinder's whole life after its set-up, for its capture, its
// end of the pair to the daemon and its link announcements; any other call ends the process.
// Needs no_new_privs. 0 when loaded, or why not (an errno).
int rebinder_load_filter(int capture_fd, int note_fd, int netlink_fd);
