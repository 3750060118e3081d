// SPDX-License-Identifier: BSD-2-Clause
// The daemon's sandbox: another user, no new privileges, no capabilities, no file-system access
// (Landlock), a bounded address space, and system calls checked by argument (Linux seccomp).
#pragma once

#include <cstddef>
#include <sys/types.h>
#include <vector>

// The user the daemon becomes once start-up is over (-Z). Only a daemon started as root
// switches; one started by another user with CAP_NET_RAW alone is already unprivileged.
struct SandboxUser {
    bool switch_user = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks the user up while files can still be read. 0 when found (or when nothing is to be
// switched: not root); -1 when it is missing or is root itself, after writing why on standard
// error.
int sandbox_user(const char *name, SandboxUser &out);

// A file rewritten in place: only pwrite64 of its whole length at offset 0, nothing else that
// writes or resizes it; the limit on file sizes is the longest of them.
struct RewrittenFile {
    int fd;
    size_t length;
};

// The descriptors that start-up opened and that the system-call rules treat by number. Every
// other descriptor open at entry is classed by what it is: a packet socket as the capture, an
// inet or local socket as a connected one (syslog's, standard error under a service manager).
// Descriptors made later (netlink sockets, the sanitizers' pipes) have none of these limits.
struct SandboxPlan {
    SandboxUser user;
    int capture_fd = -1;         // live capture: read, poll, getsockopt, close; never sent on
    std::vector<int> export_fds; // connected export sockets: sends without an address only
    int pidfile_fd = -1;         // the locked PID file: only ftruncate(fd, 0), never closed
    int notify_fd = -1;          // the service manager's socket, connected: sends to it only
    bool verbose = false;        // -D: a note where the kernel lacks Landlock
    int landlock_fd = -1;        // the ruleset sandbox_prepare made
    int landlock_errno = 0;      // why there is none, when the kernel has no Landlock
    // Files rewritten in place (RewrittenFile).
    std::vector<RewrittenFile> file_fds;
};

// Early in start-up: the user looked up (sandbox_user) and the Landlock ruleset made while
// descriptors are to be had. 0 when done (or nothing is to be done); -1 after writing why on
// standard error.
int sandbox_prepare(const char *user, SandboxPlan &plan);

// Enters the sandbox for good; called once, at the very end of start-up: after the capture is
// open and its filter locked, the export sockets connected, syslog opened with LOG_NDELAY and
// the PID file written, right before the capture loop. From then on no file can be opened or
// created, no program run, no socket made but NETLINK_ROUTE ones, no signal sent but to the
// daemon itself, no memory mapped but anonymous memory, and no other process of the daemon's
// user can trace it or take its descriptors (not dumpable). An environment variable
// TALLYD_NO_SANDBOX set to anything but "" or "0" skips all of it, the user switch included (for
// debugging). 0 when entered or skipped; -1 when it could not be entered, after logging why.
int sandbox_enter(const SandboxPlan &plan);

// The user switch of sandbox_enter alone, for a helper process forked before it (nothing when
// the sandbox is off or there is nothing to switch). 0 when done; -1 after logging why.
int sandbox_switch_user(const SandboxUser &user);
