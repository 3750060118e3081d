// The summary line: what the daemon has done since it started.
#pragma once

struct Daemon;

// Logs every counter, key=value, in a fixed order, then with several collectors a line for
// each collector's own counts.
void log_summary(Daemon &d);
