// SPDX-License-Identifier: BSD-2-Clause
// The log door's test seam (log.h): the unit tests read the log through a function of their
// own, the fuzz targets discard it. Nothing in the daemon includes it.
#pragma once

#include "log.h"

using LogSink = void (*)(int pri, const char *line);

// From now on every line goes to sink instead (nullptr: where log.h sends it).
inline void set_log_sink(LogSink sink) { log_door::sink = sink; }
