// The one send path of every exporter: each collector's pending error read and cleared, the
// send, and what both tell the operator.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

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
// follows the templates.
ssize_t send_without(int sock, std::span<const uint8_t> dgram, const TemplatePart &t) {
    uint8_t head[32];
    if (t.at > sizeof head || t.at < 4 || t.at + t.length > dgram.size()) return -1;
    std::memcpy(head, dgram.data(), t.at);
    wire::store_be16(
        std::span<uint8_t, 2>(head + 2, 2),
        static_cast<uint16_t>(wire::load_be16(dgram.subspan(2).first<2>()) - t.header_less));
    iovec iov[2] = {
        {head, t.at},
        {const_cast<uint8_t *>(dgram.data() + t.at + t.length), dgram.size() - t.at - t.length}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    return sendmsg(sock, &m, 0);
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
        c.checked = true;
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
        // Read as the datagram was begun (v9, IPFIX), or now: one system call a datagram.
        const bool late = c.checked;
        bool refused = c.refused_now || (!late && take_pending_error(env, c, now_ms));
        c.refused_now = c.checked = false;
        const bool with = templates.at != 0 && c.templates_now;
        const auto put = [&] {
            return templates.at == 0 || with ? send(c.sock, dgram.data(), dgram.size(), 0)
                                             : send_without(c.sock, dgram, templates);
        };
        ssize_t n = put();
        if (n == -1 && late && icmp_error(errno)) {
            // The answer to an earlier datagram came while this one was filled, and the send
            // took it (which clears it): told as the collector's, and the datagram goes again.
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
            logmsg(LOG_DEBUG, fail_fmt, std::strerror(e));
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
