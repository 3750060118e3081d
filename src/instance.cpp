// SPDX-License-Identifier: BSD-2-Clause
// Collectors by address, the claims on interface and collector and on the collector's
// observation domain, the start-up line, the stats file.
#include "instance.h"
#include "version.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "cmdline.h"
#include "daemon.h"
#include "exporters.h"
#include "log.h"
#include "pidfile.h"
#include "summary.h"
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
    o.trouble.join(env.warnings);
    o.sock = fd;
    o.name = c.text;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Numeric only: an IPv6 address with its scope at the most, and a port number.
    char host[80] = "", port[16] = "";
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): sockets take a sockaddr
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0 &&
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): sockets take a sockaddr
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

// Who holds a claim: its user, and its pid when it answers.
struct ClaimHolder {
    bool known = false;
    pid_t pid = 0; // 0: not told
    uid_t uid = 0;
};

struct NameSearch {
    const char *name; // the abstract name, its leading NUL byte included
    size_t len;
    ClaimHolder *found;
};

struct UnixAttrs {
    const nlattr *name = nullptr, *uid = nullptr;
};

int take_unix_attr(const nlattr *attr, void *data) {
    auto *a = static_cast<UnixAttrs *>(data);
    if (mnl_attr_get_type(attr) == UNIX_DIAG_NAME) a->name = attr;
    if (mnl_attr_get_type(attr) == UNIX_DIAG_UID && mnl_attr_get_payload_len(attr) == 4)
        a->uid = attr;
    return MNL_CB_OK;
}

// One socket of the kernel's table: the one bound at the name (listening or not; connections
// made to it carry its name too, but are in neither state) gives its user.
int take_unix_socket(const nlmsghdr *nlh, void *data) {
    auto *search = static_cast<NameSearch *>(data);
    UnixAttrs a;
    if (mnl_attr_parse(nlh, sizeof(unix_diag_msg), take_unix_attr, &a) < 0) return MNL_CB_OK;
    if (a.name != nullptr && a.uid != nullptr && mnl_attr_get_payload_len(a.name) == search->len &&
        std::memcmp(mnl_attr_get_payload(a.name), search->name, search->len) == 0) {
        *search->found = {true, 0, mnl_attr_get_u32(a.uid)};
        return MNL_CB_STOP;
    }
    return MNL_CB_OK;
}

// The user of the socket bound at an abstract name, from the kernel's table of local sockets
// (sock_diag): known whether or not the holder listens, and whoever fills its backlog.
ClaimHolder name_owner(const char *name, size_t len) {
    ClaimHolder found;
    mnl_socket *nl = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
    if (nl == nullptr) return found;
    std::vector<char> buf(32768); // a dump's messages come in parts of up to 32 KiB
    nlmsghdr *nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    nlh->nlmsg_seq = 1;
    auto *req =
        static_cast<unix_diag_req *>(mnl_nlmsg_put_extra_header(nlh, sizeof(unix_diag_req)));
    req->sdiag_family = AF_UNIX;
    req->udiag_states = (1u << TCP_LISTEN) | (1u << TCP_CLOSE);
    req->udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    NameSearch search{name, len, &found};
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) == 0 &&
        mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) >= 0) {
        const unsigned portid = mnl_socket_get_portid(nl);
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
            if (n <= 0 || mnl_cb_run(buf.data(), static_cast<size_t>(n), 1, portid,
                                     take_unix_socket, &search) <= MNL_CB_STOP)
                break;
        }
    }
    mnl_socket_close(nl);
    return found;
}

// The holder of a claim: its credentials as the kernel recorded them when it listened (pid and
// user), or, when it does not answer (a holder between its bind and its listen, or another
// user's socket), its user from the table of sockets.
ClaimHolder claim_holder(const sockaddr_un &a, socklen_t len) {
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        ucred cred{};
        socklen_t cl = sizeof cred;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): sockets take a sockaddr
        const bool told = connect(s, reinterpret_cast<const sockaddr *>(&a), len) == 0 &&
                          getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0;
        close(s);
        if (told) return {true, cred.pid, cred.uid};
    }
    return name_owner(a.sun_path, len - offsetof(sockaddr_un, sun_path));
}

// The backlog of a claim: every refused start leaves its connection there, unaccepted, until
// the holder ends; a full backlog would hide the holder's credentials from the next one.
constexpr int CLAIM_BACKLOG = SOMAXCONN;

// Binds the abstract name (text) and listens on it. True when it is ours now, or when another
// user holds it (skipped, and logged by claim_listen); false when a process of root or of the
// daemon's own user holds it, whose pid is then in *holder (0: not told).
bool claim_name(Daemon &d, const char *text, uid_t own_user, pid_t *holder) {
    *holder = 0;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Abstract: the name starts with a NUL byte and is not NUL-terminated.
    const size_t used = std::min(std::strlen(text), sizeof a.sun_path - 2);
    std::memcpy(a.sun_path + 1, text, used);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + used);
    const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        std::fprintf(stderr, "Couldn't claim \"%s\": %s\n", text, std::strerror(errno));
        return true;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): sockets take a sockaddr
    if (bind(s, reinterpret_cast<const sockaddr *>(&a), len) == 0) {
        (void)listen(s, CLAIM_BACKLOG);
        d.claims.push_back(s); // held open until the process ends
        return true;
    }
    const int e = errno;
    close(s);
    if (e != EADDRINUSE) {
        std::fprintf(stderr, "Couldn't claim \"%s\": %s\n", text, std::strerror(e));
        return true;
    }
    // Any local user can bind any abstract name: only a holder that could be a daemon (root, or
    // the user the daemons run as) stops the start.
    const ClaimHolder h = claim_holder(a, len);
    char why[256];
    if (!h.known) {
        std::snprintf(why, sizeof why,
                      "Skipped the claim \"%s\": its name is held by a process whose user "
                      "cannot be told",
                      text);
    } else if (h.uid != 0 && h.uid != own_user && h.uid != geteuid()) {
        if (h.pid > 0)
            std::snprintf(why, sizeof why,
                          "Skipped the claim \"%s\": its name is held by pid %ld of uid %lu, "
                          "neither root nor the daemon's user",
                          text, static_cast<long>(h.pid), static_cast<unsigned long>(h.uid));
        else
            std::snprintf(why, sizeof why,
                          "Skipped the claim \"%s\": its name is held by uid %lu, neither root "
                          "nor the daemon's user",
                          text, static_cast<unsigned long>(h.uid));
    } else {
        *holder = h.pid;
        return false;
    }
    d.claims_skipped.emplace_back(why);
    return true;
}

// The name of the claim on the collector's observation domain, and what the refusal adds: the
// collectors tell exporters on one address apart by the v9 source id or IPFIX domain (one
// name for both versions, as a collector may keep their templates together), by the v5 engine
// id (8 bits), and not at all for v1.
int domain_claim(const Settings &s, const char *peer, char *buf, size_t size, char *advice,
                 size_t advice_size) {
    const auto id = static_cast<uint32_t>(s.source_id);
    switch (s.version) {
    case 1:
        std::snprintf(advice, advice_size,
                      "exports %s to %s; v1 has no field to tell exporters apart: give each "
                      "daemon its own collector, or -v 5 and its own -e",
                      exporter_name(1), peer);
        return std::snprintf(buf, size, "tallyd v1 to %s", peer);
    case 5:
        std::snprintf(advice, advice_size,
                      "exports %s to %s as engine id %u; give each daemon its own -e",
                      exporter_name(5), peer, id & 0xFFu);
        return std::snprintf(buf, size, "tallyd v5 engine %u to %s", id & 0xFFu, peer);
    default:
        std::snprintf(advice, advice_size,
                      "exports to %s as observation domain %u; give each daemon its own -e", peer,
                      id);
        return std::snprintf(buf, size, "tallyd domain %u to %s", id, peer);
    }
}

void refuse(pid_t holder, const char *what) {
    if (holder > 0)
        fatalx("%s: another tallyd (pid %ld) already %s", program_invocation_short_name,
               static_cast<long>(holder), what);
    fatalx("%s: another tallyd already %s", program_invocation_short_name, what);
}

} // namespace

void claim_capture(Daemon &d, const char *dev, uid_t own_user) {
    // A name longer than an abstract socket's is cut there (claim_name).
    char name[256], what[512];
    pid_t holder = 0;
    for (const CollectorOut &o : d.env.collectors) {
        std::snprintf(name, sizeof name, "tallyd %s to %s", dev, o.peer);
        std::snprintf(what, sizeof what, "captures on %s for %s; every flow would reach it twice",
                      dev, o.peer);
        if (!claim_name(d, name, own_user, &holder)) refuse(holder, what);
    }
    for (const CollectorOut &o : d.env.collectors) {
        domain_claim(d.env.settings, o.peer, name, sizeof name, what, sizeof what);
        if (!claim_name(d, name, own_user, &holder)) refuse(holder, what);
    }
}

// The claims listen from the start; listening again from the process that runs on (after
// detaching) makes them name its pid.
void claim_listen(const Daemon &d) {
    for (const int s : d.claims)
        (void)listen(s, CLAIM_BACKLOG);
    for (const std::string &why : d.claims_skipped)
        logmsg(LOG_WARNING, "%s", why.c_str());
}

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
           tallyd_version(), exporter_name(d.env.settings.version), to.c_str(), filter.c_str(),
           user, segmented ? "segmented sends" : "one send per datagram");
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
        out += "\"} ";
        // Every value in a field of its own, of the width of the largest, and never across a
        // page boundary: the content's layout is the same at every rewrite.
        const size_t room = STATS_PAGE - out.size() % STATS_PAGE;
        if (room < STATS_VALUE_WIDTH) out.append(room, ' ');
        char num[32];
        std::snprintf(num, sizeof num, "%*" PRIu64 "\n", static_cast<int>(STATS_VALUE_WIDTH), v);
        out += num;
    }
    // The version as one gauge of value 1, the usual form of build facts, rather than a label on
    // every sample; labelled with the interface as the counters are, so that the files of
    // several instances read side by side name distinct series.
    void build_info() {
        out += "# HELP tallyd_build_info The daemon's version.\n# TYPE tallyd_build_info gauge\n"
               "tallyd_build_info{interface=\"";
        put_label_value(out, source.c_str());
        out += "\",version=\"";
        put_label_value(out, tallyd_version());
        out += "\"} 1\n";
    }
};

} // namespace

void stats_text(const Daemon &d, std::string &out) {
    out.clear();
    const CounterSources s = counter_sources(d);
    Writer w{out, d.stats.source};
    w.build_info();
    for (const CounterRow &r : COUNTERS) {
        w.family(r.name, r.help);
        if (r.by_cause != nullptr) {
            for (size_t k = 1; k < r.causes; k++)
                w.sample(r.name, (s.daemon.*r.by_cause)[k], r.cause_label, r.cause_name(k));
        } else if (r.collector != nullptr) {
            for (const CollectorOut &o : s.collectors)
                w.sample(r.name, o.counters.*r.collector, "collector", o.name);
        } else {
            w.sample(r.name, counter_value(r, s));
        }
    }
}

void stats_open(Daemon &d, const char *dev) {
    StatsFile &f = d.stats;
    f.source = dev;
    const char *base = program_invocation_short_name;
    char dir[sizeof f.path];
    int n = pidfile_dir(nullptr, dir, sizeof dir);
    if (n >= 0 && static_cast<size_t>(n) < sizeof dir)
        n = std::snprintf(f.path, sizeof f.path, "%s/%s.prom", dir, base);
    char temp[256];
    if (n >= 0 && static_cast<size_t>(n) < sizeof f.path)
        n = std::snprintf(temp, sizeof temp, "%s.prom.%ld", base, static_cast<long>(getpid()));
    if (n < 0 || static_cast<size_t>(n) >= sizeof temp) {
        logmsg(LOG_WARNING, "Couldn't open stats file: %s", std::strerror(ENAMETOOLONG));
        return;
    }
    const char *leaf = f.path + std::strlen(dir) + 1;
    // The directory of the PID file, checked as for it: only the daemon's user puts files there.
    const int dir_fd = pidfile_dir_open(nullptr);
    if (dir_fd < 0) {
        logmsg(LOG_WARNING, "Couldn't open stats file %s: %s", f.path, pidfile_strerror(errno));
        return;
    }
    // The file is the one daemon's of the name, the holder of the PID file's lock: this one in
    // daemon mode. A -d run writes it only while no daemon of its name runs (a daemon started
    // later takes the name over with a file of its own).
    if (const pid_t holder = pidfile_fd() < 0 ? pidfile_held(dir_fd, nullptr) : -1; holder >= 0) {
        if (holder > 0)
            logmsg(LOG_WARNING,
                   "Stats file %s is written by the running %s (pid %ld); this one "
                   "writes none",
                   f.path, base, static_cast<long>(holder));
        else
            logmsg(LOG_WARNING, "Stats file %s is written by the running %s; this one writes none",
                   f.path, base);
        close(dir_fd);
        return;
    }
    // A new file renamed over the name, never one written through whatever is there: a file a
    // reader holds a lock on, another user's, a link. A temporary name of this pid left behind
    // is from an earlier start that ended halfway.
    (void)unlinkat(dir_fd, temp, 0);
    const int fd = openat(dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 || fchmod(fd, 0644) != 0) { // readable by a monitoring user whatever the umask
        logmsg(LOG_WARNING, "Couldn't open stats file %s: %s", f.path, std::strerror(errno));
        if (fd >= 0) {
            close(fd);
            (void)unlinkat(dir_fd, temp, 0);
        }
        close(dir_fd);
        return;
    }
    f.fd = fd;
    f.text.reserve(8192);
    stats_write(d);
    struct stat was {};
    const bool foreign = fstatat(dir_fd, leaf, &was, AT_SYMLINK_NOFOLLOW) == 0 &&
                         (was.st_uid != geteuid() || !S_ISREG(was.st_mode));
    if (f.write_failed || renameat(dir_fd, temp, dir_fd, leaf) != 0) {
        if (!f.write_failed)
            logmsg(LOG_WARNING, "Couldn't open stats file %s: %s", f.path, std::strerror(errno));
        (void)unlinkat(dir_fd, temp, 0);
        close(fd);
        f.fd = -1;
    } else if (foreign) {
        logmsg(LOG_WARNING, "Stats file %s was %s of uid %lu; replaced with the daemon's own",
               f.path, S_ISREG(was.st_mode) ? "a file" : "not a regular file",
               static_cast<unsigned long>(was.st_uid));
    }
    close(dir_fd);
}

// One pwrite of the whole content at offset 0, over a content of the very same layout: every
// value sits in a fixed field that no page boundary cuts. The kernel copies a write page by
// page, without a lock that readers take, so a read that meets a rewrite may have some pages of
// each; it still reads whole lines, every counter the value of one rewrite or the other. The
// length never changes, so nothing is truncated either.
void stats_write(Daemon &d) {
    StatsFile &f = d.stats;
    if (f.fd < 0) return;
    take_link_count(d);
    stats_text(d, f.text);
    f.next_ms = d.env.clock.mono_ms() + STATS_PERIOD_MS;
    // The first write fixes the length, the only one the sandbox lets through; a content of
    // another length would be a fault of stats_text.
    if (f.length == 0) f.length = f.text.size();
    ssize_t n = -1;
    int err = EFBIG;
    if (f.text.size() == f.length) {
        n = pwrite(f.fd, f.text.data(), f.length, 0);
        err = n < 0 ? errno : ENOSPC;
    }
    if (n < 0 || static_cast<size_t>(n) != f.length) {
        if (!f.write_failed)
            logmsg(LOG_WARNING, "Couldn't write stats file %s: %s", f.path, std::strerror(err));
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
