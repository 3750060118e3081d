// SPDX-License-Identifier: BSD-2-Clause
// The shape every exporter has, and what it is handed: the settings, the socket, the clock,
// the counters and the interface lookup of the daemon it runs in.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "clock.h"
#include "counters.h"
#include "netflow_v1v5_state.h"
#include "pfsync.h"
#include "route.h"
#include "send_queue.h"
#include "trouble.h"
#include "warnings.h"

// Run-time settings, from the command line.
struct Settings {
    int version = 5;            // -v: 1, 5, 9 or 10
    int direction = PF_INOUT;   // -S: PF_INOUT, PF_IN or PF_OUT
    int verbose = 0;            // -D
    int source_id = 0;          // -e: observation domain (v9, IPFIX), engine id (v5)
    int refresh_minutes = 30;   // -m: templates at least this often (v9, IPFIX)
    int refresh_packets = 1000; // -p: templates every this many datagrams (v9, IPFIX)
    bool egress_in = false;     // -I: v9 egress records count in IN_BYTES/IN_PKTS
    bool one_send_each = false; // -U: every datagram in a send of its own, never segmented
};

// After a collector refused a datagram (an ICMP answer pending on its socket, or a failed send),
// it is taken to refuse until it has proved to be back: until then every datagram to it carries
// the templates (v9, IPFIX), so that the first it takes once it is back has them, and its
// warning is not ended. UDP never says that a collector is back, and a host rate-limits its ICMP
// errors (about one a second), so silence after a single datagram proves nothing: it is back
// only once a datagram sent WINDOW_MS after the last refusal has drawn no refusal for another
// WINDOW_MS (a collector still down would have refused it, or one after it, by then).
class ReturnWindow {
  public:
    static constexpr uint64_t WINDOW_MS = 3000;

    void refused(uint64_t now_ms) {
        refused_ = true;
        last_refusal_ms_ = now_ms;
        proved_ = false;
    }
    bool pending() const { return refused_; }
    // A datagram went to the collector.
    void sent(uint64_t now_ms) {
        if (refused_ && !proved_ && now_ms >= last_refusal_ms_ + WINDOW_MS) {
            proved_ = true;
            proof_ms_ = now_ms;
        }
    }
    // True once, when the collector has proved to be back by now_ms (no refusal has come since
    // the datagram that proves it): it is then no longer pending.
    bool returned(uint64_t now_ms) {
        if (!refused_ || !proved_ || now_ms < proof_ms_ + WINDOW_MS) return false;
        refused_ = false;
        return true;
    }

  private:
    bool refused_ = false;
    bool proved_ = false; // a datagram went out WINDOW_MS after the last refusal
    uint64_t last_refusal_ms_ = 0;
    uint64_t proof_ms_ = 0; // when it went
};

// What one collector took and refused (the summary has the sums over all of them).
struct CollectorCounters {
    uint64_t datagrams = 0;          // datagrams sent
    uint64_t template_datagrams = 0; // of those, datagrams that carried the templates
    uint64_t flows = 0;              // flow records in them
    uint64_t send_failed = 0;        // datagrams whose send failed
    uint64_t flows_lost = 0;         // flow records in those, and those sent while it refused
    uint64_t pending_errors = 0;     // socket errors (ICMP answers) read, or taken by a send
    uint64_t no_next_hop = 0;        // datagrams sent while its next hop did not answer (lost)
};

// The datagrams that went to one collector lately, for when an answer says that its path has
// become too small: those larger than the path then takes, sent within a round trip before the
// answer came back, were dropped on the way (sent again where the queue still holds them), and
// when one of them carried the templates, those after it cannot be read either.
struct RecentSends {
    static constexpr size_t KEPT = 256;
    static constexpr uint8_t NOT_QUEUED = 0xff;
    struct Sent {
        uint32_t ms = 0; // when: the uptime of the batch it was sent in
        uint16_t size = 0;
        uint16_t flows : 15 = 0;
        uint16_t templates : 1 = 0; // it carried the templates
        uint8_t entry = NOT_QUEUED; // its index in its lane of the queue, to send it again
        uint8_t lane = 0;
        uint8_t pass = 0; // of the lane's pass it was sent in (low 8 bits)
    };
    Sent sent[KEPT];
    size_t next = 0, n = 0;
    bool templates_lost = false; // with one of those: what follows them is lost until they go
};

// One collector of -n: its connected socket, its warnings, its counters and its templates.
struct CollectorOut {
    int sock = -1;
    const char *name = ""; // the -n argument
    char label[320] = "";  // for messages: "NAME (ADDRESS)", or NAME when the address is unknown
    char peer[112] = "";   // the address connected to, numeric: "ADDRESS:PORT", "[ADDRESS]:PORT"
    Trouble trouble;       // it refuses datagrams, or sends to it fail
    CollectorCounters counters;
    ReturnWindow back;
    // The flow records a refusal would count lost: while it refuses, those sent since its last
    // refusal (its port was closed all along); otherwise those of the last send that took no
    // error, which the next refusal answers.
    uint64_t unproven = 0;
    bool refusal_open = false; // a send took a refusal; whether it was waiting, its retry tells
    size_t segment = 0;        // the socket's UDP_SEGMENT size; 0: none set
    // Read as the queue's burst of sends began (SendQueue::burst): its path's MTU, and whether
    // an error was pending then.
    uint32_t burst_read = 0;
    int burst_mtu = 0;
    bool burst_refused = false;
    bool one_each = false; // the path refused segmented sends: one send per datagram, for good
    RecentSends recent;
    // Its next hop does not answer (the neighbour entry failed): what is sent meanwhile is lost.
    // The daemon sets it from the route module's neighbour announcements.
    bool next_hop_silent = false;
};

// What the count of `send:` lines held back is written under: "send: 2121 more in the last 3 s".
inline constexpr const char *SEND_FAILED_TEXT = "send";

// What an exporter works with. The daemon owns one; tests build their own.
struct ExportEnv {
    // Every warning whose lines a limit holds back, the daemon's as well: what each held back
    // is told once its burst is over and at the end. Made before every warning that is in it
    // (the collectors' troubles among them) and gone after them.
    HeldWarnings warnings;
    Settings settings;
    // Every datagram goes to each of these, in order; none: nothing is sent. Filled at start-up.
    std::vector<CollectorOut> collectors;
    Clock clock;
    Now now; // the clock's reading for the frame in hand
    Counters counters;
    InterfaceLookup route;
    V1V5State v1v5{warnings}; // what the 32-bit versions keep between states
    LimitedWarning send_log{warnings, SEND_FAILED_TEXT, LOG_DEBUG}; // `send:` of a failed datagram
    // The datagrams finished since the last flush, when enabled.
    SendQueue queue;
    // Some collector is reached over IPv6: the exporters keep every datagram within what a
    // 1500-byte link carries there (UDP_ROOM_IPV6); over IPv4 alone, within UDP_ROOM_IPV4.
    bool over_ipv6 = false;
    // Set from a signal handler: the exporters stop between datagrams when it is.
    const volatile std::sig_atomic_t *stop = nullptr;
    bool stopping() const { return stop != nullptr && *stop != 0; }
    bool exporting() const { return !collectors.empty(); }
};

// An exporter takes deleted states one at a time and sends each datagram once it is full;
// flush sends the one still open. Sequence numbers and template state are its own.
class Exporter : public Numbering {
  public:
    explicit Exporter(ExportEnv &env) : env_(env) {}
    virtual ~Exporter() = default;
    Exporter(const Exporter &) = delete;
    Exporter &operator=(const Exporter &) = delete;

    virtual void add_state(const pfsync_state &s) = 0;
    // Sends the datagram still open and, verbose, the count of the records sent so far.
    void flush();
    // The lanes it fills (SendQueue::LANES at most), for the queue to make room for.
    virtual unsigned lanes() const { return 1; }
    // A datagram without a sequence number (v1) is sent as it was finished.
    void number(std::span<uint8_t>, const DatagramFacts &) override {}

  protected:
    // Sends the open datagram, if there is one.
    virtual void send_open() = 0;
    // A datagram of records went out (or, with no collector, was finished for the trace): they
    // count in the line that flush writes.
    void count_sent(unsigned records) {
        flows_exported_ += records;
        sent_since_flush_ = true;
    }

    ExportEnv &env_;

  private:
    uint32_t flows_exported_ = 0;
    bool sent_since_flush_ = false;
};

// When an exporter with templates (v9, IPFIX) sends them again: in the first datagram and then
// every -p datagrams by count, whenever -m minutes of uptime have passed since the last ones,
// and in the first datagram begun after a quiet spell.
class TemplateSchedule {
  public:
    // A collector that restarts while nothing is sent draws no refusal: the first datagram
    // begun QUIET_MS or more after the one before carries the templates to every collector.
    // Longer than the second within which pf sends what it has deleted, so that a light but
    // steady trickle does not carry them in every datagram; shorter than a restart takes. On
    // the exporter's clock, as -m is: a capture replayed gives the datagrams it gave live.
    static constexpr uint64_t QUIET_MS = 2000;

    // For an exporter with a datagram open per lane: whether the one begun now carries them.
    // They do from the time they fall due until a datagram with them is finished, since the
    // one begun now may be finished (and sent) first, and a collector needs them before the
    // records.
    bool due_in_lane(const Settings &cs, uint64_t finished, uint64_t now_ms) {
        const bool quiet = begun_ && now_ms >= last_begun_ms_ + QUIET_MS;
        last_begun_ms_ = now_ms;
        if (due(cs, finished, now_ms) || quiet) unfinished_ = true;
        return unfinished_;
    }
    // A datagram was finished; `scheduled`: due_in_lane said it carries them.
    void finished(bool scheduled) {
        if (scheduled) unfinished_ = false;
    }

  private:
    // Whether the datagram begun now, after `finished` datagrams, carries the templates. An
    // exporter with several datagrams open may begin none at a multiple of -p; they are then
    // due at the first datagram begun after it.
    bool due(const Settings &cs, uint64_t finished, uint64_t now_ms) {
        // The packet interval is at least 1 as the command line delivers it; a 0 from another
        // caller means every datagram rather than a division by zero.
        const uint64_t every =
            cs.refresh_packets > 0 ? static_cast<uint64_t>(cs.refresh_packets) : 1;
        const uint64_t minutes_ms =
            static_cast<uint64_t>(cs.refresh_minutes > 0 ? cs.refresh_minutes : 0) * 60000u;
        const bool passed = !begun_ || finished / every != begun_at_ / every;
        if (!passed && now_ms - last_ms_ < minutes_ms) return false;
        begun_ = true;
        begun_at_ = finished;
        last_ms_ = now_ms;
        return true;
    }

    bool unfinished_ = false;    // due, and in no finished datagram yet
    bool begun_ = false;         // a datagram was begun with them
    uint64_t begun_at_ = 0;      // after this many datagrams finished, the last time
    uint64_t last_ms_ = 0;       // at this uptime
    uint64_t last_begun_ms_ = 0; // the last datagram was begun at this uptime
};

// The largest UDP payload one packet of a 1500-byte link carries, over IPv4 and over IPv6.
inline constexpr size_t UDP_ROOM_IPV4 = 1500 - 20 - 8, UDP_ROOM_IPV6 = 1500 - 40 - 8;

using ExporterFactory = std::unique_ptr<Exporter> (*)(ExportEnv &env);

// For an exporter with templates, as it begins a datagram: reads every collector's pending
// error (a refusal) when nothing is queued (once per flush), and decides which collectors get the
// templates: all when `due` (the -p/-m schedule, a quiet spell), and those that refused and have
// not proved to be back (which, proved, it tells). `any`: some collector does, and the datagram
// carries them; `whole` those that get them, `refused` those an error was just read for.
struct TemplatesDecision {
    bool any = false;
    CollectorMask whole = ALL_COLLECTORS;
    CollectorMask refused = 0;
};
TemplatesDecision begin_templates(ExportEnv &env, bool due);

// Sends one finished datagram of `lane` to every collector with one send(2) each, numbered first
// (`numbering`: the exporter's), or, with the queue enabled, queues it in its lane (which goes
// when it is full, after the templates queued in every lane, or at the flush). A send that fails
// on the pending error an ICMP answer left (which the failure clears) counts and warns it as the
// collector's refusal and goes once more; a failed send is logged with facts.fail_fmt, which
// takes the error text. Counts all of it, per collector and in the sums, and the flows. False
// when no collector took it (or none is there to queue it for).
bool send_datagram(ExportEnv &env, Numbering &numbering, unsigned lane, std::span<uint8_t> dgram,
                   const DatagramFacts &facts);

// Sends what the queue holds, to every collector (an exporter's flush ends with it).
void send_queued(ExportEnv &env, Numbering &numbering);
