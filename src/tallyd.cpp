// tallyd's command line, start-up and capture loop.
#include "tallyd.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <netdb.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "log.h"
#include "pidfile.h"
#include "sandbox.h"

// Run-time settings (see tallyd.h); the command line sets them before any capture starts.
uint32_t export_version = 5;
int direction = PF_INOUT;
int verbose_flag = 0;
int source_id = 0;
int refresh_minutes_interval = 30;
int refresh_packets_interval = 1000;
int netflow_socket = -1;
struct timeval start_time = {0, 0};
uint32_t flows_exported = 0;

static void wall_clock(struct timeval *tv) { gettimeofday(tv, nullptr); }
clock_fn tallyd_clock = wall_clock;

namespace {

constexpr const char *DEFAULT_INTERFACE = "pfsync0";

// The capture loop's handle, for the termination handler's pcap_breakloop.
pcap_t *capture_handle = nullptr;
// The signal that asked the daemon to stop; 0 while none has.
volatile std::sig_atomic_t exit_signal = 0;

// The filter program stays allocated for the life of the process.
struct bpf_program prog_c;

[[noreturn]] void usage_exit(int status) {
    usage();
    std::exit(status);
}

} // namespace

void usage() {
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
                 static_cast<int>(export_version));
    std::fprintf(stderr,
                 "  -m              Specify the number of minutes to periodly refresh V9 "
                 "templates (default %d) \n",
                 refresh_minutes_interval);
    std::fprintf(stderr,
                 "  -p              Specify the number of export packets to periodly refresh V9 "
                 "templates (default %d) \n",
                 refresh_packets_interval);
    std::fprintf(stderr,
                 "  -e              Specify the identity of the Exporter Observation Domain. "
                 "(default %d) \n",
                 source_id);
    std::fprintf(stderr, "  -h              Display this help\n");
    std::fprintf(stderr, "\n");
}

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
    // The last colon splits, so an unbracketed IPv6 address keeps all of its own colons.
    char *colon = std::strrchr(arg, ':');
    if (colon == nullptr || colon[1] == '\0') return false;
    *colon = '\0';
    char *h = arg;
    size_t hostlen = std::strlen(h);
    if (hostlen >= 2 && h[0] == '[' && h[hostlen - 1] == ']') {
        h[hostlen - 1] = '\0';
        ++h;
    }
    // An empty host would make the resolver pick a local address on its own; refuse it.
    if (*h == '\0') return false;
    *host = h;
    *port = colon + 1;
    return true;
}

void parse_hostport(const char *s, struct sockaddr *addr, socklen_t *len) {
    char *copy = strdup(s);
    if (copy == nullptr) {
        std::fprintf(stderr, "Out of memory\n");
        std::exit(1);
    }
    const char *host = nullptr;
    const char *port = nullptr;
    if (!split_hostport(copy, &host, &port)) {
        std::fprintf(stderr, "Invalid -n argument.\n");
        usage_exit(1);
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
    if (res->ai_addrlen > sizeof(struct sockaddr_storage)) {
        std::fprintf(stderr, "Address too long\n");
        std::exit(1);
    }
    std::memcpy(addr, res->ai_addr, res->ai_addrlen);
    *len = res->ai_addrlen;
    freeaddrinfo(res);
    std::free(copy);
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

// Opens the live capture as pcap_open_live would, but in immediate mode: with a read time-out
// of 0 Linux's packet ring hands over nothing until a whole block has filled, and a quiet
// firewall's deletions would wait there indefinitely. Failures read as pcap_open_live's own.
static pcap_t *open_live(const char *dev, char *ebuf) {
    pcap_t *p = pcap_create(dev, ebuf);
    if (p == nullptr) return nullptr;
    int status = pcap_set_snaplen(p, static_cast<int>(PFSYNC_MAXLEN));
    if (status == 0) status = pcap_set_promisc(p, 1);
    if (status == 0) status = pcap_set_timeout(p, 0);
    if (status == 0) status = pcap_set_immediate_mode(p, 1);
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
#ifdef BIOCLOCK
    if (ioctl(pcap_fileno(p), BIOCLOCK) < 0) {
        std::fprintf(stderr, "ioctl(BIOCLOCK) failed: %s\n", std::strerror(errno));
        std::exit(1);
    }
#elif defined(SO_LOCK_FILTER)
    int one = 1;
    if (setsockopt(pcap_fileno(p), SOL_SOCKET, SO_LOCK_FILTER, &one, sizeof one) < 0) {
        std::fprintf(stderr, "setsockopt(SO_LOCK_FILTER) failed: %s\n", std::strerror(errno));
        std::exit(1);
    }
#else
#error "no way to lock a capture descriptor on this platform"
#endif
}

void setup_packet_capture(pcap_t **pcap, const char *dev, const char *capfile,
                          const char *bpf_prog) {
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
        p = pcap_open_offline(capfile, ebuf); // "-" reads standard input
        if (p == nullptr) {
            std::fprintf(stderr, "pcap_open_offline(%s): %s\n", capfile, ebuf);
            std::exit(1);
        }
    }
    if (bpf_prog != nullptr) {
        if (pcap_compile(p, &prog_c, bpf_prog, 1, 0) == -1) {
            std::fprintf(stderr, "pcap_compile(\"%s\"): %s\n", bpf_prog, pcap_geterr(p));
            std::exit(1);
        }
        if (pcap_setfilter(p, &prog_c) == -1) {
            std::fprintf(stderr, "pcap_setfilter: %s\n", pcap_geterr(p));
            std::exit(1);
        }
    }
    if (dev != nullptr) lock_capture(p);
    *pcap = p;
}

int connsock(const struct sockaddr_storage *addr, socklen_t len) {
    int s = socket(addr->ss_family, SOCK_DGRAM, 0);
    if (s == -1) {
        std::fprintf(stderr, "socket() error: %s\n", std::strerror(errno));
        std::exit(1);
    }
    if (connect(s, reinterpret_cast<const struct sockaddr *>(addr), len) == -1) {
        std::fprintf(stderr, "connect() error: %s\n", std::strerror(errno));
        std::exit(1);
    }
    return s;
}

// Runs asynchronously, so it only records the signal and asks libpcap to leave its loop (both
// async-signal-safe); the main flow logs the notice once the loop has returned, after the frame
// in hand has been handled.
void sighand_exit(int signum) {
    int saved_errno = errno;
    exit_signal = signum;
    if (capture_handle != nullptr) pcap_breakloop(capture_handle);
    errno = saved_errno;
}

static void install_exit_handlers() {
    struct sigaction sa {};
    sa.sa_handler = sighand_exit;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sa.sa_flags = 0; // no SA_RESTART: a capture read blocked in the kernel must come back
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

[[noreturn]] static void exit_on_signal() {
    logmsg(LOG_INFO, "%s exiting on signal %d", "tallyd", static_cast<int>(exit_signal));
    _exit(0); // no exit-time clean-up: the PID file stays
}

int tallyd_main(int argc, char **argv) {
    const char *dev = nullptr;
    const char *capfile = nullptr;
    int dontfork_flag = 0;
    struct sockaddr_storage dest {};
    socklen_t destlen = 0;

    // The leading '+' stops glibc from permuting: the filter words after the first non-option
    // stay in order and are never read as options.
    int ch;
    while ((ch = getopt(argc, argv, "+hdDi:n:r:S:v:m:p:e:")) != -1) {
        switch (ch) {
        case 'h':
            usage();
            return 0;
        case 'D':
            verbose_flag = 1;
            dontfork_flag = 1;
            break;
        case 'd':
            dontfork_flag = 1;
            break;
        case 'i':
        case 'r':
            if (dev != nullptr || capfile != nullptr) {
                std::fprintf(stderr, "Packet source already specified.\n\n");
                usage_exit(1);
            }
            if (ch == 'i') {
                dev = optarg;
            } else {
                capfile = optarg;
                dontfork_flag = 1;
            }
            break;
        case 'n':
            parse_hostport(optarg, reinterpret_cast<struct sockaddr *>(&dest), &destlen);
            break;
        case 'S':
            if (strcasecmp(optarg, "any") == 0) {
                direction = PF_INOUT;
            } else if (strcasecmp(optarg, "in") == 0) {
                direction = PF_IN;
            } else if (strcasecmp(optarg, "out") == 0) {
                direction = PF_OUT;
            } else {
                usage();
                return 0;
            }
            break;
        case 'v':
            export_version = static_cast<uint32_t>(read_number(optarg));
            if (export_version != 1 && export_version != 5 && export_version != 9) {
                std::fprintf(stderr, "Invalid NetFlow version\n");
                std::exit(1);
            }
            break;
        case 'm': {
            int n = read_number(optarg);
            if (n >= 0) refresh_minutes_interval = n;
            break;
        }
        case 'p': {
            int n = read_number(optarg);
            if (n >= 1) refresh_packets_interval = n;
            break;
        }
        case 'e':
            source_id = read_number(optarg);
            break;
        default:
            std::fprintf(stderr, "Invalid commandline option.\n");
            usage_exit(1);
        }
    }

    if (dev == nullptr && capfile == nullptr) dev = DEFAULT_INTERFACE;
    char *bpf_prog = argv_join(argc - optind, argv + optind);

    setup_packet_capture(&capture_handle, dev, capfile, bpf_prog);

    if (dest.ss_family != 0) {
        netflow_socket = connsock(&dest, destlen);
    } else {
        std::fprintf(stderr, "No export target defined\n");
        if (verbose_flag == 0) std::exit(1);
    }

    // LOG_NDELAY: the log socket exists before the sandbox, which makes no new files.
    if (dontfork_flag != 0) {
        openlog(program_invocation_short_name, LOG_PID | LOG_PERROR | LOG_NDELAY, LOG_DAEMON);
    } else {
        // [pidfile] Locked before detaching, so that a second instance is refused where the
        // operator sees it; any other failure is only a warning, after detaching.
        int pidfile_errno = 0;
        if (pidfile_lock(nullptr) == -1) {
            if (errno == EWOULDBLOCK) {
                pidfile_print_holder(stderr);
                std::exit(1);
            }
            pidfile_errno = errno;
        }
        // As on the BSDs, a failed detach is not examined: the daemon then runs on in the
        // foreground rather than not at all.
        int detached = daemon(0, 0);
        (void)detached;
        openlog(program_invocation_short_name, LOG_PID, LOG_DAEMON);
        if (pidfile_errno == 0 && pidfile_write() == -1) pidfile_errno = errno;
        if (pidfile_errno != 0)
            logmsg(LOG_WARNING, "Couldn't write pidfile: %s", std::strerror(pidfile_errno));
        closelog();
        openlog(program_invocation_short_name, LOG_PID | LOG_NDELAY, LOG_DAEMON);
        install_exit_handlers();
    }

    if (dev != nullptr)
        logmsg(LOG_NOTICE, "%s listening on %s", program_invocation_short_name, dev);

    // [sandbox] The last step of start-up: nothing after it opens a file.
    if (sandbox_enter() != 0) std::exit(1);

    tallyd_clock(&start_time);
    int r = pcap_loop(capture_handle, -1, packet_cb, nullptr);
    if (exit_signal != 0) exit_on_signal();
    if (r == -1) {
        logmsg(LOG_ERR, "pcap_dispatch: %s", pcap_geterr(capture_handle));
        std::exit(1);
    }
    if (r == 0) logmsg(LOG_NOTICE, "Exiting on pcap EOF");
    std::exit(0);
}
