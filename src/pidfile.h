// PID file under /var/run: locked for the life of the daemon, removed at normal exit by the
// process that wrote it.
#pragma once

#include <cstdio>
#include <sys/types.h>

// Before detaching: opens /var/run/<basename>.pid (basename null: the invocation name) without
// following a link or blocking, a regular file only, mode 0644, and takes its lock, which the
// child of daemon() keeps (it belongs to the open file, not to the process). Also opens
// /var/run itself, through which the file is removed once no file can be opened any more.
// 0 on success; -1 with errno set, leaving alone what it found: EWOULDBLOCK when another
// process holds the lock (pidfile_holder() then tells its pid), EINVAL when the name is not a
// regular file, ELOOP when it is a symbolic link.
// Where PID files are; the stats file of a live daemon sits beside its own.
inline constexpr const char *PIDFILE_DIR = "/var/run";
int pidfile_lock(const char *basename);
// After detaching: writes our pid into the locked file and arranges its removal at normal exit.
// 0 on success; -1 with errno set, the file removed and released.
int pidfile_write();
// Both steps at once, for a process that does not detach.
int pidfile(const char *basename);
// The path of the last pidfile_lock, whatever its outcome; "" before any.
const char *pidfile_path();
// The pid written in the file whose lock pidfile_lock found taken; 0 when it held none (the
// holder has not written it yet).
pid_t pidfile_holder();
// The refusal of a second instance, one line on f:
// "NAME: already running (pid N, PATH)", or "pid unknown" when the file held none.
void pidfile_print_holder(FILE *f);
// Removes the file if this process wrote it; needs no open() (it runs inside the sandbox).
void pidfile_cleanup();
