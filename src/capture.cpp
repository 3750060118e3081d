// SPDX-License-Identifier: BSD-2-Clause
// The capture: a live socket with a ring sized for bursts or a capture file, its link type, the
// kernel filter with the operator's expression, and the following of a named interface's link.
#include "capture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "daemon.h"
#include "log.h"

namespace {

// The filter program stays allocated for the life of the process.
struct bpf_program capture_filter;

// Opens the live capture as pcap_open_live would, with the ring sized for bursts. Linux's
// TPACKET_V3 ring packs frames into blocks and hands a block over when it is full or when the
// read time-out has passed since its first frame: 10 ms keeps a lone message on a quiet link
// prompt (with a time-out of 0 it would wait for a full block indefinitely), and costs one
// wake-up per block instead of immediate mode's one per frame, whose ring holds one
// snapshot-sized slot per frame (35 frames in the default 2 MiB). Failures read as
// pcap_open_live's own.
constexpr int LIVE_TIMEOUT_MS = 10;
constexpr int LIVE_BUFFER = 32 << 20;

pcap_t *open_live(const char *dev, char *ebuf) {
    pcap_t *p = pcap_create(dev, ebuf);
    if (p == nullptr) return nullptr;
    int status = pcap_set_snaplen(p, static_cast<int>(link_snaplen()));
    if (status == 0) status = pcap_set_promisc(p, 1);
    if (status == 0) status = pcap_set_timeout(p, LIVE_TIMEOUT_MS);
    if (status == 0) status = pcap_set_buffer_size(p, LIVE_BUFFER);
    if (status == 0) status = pcap_activate(p);
    if (status >= 0) return p; // warnings (promiscuous mode unsupported...) are not fatal
    if (status == PCAP_ERROR)
        std::snprintf(ebuf, PCAP_ERRBUF_SIZE, "%s: %.*s", dev, PCAP_ERRBUF_SIZE - 3,
                      pcap_geterr(p));
    else if (status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
             status == PCAP_ERROR_PROMISC_PERM_DENIED)
        std::snprintf(ebuf, PCAP_ERRBUF_SIZE, "%s: %s (%.*s)", dev, pcap_statustostr(status),
                      PCAP_ERRBUF_SIZE - 6, pcap_geterr(p));
    else
        std::snprintf(ebuf, PCAP_ERRBUF_SIZE, "%s: %s", dev, pcap_statustostr(status));
    pcap_close(p);
    return nullptr;
}

// Freezes the live descriptor's filter, so that nothing running as the daemon can widen or
// remove it later.
void lock_capture(pcap_t *p) {
    int one = 1;
    if (setsockopt(pcap_fileno(p), SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof one) < 0)
        fatal("setsockopt(SO_LOCK_FILTER) failed");
}

// Opens a capture file as pcap_open_offline would ("-" is standard input), but a pipe or other
// stream unbuffered: the loop waits for such a source with poll, which must not miss frames
// that stdio has already read ahead into its buffer.
pcap_t *open_file(const char *capfile, char *ebuf) {
    FILE *f = std::strcmp(capfile, "-") == 0 ? stdin : std::fopen(capfile, "rb");
    if (f == nullptr) {
        std::snprintf(ebuf, PCAP_ERRBUF_SIZE, "%s: %s", capfile, std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    // A regular file is read through a large buffer: stdio's own is the file's block size (4
    // KiB), which made the reads a quarter of a file run's time. The buffer lives as long as the
    // file, which stays open until the daemon exits.
    static char file_buffer[1 << 20];
    if (fstat(fileno(f), &st) == 0 && !S_ISREG(st.st_mode))
        std::setvbuf(f, nullptr, _IONBF, 0);
    else if (S_ISREG(st.st_mode))
        std::setvbuf(f, file_buffer, _IOFBF, sizeof file_buffer);
    pcap_t *p = pcap_fopen_offline(f, ebuf);
    if (p == nullptr && f != stdin) std::fclose(f);
    return p;
}

} // namespace

void setup_packet_capture(Daemon &d, const char *dev, const char *capfile, const char *bpf_prog) {
    char ebuf[PCAP_ERRBUF_SIZE];
    ebuf[0] = '\0';
    pcap_t *p;
    if (dev != nullptr) {
        p = open_live(dev, ebuf);
        if (p == nullptr) fatalx("pcap_open_live: %s", ebuf);
    } else {
        p = open_file(capfile, ebuf);
        if (p == nullptr) fatalx("pcap_open_offline(%s): %s", capfile, ebuf);
    }
    const int dlt = pcap_datalink(p);
    d.link = find_link_type(dlt);
    if (d.link == nullptr) {
        const char *name = pcap_datalink_val_to_name(dlt);
        pcap_close(p);
        fatalx("Link type %s (%d) is not supported; tallyd reads %s",
               name != nullptr ? name : "unknown", dlt, link_type_list().c_str());
    }
    // On links that carry pfsync inside IP, the kernel keeps everything else away; the
    // operator's expression narrows that further.
    std::string filter;
    if (d.link->in_ip)
        filter = kernel_filter(*d.link, bpf_prog);
    else if (bpf_prog != nullptr)
        filter = bpf_prog;
    if (!filter.empty() || bpf_prog != nullptr) {
        // The operator's expression on its own first: one that compiles only inside the
        // wrapper (such as "ip) or (ip") would close its parenthesis and widen the filter.
        if (bpf_prog != nullptr && d.link->in_ip) {
            struct bpf_program alone;
            if (pcap_compile(p, &alone, bpf_prog, 1, 0) == -1)
                fatalx("pcap_compile(\"%s\"): %s", bpf_prog, pcap_geterr(p));
            pcap_freecode(&alone);
        }
        if (pcap_compile(p, &capture_filter, filter.c_str(), 1, 0) == -1)
            fatalx("pcap_compile(\"%s\"): %s", bpf_prog != nullptr ? bpf_prog : "", pcap_geterr(p));
        if (pcap_setfilter(p, &capture_filter) == -1) fatalx("pcap_setfilter: %s", pcap_geterr(p));
    }
    if (dev != nullptr) lock_capture(p);
    d.pcap = p;
    d.live = dev != nullptr;
    if (d.live && std::strcmp(dev, "any") != 0) follow_interface(d, dev);
}

// The live capture stays on one packet socket for the life of the daemon, bound to the named
// interface: a new socket could not be opened once the privileges are gone. A link that goes
// down and up again needs nothing (the kernel stops and resumes the socket's frames); a link
// deleted and created again under the name has a new index, and the rebinder binds the socket
// to that (the daemon itself never binds it again). Its kernel filter, the filter's lock and
// the ring belong to the socket and stay.
void follow_interface(Daemon &d, const char *dev) {
    LinkState now;
    if (!d.follow.watch.open(dev, now)) fatal("Couldn't watch interface %s", dev);
    // libpcap has just opened it, so it exists: without an answer, its index and a type that
    // any interface matches will do.
    if (now.index == 0) {
        now.index = static_cast<int>(if_nametoindex(dev));
        now.up = true;
    }
    d.follow.name = d.follow.watch.name(); // the name it has now, through renames
    d.follow.state = now;
    d.follow.type_at_start = now.type;
    d.follow.bound = now.index;
    d.follow.up = now.up;
}

namespace {

// The capture passes frames again once the interface that has the name is up and the capture
// is bound to it: after a flap at once, after a new interface once the rebinder has bound it.
void set_link_up(Daemon &d) {
    const bool up =
        d.follow.state.index != 0 && d.follow.state.up && d.follow.bound == d.follow.state.index;
    if (d.follow.up && !up) {
        d.env.counters.link_down++;
        logmsg(LOG_WARNING, "Interface %s went down", d.follow.name);
    } else if (!d.follow.up && up) {
        d.env.counters.link_up++;
        logmsg(LOG_INFO, "Interface %s is up again", d.follow.name);
    }
    d.follow.up = up;
}

void take_link_state(Daemon &d, const LinkState &now) {
    // Another interface under the name: the rebinder captures it only if it is of the kind the
    // decoder reads.
    if (now.index != 0 && now.index != d.follow.state.index && d.follow.type_at_start != 0 &&
        now.type != d.follow.type_at_start)
        logmsg(LOG_WARNING, "Interface %s came back of another type (%u): not captured",
               d.follow.name, static_cast<unsigned>(now.type));
    // The capture is bound to the interface, whatever its name: it goes on.
    if (now.renamed)
        logmsg(LOG_INFO, "Interface %s was renamed %s: still captured",
               d.follow.watch.renamed_from(), d.follow.name);
    // Gone: the kernel has unbound the capture from it.
    if (now.index == 0) d.follow.bound = 0;
    d.follow.state = now;
    set_link_up(d);
}

} // namespace

// ---- Frames the capture never had -----------------------------------------------------------

// The kernel hands a frame to a packet socket bound to an interface only while that socket is
// hooked to it: it is unhooked as the link goes down and hooked again once the link is up, after
// the interface itself takes frames again; a frame that comes in between reaches the interface
// and no capture of it (measured: the daemon reads every frame its socket is given, yet misses
// several frames at each flap under a steady stream, as does every socket bound to it). A
// socket bound to every interface is hooked to none of them and never unhooked: with the
// capture's own filter behind a test of the interface index, it counts every frame the capture
// should have had. It is never read; its buffer fills and the kernel counts what it drops, which
// is all it needs.
void count_link_frames(Daemon &d) {
    if (d.follow.name == nullptr || d.follow.bound == 0 || !d.live) return;
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    std::vector<sock_filter> prog = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(d.follow.bound), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    for (u_int i = 0; i < capture_filter.bf_len; i++) {
        const bpf_insn &in = capture_filter.bf_insns[i];
        sock_filter f{in.code, in.jt, in.jf, in.k};
        // A byte of each frame is all a count needs.
        if (f.code == (BPF_RET | BPF_K) && f.k != 0) f.k = 1;
        prog.push_back(f);
    }
    if (capture_filter.bf_len == 0) prog.push_back(BPF_STMT(BPF_RET | BPF_K, 1));
    const sock_fprog fp{static_cast<unsigned short>(prog.size()), prog.data()};
    const int one = 1, small = 1;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    // Filtered and locked before it is hooked: it never holds a frame of another interface.
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): sockets take a sockaddr
        bind(fd, reinterpret_cast<const sockaddr *>(&sll), sizeof sll) != 0) {
        close(fd);
        return;
    }
    d.link_count.fd = fd;
    // Both counts from here on.
    tpacket_stats st{};
    socklen_t len = sizeof st;
    (void)getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len);
    struct pcap_stat ps {};
    if (pcap_stats(d.pcap, &ps) == 0) d.link_count.last_recv = ps.ps_recv;
}

void take_link_count(Daemon &d) {
    LinkCount &c = d.link_count;
    if (c.fd < 0) return;
    // The counter first: a frame counted by it is in the capture's count read after it, so the
    // difference never counts a frame the capture did have.
    tpacket_stats st{};
    socklen_t len = sizeof st;
    if (getsockopt(c.fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return;
    c.seen += st.tp_packets; // with those its full buffer dropped
    struct pcap_stat ps {};
    if (pcap_stats(d.pcap, &ps) != 0) return;
    c.captured += static_cast<uint32_t>(ps.ps_recv - c.last_recv); // libpcap's count wraps
    c.last_recv = ps.ps_recv;
    if (c.seen > c.captured)
        d.env.counters.link_missed = std::max(d.env.counters.link_missed, c.seen - c.captured);
}

void take_rebind_notes(Daemon &d) {
    RebindNote n;
    while (d.rebinder.next(n)) {
        // What the rebinder acted on was announced to the daemon before it could say so: read
        // first, so that an older announcement cannot undo the note.
        follow_link(d);
        switch (n.kind) {
        case RebindNote::Kind::bound:
            // The count is of the first interface's frames: it ends with what it has found.
            if (n.index != d.follow.bound && d.link_count.fd >= 0) {
                take_link_count(d);
                close(d.link_count.fd);
                d.link_count.fd = -1;
            }
            d.follow.bound = n.index;
            set_link_up(d);
            break;
        case RebindNote::Kind::bind_failed:
            logmsg(LOG_WARNING, "Interface %s: bind: %s", d.follow.name, std::strerror(n.err));
            break;
        case RebindNote::Kind::promisc_failed:
            logmsg(LOG_WARNING, "Interface %s: promiscuous mode: %s", d.follow.name,
                   std::strerror(n.err));
            break;
        case RebindNote::Kind::ended:
            logmsg(LOG_ERR,
                   "Interface %s: the rebinder has ended: a new interface under the "
                   "name is not captured",
                   d.follow.name);
            break;
        default:
            break;
        }
    }
}

void follow_link(Daemon &d) {
    if (d.follow.name == nullptr) return;
    LinkState now;
    while (d.follow.watch.next(now))
        take_link_state(d, now);
}
