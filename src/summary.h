// SPDX-License-Identifier: BSD-2-Clause
// The summary line: what the daemon has done since it started.
#pragma once

#include "counter_table.h"

struct Daemon;

// Where the counters of COUNTERS are read from now (the capture's drops asked of libpcap).
CounterSources counter_sources(const Daemon &d);

// Logs every counter, key=value, in a fixed order, then with several collectors a line for
// each collector's own counts.
void log_summary(Daemon &d);
