// SPDX-License-Identifier: BSD-2-Clause
// The datagrams finished since the loop last flushed, kept per lane (the datagrams of one record
// layout, whose full ones are all of one size), laid end to end in the lane's buffer, so that a
// lane's run of them goes to a collector in one send(2), which the kernel cuts back into the same
// datagrams (UDP segmentation, UDP_SEGMENT). Each datagram carries its own facts: its flows, its
// templates and which collectors get it whole. The exporter numbers each one as it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// A set of collectors, bit k for the k-th -n.
using CollectorMask = uint64_t;
inline constexpr size_t MAX_COLLECTORS = 64;
inline constexpr CollectorMask ALL_COLLECTORS = ~CollectorMask{0};

// Where the templates sit in a finished datagram that carries them, so that a collector that
// does not need them is sent it without: the bytes [at, at + length) are left out, and the
// header's 16-bit field at offset 2 (the v9 record count, the IPFIX length) loses header_less.
struct TemplatePart {
    size_t at = 0; // 0: the datagram carries none
    size_t length = 0;
    uint16_t header_less = 0;
};

// What a finished datagram carries to the send path besides its bytes.
struct DatagramFacts {
    unsigned flows = 0; // flow records in it
    const char *fail_fmt = "send: %s";
    TemplatePart templates;
    // The collectors it goes to whole: with its templates (those that want them), or all when it
    // carries none; the others get it without.
    CollectorMask whole = ALL_COLLECTORS;
    // Those an error was read for as it was begun: what they are sent proves nothing of their
    // return.
    CollectorMask refused = 0;
};

// The exporter's side of a send: the sequence number a datagram carries is written as it is
// sent, in the order sent, from the exporter's own count.
class Numbering {
  public:
    virtual void number(std::span<uint8_t> dgram, const DatagramFacts &facts) = 0;

  protected:
    ~Numbering() = default;
};

class SendQueue {
  public:
    // What one segmented send may carry: 64 segments (the kernel's least limit of them) and the
    // largest UDP payload over IPv4. A lane holds at most that much.
    static constexpr size_t MAX_DATAGRAMS = 64;
    static constexpr size_t MAX_BYTES = 65507;
    // v9 and IPFIX fill four lanes, the 32-bit versions one.
    static constexpr unsigned LANES = 4;

    struct Entry {
        size_t at = 0; // offset in the lane's buffer
        size_t size = 0;
        DatagramFacts facts;
        bool sent = false; // sent before its lane (templates go first)
    };

    // Allocates the buffers of `lanes` lanes, once, at start-up. Until then (and in a -D run,
    // which traces each datagram's send where it happens) every datagram is sent as it is
    // finished.
    void enable(unsigned lanes = LANES);
    bool enabled() const { return lanes_[0].buf != nullptr; }
    bool empty() const { return queued_ == 0; } // in every lane
    unsigned lanes() const { return nlanes_; }
    size_t size(unsigned lane) const { return lanes_[lane].n; }
    bool fits(unsigned lane, size_t bytes) const {
        const Lane &l = lanes_[lane];
        return l.n < MAX_DATAGRAMS && l.used + bytes <= MAX_BYTES;
    }
    // Copies a datagram into its lane (fits() must have said so); its index there.
    size_t push(unsigned lane, std::span<const uint8_t> dgram, const DatagramFacts &facts);
    const Entry &at(unsigned lane, size_t i) const { return lanes_[lane].entries[i]; }
    Entry &at(unsigned lane, size_t i) { return lanes_[lane].entries[i]; }
    // Entries i .. i + k - 1 of a lane, contiguous.
    std::span<uint8_t> bytes(unsigned lane, size_t i, size_t k = 1) {
        Lane &l = lanes_[lane];
        const Entry &last = l.entries[i + k - 1];
        return {l.buf.get() + l.entries[i].at, last.at + last.size - l.entries[i].at};
    }
    std::span<const uint8_t> bytes(unsigned lane, size_t i, size_t k = 1) const {
        return const_cast<SendQueue *>(this)->bytes(lane, i, k);
    }
    // Queued datagrams with templates not sent yet, in every lane.
    size_t templated() const { return templated_; }
    void mark_sent(unsigned lane, size_t i);
    void clear();
    // Ends a pass of a lane's sends (its datagrams went to every collector): they stay readable
    // as the lane's last pass until its next one ends, so that those a path dropped can go again.
    void finish(unsigned lane);
    uint32_t passes(unsigned lane) const { return lanes_[lane].passes; }
    // Sends close together (the lanes of one flush, or one lane that is full) are a burst: what
    // a collector's socket says before them is read once for all of them.
    void new_burst() { burst_ = burst_ + 1 != 0 ? burst_ + 1 : 1; }
    uint32_t burst() const { return burst_; }
    size_t last_size(unsigned lane) const { return lanes_[lane].last_n; }
    const Entry &last(unsigned lane, size_t i) const { return lanes_[lane].last_entries[i]; }
    std::span<const uint8_t> last_bytes(unsigned lane, size_t i) const {
        const Lane &l = lanes_[lane];
        return {l.last.get() + l.last_entries[i].at, l.last_entries[i].size};
    }

  private:
    struct Lane {
        std::unique_ptr<uint8_t[]> buf;
        std::unique_ptr<uint8_t[]> last; // the datagrams of the last pass
        Entry entries[MAX_DATAGRAMS];
        Entry last_entries[MAX_DATAGRAMS];
        size_t n = 0, used = 0, last_n = 0;
        uint32_t passes = 0;
    };
    Lane lanes_[LANES];
    unsigned nlanes_ = 0;
    size_t queued_ = 0;    // entries in every lane
    size_t templated_ = 0; // of those, with templates and not sent
    uint32_t burst_ = 0;
};

// How many entries of a lane from i on go to collector `c` in one segmented send: entries it is
// sent whole and not sent before, all of the size of entry i but the last, which may be shorter
// (the kernel's segments are all of one size but the last). At least 1; 1 also for an entry
// that is not sent whole.
size_t run_length(const SendQueue &q, unsigned lane, size_t c, size_t i);
