// Collectors by address, the claim on interface and collector, the start-up line, the stats file.
#include "instance.h"
#include "version.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cmdline.h"
#include "daemon.h"
#include "log.h"
#include "pidfile.h"
#include "version.h"

const char *tallyd_version() { return TALLYD_VERSION; }

int collector_socket(const Collector &c) {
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
    fatalx("%s() error: %s", what, std::strerror(err));
}

void connect_collector(ExportEnv &env, const Collector &c) {
    const int fd = collector_socket(c);
    CollectorOut &o = env.collectors.emplace_back();
    o.sock = fd;
    o.name = c.text;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Numeric only: an IPv6 address with its scope at the most, and a port number.
    char host[80] = "", port[16] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0 &&
        getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        std::snprintf(o.peer, sizeof o.peer, ss.ss_family == AF_INET6 ? "[%s]:%s" : "%s:%s", host,
                      port);
        std::snprintf(o.label, sizeof o.label, "%s (%s)", c.text, host);
        sockaddr_in6 a6{};
        std::memcpy(&a6, &ss, sizeof a6);
        if (ss.ss_family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) env.over_ipv6 = true;
    } else {
        std::snprintf(o.label, sizeof o.label, "%s", c.text);
    }
    for (size_t k = 0; k + 1 < env.collectors.size(); k++)
        if (o.peer[0] != '\0' && std::strcmp(env.collectors[k].peer, o.peer) == 0)
            fatalx("Collectors %s and %s are the same address, %s", env.collectors[k].name, o.name,
                   o.peer);
}

namespace {

// The pid of the process that made the claim at name, 0 when it cannot be told.
pid_t claim_holder(const sockaddr_un &a, socklen_t len) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    pid_t pid = 0;
    ucred cred{};
    socklen_t cl = sizeof cred;
    if (connect(s, reinterpret_cast<const sockaddr *>(&a), len) == 0 &&
        getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0)
        pid = cred.pid;
    close(s);
    return pid;
}

} // namespace

void claim_capture(Daemon &d, const char *dev) {
    for (const CollectorOut &o : d.env.collectors) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Abstract: the name starts with a NUL byte and is not NUL-terminated.
        const int n =
            std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "tallyd %s to %s", dev, o.peer);
        if (n < 0) continue;
        const size_t used = std::min(static_cast<size_t>(n), sizeof a.sun_path - 2);
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + used);
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            std::fprintf(stderr, "Couldn't claim %s for %s: %s\n", dev, o.peer,
                         std::strerror(errno));
            continue;
        }
        if (bind(s, reinterpret_cast<const sockaddr *>(&a), len) == 0) {
            d.claims.push_back(s); // held open until the process ends
            continue;
        }
        const int e = errno;
        close(s);
        if (e != EADDRINUSE) {
            std::fprintf(stderr, "Couldn't claim %s for %s: %s\n", dev, o.peer, std::strerror(e));
            continue;
        }
        const pid_t holder = claim_holder(a, len);
        if (holder > 0)
            fatalx("%s: another tallyd (pid %ld) already captures on %s for %s; every flow would "
                   "reach it twice",
                   program_invocation_short_name, static_cast<long>(holder), dev, o.peer);
        fatalx("%s: another tallyd already captures on %s for %s; every flow would reach it twice",
               program_invocation_short_name, dev, o.peer);
    }
}

// A daemon that meets a claim bound but not yet listening (its holder is starting) is refused
// all the same, only without the pid.
void claim_listen(const Daemon &d) {
    for (const int s : d.claims)
        (void)listen(s, 1);
}

namespace {

const char *export_name(int version) {
    switch (version) {
    case 1:
        return "NetFlow v1";
    case 5:
        return "NetFlow v5";
    case 9:
        return "NetFlow v9";
    default:
        return "IPFIX";
    }
}

} // namespace

void log_startup(const Daemon &d, const char *source, const char *bpf_prog, const char *as_user) {
    std::string to;
    for (const CollectorOut &o : d.env.collectors) {
        if (!to.empty()) to += ", ";
        to += o.peer[0] != '\0' ? o.peer : o.name;
    }
    if (to.empty()) to = "no collector";
    std::string filter = "none";
    if (bpf_prog != nullptr && *bpf_prog != '\0') filter = std::string("\"") + bpf_prog + "\"";
    char user[64];
    const uid_t uid = geteuid();
    if (as_user != nullptr)
        std::snprintf(user, sizeof user, "%s", as_user);
    else if (const passwd *pw = getpwuid(uid); pw != nullptr)
        std::snprintf(user, sizeof user, "%s", pw->pw_name);
    else
        std::snprintf(user, sizeof user, "uid %lu", static_cast<unsigned long>(uid));
    if (std::strcmp(source, "-") == 0) source = "standard input";
    // -D sends each datagram as it is finished, to trace it, and -U one by one too.
    const bool segmented = d.env.settings.verbose == 0 && !d.env.settings.one_send_each;
    logmsg(LOG_NOTICE, "%s %s %s (link type %s); tallyd %s, %s to %s, filter %s, user %s, %s",
           program_invocation_short_name, d.live ? "listening on" : "reading", source, d.link->name,
           tallyd_version(), export_name(d.env.settings.version), to.c_str(), filter.c_str(), user,
           segmented ? "segmented sends" : "one send per datagram");
}

// ---- The stats file ---------------------------------------------------------------------------

namespace {

// A label value with Prometheus's escapes (backslash, double quote, newline).
void put_label_value(std::string &out, const char *v) {
    for (; *v != '\0'; v++) {
        if (*v == '\\' || *v == '"')
            out += '\\', out += *v;
        else if (*v == '\n')
            out += "\\n";
        else
            out += *v;
    }
}

struct Writer {
    std::string &out;
    const std::string &source;

    void family(const char *name, const char *help) {
        out += "# HELP tallyd_";
        out += name;
        out += "_total ";
        out += help;
        out += "\n# TYPE tallyd_";
        out += name;
        out += "_total counter\n";
    }
    // One sample; extra is one more label (key, value) or null.
    void sample(const char *name, uint64_t v, const char *key = nullptr,
                const char *value = nullptr) {
        out += "tallyd_";
        out += name;
        out += "_total{";
        if (key != nullptr) {
            out += key;
            out += "=\"";
            put_label_value(out, value);
            out += "\",";
        }
        out += "interface=\"";
        put_label_value(out, source.c_str());
        out += "\",version=\"";
        put_label_value(out, tallyd_version());
        out += "\"} ";
        // Every value in a field of its own, of the width of the largest, and never across a
        // page boundary: the content's layout is the same at every rewrite.
        const size_t room = STATS_PAGE - out.size() % STATS_PAGE;
        if (room < STATS_VALUE_WIDTH) out.append(room, ' ');
        char num[32];
        std::snprintf(num, sizeof num, "%*" PRIu64 "\n", static_cast<int>(STATS_VALUE_WIDTH), v);
        out += num;
    }
    void counter(const char *name, const char *help, uint64_t v) {
        family(name, help);
        sample(name, v);
    }
};

} // namespace

void stats_text(const Daemon &d, std::string &out) {
    out.clear();
    const Counters &c = d.env.counters;
    const RouteStats &r = d.env.route.stats();
    Writer w{out, d.stats.source};
    w.counter("frames", "Frames read from the capture.", c.frames);
    w.family("link_skipped", "Frames of the sync network that carry no pfsync, by cause.");
    for (size_t k = 1; k < LINK_SKIP_COUNT; k++)
        w.sample("link_skipped", c.link_skipped[k], "cause",
                 link_skip_name(static_cast<LinkSkip>(k)));
    w.counter("other_version", "pfsync messages of another version, skipped.", c.other_version);
    w.counter("runt_header", "Messages shorter than a pfsync header.", c.runt_header);
    w.counter("empty", "Messages that announce no records.", c.empty);
    w.counter("not_deletion", "Messages of another action than a deletion.", c.not_deletion);
    w.counter("runt_records", "Messages that announce records beyond the captured bytes.",
              c.runt_records);
    w.counter("messages", "Deletion messages taken.", c.messages);
    w.counter("states", "State records in them.", c.states);
    w.counter("skipped_af", "States of an address family the export version cannot carry.",
              c.skipped_af);
    w.counter("skipped_direction", "States the -S setting leaves out.", c.skipped_direction);
    w.counter("skipped_silent", "States without a packet either way.", c.skipped_silent);
    w.counter("capped", "States whose counters were capped for the 32-bit versions.", c.capped);
    struct PerCollector {
        const char *name, *help;
        uint64_t CollectorCounters::*field;
    };
    static constexpr PerCollector PER[] = {
        {"flows", "Flow records in datagrams sent.", &CollectorCounters::flows},
        {"datagrams", "Datagrams sent.", &CollectorCounters::datagrams},
        {"template_datagrams", "Datagrams sent with the templates (v9, IPFIX).",
         &CollectorCounters::template_datagrams},
        {"send_failed", "Datagrams whose send failed.", &CollectorCounters::send_failed},
        {"flows_lost", "Flow records in datagrams whose send failed.",
         &CollectorCounters::flows_lost},
        {"pending_errors", "Socket errors (ICMP answers) read from the export socket.",
         &CollectorCounters::pending_errors},
    };
    for (const PerCollector &p : PER) {
        w.family(p.name, p.help);
        for (const CollectorOut &o : d.env.collectors)
            w.sample(p.name, o.counters.*p.field, "collector", o.name);
    }
    w.counter("lookups_kernel", "Interface lookups answered by the kernel.", r.asked_kernel);
    w.counter("lookups_kept", "Interface lookups answered from kept answers.", r.answered_kept);
    w.counter("lookups_failed", "Interface lookups that could not ask the kernel.", r.no_socket);
    uint64_t drops = 0;
    struct pcap_stat ps {};
    if (d.live && d.pcap != nullptr && pcap_stats(d.pcap, &ps) == 0)
        drops = uint64_t{ps.ps_drop} + ps.ps_ifdrop;
    w.counter("drops", "Frames the kernel dropped before the capture read them.", drops);
    w.counter("lookups_map", "Interface lookups answered by a line of the interface map.",
              r.answered_map);
    w.counter("lookups_unmapped", "Interface lookups that no line of the interface map covered.",
              r.map_uncovered);
    w.counter("link_down", "Times the capture interface went down or away.", c.link_down);
    w.counter("link_up", "Times the capture interface came back and was captured again.",
              c.link_up);
}

void stats_open(Daemon &d, const char *dev) {
    StatsFile &f = d.stats;
    f.source = dev;
    char dir[sizeof f.path];
    int n = pidfile_dir(nullptr, dir, sizeof dir);
    if (n >= 0 && static_cast<size_t>(n) < sizeof dir)
        n = std::snprintf(f.path, sizeof f.path, "%s/%s.prom", dir, program_invocation_short_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof f.path) {
        logmsg(LOG_WARNING, "Couldn't open stats file: %s", std::strerror(ENAMETOOLONG));
        return;
    }
    // As the PID file: no link followed, no FIFO waited on, a regular file only.
    const int fd = open(f.path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        logmsg(LOG_WARNING, "Couldn't open stats file %s: %s", f.path, std::strerror(errno));
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        logmsg(LOG_WARNING, "Couldn't open stats file %s: %s", f.path, std::strerror(EINVAL));
        close(fd);
        return;
    }
    // A daemon of the same name on another interface writes it already: leave it that one's.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        logmsg(LOG_WARNING, "Stats file %s is written by another process; this one writes none",
               f.path);
        close(fd);
        return;
    }
    if (ftruncate(fd, 0) != 0 || fchmod(fd, 0644) != 0) {
        logmsg(LOG_WARNING, "Couldn't open stats file %s: %s", f.path, std::strerror(errno));
        close(fd);
        return;
    }
    f.fd = fd;
    f.text.reserve(8192);
    stats_write(d);
}

// One pwrite of the whole content at offset 0, over a content of the very same layout: every
// value sits in a fixed field that no page boundary cuts. The kernel copies a write page by
// page, without a lock that readers take, so a read that meets a rewrite may have some pages of
// each; it still reads whole lines, every counter the value of one rewrite or the other. The
// length never changes, so nothing is truncated either.
void stats_write(Daemon &d) {
    StatsFile &f = d.stats;
    if (f.fd < 0) return;
    stats_text(d, f.text);
    f.next_ms = d.env.clock.mono_ms() + STATS_PERIOD_MS;
    const ssize_t n = pwrite(f.fd, f.text.data(), f.text.size(), 0);
    if (n < 0 || static_cast<size_t>(n) != f.text.size()) {
        if (!f.write_failed)
            logmsg(LOG_WARNING, "Couldn't write stats file %s: %s", f.path,
                   std::strerror(n < 0 ? errno : ENOSPC));
        f.write_failed = true;
        return;
    }
    f.write_failed = false;
}

int stats_tick(Daemon &d) {
    StatsFile &f = d.stats;
    if (f.fd < 0) return -1;
    uint64_t now = d.env.clock.mono_ms();
    if (now >= f.next_ms) {
        stats_write(d);
        now = d.env.clock.mono_ms();
    }
    return f.next_ms > now ? static_cast<int>(f.next_ms - now) : 0;
}
