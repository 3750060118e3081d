// SPDX-License-Identifier: BSD-2-Clause
// NetFlow version 1 and version 5 export: fixed 48-byte records with 32-bit counters, so a
// state whose counters do not fit goes out as several records.
#include "netflow_v1v5.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <span>

#include "flow.h"
#include "log.h"

namespace {

// The largest value a record's 32-bit counter can carry.
constexpr uint64_t M = 0xFFFFFFFF;

uint64_t chunks_for(uint64_t v) { return (v + M - 1) / M; }

// Share k of V spread over K chunks: floor(V / K) each, the first V mod K chunks one more, so
// the shares add up to V. Chunks from K on carry nothing.
uint64_t share(uint64_t v, uint64_t chunks, uint64_t k) {
    if (k >= chunks) return 0;
    return v / chunks + (k < v % chunks ? 1 : 0);
}

bool fits_32(const pfsync_state &s) {
    for (int d = 0; d < 2; d++)
        if (pf_word(s.packets[d][0]) != 0 || pf_word(s.bytes[d][0]) != 0) return false;
    return true;
}

constexpr size_t TEXT_LEN = 64;

void time_text(time_t t, char (&buf)[TEXT_LEN]) {
    struct tm tm;
    buf[0] = '\0';
    if (localtime_r(&t, &tm) != nullptr) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
}

// "address" or, for TCP and UDP, "address:port".
void endpoint_text(char (&buf)[TEXT_LEN], const pf_state_host &h, const pfsync_state &s) {
    format_pf_host(buf, sizeof buf, &h, s.af);
    if (s.proto == IPPROTO_TCP || s.proto == IPPROTO_UDP) {
        const size_t used = std::strlen(buf);
        std::snprintf(buf + used, sizeof buf - used, ":%d", wire::load_be16(h.port));
    }
}

// The six debug lines of one selected state. Counters and times are unsigned: a byte count of
// 2^31 or more must not show as negative; a state split into chunks shows its real totals.
void trace_state(const pfsync_state &s, const StateFlows &sf, const Now &now) {
    char ifname[sizeof s.ifname + 1] = {};
    std::memcpy(ifname, s.ifname, sizeof s.ifname);
    pf_state_host rt{};
    rt.addr = s.rt_addr;
    char gwy[TEXT_LEN], start_s[TEXT_LEN], now_s[TEXT_LEN], src_s[TEXT_LEN], dst_s[TEXT_LEN];
    format_pf_host(gwy, sizeof gwy, &rt, s.af);
    const time_t t = now.wall.tv_sec;
    time_text(t - static_cast<time_t>(sf.age_ms / 1000), start_s);
    time_text(t, now_s);
    endpoint_text(src_s, sf.flow[0].src, s);
    endpoint_text(dst_s, sf.flow[0].dst, s);
    const auto uptime = static_cast<uint32_t>(now.uptime_ms);

    logmsg(LOG_DEBUG, "IFACE %s", ifname);
    logmsg(LOG_DEBUG, "GWY %s", gwy);
    logmsg(LOG_DEBUG, "FLOW proto %d direction %d", s.proto, s.direction);
    logmsg(LOG_DEBUG, "\tstart %s(%u) finish %s(%u)", start_s,
           static_cast<uint32_t>(sf.flow[0].start_ms), now_s, uptime);
    // The state's 64-bit totals, once, whatever chunks of 32-bit records carry them.
    using ull = unsigned long long;
    logmsg(LOG_DEBUG, "\t%s -> %s %llu bytes %llu packets", src_s, dst_s, ull{sf.flow[0].bytes},
           ull{sf.flow[0].packets});
    logmsg(LOG_DEBUG, "\t%s -> %s %llu bytes %llu packets", dst_s, src_s, ull{sf.flow[1].bytes},
           ull{sf.flow[1].packets});
}

struct V1 {
    using Header = NF1_HEADER;
    using Record = NF1_FLOW;
    static constexpr uint16_t VERSION = 1;
    static constexpr size_t SLOTS = NF1_MAXFLOWS;
    static constexpr size_t SLOTS_IPV6 = NF1_MAXFLOWS;
};
struct V5 {
    using Header = NF5_HEADER;
    using Record = NF5_FLOW;
    static constexpr uint16_t VERSION = 5;
    static constexpr size_t SLOTS = NF5_MAXFLOWS;
    static constexpr size_t SLOTS_IPV6 = NF5_MAXFLOWS_IPV6;
};
template <class L>
constexpr size_t PACKET_SIZE = sizeof(typename L::Header) + L::SLOTS * sizeof(typename L::Record);
static_assert(PACKET_SIZE<V1> == 1168);
static_assert(PACKET_SIZE<V5> == 1464);

// v1 and v5 records agree in everything a flow fills in: the same offsets up to the ports, the
// protocol at 38, and nothing but zeros around it to the end.
static_assert(offsetof(NF1_FLOW, pad1) == offsetof(NF5_FLOW, pad1));
static_assert(offsetof(NF1_FLOW, protocol) == offsetof(NF5_FLOW, protocol));
static_assert(sizeof(NF1_FLOW) == sizeof(NF5_FLOW));

// The bytes of one field of a record laid at r, by its offset and width, checked when compiled.
template <size_t AT, size_t N, size_t SIZE>
std::span<uint8_t, N> field(std::span<uint8_t, SIZE> r) {
    return r.template subspan<AT, N>();
}
template <size_t N> void copy_into(std::span<uint8_t, N> to, std::span<const uint8_t, N> from) {
    std::copy(from.begin(), from.end(), to.begin());
}

// Writes f as a record with these counters into r, every byte of it: in place in the datagram,
// with no record built aside and copied in.
template <class R>
void write_record(std::span<uint8_t, sizeof(R)> r, const Flow &f, uint64_t packets,
                  uint64_t bytes) {
    copy_into(field<offsetof(R, src_ip), 4>(r), std::span(f.src.addr.addr8).template first<4>());
    copy_into(field<offsetof(R, dest_ip), 4>(r), std::span(f.dst.addr.addr8).template first<4>());
    wire::store_be32(field<offsetof(R, nexthop_ip), 4>(r), 0);
    // Indexes travel as 16 bits: the low half of what the lookup gives.
    wire::store_be16(field<offsetof(R, if_index_in), 2>(r), static_cast<uint16_t>(f.in_index));
    wire::store_be16(field<offsetof(R, if_index_out), 2>(r), static_cast<uint16_t>(f.out_index));
    wire::store_be32(field<offsetof(R, flow_packets), 4>(r), static_cast<uint32_t>(packets));
    wire::store_be32(field<offsetof(R, flow_octets), 4>(r), static_cast<uint32_t>(bytes));
    wire::store_be32(field<offsetof(R, flow_start), 4>(r), static_cast<uint32_t>(f.start_ms));
    wire::store_be32(field<offsetof(R, flow_finish), 4>(r), static_cast<uint32_t>(f.finish_ms));
    copy_into(field<offsetof(R, src_port), 2>(r), std::span(f.src.port));
    copy_into(field<offsetof(R, dest_port), 2>(r), std::span(f.dst.port));
    const auto tail = r.template subspan<offsetof(R, pad1)>();
    std::fill(tail.begin(), tail.end(), uint8_t{0});
    field<offsetof(R, protocol), 1>(r)[0] = f.proto;
}

template <class L> class NetflowV1V5 final : public Exporter {
  public:
    using Exporter::Exporter;

    void add_state(const pfsync_state &s) override {
        StateFlows sf;
        if (derive_flows(env_, s, FLOW_RULE_V1V5, sf) != PassOver::none) return;
        if (env_.exporting()) {
            if (fits_32(s))
                put_records(sf, sf.flow[0].packets, sf.flow[0].bytes, sf.flow[1].packets,
                            sf.flow[1].bytes);
            else
                put_chunks(sf);
        }
        if (env_.settings.verbose) trace_state(s, sf, env_.now);
    }

  private:
    void send_open() override {
        if (records_ > 0) send();
    }

    // Every datagram is filled to its last slot, record by record: a state's two records (and
    // the chunks of a large one) may be split over two datagrams, so that every full datagram
    // has one size and those of a flush leave in one segmented send. A full datagram goes out
    // when the next record finds it full (or at the flush), after the trace of the state that
    // filled it.
    void put(const Flow &f, uint64_t packets, uint64_t bytes) {
        if (records_ >= (env_.over_ipv6 ? L::SLOTS_IPV6 : L::SLOTS)) send();
        if (records_ == 0) {
            w_ = wire::Writer(packet_);
            w_.skip(sizeof(typename L::Header)); // written when the datagram is sent
        }
        const auto r = w_.skip(sizeof(typename L::Record));
        if (r.size() != sizeof(typename L::Record)) return; // cannot be: the slots fit
        write_record<typename L::Record>(r.template first<sizeof(typename L::Record)>(), f, packets,
                                         bytes);
        records_++;
    }

    // The records of one state, or of one chunk of it, with these counters; none for a way
    // without packets.
    void put_records(const StateFlows &sf, uint64_t p0, uint64_t b0, uint64_t p1, uint64_t b1) {
        if (p0 != 0) put(sf.flow[0], p0, b0);
        if (p1 != 0) put(sf.flow[1], p1, b1);
    }

    // A state whose counters do not all fit in 32 bits, as chunks of records. Each direction's
    // two counters are spread evenly over the chunks that direction needs: taking off whole
    // steps of M from every counter on its own would leave a chunk with bytes but no packets,
    // and no record is made without packets, so those bytes would be lost. A real state has at
    // least as many packets as chunks (a packet carries at most 65,535 bytes), so every chunk
    // that carries bytes carries packets too; a direction with more bytes than its packets'
    // records can carry (over M a packet: damaged or forged) is capped to what they carry.
    // The chunks beyond the first come out of the budget (ChunkBudget); what it cannot pay for
    // is capped too: the state goes out as the chunks it may have, its counters cut to what
    // they carry.
    void put_chunks(const StateFlows &sf) {
        const uint64_t allowed = 1 + env_.v1v5.chunk_budget.available(env_.now.uptime_ms);
        const uint64_t cap = allowed * M;
        uint64_t packets[2], bytes[2], need[2];
        uint64_t capped_at = UINT64_MAX; // the lowest limit a counter was cut to
        for (int d = 0; d < 2; d++) {
            const Flow &f = sf.flow[d];
            packets[d] = std::min(f.packets, cap);
            // A direction without packets makes no record (as when its counters fit), and so
            // needs no chunk.
            const uint64_t carried = f.packets == 0 ? 0 : std::min(f.packets, allowed) * M;
            bytes[d] = std::min(f.bytes, carried);
            if (f.packets > cap) capped_at = std::min(capped_at, cap);
            if (f.packets != 0 && f.bytes > carried) capped_at = std::min(capped_at, carried);
            need[d] = std::max(chunks_for(packets[d]), chunks_for(bytes[d]));
        }
        if (capped_at != UINT64_MAX) {
            env_.counters.capped++;
            // Forged frames can carry 255 of these: a few lines a second at most.
            const auto now = static_cast<int64_t>(env_.clock.mono_ms());
            if (env_.v1v5.capped_log.allow(now)) {
                if (auto h = env_.v1v5.capped_log.take_suppressed(now); h.count != 0)
                    logmsg(LOG_WARNING, SUPPRESSED_FORMAT, env_.v1v5.capped_log.text(), h.count,
                           h.seconds);
                logmsg(LOG_WARNING, "pfsync state counters above %llu, capped",
                       static_cast<unsigned long long>(capped_at));
            }
        }
        const uint64_t chunks = std::max(need[0], need[1]);
        env_.v1v5.chunk_budget.spend(chunks - 1);
        for (uint64_t k = 0; k < chunks; k++) {
            if (k > 0 && env_.stopping()) return; // a termination signal is heard between chunks
            put_records(sf, share(packets[0], need[0], k), share(bytes[0], need[0], k),
                        share(packets[1], need[1], k), share(bytes[1], need[1], k));
        }
    }

    // Sends the open datagram (records_ records). A datagram that could not be sent still spends
    // its v5 sequence numbers, so that the collector sees the gap.
    void send() {
        typename L::Header h{};
        wire::store_be16(h.version, L::VERSION);
        wire::store_be16(h.flows, static_cast<uint16_t>(records_));
        wire::store_be32(h.uptime_ms, static_cast<uint32_t>(env_.now.uptime_ms));
        wire::store_be32(h.time_sec, static_cast<uint32_t>(env_.now.wall.tv_sec));
        wire::store_be32(h.time_nanosec, static_cast<uint32_t>(env_.now.wall.tv_usec) * 1000);
        // -e tells exporters on one host apart at a collector; v5 has 8 bits for it.
        if constexpr (L::VERSION == 5) h.engine_id = static_cast<uint8_t>(env_.settings.source_id);
        std::memcpy(packet_, &h, sizeof h); // its flow sequence is written as it is sent
        DatagramFacts facts;
        facts.flows = records_;
        if (send_datagram(env_, *this, 0, w_.written(), facts)) count_sent(records_);
        records_ = 0;
    }

  public:
    // v5's flow sequence, given as the datagram is sent: the records of every datagram before it.
    void number(std::span<uint8_t> dgram, const DatagramFacts &facts) override {
        if constexpr (L::VERSION == 5) {
            wire::store_be32(dgram.subspan(offsetof(NF5_HEADER, flow_sequence)).first<4>(),
                             flow_sequence_);
            flow_sequence_ += facts.flows;
        }
    }

  private:
    // No zeroing of the whole buffer per datagram: the header and every record are written
    // whole, and nothing past the last record is sent.
    uint8_t packet_[PACKET_SIZE<L>];
    wire::Writer w_{packet_};
    unsigned records_ = 0;       // records in the open datagram
    uint32_t flow_sequence_ = 0; // records in every datagram numbered so far
};

} // namespace

std::unique_ptr<Exporter> make_netflow_v1(ExportEnv &env) {
    return std::make_unique<NetflowV1V5<V1>>(env);
}
std::unique_ptr<Exporter> make_netflow_v5(ExportEnv &env) {
    return std::make_unique<NetflowV1V5<V5>>(env);
}
