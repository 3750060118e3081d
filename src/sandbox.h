// The daemon's sandbox: no new privileges, no capabilities, and a system-call allow-list of
// what the capture loop needs once start-up is over (Linux seccomp).
#pragma once

// Enters the sandbox for good; called once, at the very end of start-up: after the capture is
// open and its filter locked, the export socket connected, syslog opened with LOG_NDELAY and
// the PID file written, right before the capture loop. From then on no file can be opened or
// created, no program run and no socket made but netlink and local ones. An environment
// variable TALLYD_NO_SANDBOX set to anything but "" or "0" skips it (for debugging).
// 0 when entered or skipped; -1 when it could not be entered, after logging why.
int sandbox_enter();
