// SPDX-License-Identifier: BSD-2-Clause
// The queue of finished datagrams: a buffer per lane, the datagrams end to end in it.
#include "send_queue.h"

#include <algorithm>
#include <cstring>

void SendQueue::enable(unsigned lanes) {
    if (enabled()) return;
    nlanes_ = std::clamp(lanes, 1u, LANES);
    for (unsigned k = 0; k < nlanes_; k++) {
        lanes_[k].buf = std::make_unique<uint8_t[]>(MAX_BYTES);
        lanes_[k].last = std::make_unique<uint8_t[]>(MAX_BYTES);
    }
}

size_t SendQueue::push(unsigned lane, std::span<const uint8_t> dgram, const DatagramFacts &facts) {
    Lane &l = lanes_[lane];
    Entry &e = l.entries[l.n];
    e.at = l.used;
    e.size = dgram.size();
    e.facts = facts;
    e.sent = false;
    std::memcpy(l.buf.get() + l.used, dgram.data(), dgram.size());
    l.used += dgram.size();
    queued_++;
    if (facts.templates.at != 0) templated_++;
    return l.n++;
}

void SendQueue::mark_sent(unsigned lane, size_t i) {
    Entry &e = lanes_[lane].entries[i];
    if (e.sent) return;
    e.sent = true;
    if (e.facts.templates.at != 0) templated_--;
}

void SendQueue::clear() {
    for (Lane &l : lanes_)
        l.n = l.used = 0;
    queued_ = templated_ = 0;
}

void SendQueue::finish(unsigned lane) {
    Lane &l = lanes_[lane];
    for (size_t i = 0; i < l.n; i++)
        if (!l.entries[i].sent && l.entries[i].facts.templates.at != 0) templated_--;
    queued_ -= l.n;
    std::swap(l.buf, l.last);
    std::copy(l.entries, l.entries + l.n, l.last_entries);
    l.last_n = l.n;
    l.n = l.used = 0;
    l.passes++;
}

size_t run_length(const SendQueue &q, unsigned lane, size_t c, size_t i) {
    const auto goes = [&](size_t k) {
        const SendQueue::Entry &e = q.at(lane, k);
        return !e.sent && (e.facts.whole >> c & 1) != 0;
    };
    if (!goes(i)) return 1;
    const size_t size = q.at(lane, i).size;
    size_t k = 1;
    while (i + k < q.size(lane) && goes(i + k) && q.at(lane, i + k).size <= size) {
        k++;
        if (q.at(lane, i + k - 1).size < size) break; // a shorter one ends the run
    }
    return k;
}
