// One logging door for the whole daemon: syslog in production, a capture function in tests.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Start-up's way out, after OpenBSD's fatal(3) helpers: the message on standard error and
// status 1 (the exit-time clean-up runs). fatal adds ": " and errno's text as it was on entry;
// fatalx is for errors that errno does not describe. The newline is theirs.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fatal(const char *fmt, ...) {
    const int err = errno;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, ": %s\n", std::strerror(err));
    std::exit(1);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fatalx(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::exit(1);
}
