// SPDX-License-Identifier: BSD-2-Clause
// The datagrams finished since the loop last flushed, laid end to end in one buffer, so that a
// run of them of one size goes to a collector in one send(2), which the kernel cuts back into
// the same datagrams (UDP segmentation, UDP_SEGMENT). Before they go, the queue puts the
// datagrams of one size together and numbers them anew in that order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

// Where the templates sit in a finished datagram that carries them, so that a collector that
// does not need them is sent it without: the bytes [at, at + length) are left out, and the
// header's 16-bit field at offset 2 (the v9 record count, the IPFIX length) loses header_less.
struct TemplatePart {
    size_t at = 0; // 0: the datagram carries none
    size_t length = 0;
    uint16_t header_less = 0;
};

// Where a datagram's 32-bit sequence number is and what the datagram adds to the next one's
// (v5: its records; v9: 1; IPFIX: its data records). A datagram without one (v1): at 0.
struct SequenceField {
    size_t at = 0;
    uint32_t step = 0;
};

class SendQueue {
  public:
    // What one segmented send may carry: 64 segments (the kernel's least limit of them) and the
    // largest UDP payload over IPv4.
    static constexpr size_t MAX_DATAGRAMS = 64;
    static constexpr size_t MAX_BYTES = 65507;

    struct Entry {
        size_t at = 0; // offset in the buffer
        size_t size = 0;
        unsigned flows = 0;
        const char *fail_fmt = "";
        TemplatePart templates;
        SequenceField sequence;
    };

    // Allocates the buffer, once, at start-up. Until then (and in a -D run, which traces each
    // datagram's send where it happens) every datagram is sent as it is finished.
    void enable() {
        if (buf_) return;
        buf_ = std::make_unique<uint8_t[]>(MAX_BYTES);
        spare_ = std::make_unique<uint8_t[]>(MAX_BYTES);
        last_ = std::make_unique<uint8_t[]>(MAX_BYTES);
    }
    bool enabled() const { return buf_ != nullptr; }
    bool empty() const { return n_ == 0; }
    size_t size() const { return n_; }
    bool fits(size_t bytes) const { return n_ < MAX_DATAGRAMS && used_ + bytes <= MAX_BYTES; }
    // Copies a datagram in (fits() must have said so); its index.
    size_t push(std::span<const uint8_t> dgram, unsigned flows, const char *fail_fmt,
                TemplatePart templates, SequenceField sequence = {});
    // Puts the entries in the order they are to be sent: those with templates first (a
    // collector that is back needs them before the records), then the longest first, so that
    // the datagrams of one size lie together, each group a run; otherwise as they were
    // finished. Datagrams with a sequence number are numbered anew in that order from the
    // first finished one's, so that a collector sees them in sequence and the number after
    // them is the same. moved_from[k]: the entry's index before, for the k-th entry now; false
    // when the order was already right (nothing moved).
    bool arrange(uint8_t (&moved_from)[MAX_DATAGRAMS]);
    const Entry &operator[](size_t i) const { return entries_[i]; }
    // Entries i .. i + k - 1, contiguous.
    std::span<const uint8_t> bytes(size_t i, size_t k) const {
        const Entry &last = entries_[i + k - 1];
        return {buf_.get() + entries_[i].at, last.at + last.size - entries_[i].at};
    }
    void clear() { n_ = used_ = 0; }
    // Ends a pass of sends (the queue sent to every collector): its datagrams stay readable as
    // the last pass until the next one ends, so that those a path dropped can go again.
    void finish() {
        std::swap(buf_, last_);
        std::copy(entries_, entries_ + n_, last_entries_);
        last_n_ = n_;
        n_ = used_ = 0;
        passes_++;
    }
    uint32_t passes() const { return passes_; } // passes ended
    size_t last_size() const { return last_n_; }
    const Entry &last(size_t i) const { return last_entries_[i]; }
    std::span<const uint8_t> last_bytes(size_t i) const {
        return {last_.get() + last_entries_[i].at, last_entries_[i].size};
    }

  private:
    std::unique_ptr<uint8_t[]> buf_;
    std::unique_ptr<uint8_t[]> spare_; // what arrange() lays the datagrams out in anew
    std::unique_ptr<uint8_t[]> last_;  // the datagrams of the last pass
    Entry last_entries_[MAX_DATAGRAMS];
    size_t last_n_ = 0;
    uint32_t passes_ = 0;
    size_t used_ = 0;
    size_t n_ = 0;
    Entry entries_[MAX_DATAGRAMS];
};

// How many entries from i on go to one collector in one segmented send: entries it is sent
// whole (bit k of `whole` for entry k: without templates, or with the templates it wants), all
// of the size of entry i but the last, which may be shorter (the kernel's segments are all of
// one size but the last). At least 1; 1 also for an entry that is not sent whole.
size_t run_length(const SendQueue &q, uint64_t whole, size_t i);
