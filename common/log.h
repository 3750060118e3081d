// One logging door for the whole daemon: syslog in production, a capture function in tests.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

// When set, every line goes to this function instead of syslog (unit tests read the log this
// way, the fuzz targets discard it).
using LogSink = void (*)(int pri, const char *line);
inline LogSink log_sink = nullptr;

__attribute__((format(printf, 2, 0))) inline void vlogmsg(int pri, const char *fmt, va_list ap) {
    if (log_sink != nullptr) {
        char line[1024];
        std::vsnprintf(line, sizeof line, fmt, ap);
        log_sink(pri, line);
    } else {
        vsyslog(pri, fmt, ap);
    }
}

__attribute__((format(printf, 2, 3))) inline void logmsg(int pri, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlogmsg(pri, fmt, ap);
    va_end(ap);
}
