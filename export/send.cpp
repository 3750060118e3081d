// The one send path of every exporter: the socket's pending error read and cleared, the send,
// and what both tell the operator.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "exporter.h"
#include "log.h"

bool send_datagram(ExportEnv &env, std::span<const uint8_t> dgram, unsigned flows,
                   const char *fail_fmt) {
    if (env.settings.verbose)
        logmsg(LOG_DEBUG, "Sending flow packet len = %d", static_cast<int>(dgram.size()));
    Counters &c = env.counters;
    // An ICMP error that an earlier datagram provoked waits on the socket and would fail this
    // send; reading it clears it. It still tells that the collector is not taking datagrams.
    int err = 0;
    socklen_t errlen = sizeof err;
    if (getsockopt(env.sock, SOL_SOCKET, SO_ERROR, &err, &errlen) == 0 && err != 0) {
        c.pending_errors++;
        env.send_trouble.note(env.clock.mono_ms(), LOG_WARNING, "Collector %s: %s", env.collector,
                              std::strerror(err));
    }
    if (send(env.sock, dgram.data(), dgram.size(), 0) == -1) {
        const int e = errno;
        // An outage fails every datagram: at most a few lines a second, the rest counted.
        const auto now = static_cast<int64_t>(env.clock.mono_ms());
        if (env.send_log.allow(now)) {
            if (auto s = env.send_log.take_suppressed(now); s.count != 0)
                logmsg(LOG_DEBUG, SUPPRESSED_FORMAT, SEND_FAILED_TEXT, s.count, s.seconds);
            logmsg(LOG_DEBUG, fail_fmt, std::strerror(e));
        }
        c.send_failed++;
        c.flows_lost += flows;
        env.send_trouble.note(env.clock.mono_ms(), LOG_WARNING, "Sending to %s failed: %s",
                              env.collector, std::strerror(e));
        return false;
    }
    c.datagrams++;
    c.flows += flows;
    if (err == 0 && env.send_trouble.warned())
        env.send_trouble.ended(env.clock.mono_ms(), LOG_INFO, "Collector %s takes datagrams again",
                               env.collector);
    return true;
}
