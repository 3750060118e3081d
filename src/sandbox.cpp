// The daemon's sandbox on Linux, entered in this order: not dumpable, the address-space and
// file-size limits, PR_SET_NO_NEW_PRIVS, Landlock, the bounding set emptied (it needs
// CAP_SETPCAP, which the user switch drops), the switch to the daemon's user and group, every
// other capability set emptied, and two seccomp filters (libseccomp): one that refuses the calls
// that would misuse the descriptors start-up opened (checked by descriptor number), and the
// allow-list of what the capture loop calls, with the arguments it calls them with. Any other
// call is answered with EPERM; the calls that only an intruder would make end the process.
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <netinet/udp.h>
#include <pwd.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// What the loop does after start-up. Capture: reads and polls of the packet socket or the
// capture file, getsockopt for pcap_stats, write for pcap_breakloop's wake-up. Export: the
// send (send() is sendto without an address) and the SO_ERROR read. Interface lookups, which
// reopen their netlink sockets after an error: bind, getsockname, setsockopt, sendto to the
// kernel and receive, close. syslog: its sends on the socket opened with LOG_NDELAY, and
// LOG_PERROR's write to standard error. The rest is the C library's own: memory, time,
// signal handlers, locks, and the exit. The calls with argument rules are in build_allow.
constexpr const char *ALLOWED[] = {
    // capture and export
    "read",
    "readv",
    "pread64",
    "recvfrom",
    "recvmsg",
    "recvmmsg",
    "poll",
    "ppoll",
    "select",
    "pselect6",
    "epoll_wait",
    "epoll_pwait",
    "getsockopt",
    "sendto",
    "write",
    "writev",
    // interface lookups
    "bind",
    "getsockname",
    "setsockopt",
    "close",
    // time
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "time",
    "nanosleep",
    "clock_nanosleep",
    // memory (mmap and mprotect below)
    "brk",
    "munmap",
    "madvise",
    // signal handlers and the exit
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "sigaltstack",
    "restart_syscall",
    "getpid",
    "gettid",
    "exit",
    "exit_group",
    // what stdio and the C library look at (newfstatat and statx below)
    "fstat",
    "lseek",
    // locks, randomness
    "futex",
    "getrandom",
    "sched_yield",
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' test of whether memory can be read (UBSan's check of an object's type
    // before a virtual call) writes it into a pipe it makes for the purpose.
    "pipe",
    "pipe2",
#endif
};

// Calls that no path of the daemon makes and that an intruder would need: running a program,
// reaching into another process, loading kernel code. These end the process at once.
constexpr const char *FATAL[] = {
    "execve",     "execveat",        "ptrace",      "process_vm_readv", "process_vm_writev",
    "kexec_load", "kexec_file_load", "init_module", "finit_module",     "delete_module",
    "bpf",        "userfaultfd"};

// ioctl requests of the loop: the bytes waiting on a socket, and stdio's look at whether
// standard error is a terminal when the debug trace first writes to it. Both only read.
constexpr unsigned long IOCTLS[] = {FIONREAD, TCGETS};

// fcntl commands: the descriptor's flags and status flags. Not F_DUPFD (a copy of the capture
// descriptor would escape the rules by number), F_SETOWN or F_NOTIFY.
constexpr int FCNTLS[] = {F_GETFL, F_SETFL, F_GETFD, F_SETFD};

// Room above the address space in use at entry: route tables of 10^6 prefixes take about
// 12.5 MB at their peak.
constexpr rlim_t ADDRESS_SPACE_HEADROOM = rlim_t{256} << 20;

bool sandbox_disabled() {
    const char *v = std::getenv("TALLYD_NO_SANDBOX");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

int fail(const char *step, int err) {
    logmsg(LOG_ERR, "Couldn't enter the sandbox: %s: %s", step, std::strerror(err));
    return -1;
}

// Empties the bounding set (it needs CAP_SETPCAP). A daemon started without CAP_SETPCAP cannot
// shrink its bounding set; the set only limits what a program run later could gain, and no
// program can be run: it is left as it is.
int drop_bounding_set() {
    for (int cap = 0;; cap++) {
        int in_set = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (in_set < 0) break; // EINVAL: past the kernel's last capability
        if (in_set == 0) continue;
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            if (errno == EPERM) break;
            return fail("prctl(PR_CAPBSET_DROP)", errno);
        }
    }
    return 0;
}

// The ambient, effective, permitted and inheritable sets.
int drop_capabilities() {
    // Kernels before 4.3 have no ambient set: nothing to clear.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return fail("prctl(PR_CAP_AMBIENT)", errno);
    __user_cap_header_struct hdr{};
    hdr.version = _LINUX_CAPABILITY_VERSION_3;
    hdr.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &hdr, data) != 0) return fail("capset", errno);
    return 0;
}

// No supplementary groups, then the group, then the user; each of the three ids of both is
// read back, since a partial switch would leave a way back to root.
int switch_user(const SandboxUser &u) {
    if (!u.switch_user) return 0;
    if (setgroups(0, nullptr) != 0) return fail("setgroups", errno);
    if (setresgid(u.gid, u.gid, u.gid) != 0) return fail("setresgid", errno);
    if (setresuid(u.uid, u.uid, u.uid) != 0) return fail("setresuid", errno);
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (getresuid(&r, &e, &s) != 0) return fail("getresuid", errno);
    if (r != u.uid || e != u.uid || s != u.uid) return fail("getresuid", EPERM);
    if (getresgid(&rg, &eg, &sg) != 0) return fail("getresgid", errno);
    if (rg != u.gid || eg != u.gid || sg != u.gid) return fail("getresgid", EPERM);
    return 0;
}

// The address space in use now plus the headroom, as both limits; 1 GiB when no descriptor is
// left to read the use with (a daemon takes about 100 MB of it, a third of that the capture
// ring). Sanitizer builds reserve terabytes of shadow memory and run without it.
int limit_address_space() {
#if defined(__SANITIZE_ADDRESS__)
    return 0;
#else
    rlim_t limit = rlim_t{1} << 30;
    if (FILE *f = std::fopen("/proc/self/statm", "re")) {
        unsigned long pages = 0;
        const bool read_it = std::fscanf(f, "%lu", &pages) == 1;
        std::fclose(f);
        if (!read_it) return fail("/proc/self/statm", EINVAL);
        limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                ADDRESS_SPACE_HEADROOM;
    } else if (errno != EMFILE && errno != ENFILE && errno != ENOENT) {
        // Without a descriptor left, or without /proc (a bare chroot): the flat limit.
        return fail("/proc/self/statm", errno);
    }
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = limit;
    if (setrlimit(RLIMIT_AS, &rl) != 0) return fail("setrlimit(RLIMIT_AS)", errno);
    return 0;
#endif
}

// A second wall around the files rewritten in place: no write of the process reaches beyond
// the longest of them. Not while standard output or error is a regular file (a -d run's log
// redirected), which would end the daemon at its first line past that length.
int limit_file_size(const SandboxPlan &plan) {
    rlim_t limit = 0;
    for (const RewrittenFile &f : plan.file_fds)
        limit = std::max<rlim_t>(limit, f.length);
    struct stat st {};
    if (plan.file_fds.empty() || (fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) ||
        (fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode)))
        return 0;
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = limit;
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return fail("setrlimit(RLIMIT_FSIZE)", errno);
    return 0;
}

// ---- Landlock: no file-system rights at all, signals and abstract unix sockets scoped ------

// The kernel's ABI: its ruleset attribute grew a field at versions 4 (network) and 6 (scopes).
struct LandlockRuleset {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};
constexpr unsigned LANDLOCK_VERSION_FLAG = 1u << 0; // LANDLOCK_CREATE_RULESET_VERSION

// Every file-system right the ABI knows, handled and granted nowhere: execute through
// make_sym (ABI 1), refer (2), truncate (3), ioctl_dev (5). TCP bind and connect (4), which
// the daemon never does (its sockets are UDP and netlink). Abstract unix sockets and signals
// outside the daemon (6).
LandlockRuleset landlock_rules(long abi, size_t &size) {
    LandlockRuleset r{};
    r.handled_access_fs = (uint64_t{1} << 13) - 1;
    if (abi >= 2) r.handled_access_fs |= uint64_t{1} << 13;
    if (abi >= 3) r.handled_access_fs |= uint64_t{1} << 14;
    if (abi >= 5) r.handled_access_fs |= uint64_t{1} << 15;
    size = sizeof r.handled_access_fs;
    if (abi >= 4) {
        r.handled_access_net = 3;
        size += sizeof r.handled_access_net;
    }
    if (abi >= 6) {
        r.scoped = 3;
        size += sizeof r.scoped;
    }
    return r;
}

// The ruleset is made early in start-up, while descriptors are still to be had (a daemon
// whose limit is used up by the time it enters the sandbox does without its lookups' sockets,
// but not without this); restrict_self applies it at entry.
int make_landlock_ruleset(SandboxPlan &plan) {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_VERSION_FLAG);
    if (abi < 0) {
        // Not built into the kernel (ENOSYS) or switched off at boot (EOPNOTSUPP): the
        // system-call filter alone stands.
        plan.landlock_errno = errno;
        return 0;
    }
    size_t size = 0;
    const LandlockRuleset rules = landlock_rules(abi, size);
    const long fd = syscall(SYS_landlock_create_ruleset, &rules, size, 0);
    if (fd < 0) {
        std::fprintf(stderr, "Couldn't prepare the sandbox: landlock_create_ruleset: %s\n",
                     std::strerror(errno));
        return -1;
    }
    plan.landlock_fd = static_cast<int>(fd);
    return 0;
}

int enter_landlock(const SandboxPlan &plan) {
    if (plan.landlock_fd < 0) {
        if (plan.verbose)
            logmsg(LOG_DEBUG, "Landlock unavailable (%s): no file-system rules of its own",
                   std::strerror(plan.landlock_errno));
        return 0;
    }
    const long rc = syscall(SYS_landlock_restrict_self, plan.landlock_fd, 0);
    const int err = errno;
    (void)close(plan.landlock_fd);
    if (rc != 0) return fail("landlock_restrict_self", err);
    return 0;
}

// ---- seccomp -------------------------------------------------------------------------------

scmp_arg_cmp cmp(unsigned arg, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
    scmp_arg_cmp c{};
    c.arg = arg;
    c.op = op;
    c.datum_a = a;
    c.datum_b = b;
    return c;
}
scmp_arg_cmp eq(unsigned arg, scmp_datum_t value) { return cmp(arg, SCMP_CMP_EQ, value); }

// The kernel reads a descriptor argument as an int, the low half of the register, while
// seccomp compares the whole register: a rule by number compares only the low half, so that a
// number with bits set above it cannot pass for another descriptor.
constexpr scmp_datum_t FD_BITS = 0xFFFFFFFFu;
scmp_arg_cmp fd_is(int fd) {
    return cmp(0, SCMP_CMP_MASKED_EQ, FD_BITS, static_cast<scmp_datum_t>(fd) & FD_BITS);
}

// libseccomp's rule calls answer with a negative errno.
int rule(scmp_filter_ctx ctx, uint32_t action, const char *name,
         std::initializer_list<scmp_arg_cmp> args = {}) {
    const int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR) return 0; // not a call of this architecture
    return seccomp_rule_add_array(ctx, action, nr, static_cast<unsigned>(args.size()),
                                  args.begin());
}

// The classes of descriptors that the rules by number know.
enum class FdClass {
    capture,   // a packet socket: its sends are frames on the wire
    connected, // an export, syslog or standard-error socket: sends to its peer only
    pidfile,   // the PID file: its content and its lock stay as start-up left them
    other,
};

struct FdRules {
    std::vector<int> capture, connected;
    size_t exports = 0; // connected begins with this many export sockets
    int pidfile = -1;
    std::vector<RewrittenFile> files;
};

// The class of one open descriptor that the plan does not name: by its family, so that every
// packet socket counts as a capture and every inet or local one as connected, whoever opened
// them.
void classify_one(int fd, FdRules &out) {
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return; // not a socket
    if (domain == AF_PACKET)
        out.capture.push_back(fd);
    else if (domain == AF_INET || domain == AF_INET6 || domain == AF_UNIX)
        out.connected.push_back(fd);
}

bool named(const SandboxPlan &plan, int fd) {
    if (fd == plan.capture_fd || fd == plan.pidfile_fd || fd == plan.notify_fd) return true;
    for (int x : plan.export_fds)
        if (x == fd) return true;
    return false;
}

// The descriptors open now, classed: those /proc/self/fd lists, or, when no descriptor is left
// to read it with or no /proc is mounted (a bare chroot), every number below the limit on open
// files.
int classify(const SandboxPlan &plan, FdRules &out) {
    out.capture.clear();
    out.connected = plan.export_fds;
    out.exports = plan.export_fds.size();
    if (plan.notify_fd >= 0) out.connected.push_back(plan.notify_fd);
    out.pidfile = plan.pidfile_fd;
    out.files = plan.file_fds;
    if (plan.capture_fd >= 0) out.capture.push_back(plan.capture_fd);
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        const int err = errno;
        struct rlimit rl {};
        if ((err != EMFILE && err != ENFILE && err != ENOENT) || getrlimit(RLIMIT_NOFILE, &rl) != 0)
            return fail("/proc/self/fd", err);
        const rlim_t top = std::min<rlim_t>(rl.rlim_cur, 1 << 20);
        for (rlim_t fd = 0; fd < top; fd++)
            if (!named(plan, static_cast<int>(fd)) && fcntl(static_cast<int>(fd), F_GETFD) >= 0)
                classify_one(static_cast<int>(fd), out);
        return 0;
    }
    const int own = dirfd(dir);
    while (const dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long n = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || n < 0 || n == own || n > INT32_MAX) continue;
        if (!named(plan, static_cast<int>(n))) classify_one(static_cast<int>(n), out);
    }
    closedir(dir);
    return 0;
}

// The first filter lets everything through but what would misuse the descriptors by number: a
// frame sent or the capture rebound or reconfigured; an export socket sending elsewhere, rebound
// or given IP options; the PID file rewritten or closed (which would drop its lock).
int build_fd_rules(scmp_filter_ctx ctx, const FdRules &fds) {
    const uint32_t deny = SCMP_ACT_ERRNO(EPERM);
    int rc = 0;
    auto deny_all = [&](int fd, std::initializer_list<const char *> names) {
        for (const char *name : names)
            if (rc == 0) rc = rule(ctx, deny, name, {fd_is(fd)});
    };
    for (int fd : fds.capture)
        deny_all(fd, {"write", "writev", "sendto", "sendmsg", "sendmmsg", "bind", "connect",
                      "setsockopt", "shutdown", "pwrite64", "ftruncate"});
    for (size_t k = 0; k < fds.connected.size(); k++) {
        const int fd = fds.connected[k];
        deny_all(fd,
                 {"sendmsg", "sendmmsg", "bind", "connect", "shutdown", "pwrite64", "ftruncate"});
        if (k >= fds.exports) {
            deny_all(fd, {"setsockopt"});
        } else if (rc == 0) {
            // An export socket may set its UDP_SEGMENT size (the queue's segmented sends), which
            // changes how its datagrams are cut, not where they go; no other option.
            rc = rule(ctx, deny, "setsockopt", {fd_is(fd), cmp(1, SCMP_CMP_NE, SOL_UDP)});
            if (rc == 0)
                rc = rule(ctx, deny, "setsockopt", {fd_is(fd), cmp(2, SCMP_CMP_NE, UDP_SEGMENT)});
        }
        if (rc == 0) rc = rule(ctx, deny, "sendto", {fd_is(fd), cmp(4, SCMP_CMP_NE, 0)});
    }
    if (fds.pidfile >= 0) {
        deny_all(fds.pidfile, {"write", "writev", "pwrite64", "sendto", "close"});
        if (rc == 0)
            rc = rule(ctx, deny, "ftruncate", {fd_is(fds.pidfile), cmp(1, SCMP_CMP_NE, 0)});
    }
    // A file rewritten in place neither grows nor shrinks: only the pwrite of build_allow.
    for (const RewrittenFile &f : fds.files)
        deny_all(f.fd, {"write", "writev", "pwritev", "pwritev2", "ftruncate", "fallocate"});
    return rc;
}

// The second filter: the allow-list, and the arguments of the calls that need them.
int build_allow(scmp_filter_ctx ctx, const SandboxPlan &plan) {
    const uint32_t allow = SCMP_ACT_ALLOW;
    int rc = 0;
    auto add = [&](const char *name, std::initializer_list<scmp_arg_cmp> args = {}) {
        if (rc == 0) rc = rule(ctx, allow, name, args);
    };
    for (const char *name : ALLOWED)
        add(name);
    for (const char *name : FATAL)
        if (rc == 0) rc = rule(ctx, SCMP_ACT_KILL_PROCESS, name);
    // Signals to the daemon itself only (raise and abort use tgkill on its own pid; it runs no
    // threads, so its one thread id is its pid).
    const auto self = static_cast<scmp_datum_t>(getpid());
    add("kill", {eq(0, self)});
    add("tgkill", {eq(0, self)});
    add("tkill", {eq(0, self)});
    // New sockets: NETLINK_ROUTE for the interface lookups, nothing else (no packet, inet or
    // local socket, no other netlink family).
    add("socket", {eq(0, AF_NETLINK), eq(2, NETLINK_ROUTE)});
    // Not any ioctl: TIOCSTI on a terminal as standard error would type commands into the
    // operator's shell.
    for (unsigned long req : IOCTLS)
        add("ioctl", {eq(1, static_cast<scmp_datum_t>(req))});
    for (int c : FCNTLS)
        add("fcntl", {eq(1, static_cast<scmp_datum_t>(c))});
    // Memory, never executable: code written into the daemon cannot be run. Anonymous memory
    // only (no descriptor, -1 as the C library passes it): a shared mapping of a file opened
    // for writing (the PID file, the stats file) would write it past every rule on write calls.
    // libpcap maps its capture ring in start-up, before the filters.
    add("mmap", {cmp(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0),
                 cmp(3, SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS),
                 cmp(4, SCMP_CMP_MASKED_EQ, FD_BITS, FD_BITS)});
    // The C library's realloc grows and moves mappings; an old length of 0, which makes a
    // second mapping of a shared one, is not a use of the daemon's.
    add("mremap", {cmp(1, SCMP_CMP_NE, 0)});
    add("mprotect", {cmp(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
    // fstat() is newfstatat(fd, "", AT_EMPTY_PATH) in the C library: a descriptor (not
    // AT_FDCWD, which is negative) and the flag that names it.
    const auto fd_max = static_cast<scmp_datum_t>(INT32_MAX);
    add("newfstatat",
        {cmp(0, SCMP_CMP_LE, fd_max), cmp(3, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)});
    add("statx",
        {cmp(0, SCMP_CMP_LE, fd_max), cmp(2, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)});
    // Files rewritten in place, through the descriptors opened for them: the whole length at
    // offset 0, never beyond; the PID file only emptied at exit.
    for (const RewrittenFile &f : plan.file_fds)
        add("pwrite64", {eq(0, static_cast<scmp_datum_t>(f.fd)), eq(2, f.length), eq(3, 0)});
    if (plan.pidfile_fd >= 0)
        add("ftruncate", {eq(0, static_cast<scmp_datum_t>(plan.pidfile_fd)), eq(1, 0)});
    return rc;
}

template <typename Build> int load_filter(uint32_t default_action, Build build) {
    scmp_filter_ctx ctx = seccomp_init(default_action);
    if (ctx == nullptr) return fail("seccomp_init", ENOMEM);
    // A call through another architecture's entry (int 0x80 on x86-64) ends the process; the
    // threads, if a library started any, get the filter too; failures give the kernel's errno.
    int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
    // A binary tree of the calls instead of a list: every call of the loop passes both
    // filters, and the common ones are not at the head of a list.
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    if (rc != 0) {
        seccomp_release(ctx);
        return fail("seccomp_attr_set", -rc);
    }
    rc = build(ctx);
    if (rc != 0) {
        seccomp_release(ctx);
        return fail("seccomp_rule_add", -rc);
    }
    // libseccomp 2.5 may hand back another code than the kernel's (EFAULT for EPERM), but it
    // leaves the kernel's in errno.
    errno = 0;
    rc = seccomp_load(ctx);
    int err = errno != 0 ? errno : -rc;
    seccomp_release(ctx);
    if (rc != 0) return fail("seccomp_load", err);
    return 0;
}

} // namespace

int sandbox_prepare(const char *user, SandboxPlan &plan) {
    if (sandbox_disabled()) return 0;
    if (sandbox_user(user, plan.user) != 0) return -1;
    return make_landlock_ruleset(plan);
}

int sandbox_user(const char *name, SandboxUser &out) {
    out = SandboxUser{};
    if (sandbox_disabled()) return 0;
    if (geteuid() != 0) return 0; // started unprivileged: there is nothing to switch
    errno = 0;
    const passwd *pw = getpwnam(name);
    if (pw == nullptr) {
        if (errno != 0 && errno != ENOENT && errno != ESRCH)
            std::fprintf(stderr, "Couldn't find user '%s': %s\n", name, std::strerror(errno));
        else
            std::fprintf(stderr, "Couldn't find user '%s'\n", name);
        return -1;
    }
    if (pw->pw_uid == 0 || pw->pw_gid == 0) {
        std::fprintf(stderr, "User '%s' is root; tallyd runs as an unprivileged user\n", name);
        return -1;
    }
    out.switch_user = true;
    out.uid = pw->pw_uid;
    out.gid = pw->pw_gid;
    return 0;
}

int sandbox_switch_user(const SandboxUser &user) {
    if (sandbox_disabled()) return 0;
    return switch_user(user);
}

int sandbox_enter(const SandboxPlan &plan) {
    if (sandbox_disabled()) return 0;
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer's check at exit stops the process with ptrace and reads /proc, which the
    // filter forbids: a sanitizer build looks for leaks here instead, once start-up is over.
    __lsan_do_leak_check();
#endif
    // No other process of the daemon's user may trace it, read its memory or take its
    // descriptors (pidfd_getfd), nor open its /proc files. The switch away from root clears
    // this by itself; a daemon started as its own user (the unit's ambient CAP_NET_RAW) would
    // be left dumpable once its capabilities are dropped.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail("prctl(PR_SET_DUMPABLE)", errno);
    // localtime_r reads the zone file on its first use; once loaded it opens nothing more.
    tzset();
    FdRules fds;
    if (classify(plan, fds) != 0) return -1;
    if (limit_address_space() != 0) return -1;
    if (limit_file_size(plan) != 0) return -1;
    // Landlock needs no_new_privs from a daemon without CAP_SYS_ADMIN.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return fail("prctl(PR_SET_NO_NEW_PRIVS)", errno);
    if (enter_landlock(plan) != 0) return -1;
    if (drop_bounding_set() != 0) return -1;
    if (switch_user(plan.user) != 0) return -1;
    if (drop_capabilities() != 0) return -1;
    if (load_filter(SCMP_ACT_ALLOW, [&](scmp_filter_ctx c) { return build_fd_rules(c, fds); }) != 0)
        return -1;
    return load_filter(SCMP_ACT_ERRNO(EPERM),
                       [&](scmp_filter_ctx c) { return build_allow(c, plan); });
}
