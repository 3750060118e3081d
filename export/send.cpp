// The one send path of every exporter: the send to each collector, the pending error that a
// send takes (and the send once more), and what both tell the operator.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "exporter.h"
#include "log.h"
#include "wire.h"

void ExportEnv::use_collector(int sock, const char *name) {
    collectors.clear();
    if (sock == -1) return;
    CollectorOut &c = collectors.emplace_back();
    c.sock = sock;
    c.name = name;
    std::snprintf(c.label, sizeof c.label, "%s", name);
}

namespace {

// v9 and IPFIX datagrams stay within a 1500-byte link's MTU; room to spare.
constexpr size_t MAX_TEMPLATED_DATAGRAM = 2048;

// An ICMP error that an earlier datagram provoked waits on the socket and would fail the next
// send; reading it clears it. It still tells that the collector is not taking datagrams.
bool take_pending_error(ExportEnv &env, CollectorOut &c, uint64_t &now_ms) {
    int err = 0;
    socklen_t errlen = sizeof err;
    if (getsockopt(c.sock, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0 || err == 0) return false;
    now_ms = env.clock.mono_ms();
    env.counters.pending_errors++;
    c.counters.pending_errors++;
    c.trouble.note(now_ms, LOG_WARNING, "Collector %s: %s", c.label, std::strerror(err));
    c.back.refused(now_ms);
    return true;
}

// The datagram without its templates: the header, with its count or length lowered, and what
// follows the templates, copied into one buffer and sent with send(2) like every other datagram
// (the sandbox allows no sendmsg on a collector's socket, whose message could name another
// address).
ssize_t send_without(int sock, std::span<const uint8_t> dgram, const TemplatePart &t) {
    uint8_t out[MAX_TEMPLATED_DATAGRAM];
    if (t.at < 4 || t.at + t.length > dgram.size() || dgram.size() - t.length > sizeof out) {
        errno = EMSGSIZE;
        return -1;
    }
    std::memcpy(out, dgram.data(), t.at);
    std::memcpy(out + t.at, dgram.data() + t.at + t.length, dgram.size() - t.at - t.length);
    wire::store_be16(
        std::span<uint8_t, 2>(out + 2, 2),
        static_cast<uint16_t>(wire::load_be16(dgram.subspan(2).first<2>()) - t.header_less));
    return send(sock, out, dgram.size() - t.length, 0);
}

// The errors an ICMP answer leaves pending on a connected UDP socket.
bool icmp_error(int e) {
    switch (e) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EMSGSIZE:
        return true;
    default:
        return false;
    }
}

} // namespace

bool begin_templates(ExportEnv &env, bool due) {
    bool any = due;
    uint64_t now_ms = 0; // read only when some collector has refused
    for (CollectorOut &c : env.collectors) {
        c.refused_now = take_pending_error(env, c, now_ms);
        bool want = due;
        if (!want && c.back.pending()) {
            if (now_ms == 0) now_ms = env.clock.mono_ms();
            want = c.back.wanted(now_ms);
        }
        c.templates_now = want;
        any = any || want;
    }
    return any;
}

bool send_datagram(ExportEnv &env, std::span<const uint8_t> dgram, unsigned flows,
                   const char *fail_fmt, TemplatePart templates) {
    if (env.settings.verbose)
        logmsg(LOG_DEBUG, "Sending flow packet len = %d", static_cast<int>(dgram.size()));
    Counters &sum = env.counters;
    bool taken = false;
    for (CollectorOut &c : env.collectors) {
        uint64_t now_ms = 0;
        // Read as the datagram was begun (v9, IPFIX: it decides the templates), or not at all
        // (v1, v5): a pending error fails the send that follows it, which takes it.
        bool refused = c.refused_now;
        c.refused_now = false;
        const bool with = templates.at != 0 && c.templates_now;
        const auto put = [&] {
            return templates.at == 0 || with ? send(c.sock, dgram.data(), dgram.size(), 0)
                                             : send_without(c.sock, dgram, templates);
        };
        ssize_t n = put();
        if (n == -1 && icmp_error(errno)) {
            // The answer to an earlier datagram was pending (or came while this one was
            // filled), and the send took it, which clears it: told as the collector's, and the
            // datagram goes once more.
            const int e = errno;
            now_ms = env.clock.mono_ms();
            sum.pending_errors++;
            c.counters.pending_errors++;
            c.trouble.note(now_ms, LOG_WARNING, "Collector %s: %s", c.label, std::strerror(e));
            c.back.refused(now_ms);
            refused = true;
            n = put();
        }
        if (n == -1) {
            const int e = errno;
            // An outage fails every datagram: at most a few lines a second, the rest counted.
            const auto now = static_cast<int64_t>(env.clock.mono_ms());
            if (env.send_log.allow(now)) {
                if (auto s = env.send_log.take_suppressed(now); s.count != 0)
                    logmsg(LOG_DEBUG, SUPPRESSED_FORMAT, SEND_FAILED_TEXT, s.count, s.seconds);
                logmsg(LOG_DEBUG, fail_fmt, std::strerror(e));
            }
            sum.send_failed++;
            sum.flows_lost += flows;
            c.counters.send_failed++;
            c.counters.flows_lost += flows;
            if (now_ms == 0) now_ms = env.clock.mono_ms();
            c.trouble.note(now_ms, LOG_WARNING, "Sending to %s failed: %s", c.label,
                           std::strerror(e));
            c.back.refused(now_ms);
            continue;
        }
        taken = true;
        sum.datagrams++;
        sum.flows += flows;
        c.counters.datagrams++;
        c.counters.flows += flows;
        if (with) {
            c.counters.template_datagrams++;
            if (c.back.pending()) {
                if (now_ms == 0) now_ms = env.clock.mono_ms();
                c.back.sent_templates(now_ms);
            }
        }
        if (!refused && c.trouble.warned())
            c.trouble.ended(env.clock.mono_ms(), LOG_INFO, "Collector %s takes datagrams again",
                            c.label);
    }
    return taken;
}
