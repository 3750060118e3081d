// SPDX-License-Identifier: BSD-2-Clause
// The capture loop and the signals it hears: SIGINT and SIGTERM stop the daemon, SIGUSR1 and
// SIGHUP ask for the summary line.
#pragma once

struct Daemon;

// Installs the handlers and their self-pipe: first of all in start-up, so that a summary request
// while the capture is still being opened (a pipe that has not yet delivered its file header)
// does not end the process by default.
void install_signal_handlers();
// From now on a stop signal also breaks off d's capture read and the exporters' work.
void stop_on_signal(Daemon &d);
// Runs the capture until its source ends, a stop signal or an error, sends what is still open,
// logs why it ended and the summary line, and ends the process with the status of that.
[[noreturn]] void run_capture(Daemon &d);
