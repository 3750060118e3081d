// SPDX-License-Identifier: BSD-2-Clause
// One logging door for the whole daemon, after OpenBSD's log.c: standard error until the log is
// opened, syslog from then on; a capture function in tests (log_testing.h).
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

namespace log_door {
// When set, every line goes to this function instead; only log_testing.h sets it.
inline void (*sink)(int pri, const char *line) = nullptr;
} // namespace log_door

// The door is picked once per phase: before log_open every line, fatal's included, goes to
// standard error, where the operator starting the program sees it; after it, to syslog, and in
// the foreground to standard error as well (as "name[pid]: text"). Detached, standard error is
// /dev/null: only the log reaches anyone.
inline bool log_is_open = false;

// LOG_NDELAY: the log socket exists before the sandbox, which makes no new files.
inline void log_open(bool foreground) {
    openlog(program_invocation_short_name, LOG_PID | LOG_NDELAY | (foreground ? LOG_PERROR : 0),
            LOG_DAEMON);
    log_is_open = true;
}

__attribute__((format(printf, 2, 0))) inline void vlogmsg(int pri, const char *fmt, va_list ap) {
    if (log_door::sink != nullptr) {
        char line[1024];
        std::vsnprintf(line, sizeof line, fmt, ap);
        log_door::sink(pri, line);
    } else if (log_is_open) {
        vsyslog(pri, fmt, ap);
    } else {
        flockfile(stderr);
        std::vfprintf(stderr, fmt, ap);
        std::fputc('\n', stderr);
        funlockfile(stderr);
    }
}

__attribute__((format(printf, 2, 3))) inline void logmsg(int pri, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlogmsg(pri, fmt, ap);
    va_end(ap);
}

// Start-up's way out, after OpenBSD's fatal(3) helpers: the message where logmsg sends it (at
// LOG_ERR once the log is open) and status 1 (the exit-time clean-up runs). fatal adds ": " and
// errno's text as it was on entry; fatalx is for errors that errno does not describe.
// err is errno's value to add, or -1 for none.
[[noreturn]] __attribute__((format(printf, 2, 0))) inline void vfatal(int err, const char *fmt,
                                                                      va_list ap) {
    char *text = nullptr;
    if (vasprintf(&text, fmt, ap) < 0) text = nullptr;
    const char *said = text != nullptr ? text : fmt; // out of memory: the bare format at least
    if (err >= 0)
        logmsg(LOG_ERR, "%s: %s", said, std::strerror(err));
    else
        logmsg(LOG_ERR, "%s", said);
    std::free(text);
    std::exit(1);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fatal(const char *fmt, ...) {
    const int err = errno;
    va_list ap;
    va_start(ap, fmt);
    vfatal(err, fmt, ap);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fatalx(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfatal(-1, fmt, ap);
}
