// SPDX-License-Identifier: BSD-2-Clause
// tallyd's command line: the options, the -n argument and its addresses, the filter's words.
#include "cmdline.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include "daemon.h"
#include "exporters.h"
#include "log.h"
#include "version.h"

namespace {

constexpr const char *DEFAULT_INTERFACE = "pfsync0";
constexpr const char *DEFAULT_USER = "tallyd";

[[noreturn]] void usage_exit(int status, const Settings &cfg) {
    usage(cfg);
    std::exit(status);
}

} // namespace

void usage(const Settings &cfg, FILE *out) {
    std::fprintf(out, "Usage: %s [options] [bpf_program]\n", "tallyd");
    std::fprintf(out, "ZEQ compile options :");
    std::fprintf(out, " %d Bits Counters", 64);
    std::fprintf(out, ", Internet Protocol Version 6");
    std::fprintf(out, ", Egress Templates");
    std::fprintf(out, "\n");
    std::fprintf(out, "  -i interface    Specify interface to listen on (default %s)\n",
                 DEFAULT_INTERFACE);
    std::fprintf(out, "  -n host:port    Send NetFlow datagrams to host on port (mandatory)\n");
    std::fprintf(out, "  -r pcap_file    Specify packet capture file to read\n");
    std::fprintf(out, "  -S direction    Generation flows for \"in\" or \"out\" bound states "
                      "(default any)\n");
    std::fprintf(out, "  -d              Don't daemonise\n");
    std::fprintf(out, "  -D              Debug mode: don't daemonise + verbosity\n");
    std::fprintf(out, "  -v              NetFlow export packet version (default %d)\n",
                 cfg.version);
    std::fprintf(out,
                 "  -m              Specify the number of minutes to periodly refresh V9 "
                 "templates (default %d) \n",
                 cfg.refresh_minutes);
    std::fprintf(out,
                 "  -p              Specify the number of export packets to periodly refresh V9 "
                 "templates (default %d) \n",
                 cfg.refresh_packets);
    std::fprintf(out,
                 "  -e              Specify the identity of the Exporter Observation Domain. "
                 "(default %d) \n",
                 cfg.source_id);
    std::fprintf(out, "  -I              V9 egress records carry their counters in IN_BYTES and "
                      "IN_PKTS\n");
    std::fprintf(out, "  -M map_file     Take interface indexes from map_file, not the routing "
                      "table\n");
    std::fprintf(out, "  -Z user         Run as user once start-up is over (default %s)\n",
                 DEFAULT_USER);
    std::fprintf(out, "  -U              One send per datagram (no segmented sends)\n");
    std::fprintf(out, "  -h              Display this help\n");
    std::fprintf(out, "  -V              Display the version and build properties\n");
    std::fprintf(out, "\n");
}

namespace {

// -V: the version and what is fixed when the daemon is built, on standard output.
void print_version() {
    std::printf("tallyd %s\n", TALLYD_VERSION);
    std::printf("pfsync version: %u\n", unsigned{PFSYNC_VERSION});
    std::printf("export versions (-v): %s\n", exporter_versions().c_str());
    std::printf("link types: %s\n", link_type_list().c_str());
    std::printf("sandbox: seccomp system-call allow-list, Landlock where the kernel has it, no "
                "capabilities, no new privileges\n");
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

int read_option_number(char opt, const char *arg, const char *below, int least, bool &taken) {
    const int n = read_number(arg);
    taken = below == nullptr || n >= least;
    const bool negative = *arg == '-';
    const char *digits = arg + (*arg == '+' || negative);
    const size_t count = std::strspn(digits, "0123456789");
    const char *what = nullptr;
    if (count == 0 || digits[count] != '\0') {
        what = "is not wholly a number";
    } else {
        // read_number saturates: a value beyond int's range reads as INT_MAX or INT_MIN.
        const char *significant = digits + std::strspn(digits, "0");
        long long v = 0;
        for (const char *q = significant; *q != '\0' && v <= INT_MAX + 1LL; q++)
            v = v * 10 + (*q - '0');
        if (v > (negative ? INT_MAX + 1LL : INT_MAX)) what = "is out of range";
    }
    if (what != nullptr && taken)
        std::fprintf(stderr, "Option -%c '%s' %s: read as %d\n", opt, arg, what, n);
    else if (what != nullptr)
        std::fprintf(stderr,
                     "Option -%c '%s' %s (read as %d) and is ignored: %s must be %d or more\n", opt,
                     arg, what, n, below, least);
    else if (!taken)
        std::fprintf(stderr, "Option -%c '%s' is ignored: %s must be %d or more\n", opt, arg, below,
                     least);
    return n;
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
    if (copy == nullptr) fatalx("Out of memory");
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
    if (err != 0) fatalx("Address lookup failed: %s", gai_strerror(err));
    if (res == nullptr || res->ai_addr == nullptr)
        fatalx("No addresses found for %s:%s", host, port);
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
        if (grown == nullptr) fatalx("Memory allocation failed.");
        ret = grown;
        if (i > 0) ret[start - 1] = ' ';
        std::memcpy(ret + start, argv[i], arglen + 1);
    }
    return ret;
}

bool parse_command_line(int argc, char **argv, Settings &cfg, CommandLine &args) {
    args.user = DEFAULT_USER;
    // The leading '+' stops glibc from permuting: the filter words after the first non-option
    // stay in order and are never read as options.
    int opt;
    bool taken;
    for (;;) {
        // glibc's getopt would read "--help" as the options '-', 'h'...: the two long words
        // are taken here, where getopt begins a word (never inside a word of options, as an
        // option's argument, after "--" or among the filter's words).
        if (optind < argc && std::strcmp(argv[optind], "--help") == 0) {
            usage(cfg, stdout);
            return false;
        }
        if (optind < argc && std::strcmp(argv[optind], "--version") == 0) {
            print_version();
            return false;
        }
        if ((opt = getopt(argc, argv, "+hVdDIUi:n:r:S:v:m:p:e:M:Z:")) == -1) break;
        switch (opt) {
        case 'h':
            usage(cfg);
            return false;
        case 'V':
            print_version();
            return false;
        case 'D':
            cfg.verbose = 1;
            args.foreground = true;
            break;
        case 'd':
            args.foreground = true;
            break;
        case 'i':
        case 'r':
            if (args.dev != nullptr || args.capfile != nullptr) {
                std::fprintf(stderr, "Packet source already specified.\n\n");
                usage_exit(1, cfg);
            }
            if (opt == 'i') {
                args.dev = optarg;
            } else {
                args.capfile = optarg;
                args.foreground = true;
            }
            break;
        case 'n':
            // A datagram records which collectors get it whole in one 64-bit mask.
            if (args.collectors.size() == MAX_COLLECTORS) {
                std::fprintf(stderr, "Too many collectors: at most %zu -n options.\n",
                             MAX_COLLECTORS);
                usage_exit(1, cfg);
            }
            if (!parse_hostport(optarg,
                                *args.collectors.emplace_back(std::make_unique<Collector>()))) {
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
                return false;
            }
            break;
        case 'v':
            // A version refused needs no word on how its text was read.
            if (find_exporter(read_number(optarg)) == nullptr) fatalx("Invalid NetFlow version");
            cfg.version = read_option_number('v', optarg, nullptr, 0, taken);
            break;
        case 'm': {
            int n = read_option_number('m', optarg, "minutes", 0, taken);
            if (taken) cfg.refresh_minutes = n;
            break;
        }
        case 'p': {
            int n = read_option_number('p', optarg, "packets", 1, taken);
            if (taken) cfg.refresh_packets = n;
            break;
        }
        case 'e':
            cfg.source_id = read_option_number('e', optarg, nullptr, 0, taken);
            break;
        case 'I':
            cfg.egress_in = true;
            break;
        case 'M':
            args.map_file = optarg; // the last -M wins
            break;
        case 'Z':
            args.user = optarg;
            break;
        case 'U':
            cfg.one_send_each = true;
            break;
        default:
            std::fprintf(stderr, "Invalid commandline option.\n");
            usage_exit(1, cfg);
        }
    }
    if (args.dev == nullptr && args.capfile == nullptr) args.dev = DEFAULT_INTERFACE;
    args.filter_argc = argc - optind;
    args.filter_argv = argv + optind;
    return true;
}
