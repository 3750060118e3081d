// SPDX-License-Identifier: BSD-2-Clause
// The one send path of every exporter: the send to each collector, the queue of the datagrams
// finished since the last flush and its segmented sends, the pending error that a send takes
// (and the send once more), and what all of it tells the operator.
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

size_t SendQueue::push(std::span<const uint8_t> dgram, unsigned flows, const char *fail_fmt,
                       TemplatePart templates, SequenceField sequence) {
    Entry &e = entries_[n_];
    e.at = used_;
    e.size = dgram.size();
    e.flows = flows;
    e.fail_fmt = fail_fmt;
    e.templates = templates;
    e.sequence = sequence.at + 4 <= dgram.size() ? sequence : SequenceField{};
    std::memcpy(buf_.get() + used_, dgram.data(), dgram.size());
    used_ += dgram.size();
    return n_++;
}

bool SendQueue::arrange(uint8_t (&moved_from)[MAX_DATAGRAMS]) {
    // Sent before: with templates, then the longer; a stable insertion sort of at most 64.
    const auto before = [this](size_t a, size_t b) {
        const bool ta = entries_[a].templates.at != 0, tb = entries_[b].templates.at != 0;
        if (ta != tb) return ta;
        return entries_[a].size > entries_[b].size;
    };
    bool moved = false;
    for (size_t k = 0; k < n_; k++) {
        size_t j = k;
        for (; j > 0 && before(k, moved_from[j - 1]); j--)
            moved_from[j] = moved_from[j - 1];
        moved_from[j] = static_cast<uint8_t>(k);
        moved = moved || j != k;
    }
    if (!moved) return false;

    // The numbers the datagrams carried as finished: the first one's on, each adding its step.
    const SequenceField &first = entries_[0].sequence;
    const uint8_t *carried = buf_.get() + entries_[0].at + first.at;
    uint32_t next = first.at != 0 ? wire::load_be32(std::span<const uint8_t, 4>(carried, 4)) : 0;
    Entry laid[MAX_DATAGRAMS];
    size_t used = 0;
    for (size_t k = 0; k < n_; k++) {
        Entry e = entries_[moved_from[k]];
        std::memcpy(spare_.get() + used, buf_.get() + e.at, e.size);
        e.at = used;
        used += e.size;
        if (e.sequence.at != 0) {
            wire::store_be32(std::span<uint8_t, 4>(spare_.get() + e.at + e.sequence.at, 4), next);
            next += e.sequence.step;
        }
        laid[k] = e;
    }
    std::copy(laid, laid + n_, entries_);
    std::swap(buf_, spare_);
    return true;
}

size_t run_length(const SendQueue &q, uint64_t whole, size_t i) {
    const auto is_whole = [whole](size_t k) { return (whole >> k & 1) != 0; };
    if (!is_whole(i)) return 1;
    const size_t size = q[i].size;
    size_t k = 1;
    while (i + k < q.size() && is_whole(i + k) && q[i + k].size <= size) {
        k++;
        if (q[i + k - 1].size < size) break; // a shorter one ends the run
    }
    return k;
}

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
               uint8_t entry);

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

bool begin_templates(ExportEnv &env, bool due, unsigned lane) {
    bool any = due;
    uint64_t now_ms = 0; // read only when some collector has refused
    // Read once per flush: a refusal that comes later fails a send, which tells it as well.
    const bool read = env.queue.empty();
    const auto bit = static_cast<uint8_t>(1u << lane);
    for (CollectorOut &c : env.collectors) {
        const bool refused = read && take_pending_error(env, c, now_ms);
        if (read && !refused) end_refusal(env, c, now_ms);
        const bool want = due || c.back.pending();
        c.refused_now = static_cast<uint8_t>(refused ? c.refused_now | bit : c.refused_now & ~bit);
        c.templates_now =
            static_cast<uint8_t>(want ? c.templates_now | bit : c.templates_now & ~bit);
        any = any || want;
    }
    return any;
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
              uint8_t entry = RecentSends::NOT_QUEUED) {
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
    note_sent(env, c, static_cast<size_t>(n), flows, with, entry);
    return true;
}

bool bit(uint64_t bits, size_t k) { return (bits >> k & 1) != 0; }

void send_entry(ExportEnv &env, CollectorOut &c, size_t i) {
    const SendQueue::Entry &e = env.queue[i];
    (void)send_one(env, c, env.queue.bytes(i, 1), e.flows, e.fail_fmt, e.templates,
                   bit(c.queued_whole, i), bit(c.queued_refused, i), static_cast<uint8_t>(i));
}

// A datagram went to c (entry: its index in the queue, when it was sent from there): kept for
// count_too_big. When: the reading of the batch in hand (live, the monotonic clock), so that a
// send reads no clock of its own.
void note_sent(ExportEnv &env, CollectorOut &c, size_t size, unsigned flows, bool with,
               uint8_t entry) {
    RecentSends &r = c.recent;
    RecentSends::Sent &e = r.sent[r.next];
    e.entry = entry;
    e.pass = static_cast<uint8_t>(env.queue.passes());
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
    if (sent.entry == RecentSends::NOT_QUEUED) return false;
    const bool now = sent.pass == static_cast<uint8_t>(q.passes());
    if (!now && sent.pass != static_cast<uint8_t>(q.passes() - 1)) return false;
    if ((now ? q.size() : q.last_size()) <= sent.entry) return false;
    const SendQueue::Entry &e = now ? q[sent.entry] : q.last(sent.entry);
    const std::span<const uint8_t> b = now ? q.bytes(sent.entry, 1) : q.last_bytes(sent.entry);
    if (c.segment != 0 && !set_segment(c, 0)) return false;
    const ssize_t n = e.templates.at == 0 || bit(now ? c.queued_whole : c.last_whole, sent.entry)
                          ? send(c.sock, b.data(), b.size(), 0)
                          : send_without(c.sock, b, e.templates);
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

// Entries i .. i + k - 1 (k >= 2, a run of run_length) to one collector in one send, segmented
// at the first one's size. A refusal refuses all of them: one pending error, and they go once
// more; a failure fails all of them. mtu: the path's as the queue began to go to c.
void send_run(ExportEnv &env, CollectorOut &c, size_t i, size_t k, int mtu) {
    const SendQueue &q = env.queue;
    const auto singly = [&] {
        for (size_t j = i; j < i + k; j++)
            send_entry(env, c, j);
    };
    if (c.segment != q[i].size && !set_segment(c, q[i].size)) {
        give_up_segments(c, errno);
        return singly();
    }
    const std::span<const uint8_t> b = q.bytes(i, k);
    uint64_t now_ms = 0;
    bool refused = false;
    ssize_t n = send(c.sock, b.data(), b.size(), 0);
    int e = errno;
    // A segmented send fails with EMSGSIZE on its own once the path's MTU is below a segment and
    // its headers, which tells nothing of the collector: EMSGSIZE is the answer "too big" to an
    // earlier datagram only when it has lowered the path's MTU since the queue began to go.
    if (n == -1 && icmp_error(e) && (e != EMSGSIZE || path_mtu(c) < mtu)) {
        count_refusal(env, c, e, now_ms);
        if (e == EMSGSIZE) count_too_big(env, c);
        refused = true;
        n = c.segment == q[i].size || set_segment(c, q[i].size)
                ? send(c.sock, b.data(), b.size(), 0)
                : -1;
        e = errno;
    }
    // Now the kernel itself refuses the run (the path's MTU below a segment and its headers, no
    // checksum offload): the same datagrams one by one, as refused as the run was.
    if (n == -1 && (e == EMSGSIZE || e == EINVAL || e == EIO)) {
        give_up_segments(c, e);
        if (refused) c.queued_refused |= (k == 64 ? ~uint64_t{0} : (uint64_t{1} << k) - 1) << i;
        return singly();
    }
    if (n == -1) {
        for (size_t j = i; j < i + k; j++)
            count_failed(env, c, q[j].flows, q[j].fail_fmt, e, now_ms);
        return;
    }
    if (!refused) clean_send(c);
    for (size_t j = i; j < i + k; j++) {
        count_sent(env, c, q[j].flows, q[j].templates.at != 0, refused || bit(c.queued_refused, j),
                   now_ms);
        note_sent(env, c, q[j].size, q[j].flows, q[j].templates.at != 0, static_cast<uint8_t>(j));
    }
}

} // namespace

bool send_datagram(ExportEnv &env, std::span<const uint8_t> dgram, unsigned flows,
                   const char *fail_fmt, TemplatePart templates, SequenceField sequence,
                   unsigned lane) {
    if (env.settings.verbose)
        logmsg(LOG_DEBUG, "Sending flow packet len = %d", static_cast<int>(dgram.size()));
    if (env.collectors.empty()) return false;
    const auto bit = static_cast<uint8_t>(1u << lane);
    SendQueue &q = env.queue;
    if (!q.enabled()) {
        bool taken = false;
        for (CollectorOut &c : env.collectors) {
            // The error read as the datagram was begun (v9, IPFIX: it decides the templates), or
            // none (v1, v5): a pending error fails the send that follows it, which takes it.
            const bool whole = templates.at == 0 || (c.templates_now & bit) != 0;
            taken = send_one(env, c, dgram, flows, fail_fmt, templates, whole,
                             (c.refused_now & bit) != 0) ||
                    taken;
            c.refused_now = static_cast<uint8_t>(c.refused_now & ~bit);
        }
        return taken;
    }
    if (!q.fits(dgram.size())) send_queued(env);
    const size_t k = q.push(dgram, flows, fail_fmt, templates, sequence);
    for (CollectorOut &c : env.collectors) {
        if (templates.at == 0 || (c.templates_now & bit) != 0) c.queued_whole |= uint64_t{1} << k;
        if ((c.refused_now & bit) != 0) c.queued_refused |= uint64_t{1} << k;
        c.refused_now = static_cast<uint8_t>(c.refused_now & ~bit);
    }
    return true;
}

void send_queued(ExportEnv &env) {
    SendQueue &q = env.queue;
    if (q.empty()) return;
    uint8_t moved_from[SendQueue::MAX_DATAGRAMS];
    if (q.arrange(moved_from)) {
        const auto moved = [&](uint64_t bits) {
            uint64_t out = 0;
            for (size_t k = 0; k < q.size(); k++)
                out |= (bits >> moved_from[k] & 1) << k;
            return out;
        };
        for (CollectorOut &c : env.collectors) {
            c.queued_whole = moved(c.queued_whole);
            c.queued_refused = moved(c.queued_refused);
        }
    }
    for (CollectorOut &c : env.collectors) {
        const bool runs = !c.one_each && !env.settings.one_send_each;
        int mtu = 0;
        if (runs) {
            // An answer already pending is taken before the runs, so that one that comes while
            // they go shows as a lower path MTU than this.
            uint64_t now_ms = 0;
            if (take_pending_error(env, c, now_ms)) c.queued_refused = ~uint64_t{0};
            mtu = path_mtu(c);
        }
        for (size_t i = 0; i < q.size();) {
            const size_t k = runs && !c.one_each ? run_length(q, c.queued_whole, i) : 1;
            if (k == 1)
                send_entry(env, c, i);
            else
                send_run(env, c, i, k, mtu);
            i += k;
        }
        c.last_whole = c.queued_whole;
        c.queued_whole = c.queued_refused = 0;
    }
    q.finish();
}
