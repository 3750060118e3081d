// SPDX-License-Identifier: BSD-2-Clause
// The one send path of every exporter: each datagram to each collector, alone or in a segmented
// run of its lane, the pending error that a send takes (and the send once more), and what all of
// it tells the operator.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <utility>

#include "exporter.h"
#include "log.h"
#include "wire.h"

namespace {

// v9 and IPFIX datagrams stay within a 1500-byte link's MTU; room to spare.
constexpr size_t MAX_TEMPLATED_DATAGRAM = 2048;

// Flow records that did not reach the collector, though some went out.
void lose(ExportEnv &env, CollectorOut &c, uint64_t flows) {
    env.counters.flows_lost += flows;
    c.counters.flows_lost += flows;
}

// The collector refused an earlier datagram (an ICMP answer, read or taken by a send): counted
// and warned. Its port was closed for the datagrams since its last refusal, and for the send
// that drew the first: those records are lost (settle_refusal), although the sends went.
void count_refusal(ExportEnv &env, CollectorOut &c, int e, uint64_t &now_ms) {
    now_ms = env.clock.mono_ms();
    env.counters.pending_errors++;
    c.counters.pending_errors++;
    c.trouble.note(now_ms, LOG_WARNING, "Collector %s: %s", c.label, std::strerror(e));
    c.back.refused(now_ms);
    c.refusal_open = true;
}

// The refusal was an answer that waited on the socket: read, or taken by a send that then went
// once more. (A send that fails again had an error of its own, as with no route: nothing waited,
// and the datagram before it may well have arrived.)
void settle_refusal(ExportEnv &env, CollectorOut &c) {
    if (!c.refusal_open) return;
    c.refusal_open = false;
    lose(env, c, c.unproven);
    c.unproven = 0;
}

void count_too_big(ExportEnv &env, CollectorOut &c);

// The path MTU the kernel knows for c (an answer "too big" lowers it), 0 when it cannot tell;
// headers: the IP and UDP headers within it. IP_MTU answers for an IPv6 socket too.
int path_mtu(const CollectorOut &c, size_t *headers = nullptr) {
    int mtu = 0;
    socklen_t len = sizeof mtu;
    if (headers != nullptr) {
        *headers = 40 + 8;
        if (getsockopt(c.sock, IPPROTO_IPV6, IPV6_MTU, &mtu, &len) == 0) return mtu;
        *headers = 20 + 8;
        len = sizeof mtu;
    }
    return getsockopt(c.sock, IPPROTO_IP, IP_MTU, &mtu, &len) == 0 ? mtu : 0;
}

void note_sent(ExportEnv &env, CollectorOut &c, size_t size, unsigned flows, bool with,
               unsigned lane, uint8_t entry);

// An ICMP error that an earlier datagram provoked waits on the socket and would fail the next
// send; reading it clears it. It still tells that the collector is not taking datagrams.
bool take_pending_error(ExportEnv &env, CollectorOut &c, uint64_t &now_ms) {
    int err = 0;
    socklen_t errlen = sizeof err;
    if (getsockopt(c.sock, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0 || err == 0) return false;
    count_refusal(env, c, err, now_ms);
    if (err == EMSGSIZE) count_too_big(env, c);
    settle_refusal(env, c);
    return true;
}

// A collector that refused and has since proved to be back (ReturnWindow): its warning ends.
// Only once nothing can be waiting on its socket: just read, or a send just took no error.
void end_refusal(ExportEnv &env, CollectorOut &c, uint64_t &now_ms) {
    if (!c.back.pending()) return;
    if (now_ms == 0) now_ms = env.clock.mono_ms();
    if (!c.back.returned(now_ms)) return;
    c.unproven = 0; // those since the last refusal: some may have been lost, most were not
    c.trouble.ended(now_ms, LOG_INFO, "Collector %s takes datagrams again", c.label);
}

// A send took no error: nothing sent before it drew one that has come back, unless the
// collector is refusing (its host answers about once a second; the sends between are lost).
void clean_send(CollectorOut &c) {
    if (!c.back.pending()) c.unproven = 0;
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

TemplatesDecision begin_templates(ExportEnv &env, bool due) {
    TemplatesDecision d{due, 0, 0};
    uint64_t now_ms = 0; // read only when some collector has refused
    // Read once per flush: a refusal that comes later fails a send, which tells it as well.
    const bool read = env.queue.empty();
    for (size_t k = 0; k < env.collectors.size(); k++) {
        CollectorOut &c = env.collectors[k];
        const bool refused = read && take_pending_error(env, c, now_ms);
        if (read && !refused) end_refusal(env, c, now_ms);
        const bool want = due || c.back.pending();
        if (refused) d.refused |= CollectorMask{1} << k;
        if (want) d.whole |= CollectorMask{1} << k;
        d.any = d.any || want;
    }
    if (!d.any) d.whole = ALL_COLLECTORS; // nothing to leave out
    return d;
}

namespace {

void count_failed(ExportEnv &env, CollectorOut &c, unsigned flows, const char *fail_fmt, int e,
                  uint64_t &now_ms) {
    // An outage fails every datagram: at most a few lines a second, the rest counted.
    const auto now = static_cast<int64_t>(env.clock.mono_ms());
    if (env.send_log.allow(now)) {
        if (auto s = env.send_log.take_suppressed(now); s.count != 0)
            logmsg(LOG_DEBUG, SUPPRESSED_FORMAT, SEND_FAILED_TEXT, s.count, s.seconds);
        logmsg(LOG_DEBUG, fail_fmt, std::strerror(e));
    }
    env.counters.send_failed++;
    c.counters.send_failed++;
    lose(env, c, flows);
    c.refusal_open = false;
    if (now_ms == 0) now_ms = env.clock.mono_ms();
    c.trouble.note(now_ms, LOG_WARNING, "Sending to %s failed: %s", c.label, std::strerror(e));
    c.back.refused(now_ms);
}

// `refused`: the send took a refusal, or one was read as the datagram was begun; then it proves
// nothing about the collector's return.
void count_sent(ExportEnv &env, CollectorOut &c, unsigned flows, bool with, bool refused,
                uint64_t &now_ms) {
    env.counters.datagrams++;
    env.counters.flows += flows;
    c.counters.datagrams++;
    c.counters.flows += flows;
    settle_refusal(env, c);
    if (c.next_hop_silent) {
        // Taken by the kernel, but nothing on the link answers for the next hop: lost here, and
        // not again should a refusal follow.
        env.counters.no_next_hop++;
        c.counters.no_next_hop++;
        lose(env, c, flows);
    } else {
        c.unproven += flows;
    }
    if (with) c.counters.template_datagrams++;
    if (!c.back.pending()) return;
    if (now_ms == 0) now_ms = env.clock.mono_ms();
    c.back.sent(now_ms);
    if (!refused) end_refusal(env, c, now_ms);
}

bool set_segment(CollectorOut &c, size_t size) {
    const int v = static_cast<int>(size);
    if (setsockopt(c.sock, SOL_UDP, UDP_SEGMENT, &v, sizeof v) != 0) return false;
    c.segment = size;
    return true;
}

// The collector's path takes no segmented send (a smaller MTU than the segment and its
// headers, a device without checksum offload, a kernel without UDP_SEGMENT): one send per
// datagram from now on, told once.
void give_up_segments(CollectorOut &c, int e) {
    c.one_each = true;
    if (c.segment != 0) (void)set_segment(c, 0);
    logmsg(LOG_INFO, "Collector %s: one send per datagram (segmented sends refused: %s)", c.label,
           std::strerror(e));
}

// One datagram to one collector, whole or without its templates; true when it went.
bool send_one(ExportEnv &env, CollectorOut &c, std::span<const uint8_t> dgram, unsigned flows,
              const char *fail_fmt, TemplatePart templates, bool whole, bool refused,
              unsigned lane = 0, uint8_t entry = RecentSends::NOT_QUEUED) {
    uint64_t now_ms = 0;
    const bool with = templates.at != 0 && whole;
    // A segment size left by a run would cut a longer datagram in two, and makes a shorter one
    // a send of one segment, which the kernel refuses once the path's MTU is below that size:
    // a single datagram is always a plain send.
    if (c.segment != 0 && !set_segment(c, 0)) {
        const int e = errno;
        count_failed(env, c, flows, fail_fmt, e, now_ms);
        return false;
    }
    const auto put = [&] {
        return templates.at == 0 || whole ? send(c.sock, dgram.data(), dgram.size(), 0)
                                          : send_without(c.sock, dgram, templates);
    };
    ssize_t n = put();
    if (n == -1 && icmp_error(errno)) {
        const int e = errno;
        count_refusal(env, c, e, now_ms);
        if (e == EMSGSIZE) count_too_big(env, c);
        refused = true;
        n = put();
    }
    if (n == -1) {
        const int e = errno;
        count_failed(env, c, flows, fail_fmt, e, now_ms);
        return false;
    }
    if (!refused) clean_send(c);
    count_sent(env, c, flows, with, refused, now_ms);
    note_sent(env, c, static_cast<size_t>(n), flows, with, lane, entry);
    return true;
}

bool bit(CollectorMask bits, size_t k) { return (bits >> k & 1) != 0; }

// c's place among the collectors, its bit in a datagram's masks.
size_t index_of(const ExportEnv &env, const CollectorOut &c) {
    return static_cast<size_t>(&c - env.collectors.data());
}

// Entry i of a lane to c alone; `refused`: an error was read for c as its pass began.
void send_entry(ExportEnv &env, CollectorOut &c, unsigned lane, size_t i, bool refused) {
    const SendQueue::Entry &e = env.queue.at(lane, i);
    const size_t k = index_of(env, c);
    (void)send_one(env, c, env.queue.bytes(lane, i), e.facts.flows, e.facts.fail_fmt,
                   e.facts.templates, bit(e.facts.whole, k), refused || bit(e.facts.refused, k),
                   lane, static_cast<uint8_t>(i));
}

// A datagram went to c (entry: its index in the queue, when it was sent from there): kept for
// count_too_big. When: the reading of the batch in hand (live, the monotonic clock), so that a
// send reads no clock of its own.
void note_sent(ExportEnv &env, CollectorOut &c, size_t size, unsigned flows, bool with,
               unsigned lane, uint8_t entry) {
    RecentSends &r = c.recent;
    RecentSends::Sent &e = r.sent[r.next];
    e.entry = entry;
    e.lane = static_cast<uint8_t>(lane);
    e.pass = static_cast<uint8_t>(entry == RecentSends::NOT_QUEUED ? 0 : env.queue.passes(lane));
    e.ms = static_cast<uint32_t>(env.now.uptime_ms);
    e.size = static_cast<uint16_t>(std::min<size_t>(size, UINT16_MAX));
    e.flows = static_cast<uint16_t>(std::min<unsigned>(flows, 0x7fff)) & 0x7fff;
    e.templates = with ? 1 : 0;
    // The templates were lost with a datagram too big for the path: until they go again, what
    // follows them cannot be read.
    if (r.templates_lost && with) r.templates_lost = false;
    if (r.templates_lost) {
        env.counters.flows_lost += flows;
        c.counters.flows_lost += flows;
    }
    r.next = (r.next + 1) % RecentSends::KEPT;
    r.n = std::min(r.n + 1, RecentSends::KEPT);
}

// How long before the last send a datagram may have gone and still been dropped by a path that
// shrank: the answer to the first one that did not fit comes back within a round trip, and the
// send after its arrival takes it.
constexpr uint32_t TOO_BIG_WINDOW_MS = 1000;

// A datagram the path dropped, once more as a plain send (the kernel fragments it now), when the
// queue still holds it: in the pass being sent, or in the last one. True when it went.
bool resend(ExportEnv &env, CollectorOut &c, const RecentSends::Sent &sent) {
    const SendQueue &q = env.queue;
    if (sent.entry == RecentSends::NOT_QUEUED || sent.lane >= q.lanes()) return false;
    const unsigned lane = sent.lane;
    const bool now = sent.pass == static_cast<uint8_t>(q.passes(lane));
    if (!now && sent.pass != static_cast<uint8_t>(q.passes(lane) - 1)) return false;
    if ((now ? q.size(lane) : q.last_size(lane)) <= sent.entry) return false;
    const SendQueue::Entry &e = now ? q.at(lane, sent.entry) : q.last(lane, sent.entry);
    const std::span<const uint8_t> b =
        now ? q.bytes(lane, sent.entry) : q.last_bytes(lane, sent.entry);
    if (c.segment != 0 && !set_segment(c, 0)) return false;
    const ssize_t n = e.facts.templates.at == 0 || bit(e.facts.whole, index_of(env, c))
                          ? send(c.sock, b.data(), b.size(), 0)
                          : send_without(c.sock, b, e.facts.templates);
    return n != -1;
}

// An answer "packet too big" or "fragmentation needed" (EMSGSIZE) came back for c: the path
// dropped what was larger than its MTU, which the kernel has learned from that answer and
// fragments to from now on. What went within a round trip before it and does not fit was
// dropped: sent again when the queue still holds it (the answer comes while the queue is sent,
// or before the next pass ends), before what follows it, so that templates among it come first;
// otherwise lost, and counted and told.
void count_too_big(ExportEnv &env, CollectorOut &c) {
    // What the answer dropped is counted here, not as what a refusal turns away.
    c.refusal_open = false;
    c.unproven = 0;
    RecentSends &r = c.recent;
    size_t headers = 0;
    const int mtu = path_mtu(c, &headers);
    unsigned too_big = 0, flows = 0;
    bool &templates_lost = r.templates_lost;
    templates_lost = false;
    bool templates_again = false;
    const size_t oldest = r.n < RecentSends::KEPT ? 0 : r.next;
    const uint32_t last = r.sent[(r.next + RecentSends::KEPT - 1) % RecentSends::KEPT].ms;
    for (size_t k = 0; k < r.n && mtu > 0; k++) {
        const RecentSends::Sent &e = r.sent[(oldest + k) % RecentSends::KEPT];
        if (last - e.ms > TOO_BIG_WINDOW_MS) continue;
        if (e.size + headers > static_cast<size_t>(mtu)) {
            // What went after it and before it goes again still arrived without its templates.
            templates_lost = templates_lost || e.templates != 0;
            if (resend(env, c, e)) {
                templates_again = templates_again || e.templates != 0;
                continue;
            }
            too_big++;
        } else if (!templates_lost || e.templates != 0) {
            templates_lost = false; // they arrived again
            continue;
        }
        flows += e.flows;
    }
    if (templates_again) templates_lost = false;
    r.n = r.next = 0;
    if (flows == 0) return;
    lose(env, c, flows);
    logmsg(LOG_WARNING, "Collector %s: %u datagrams too big for its path (MTU %d) lost, %u flows",
           c.label, too_big, mtu, flows);
}

// Entries i .. i + k - 1 of a lane (k >= 2, a run of run_length) to one collector in one send,
// segmented at the first one's size. A refusal refuses all of them: one pending error, and they
// go once more; a failure fails all of them. mtu: the path's as the pass began to go to c;
// refused_all: an error was read for c then.
void send_run(ExportEnv &env, CollectorOut &c, unsigned lane, size_t i, size_t k, int mtu,
              bool refused_all) {
    SendQueue &q = env.queue;
    const size_t size = q.at(lane, i).size;
    const auto singly = [&](bool refused) {
        for (size_t j = i; j < i + k; j++)
            send_entry(env, c, lane, j, refused);
    };
    if (c.segment != size && !set_segment(c, size)) {
        give_up_segments(c, errno);
        return singly(refused_all);
    }
    const std::span<const uint8_t> b = q.bytes(lane, i, k);
    uint64_t now_ms = 0;
    bool refused = false;
    ssize_t n = send(c.sock, b.data(), b.size(), 0);
    int e = errno;
    // A segmented send fails with EMSGSIZE on its own once the path's MTU is below a segment and
    // its headers, which tells nothing of the collector: EMSGSIZE is the answer "too big" to an
    // earlier datagram only when it has lowered the path's MTU since the pass began to go.
    if (n == -1 && icmp_error(e) && (e != EMSGSIZE || path_mtu(c) < mtu)) {
        count_refusal(env, c, e, now_ms);
        if (e == EMSGSIZE) count_too_big(env, c);
        refused = true;
        n = c.segment == size || set_segment(c, size) ? send(c.sock, b.data(), b.size(), 0) : -1;
        e = errno;
    }
    // Now the kernel itself refuses the run (the path's MTU below a segment and its headers, no
    // checksum offload): the same datagrams one by one, as refused as the run was.
    if (n == -1 && (e == EMSGSIZE || e == EINVAL || e == EIO)) {
        give_up_segments(c, e);
        return singly(refused_all || refused);
    }
    const size_t ci = index_of(env, c);
    if (n == -1) {
        for (size_t j = i; j < i + k; j++)
            count_failed(env, c, q.at(lane, j).facts.flows, q.at(lane, j).facts.fail_fmt, e,
                         now_ms);
        return;
    }
    if (!refused) clean_send(c);
    for (size_t j = i; j < i + k; j++) {
        const SendQueue::Entry &x = q.at(lane, j);
        const bool with = x.facts.templates.at != 0;
        count_sent(env, c, x.facts.flows, with, refused || refused_all || bit(x.facts.refused, ci),
                   now_ms);
        note_sent(env, c, x.size, x.facts.flows, with, lane, static_cast<uint8_t>(j));
    }
}

// Numbers entry i of a lane (the exporter's count, in the order sent) and sends it to every
// collector alone: a datagram with templates, sent before the records of any lane.
void send_alone(ExportEnv &env, Numbering &numbering, unsigned lane, size_t i) {
    SendQueue &q = env.queue;
    numbering.number(q.bytes(lane, i), q.at(lane, i).facts);
    for (CollectorOut &c : env.collectors)
        send_entry(env, c, lane, i, false);
    q.mark_sent(lane, i);
}

// One pass of a lane: the templates queued in any lane first (a collector that needs them must
// have them before the records), then the lane's datagrams, numbered in that order, to each
// collector in runs of one size.
void send_lane(ExportEnv &env, Numbering &numbering, unsigned lane) {
    SendQueue &q = env.queue;
    for (unsigned l = 0; l < q.lanes() && q.templated() != 0; l++)
        for (size_t i = 0; i < q.size(l); i++)
            if (!q.at(l, i).sent && q.at(l, i).facts.templates.at != 0)
                send_alone(env, numbering, l, i);
    bool any = false;
    for (size_t i = 0; i < q.size(lane); i++) {
        if (q.at(lane, i).sent) continue;
        numbering.number(q.bytes(lane, i), q.at(lane, i).facts);
        any = true;
    }
    for (CollectorOut &c : env.collectors) {
        if (!any) break;
        const size_t ci = index_of(env, c);
        const bool runs = !c.one_each && !env.settings.one_send_each;
        if (runs && c.burst_read != q.burst()) {
            // An answer already pending is taken before the runs of a burst (the lanes of one
            // flush), so that one that comes while they go shows as a lower path MTU than this.
            uint64_t now_ms = 0;
            c.burst_refused = take_pending_error(env, c, now_ms);
            c.burst_mtu = path_mtu(c);
            c.burst_read = q.burst();
        }
        const int mtu = runs ? c.burst_mtu : 0;
        const bool refused_all = runs && c.burst_refused;
        for (size_t i = 0; i < q.size(lane);) {
            if (q.at(lane, i).sent) {
                i++;
                continue;
            }
            const size_t k = runs && !c.one_each ? run_length(q, lane, ci, i) : 1;
            if (k == 1)
                send_entry(env, c, lane, i, refused_all);
            else
                send_run(env, c, lane, i, k, mtu, refused_all);
            i += k;
        }
    }
    q.finish(lane);
}

} // namespace

bool send_datagram(ExportEnv &env, Numbering &numbering, unsigned lane, std::span<uint8_t> dgram,
                   const DatagramFacts &facts) {
    if (env.settings.verbose)
        logmsg(LOG_DEBUG, "Sending flow packet len = %d", static_cast<int>(dgram.size()));
    if (env.collectors.empty()) return false;
    SendQueue &q = env.queue;
    if (!q.enabled()) {
        numbering.number(dgram, facts);
        bool taken = false;
        for (size_t k = 0; k < env.collectors.size(); k++) {
            // The error read as the datagram was begun (v9, IPFIX: it decides the templates), or
            // none (v1, v5): a pending error fails the send that follows it, which takes it.
            const bool whole = facts.templates.at == 0 || bit(facts.whole, k);
            taken = send_one(env, env.collectors[k], dgram, facts.flows, facts.fail_fmt,
                             facts.templates, whole, bit(facts.refused, k)) ||
                    taken;
        }
        return taken;
    }
    lane = lane < q.lanes() ? lane : 0;
    if (!q.fits(lane, dgram.size())) {
        q.new_burst();
        send_lane(env, numbering, lane);
    }
    (void)q.push(lane, dgram, facts);
    return true;
}

void send_queued(ExportEnv &env, Numbering &numbering) {
    SendQueue &q = env.queue;
    if (q.empty()) return;
    q.new_burst();
    for (unsigned lane = 0; lane < q.lanes() && !q.empty(); lane++)
        if (q.size(lane) != 0) send_lane(env, numbering, lane);
}
