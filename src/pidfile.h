// SPDX-License-Identifier: BSD-2-Clause
// PID file: locked for the life of the daemon, emptied at normal exit by the process that wrote
// it. As root it is /var/run/<name>.pid; a daemon started unprivileged (the service's user)
// writes /var/run/<name>/<name>.pid, in the directory its service manager makes for it.
#pragma once

#include <cstdio>
#include <sys/types.h>

// Before detaching: opens the file without following a link or blocking, a regular file only,
// ours and with one link, mode 0600, and takes its lock, which the child of daemon() keeps (it
// belongs to the open file, not to the process). The directory must be owned by the running
// user and not writable by group or others. basename null: the invocation name.
// 0 on success; -1 with errno set, leaving alone what it found: EWOULDBLOCK when another
// process holds the lock (pidfile_holder() then tells its pid), EINVAL when the name is not a
// regular file, ELOOP when it is a symbolic link, EMLINK when it has other links, EPERM when
// the file or the directory belongs to someone else or the directory is writable by others.
// Where PID files are; the stats file of a live daemon sits beside its own.
inline constexpr const char *PIDFILE_DIR = "/var/run";
int pidfile_lock(const char *basename);
// After detaching: writes our pid into the locked file and arranges its emptying at normal
// exit. 0 on success; -1 with errno set, the file emptied and released.
int pidfile_write();
// The directory that the PID file of basename (nullptr: the invocation name) is written to, as
// snprintf writes it into buf; the stats file of a live daemon sits there too.
int pidfile_dir(const char *basename, char *buf, size_t size);
// The directory of pidfile_dir, opened and checked as pidfile_lock checks it (the running
// user's, not writable by group or others), for the stats file beside the PID file: a
// descriptor, or -1 with errno set (EPERM when refused; pidfile_strerror tells why).
int pidfile_dir_open(const char *basename);
// Whether another process holds the lock of basename's PID file in dir_fd (nullptr: the
// invocation name): -1 when none does (or there is no file), else the pid written in it (0
// while none is). Takes a shared lock for a moment to tell.
pid_t pidfile_held(int dir_fd, const char *basename);
// The locked file's descriptor, -1 without one (the sandbox keeps it from being written to or
// closed).
int pidfile_fd();
// The refusal of a second instance, one line on f:
// "NAME: already running (pid N, PATH)", or "pid unknown" when the file held none.
void pidfile_print_holder(FILE *f);
// The text for a pidfile_lock failure: strerror, or the reason the directory was refused.
const char *pidfile_strerror(int err);
