// SPDX-License-Identifier: BSD-2-Clause
// What the PID file's tests use besides the daemon's calls (pidfile.h); nothing in the daemon
// includes it.
#pragma once

#include "pidfile.h"

// The path of the last pidfile_lock, whatever its outcome; "" before any.
const char *pidfile_path();

// Both steps at once, as a process that does not detach would take them.
inline int pidfile(const char *basename) {
    return pidfile_lock(basename) != 0 ? -1 : pidfile_write();
}
