// tallyd's command line, start-up and capture loop.
#include "tallyd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "daemon.h"
#include "ifmap.h"
#include "instance.h"
#include "log.h"
#include "pidfile.h"
#include "sandbox.h"
#include "version.h"

namespace {

constexpr const char *DEFAULT_INTERFACE = "pfsync0";
constexpr const char *DEFAULT_USER = "tallyd";

// What the signal handlers reach: the capture loop's handle, for pcap_breakloop; the signal
// that asked the daemon to stop (0 while none has); a request for the summary line.
pcap_t *capture_handle = nullptr;
volatile std::sig_atomic_t exit_signal = 0;
volatile std::sig_atomic_t report_signal = 0;
// Written to by the handlers, so that a signal that comes between the loop's look at the flags
// and its poll still wakes the poll (the self-pipe).
int wake_pipe[2] = {-1, -1};

void wake_loop() {
    if (wake_pipe[1] >= 0) {
        const char c = 0;
        ssize_t n = write(wake_pipe[1], &c, 1); // full pipe: a wake-up is pending anyway
        (void)n;
    }
}

void drain_wake_pipe() {
    char buf[64];
    while (read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

// The filter program stays allocated for the life of the process.
struct bpf_program prog_c;

// daemon(3), but the process that was started leaves only once the background one says that
// its PID file is written (detached): a service manager (systemd's Type=forking) reads the file
// as soon as that process has exited. Returns the background process's end of the pipe, -1
// when there is none. As on the BSDs, a failed detach is not examined: the daemon then runs on
// in the foreground rather than not at all.
int detach() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        int ok = daemon(0, 0);
        (void)ok;
        return -1;
    }
    const pid_t child = fork();
    if (child > 0) {
        close(ready[1]);
        char c;
        ssize_t n;
        while ((n = read(ready[0], &c, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1) _exit(0);
        // It ended before it got that far: its status is the start's.
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    close(ready[0]);
    if (child < 0) {
        close(ready[1]);
        int ok = daemon(0, 0);
        (void)ok;
        return -1;
    }
    setsid();
    int ok = chdir("/");
    (void)ok;
    if (const int null = open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        for (int fd = 0; fd < 3; fd++)
            dup2(null, fd);
        if (null > 2) close(null);
    }
    return ready[1];
}

void detached(int ready) {
    if (ready < 0) return;
    const char c = 0;
    ssize_t n = write(ready, &c, 1);
    (void)n;
    close(ready);
}

[[noreturn]] void usage_exit(int status, const Settings &cfg) {
    usage(cfg);
    std::exit(status);
}

} // namespace

void usage(const Settings &cfg) {
    std::fprintf(stderr, "Usage: %s [options] [bpf_program]\n", "tallyd");
    std::fprintf(stderr, "ZEQ compile options :");
    std::fprintf(stderr, " %d Bits Counters", 64);
    std::fprintf(stderr, ", Internet Protocol Version 6");
    std::fprintf(stderr, ", Egress Templates");
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "  -i interface    Specify interface to listen on (default %s)\n",
                 DEFAULT_INTERFACE);
    std::fprintf(stderr, "  -n host:port    Send NetFlow datagrams to host on port (mandatory)\n");
    std::fprintf(stderr, "  -r pcap_file    Specify packet capture file to read\n");
    std::fprintf(stderr, "  -S direction    Generation flows for \"in\" or \"out\" bound states "
                         "(default any)\n");
    std::fprintf(stderr, "  -d              Don't daemonise\n");
    std::fprintf(stderr, "  -D              Debug mode: don't daemonise + verbosity\n");
    std::fprintf(stderr, "  -v              NetFlow export packet version (default %d)\n",
                 cfg.version);
    std::fprintf(stderr,
                 "  -m              Specify the number of minutes to periodly refresh V9 "
                 "templates (default %d) \n",
                 cfg.refresh_minutes);
    std::fprintf(stderr,
                 "  -p              Specify the number of export packets to periodly refresh V9 "
                 "templates (default %d) \n",
                 cfg.refresh_packets);
    std::fprintf(stderr,
                 "  -e              Specify the identity of the Exporter Observation Domain. "
                 "(default %d) \n",
                 cfg.source_id);
    std::fprintf(stderr, "  -M map_file     Take interface indexes from map_file, not the routing "
                         "table\n");
    std::fprintf(stderr, "  -Z user         Run as user once start-up is over (default %s)\n",
                 DEFAULT_USER);
    std::fprintf(stderr, "  -h              Display this help\n");
    std::fprintf(stderr, "  -V              Display the version and build properties\n");
    std::fprintf(stderr, "\n");
}

namespace {

// -V: the version and what is fixed when the daemon is built, on standard output.
void print_version() {
    std::printf("tallyd %s\n", TALLYD_VERSION);
    std::printf("pfsync version: %u\n", unsigned{PFSYNC_VERSION});
    std::printf("export versions (-v): %s\n", exporter_versions().c_str());
    std::printf("link types: %s\n", link_type_list().c_str());
    std::printf("sandbox: seccomp system-call allow-list, no capabilities, no new privileges\n");
}

} // namespace

// atoi reads optional white space, a sign and the digits up to the first other character, but a
// value outside int's range is undefined behaviour there. Here it saturates instead, so that
// "-v 4294967301" is refused as a huge number rather than wrapping round to 5.
int read_number(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long value = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        value = value * 10 + (*s - '0');
        if (value >= limit) {
            value = limit;
            break;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

bool split_hostport(char *arg, const char **host, const char **port) {
    char *h = arg;
    char *colon;
    if (arg[0] == '[') {
        // A bracketed host ends at its bracket, and only a colon may follow it: "[::1]" names
        // no port, however many colons it holds.
        char *close = std::strchr(arg, ']');
        if (close == nullptr || close[1] != ':') return false;
        *close = '\0';
        h = arg + 1;
        colon = close + 1;
    } else {
        // The last colon splits, so an unbracketed IPv6 address keeps all of its own colons.
        colon = std::strrchr(arg, ':');
        if (colon == nullptr) return false;
    }
    *colon = '\0';
    const char *p = colon + 1;
    // An empty host would make the resolver pick a local address on its own; refuse it.
    if (*h == '\0' || *p == '\0') return false;
    // A numeric port outside 1..65535 would be taken modulo 65536 by the resolver, or be 0.
    if (std::strspn(p, "0123456789") == std::strlen(p)) {
        long v = 0;
        for (const char *q = p; *q != '\0' && v <= 65535; q++)
            v = v * 10 + (*q - '0');
        if (v < 1 || v > 65535) return false;
    }
    *host = h;
    *port = p;
    return true;
}

Collector::~Collector() {
    if (addrs != nullptr) freeaddrinfo(addrs);
    std::free(text);
}

bool parse_hostport(const char *s, Collector &c) {
    char *copy = strdup(s);
    if (copy == nullptr) {
        std::fprintf(stderr, "Out of memory\n");
        std::exit(1);
    }
    const char *host = nullptr;
    const char *port = nullptr;
    if (!split_hostport(copy, &host, &port)) {
        std::free(copy);
        return false;
    }

    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    int err = getaddrinfo(host, port, &hints, &res);
    if (err != 0) {
        std::fprintf(stderr, "Address lookup failed: %s\n", gai_strerror(err));
        std::exit(1);
    }
    if (res == nullptr || res->ai_addr == nullptr) {
        std::fprintf(stderr, "No addresses found for %s:%s\n", host, port);
        std::exit(1);
    }
    std::free(copy);
    if (c.addrs != nullptr) freeaddrinfo(c.addrs);
    std::free(c.text);
    c.addrs = res;
    c.text = strdup(s);
    return true;
}

char *argv_join(int argc, char *const *argv) {
    char *ret = nullptr;
    size_t len = 0;
    for (int i = 0; i < argc; i++) {
        size_t arglen = std::strlen(argv[i]);
        size_t start = len + (i > 0 ? 1 : 0);
        len = start + arglen;
        char *grown = static_cast<char *>(std::realloc(ret, len + 1));
        if (grown == nullptr) {
            std::fprintf(stderr, "Memory allocation failed.\n");
            std::exit(1);
        }
        ret = grown;
        if (i > 0) ret[start - 1] = ' ';
        std::memcpy(ret + start, argv[i], arglen + 1);
    }
    return ret;
}

// Opens the live capture as pcap_open_live would, with the ring sized for bursts. Linux's
// TPACKET_V3 ring packs frames into blocks and hands a block over when it is full or when the
// read time-out has passed since its first frame: 10 ms keeps a lone message on a quiet link
// prompt (with a time-out of 0 it would wait for a full block indefinitely), and costs one
// wake-up per block instead of immediate mode's one per frame, whose ring holds one
// snapshot-sized slot per frame (35 frames in the default 2 MiB). Failures read as
// pcap_open_live's own.
constexpr int LIVE_TIMEOUT_MS = 10;
constexpr int LIVE_BUFFER = 32 << 20;

static pcap_t *open_live(const char *dev, char *ebuf) {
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
static void lock_capture(pcap_t *p) {
    int one = 1;
    if (setsockopt(pcap_fileno(p), SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof one) < 0) {
        std::fprintf(stderr, "setsockopt(SO_LOCK_FILTER) failed: %s\n", std::strerror(errno));
        std::exit(1);
    }
}

// Opens a capture file as pcap_open_offline would ("-" is standard input), but a pipe or other
// stream unbuffered: the loop waits for such a source with poll, which must not miss frames
// that stdio has already read ahead into its buffer.
static pcap_t *open_file(const char *capfile, char *ebuf) {
    FILE *f = std::strcmp(capfile, "-") == 0 ? stdin : std::fopen(capfile, "rb");
    if (f == nullptr) {
        std::snprintf(ebuf, PCAP_ERRBUF_SIZE, "%s: %s", capfile, std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && !S_ISREG(st.st_mode)) std::setvbuf(f, nullptr, _IONBF, 0);
    pcap_t *p = pcap_fopen_offline(f, ebuf);
    if (p == nullptr && f != stdin) std::fclose(f);
    return p;
}

void setup_packet_capture(Daemon &d, const char *dev, const char *capfile, const char *bpf_prog) {
    char ebuf[PCAP_ERRBUF_SIZE];
    ebuf[0] = '\0';
    pcap_t *p;
    if (dev != nullptr) {
        p = open_live(dev, ebuf);
        if (p == nullptr) {
            std::fprintf(stderr, "pcap_open_live: %s\n", ebuf);
            std::exit(1);
        }
    } else {
        p = open_file(capfile, ebuf);
        if (p == nullptr) {
            std::fprintf(stderr, "pcap_open_offline(%s): %s\n", capfile, ebuf);
            std::exit(1);
        }
    }
    const int dlt = pcap_datalink(p);
    d.link = find_link_type(dlt);
    if (d.link == nullptr) {
        const char *name = pcap_datalink_val_to_name(dlt);
        std::fprintf(stderr, "Link type %s (%d) is not supported; tallyd reads %s\n",
                     name != nullptr ? name : "unknown", dlt, link_type_list().c_str());
        pcap_close(p);
        std::exit(1);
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
            if (pcap_compile(p, &alone, bpf_prog, 1, 0) == -1) {
                std::fprintf(stderr, "pcap_compile(\"%s\"): %s\n", bpf_prog, pcap_geterr(p));
                std::exit(1);
            }
            pcap_freecode(&alone);
        }
        if (pcap_compile(p, &prog_c, filter.c_str(), 1, 0) == -1) {
            std::fprintf(stderr, "pcap_compile(\"%s\"): %s\n", bpf_prog != nullptr ? bpf_prog : "",
                         pcap_geterr(p));
            std::exit(1);
        }
        if (pcap_setfilter(p, &prog_c) == -1) {
            std::fprintf(stderr, "pcap_setfilter: %s\n", pcap_geterr(p));
            std::exit(1);
        }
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
    if (!d.link_watch.open(dev, now)) {
        std::fprintf(stderr, "Couldn't watch interface %s: %s\n", dev, std::strerror(errno));
        std::exit(1);
    }
    // libpcap has just opened it, so it exists: without an answer, its index and a type that
    // any interface matches will do.
    if (now.index == 0) {
        now.index = static_cast<int>(if_nametoindex(dev));
        now.up = true;
    }
    d.follow = dev;
    d.link_state = now;
    d.link_type_at_start = now.type;
    d.link_bound = now.index;
    d.link_up = now.up;
}

namespace {

// The capture passes frames again once the interface that has the name is up and the capture
// is bound to it: after a flap at once, after a new interface once the rebinder has bound it.
void set_link_up(Daemon &d) {
    const bool up =
        d.link_state.index != 0 && d.link_state.up && d.link_bound == d.link_state.index;
    if (d.link_up && !up) {
        d.env.counters.link_down++;
        logmsg(LOG_WARNING, "Interface %s went down", d.follow);
    } else if (!d.link_up && up) {
        d.env.counters.link_up++;
        logmsg(LOG_INFO, "Interface %s is up again", d.follow);
    }
    d.link_up = up;
}

void take_link_state(Daemon &d, const LinkState &now) {
    // Another interface under the name: the rebinder captures it only if it is of the kind the
    // decoder reads.
    if (now.index != 0 && now.index != d.link_state.index && d.link_type_at_start != 0 &&
        now.type != d.link_type_at_start)
        logmsg(LOG_WARNING, "Interface %s came back of another type (%u): not captured", d.follow,
               static_cast<unsigned>(now.type));
    // Gone: the kernel has unbound the capture from it.
    if (now.index == 0) d.link_bound = 0;
    d.link_state = now;
    set_link_up(d);
}

void take_rebind_notes(Daemon &d) {
    RebindNote n;
    while (d.rebinder.next(n)) {
        // What the rebinder acted on was announced to the daemon before it could say so: read
        // first, so that an older announcement cannot undo the note.
        follow_link(d);
        switch (n.kind) {
        case RebindNote::Kind::bound:
            d.link_bound = n.index;
            set_link_up(d);
            break;
        case RebindNote::Kind::bind_failed:
            logmsg(LOG_WARNING, "Interface %s: bind: %s", d.follow, std::strerror(n.err));
            break;
        case RebindNote::Kind::promisc_failed:
            logmsg(LOG_WARNING, "Interface %s: promiscuous mode: %s", d.follow,
                   std::strerror(n.err));
            break;
        case RebindNote::Kind::ended:
            logmsg(LOG_ERR,
                   "Interface %s: the rebinder has ended: a new interface under the "
                   "name is not captured",
                   d.follow);
            break;
        default:
            break;
        }
    }
}

} // namespace

void follow_link(Daemon &d) {
    if (d.follow == nullptr) return;
    LinkState now;
    while (d.link_watch.next(now))
        take_link_state(d, now);
}

int connsock(const Collector &c) {
    // Every address of the name in turn, until one connects; the last failure is the one told.
    const char *what = "socket";
    int err = 0;
    for (const addrinfo *ai = c.addrs; ai != nullptr; ai = ai->ai_next) {
        int s = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s == -1) {
            what = "socket";
            err = errno;
            continue;
        }
        if (connect(s, ai->ai_addr, ai->ai_addrlen) == 0) return s;
        what = "connect";
        err = errno;
        close(s);
    }
    std::fprintf(stderr, "%s() error: %s\n", what, std::strerror(err));
    std::exit(1);
}

// Runs asynchronously, so it only records the signal and asks libpcap to leave its loop (both
// async-signal-safe); the loop logs the notice once it has seen the flag. The exporters look at
// the flag between datagrams, so even a frame of many records is left within a moment.
void sighand_exit(int signum) {
    int saved_errno = errno;
    exit_signal = signum;
    if (capture_handle != nullptr) pcap_breakloop(capture_handle);
    wake_loop();
    errno = saved_errno;
}

// SIGUSR1 and SIGHUP: the summary line, written from the loop; the daemon runs on. Installed
// with SA_RESTART, so that a read of a capture from a pipe is not cut short by it (libpcap would
// take that for a damaged file); the live loop's poll returns all the same.
static void sighand_report(int) {
    int saved_errno = errno;
    report_signal = 1;
    wake_loop();
    errno = saved_errno;
}

static void install_signal_handlers() {
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGHUP})
        sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = 0; // no SA_RESTART: a capture read or poll blocked in the kernel must come back
    sa.sa_handler = sighand_exit;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = sighand_report;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

void log_summary(Daemon &d) {
    const Counters &c = d.env.counters;
    const RouteStats &r = d.env.route.stats();
    uint64_t drops = 0;
    struct pcap_stat ps {};
    if (d.live && pcap_stats(d.pcap, &ps) == 0) drops = uint64_t{ps.ps_drop} + ps.ps_ifdrop;
    char link[256] = "";
    size_t used = 0;
    for (size_t k = 1; k < static_cast<size_t>(LinkSkip::count_); k++) {
        const int n = std::snprintf(link + used, sizeof link - used, " %s=%llu",
                                    link_skip_name(static_cast<LinkSkip>(k)),
                                    static_cast<unsigned long long>(c.link_skipped[k]));
        if (n < 0 || static_cast<size_t>(n) >= sizeof link - used) break;
        used += static_cast<size_t>(n);
    }
    using ull = unsigned long long;
    uint64_t template_datagrams = 0; // kept per collector only
    for (const CollectorOut &o : d.env.collectors)
        template_datagrams += o.counters.template_datagrams;
    logmsg(LOG_INFO,
           "summary frames=%llu%s other_version=%llu runt_header=%llu empty=%llu "
           "not_deletion=%llu runt_records=%llu messages=%llu states=%llu skipped_af=%llu "
           "skipped_direction=%llu skipped_silent=%llu capped=%llu flows=%llu datagrams=%llu "
           "template_datagrams=%llu send_failed=%llu flows_lost=%llu pending_errors=%llu "
           "lookups_kernel=%llu lookups_kept=%llu lookups_failed=%llu drops=%llu lookups_map=%llu "
           "lookups_unmapped=%llu link_down=%llu link_up=%llu",
           ull{c.frames}, link, ull{c.other_version}, ull{c.runt_header}, ull{c.empty},
           ull{c.not_deletion}, ull{c.runt_records}, ull{c.messages}, ull{c.states},
           ull{c.skipped_af}, ull{c.skipped_direction}, ull{c.skipped_silent}, ull{c.capped},
           ull{c.flows}, ull{c.datagrams}, ull{template_datagrams}, ull{c.send_failed},
           ull{c.flows_lost}, ull{c.pending_errors}, ull{r.asked_kernel}, ull{r.answered_kept},
           ull{r.no_socket}, ull{drops}, ull{r.answered_map}, ull{r.map_uncovered},
           ull{c.link_down}, ull{c.link_up});
    // With several collectors the sums above are followed by each one's own counts.
    if (d.env.collectors.size() > 1)
        for (const CollectorOut &o : d.env.collectors)
            logmsg(LOG_INFO,
                   "collector %s flows=%llu datagrams=%llu template_datagrams=%llu "
                   "send_failed=%llu flows_lost=%llu pending_errors=%llu",
                   o.label, ull{o.counters.flows}, ull{o.counters.datagrams},
                   ull{o.counters.template_datagrams}, ull{o.counters.send_failed},
                   ull{o.counters.flows_lost}, ull{o.counters.pending_errors});
}

namespace {

enum class LoopEnd { eof, signal, error, fatal };

// Frames handed over per pcap_dispatch. Between batches the loop hears signals and the kernel's
// route announcements, and sends what is open before it can wait. A regular file never makes
// it wait, so its batches are long; a pipe can, so its frames are taken one at a time and the
// open datagram goes out whenever nothing more is waiting in it.
constexpr int LIVE_BATCH = 64;
constexpr int FILE_BATCH = 256;

void take_report(Daemon &d) {
    if (report_signal == 0) return;
    report_signal = 0;
    d.exporter->flush();
    log_summary(d);
    stats_write(d);
}

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

LoopEnd run_file(Daemon &d) {
    auto *user = reinterpret_cast<u_char *>(&d);
    FILE *f = pcap_file(d.pcap);
    const int fd = f != nullptr ? fileno(f) : -1;
    struct stat st {};
    const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    for (;;) {
        if (exit_signal != 0) return LoopEnd::signal;
        take_report(d);
        if (regular || !readable_now(fd)) {
            d.exporter->flush();
            report_held_warnings(d);
            check_lookups(d);
            // A pipe with nothing in it: wait here, where a signal is heard at once, and the
            // route announcements are read as they come.
            if (!regular) {
                pollfd p[3] = {{fd, POLLIN, 0},
                               {wake_pipe[0], POLLIN, 0},
                               {d.env.route.announce_fd(), POLLIN, 0}};
                const int n = poll(p, 3, report_held_warnings(d) ? 1000 : -1);
                if (p[1].revents != 0) drain_wake_pipe();
                if (p[2].revents != 0) d.env.route.on_announce();
                if (n <= 0 || p[0].revents == 0) continue;
            }
        }
        // Route announcements up to now are read before the batch's lookups.
        d.env.route.on_announce();
        d.env.route.maintain(); // table reads happen here, never inside packet_cb
        const int r = pcap_dispatch(d.pcap, regular ? FILE_BATCH : 1, packet_cb, user);
        if (d.fatal_status >= 0) return LoopEnd::fatal;
        // A termination signal that cut a read from a pipe short is a signal, not damage.
        if (exit_signal != 0) return LoopEnd::signal;
        if (r == PCAP_ERROR_BREAK) continue;
        if (r == PCAP_ERROR) return LoopEnd::error;
        if (r == 0) return LoopEnd::eof;
    }
}

// The pending error of the capture socket, read (which clears it) before libpcap sees it: a link
// that goes down leaves ENETDOWN there, on which libpcap would ask the interface's flags with
// an ioctl that the sandbox refuses. The link announcements tell the loop what happened.
void take_capture_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
}

LoopEnd run_live(Daemon &d) {
    auto *user = reinterpret_cast<u_char *>(&d);
    const int cap_fd = pcap_get_selectable_fd(d.pcap);
    for (;;) {
        if (exit_signal != 0) return LoopEnd::signal;
        take_report(d);
        d.exporter->flush(); // nothing waits in an open datagram while the loop sleeps
        check_lookups(d);
        // Warnings held back are counted in a line once their burst is over, so the loop looks
        // again within a second while there are any.
        int timeout = report_held_warnings(d) ? 1000 : -1;
        const int stats_in = stats_tick(d);
        if (stats_in >= 0 && (timeout < 0 || stats_in < timeout)) timeout = stats_in;
        // poll leaves out the entries of a negative descriptor.
        pollfd fds[5] = {{cap_fd, POLLIN, 0},
                         {wake_pipe[0], POLLIN, 0},
                         {d.env.route.announce_fd(), POLLIN, 0},
                         {d.link_watch.fd(), POLLIN, 0},
                         {d.rebinder.fd(), POLLIN, 0}};
        if (poll(fds, 5, timeout) < 0) {
            if (errno == EINTR) continue;
            logmsg(LOG_ERR, "poll: %s", std::strerror(errno));
            return LoopEnd::error;
        }
        if (fds[1].revents != 0) drain_wake_pipe();
        if (fds[3].revents != 0) follow_link(d);
        if (fds[4].revents != 0) take_rebind_notes(d);
        if ((fds[0].revents & POLLERR) != 0 && d.follow != nullptr) {
            take_capture_error(cap_fd);
            fds[0].revents &= static_cast<short>(~POLLERR);
        }
        if (fds[0].revents == 0) {
            if (fds[2].revents != 0) d.env.route.on_announce();
            continue;
        }
        // Route announcements up to now are read before the batch's lookups.
        d.env.route.on_announce();
        d.env.route.maintain(); // table reads happen here, never inside packet_cb
        // Frames ready, or an error that libpcap's own read reports in its words.
        const uint64_t downs = d.env.counters.link_down;
        const int r = pcap_dispatch(d.pcap, LIVE_BATCH, packet_cb, user);
        if (d.fatal_status >= 0) return LoopEnd::fatal;
        if (r == PCAP_ERROR) {
            // The link went down between the loop's look at the socket and libpcap's own: the
            // announcement of it is queued by then.
            follow_link(d);
            if (d.follow != nullptr && (!d.link_up || d.env.counters.link_down != downs)) continue;
            return LoopEnd::error;
        }
    }
}

} // namespace

int tallyd_main(int argc, char **argv) {
    const char *dev = nullptr;
    const char *capfile = nullptr;
    const char *map_file = nullptr;
    int dontfork_flag = 0;
    const char *user = DEFAULT_USER;
    std::vector<std::unique_ptr<Collector>> collectors;
    static Daemon d; // lives until the process ends: atexit clean-ups may run after main
    Settings &cfg = d.env.settings;
    // First of all, so that a summary request while the capture is still being opened (a pipe
    // that has not yet delivered its file header) does not end the process by default.
    install_signal_handlers();

    // The leading '+' stops glibc from permuting: the filter words after the first non-option
    // stay in order and are never read as options.
    int ch;
    while ((ch = getopt(argc, argv, "+hVdDi:n:r:S:v:m:p:e:M:Z:")) != -1) {
        switch (ch) {
        case 'h':
            usage(cfg);
            return 0;
        case 'V':
            print_version();
            return 0;
        case 'D':
            d.env.settings.verbose = 1;
            dontfork_flag = 1;
            break;
        case 'd':
            dontfork_flag = 1;
            break;
        case 'i':
        case 'r':
            if (dev != nullptr || capfile != nullptr) {
                std::fprintf(stderr, "Packet source already specified.\n\n");
                usage_exit(1, cfg);
            }
            if (ch == 'i') {
                dev = optarg;
            } else {
                capfile = optarg;
                dontfork_flag = 1;
            }
            break;
        case 'n':
            if (!parse_hostport(optarg, *collectors.emplace_back(std::make_unique<Collector>()))) {
                std::fprintf(stderr, "Invalid -n argument.\n");
                usage_exit(1, cfg);
            }
            break;
        case 'S':
            if (strcasecmp(optarg, "any") == 0) {
                cfg.direction = PF_INOUT;
            } else if (strcasecmp(optarg, "in") == 0) {
                cfg.direction = PF_IN;
            } else if (strcasecmp(optarg, "out") == 0) {
                cfg.direction = PF_OUT;
            } else {
                usage(cfg);
                return 0;
            }
            break;
        case 'v':
            cfg.version = read_number(optarg);
            if (find_exporter(cfg.version) == nullptr) {
                std::fprintf(stderr, "Invalid NetFlow version\n");
                std::exit(1);
            }
            break;
        case 'm': {
            int n = read_number(optarg);
            if (n >= 0) cfg.refresh_minutes = n;
            break;
        }
        case 'p': {
            int n = read_number(optarg);
            if (n >= 1) cfg.refresh_packets = n;
            break;
        }
        case 'e':
            cfg.source_id = read_number(optarg);
            break;
        case 'M':
            map_file = optarg; // the last -M wins
            break;
        case 'Z':
            user = optarg;
            break;
        default:
            std::fprintf(stderr, "Invalid commandline option.\n");
            usage_exit(1, cfg);
        }
    }

    // Read once, before anything is opened and while a relative name still means what the
    // operator meant (the daemon changes to / when it detaches).
    if (map_file != nullptr) {
        auto map = std::make_unique<InterfaceMap>();
        std::string error;
        if (!map->load(map_file, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        d.env.route.use_map(std::move(map));
    }

    if (dev == nullptr && capfile == nullptr) dev = DEFAULT_INTERFACE;
    // Looked up while the user database can still be read; a missing user stops the start here.
    SandboxPlan plan;
    if (sandbox_prepare(user, plan) != 0) std::exit(1);
    char *bpf_prog = argv_join(argc - optind, argv + optind);

    setup_packet_capture(d, dev, capfile, bpf_prog);
    capture_handle = d.pcap;
    d.exporter = find_exporter(cfg.version)(d.env);
    d.env.stop = &exit_signal;

    for (const auto &c : collectors)
        connect_collector(d.env, *c);
    if (collectors.empty()) {
        std::fprintf(stderr, "No export target defined\n");
        if (cfg.verbose == 0) std::exit(1);
    }

    // A second daemon on this interface for one of these collectors is refused before it
    // detaches, whatever its name or mode (after the PID file's own refusal): every flow would
    // reach the collector twice.
    // LOG_NDELAY: the log socket exists before the sandbox, which makes no new files.
    if (dontfork_flag != 0) {
        if (dev != nullptr) claim_capture(d, dev);
        openlog(program_invocation_short_name, LOG_PID | LOG_PERROR | LOG_NDELAY, LOG_DAEMON);
    } else {
        // Locked before detaching, so that a second instance is refused where the
        // operator sees it; any other failure is only a warning, after detaching.
        int pidfile_errno = 0;
        if (pidfile_lock(nullptr) == -1) {
            if (errno == EWOULDBLOCK) {
                pidfile_print_holder(stderr);
                std::exit(1);
            }
            // A file or directory that others control would let them claim the name or block
            // every start: refused where the operator sees it.
            if (errno == EPERM || errno == EMLINK) {
                std::fprintf(stderr, "Couldn't write pidfile: %s\n", pidfile_strerror(errno));
                std::exit(1);
            }
            pidfile_errno = errno;
        }
        if (dev != nullptr) claim_capture(d, dev);
        const int ready = detach();
        openlog(program_invocation_short_name, LOG_PID, LOG_DAEMON);
        if (pidfile_errno == 0 && pidfile_write() == -1) pidfile_errno = errno;
        if (pidfile_errno != 0)
            logmsg(LOG_WARNING, "Couldn't write pidfile: %s", std::strerror(pidfile_errno));
        detached(ready);
        closelog();
        openlog(program_invocation_short_name, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    }

    claim_listen(d);
    if (dev != nullptr) stats_open(d, dev);
    log_startup(d, dev != nullptr ? dev : capfile, bpf_prog,
                plan.user.switch_user ? user : nullptr);

    // The announcement socket is opened while the daemon may still size its buffer beyond the
    // usual limit. The last step of start-up is the sandbox: nothing after it opens a file.
    d.env.route.open_announcements();
    // The capture's re-binding is the rebinder's, outside the sandbox that follows.
    if (d.follow != nullptr) {
        char why[160];
        if (!d.rebinder.start(pcap_fileno(d.pcap), d.follow, d.link_type_at_start, &plan.user, why,
                              sizeof why)) {
            logmsg(LOG_ERR, "Couldn't start the interface rebinder: %s", why);
            std::exit(1);
        }
    }
    if (d.live) plan.capture_fd = pcap_fileno(d.pcap);
    for (const CollectorOut &o : d.env.collectors)
        plan.export_fds.push_back(o.sock);
    if (d.stats.fd >= 0) plan.file_fds.push_back(d.stats.fd);
    plan.pidfile_fd = pidfile_fd();
    plan.verbose = cfg.verbose != 0;
    if (sandbox_enter(plan) != 0) std::exit(1);

    if (d.live)
        d.env.clock.start_live();
    else
        d.env.clock.start_replay();
    const LoopEnd end = d.live ? run_live(d) : run_file(d);
    d.exporter->flush();
    report_held_warnings(d, true);
    stats_write(d); // the last counts stay in the file
    switch (end) {
    case LoopEnd::signal:
        logmsg(LOG_INFO, "%s exiting on signal %d", "tallyd", static_cast<int>(exit_signal));
        log_summary(d);
        std::exit(0); // a clean stop: the exit-time clean-up removes the PID file
    case LoopEnd::error:
        logmsg(LOG_ERR, "pcap_dispatch: %s", pcap_geterr(d.pcap));
        log_summary(d);
        std::exit(1);
    case LoopEnd::fatal:
        log_summary(d);
        std::exit(d.fatal_status);
    case LoopEnd::eof:
        break;
    }
    logmsg(LOG_NOTICE, "Exiting on pcap EOF");
    log_summary(d);
    std::exit(0);
}
