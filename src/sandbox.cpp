// SPDX-License-Identifier: BSD-2-Clause
// The daemon's sandbox on Linux, entered in this order: not dumpable, the address-space and
// file-size limits, PR_SET_NO_NEW_PRIVS, Landlock, the bounding set emptied (it needs
// CAP_SETPCAP, which the user switch drops), the switch to the daemon's user and group, every
// other capability set emptied, and two seccomp filters (libseccomp): one that refuses the calls
// that would misuse the descriptors start-up opened (checked by descriptor number), and the
// allow-list of what the capture loop calls, with the arguments it calls them with, both built
// from one table (POLICY). Any other call is answered with EPERM; the calls that only an
// intruder would make end the process.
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
#include <linux/landlock.h>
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
#include <vector>

#include "log.h"
#include "sandbox_policy.h"
#include "sandbox_testing.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// ---- seccomp: the policy, one rule a row ---------------------------------------------------

// What a row does with the call. Denials are the first filter's, which allows everything else:
// in the allow-list a refusal of some arguments of a call it lets through whole (write, sendto,
// close) would have no effect, since a rule without conditions stands over the conditional
// ones of the same call. The allowed and the fatal calls are the second filter's, which
// answers any other call with EPERM.
enum class Act {
    allow,
    deny, // EPERM
    kill, // the process ends at once
};

// The descriptors a row is over. A row over none names the call whatever its descriptor. A row
// over classes is one rule for each descriptor of them, its argument 0 that descriptor: by
// its low half in a denial (the kernel reads a descriptor as an int, the low half of the
// register, so that a number with bits set above it cannot pass for another), exactly in an
// allowance (no such number is let through).
enum Over : unsigned {
    ANY = 0,
    CAPTURE = 1u << 0,   // packet sockets: their sends are frames on the wire
    EXPORT = 1u << 1,    // export sockets, connected: their datagrams go to their peer only
    CONNECTED = 1u << 2, // the notify socket, syslog's, standard error's: sends to the peer only
    PIDFILE = 1u << 3,   // the locked PID file: content and lock stay as start-up left them
    REWRITTEN = 1u << 4, // files rewritten in place: the pwrite of their whole length only
};

// The low half of a register, where the kernel reads an int (a descriptor; mmap's -1).
constexpr scmp_datum_t FD_BITS = 0xFFFFFFFFu;

// An argument condition; its value is the row's own, the length of the file a row over
// REWRITTEN is for, or the daemon's pid.
enum class From { row, length, self };
struct Cond {
    unsigned arg = 0;
    scmp_compare op = SCMP_CMP_EQ;
    scmp_datum_t a = 0, b = 0; // libseccomp's datum_a (the value, or the mask) and datum_b
    From from = From::row;
};
constexpr Cond eq(unsigned arg, scmp_datum_t v) { return {arg, SCMP_CMP_EQ, v, 0, From::row}; }
constexpr Cond ne(unsigned arg, scmp_datum_t v) { return {arg, SCMP_CMP_NE, v, 0, From::row}; }
constexpr Cond le(unsigned arg, scmp_datum_t v) { return {arg, SCMP_CMP_LE, v, 0, From::row}; }
// Every bit of mask clear, or every bit set.
constexpr Cond clear(unsigned arg, scmp_datum_t mask) {
    return {arg, SCMP_CMP_MASKED_EQ, mask, 0, From::row};
}
constexpr Cond set(unsigned arg, scmp_datum_t mask) {
    return {arg, SCMP_CMP_MASKED_EQ, mask, mask, From::row};
}
// The low half of the register equal to v (a descriptor, an int).
constexpr Cond low_half(unsigned arg, scmp_datum_t v) {
    return {arg, SCMP_CMP_MASKED_EQ, FD_BITS, v & FD_BITS, From::row};
}
constexpr Cond is_length(unsigned arg) { return {arg, SCMP_CMP_EQ, 0, 0, From::length}; }
constexpr Cond is_self(unsigned arg) { return {arg, SCMP_CMP_EQ, 0, 0, From::self}; }

struct Conds {
    Cond c[3];
    unsigned n = 0;
};
template <typename... C> constexpr Conds when(C... c) { return {{c...}, sizeof...(c)}; }

struct Row {
    Act act;
    const char *call;
    unsigned over = ANY;
    Conds args = {};
};

// The policy. The allow-list is what the loop does after start-up. Capture: reads and polls of
// the packet socket or the capture file, getsockopt for pcap_stats, write for pcap_breakloop's
// wake-up. Export: the send (send() is sendto without an address) and the SO_ERROR read.
// Interface lookups, which reopen their netlink sockets after an error: bind, getsockname,
// setsockopt, sendto to the kernel and receive, close. syslog: its sends on the socket opened
// with LOG_NDELAY, and LOG_PERROR's write to standard error. The rest is the C library's own:
// memory, time, signal handlers, locks, and the exit. The denials keep the descriptors that
// start-up opened to their use: no frame sent nor the capture rebound or reconfigured; no export
// socket sending elsewhere, rebound or given IP options; the PID file neither rewritten nor
// closed (which would drop its lock); a file rewritten in place neither grown nor shrunk.
constexpr Row POLICY[] = {
    // capture and export
    {Act::allow, "read"},
    {Act::allow, "readv"},
    {Act::allow, "pread64"},
    {Act::allow, "recvfrom"},
    {Act::allow, "recvmsg"},
    {Act::allow, "recvmmsg"},
    {Act::allow, "poll"},
    {Act::allow, "ppoll"},
    {Act::allow, "select"},
    {Act::allow, "pselect6"},
    {Act::allow, "epoll_wait"},
    {Act::allow, "epoll_pwait"},
    {Act::allow, "getsockopt"},
    {Act::allow, "sendto"},
    {Act::allow, "write"},
    {Act::allow, "writev"},
    // interface lookups
    {Act::allow, "bind"},
    {Act::allow, "getsockname"},
    {Act::allow, "setsockopt"},
    {Act::allow, "close"},
    // time
    {Act::allow, "clock_gettime"},
    {Act::allow, "clock_getres"},
    {Act::allow, "gettimeofday"},
    {Act::allow, "time"},
    {Act::allow, "nanosleep"},
    {Act::allow, "clock_nanosleep"},
    // memory (mmap and mprotect below)
    {Act::allow, "brk"},
    {Act::allow, "munmap"},
    {Act::allow, "madvise"},
    // signal handlers and the exit
    {Act::allow, "rt_sigaction"},
    {Act::allow, "rt_sigprocmask"},
    {Act::allow, "rt_sigreturn"},
    {Act::allow, "sigaltstack"},
    {Act::allow, "restart_syscall"},
    {Act::allow, "getpid"},
    {Act::allow, "gettid"},
    {Act::allow, "exit"},
    {Act::allow, "exit_group"},
    // what stdio and the C library look at (newfstatat and statx below)
    {Act::allow, "fstat"},
    {Act::allow, "lseek"},
    // locks, randomness
    {Act::allow, "futex"},
    {Act::allow, "getrandom"},
    {Act::allow, "sched_yield"},
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' test of whether memory can be read (UBSan's check of an object's type
    // before a virtual call) writes it into a pipe it makes for the purpose.
    {Act::allow, "pipe"},
    {Act::allow, "pipe2"},
#endif

    // Calls that no path of the daemon makes and that an intruder would need: running a
    // program, reaching into another process, loading kernel code.
    {Act::kill, "execve"},
    {Act::kill, "execveat"},
    {Act::kill, "ptrace"},
    {Act::kill, "process_vm_readv"},
    {Act::kill, "process_vm_writev"},
    {Act::kill, "kexec_load"},
    {Act::kill, "kexec_file_load"},
    {Act::kill, "init_module"},
    {Act::kill, "finit_module"},
    {Act::kill, "delete_module"},
    {Act::kill, "bpf"},
    {Act::kill, "userfaultfd"},

    // Signals to the daemon itself only (raise and abort use tgkill on its own pid; it runs no
    // threads, so its one thread id is its pid).
    {Act::allow, "kill", ANY, when(is_self(0))},
    {Act::allow, "tgkill", ANY, when(is_self(0))},
    {Act::allow, "tkill", ANY, when(is_self(0))},
    // New sockets: NETLINK_ROUTE for the interface lookups, nothing else (no packet, inet or
    // local socket, no other netlink family).
    {Act::allow, "socket", ANY, when(eq(0, AF_NETLINK), eq(2, NETLINK_ROUTE))},
    // ioctl: the bytes waiting on a socket, and stdio's look at whether standard error is a
    // terminal when the debug trace first writes to it; both only read. Not any ioctl: TIOCSTI
    // on a terminal as standard error would type commands into the operator's shell.
    {Act::allow, "ioctl", ANY, when(eq(1, FIONREAD))},
    {Act::allow, "ioctl", ANY, when(eq(1, TCGETS))},
    // fcntl: the descriptor's flags and status flags. Not F_DUPFD (a copy of a descriptor
    // would escape the rules by number), F_SETOWN or F_NOTIFY.
    {Act::allow, "fcntl", ANY, when(eq(1, F_GETFL))},
    {Act::allow, "fcntl", ANY, when(eq(1, F_SETFL))},
    {Act::allow, "fcntl", ANY, when(eq(1, F_GETFD))},
    {Act::allow, "fcntl", ANY, when(eq(1, F_SETFD))},
    // Memory, never executable: code written into the daemon cannot be run. Anonymous memory
    // only (no descriptor, -1 as the C library passes it): a shared mapping of a file opened
    // for writing (the PID file, the stats file) would write it past every rule on write calls.
    // libpcap maps its capture ring in start-up, before the filters.
    {Act::allow, "mmap", ANY, when(clear(2, PROT_EXEC), set(3, MAP_ANONYMOUS), set(4, FD_BITS))},
    // The C library's realloc grows and moves mappings; an old length of 0, which makes a
    // second mapping of a shared one, is not a use of the daemon's.
    {Act::allow, "mremap", ANY, when(ne(1, 0))},
    {Act::allow, "mprotect", ANY, when(clear(2, PROT_EXEC))},
    // fstat() is newfstatat(fd, "", AT_EMPTY_PATH) in the C library: a descriptor (not
    // AT_FDCWD, which is negative) and the flag that names it.
    {Act::allow, "newfstatat", ANY, when(le(0, INT32_MAX), set(3, AT_EMPTY_PATH))},
    {Act::allow, "statx", ANY, when(le(0, INT32_MAX), set(2, AT_EMPTY_PATH))},

    // The capture is never sent on, rebound nor reconfigured.
    {Act::deny, "write", CAPTURE},
    {Act::deny, "writev", CAPTURE},
    {Act::deny, "sendto", CAPTURE},
    {Act::deny, "sendmsg", CAPTURE},
    {Act::deny, "sendmmsg", CAPTURE},
    {Act::deny, "bind", CAPTURE},
    {Act::deny, "connect", CAPTURE},
    {Act::deny, "setsockopt", CAPTURE},
    {Act::deny, "shutdown", CAPTURE},
    {Act::deny, "pwrite64", CAPTURE},
    {Act::deny, "ftruncate", CAPTURE},
    // A connected socket sends to its peer only (send, write) and stays as it is.
    {Act::deny, "sendmsg", EXPORT | CONNECTED},
    {Act::deny, "sendmmsg", EXPORT | CONNECTED},
    {Act::deny, "bind", EXPORT | CONNECTED},
    {Act::deny, "connect", EXPORT | CONNECTED},
    {Act::deny, "shutdown", EXPORT | CONNECTED},
    {Act::deny, "pwrite64", EXPORT | CONNECTED},
    {Act::deny, "ftruncate", EXPORT | CONNECTED},
    {Act::deny, "setsockopt", CONNECTED},
    // An export socket may set its UDP_SEGMENT size (the queue's segmented sends), which
    // changes how its datagrams are cut, not where they go; no other option.
    {Act::deny, "setsockopt", EXPORT, when(ne(1, SOL_UDP))},
    {Act::deny, "setsockopt", EXPORT, when(ne(2, UDP_SEGMENT))},
    {Act::deny, "sendto", EXPORT | CONNECTED, when(ne(4, 0))},
    // The PID file: emptied at exit, and nothing else.
    {Act::deny, "write", PIDFILE},
    {Act::deny, "writev", PIDFILE},
    {Act::deny, "pwrite64", PIDFILE},
    {Act::deny, "sendto", PIDFILE},
    {Act::deny, "close", PIDFILE},
    {Act::deny, "ftruncate", PIDFILE, when(ne(1, 0))},
    {Act::allow, "ftruncate", PIDFILE, when(eq(1, 0))},
    // A file rewritten in place: its whole length at offset 0, never beyond (the limit on file
    // sizes is the longest of them); nothing that grows or shrinks it.
    {Act::deny, "write", REWRITTEN},
    {Act::deny, "writev", REWRITTEN},
    {Act::deny, "pwritev", REWRITTEN},
    {Act::deny, "pwritev2", REWRITTEN},
    {Act::deny, "ftruncate", REWRITTEN},
    {Act::deny, "fallocate", REWRITTEN},
    {Act::allow, "pwrite64", REWRITTEN, when(is_length(2), eq(3, 0))},
};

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

// The rights of the ABIs after this system's headers, as the kernel numbers them.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

// A right and the first ABI that knows it.
struct LandlockRight {
    uint64_t right;
    long abi;
};

// Every file-system right, handled and granted nowhere.
constexpr LandlockRight LANDLOCK_FS[] = {
    {LANDLOCK_ACCESS_FS_EXECUTE, 1},    {LANDLOCK_ACCESS_FS_WRITE_FILE, 1},
    {LANDLOCK_ACCESS_FS_READ_FILE, 1},  {LANDLOCK_ACCESS_FS_READ_DIR, 1},
    {LANDLOCK_ACCESS_FS_REMOVE_DIR, 1}, {LANDLOCK_ACCESS_FS_REMOVE_FILE, 1},
    {LANDLOCK_ACCESS_FS_MAKE_CHAR, 1},  {LANDLOCK_ACCESS_FS_MAKE_DIR, 1},
    {LANDLOCK_ACCESS_FS_MAKE_REG, 1},   {LANDLOCK_ACCESS_FS_MAKE_SOCK, 1},
    {LANDLOCK_ACCESS_FS_MAKE_FIFO, 1},  {LANDLOCK_ACCESS_FS_MAKE_BLOCK, 1},
    {LANDLOCK_ACCESS_FS_MAKE_SYM, 1},   {LANDLOCK_ACCESS_FS_REFER, 2},
    {LANDLOCK_ACCESS_FS_TRUNCATE, 3},   {LANDLOCK_ACCESS_FS_IOCTL_DEV, 5},
};
// TCP bind and connect, which the daemon never does (its sockets are UDP and netlink).
constexpr LandlockRight LANDLOCK_NET[] = {
    {LANDLOCK_ACCESS_NET_BIND_TCP, 4},
    {LANDLOCK_ACCESS_NET_CONNECT_TCP, 4},
};
// Abstract unix sockets and signals outside the daemon.
constexpr LandlockRight LANDLOCK_SCOPES[] = {
    {LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET, 6},
    {LANDLOCK_SCOPE_SIGNAL, 6},
};

template <size_t N> uint64_t known_at(const LandlockRight (&rights)[N], long abi) {
    uint64_t mask = 0;
    for (const LandlockRight &r : rights)
        if (r.abi <= abi) mask |= r.right;
    return mask;
}

// The ruleset is made early in start-up, while descriptors are still to be had (a daemon
// whose limit is used up by the time it enters the sandbox does without its lookups' sockets,
// but not without this); restrict_self applies it at entry.
int make_landlock_ruleset(SandboxPlan &plan) {
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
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

// The class of one open descriptor that the plan does not name: by its family, so that every
// packet socket counts as a capture and every inet or local one as connected, whoever opened
// them.
void classify_one(int fd, SandboxFds &out) {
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
int classify(const SandboxPlan &plan, SandboxFds &out) {
    out.capture.clear();
    out.exports = plan.export_fds;
    out.connected.clear();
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

// Loads a filter that sandbox_filter built, and releases it.
int load_filter(SandboxFilter which, const SandboxFds &fds) {
    int rc = 0;
    const char *step = "";
    scmp_filter_ctx ctx = sandbox_filter(which, fds, getpid(), rc, step);
    if (ctx == nullptr) return fail(step, -rc);
    // libseccomp 2.5 may hand back another code than the kernel's (EFAULT for EPERM), but it
    // leaves the kernel's in errno.
    errno = 0;
    rc = seccomp_load(ctx);
    int err = errno != 0 ? errno : -rc;
    seccomp_release(ctx);
    if (rc != 0) return fail("seccomp_load", err);
    return 0;
}

// ---- seccomp: the filters built from the policy ---------------------------------------------

// One descriptor of a class, with what its rows need.
struct Described {
    int fd;
    unsigned over;
    size_t length; // REWRITTEN: the file's
};

// In the order of SandboxFds: the rules of each are added together.
std::vector<Described> describe(const SandboxFds &fds) {
    std::vector<Described> out;
    for (int fd : fds.capture)
        out.push_back({fd, CAPTURE, 0});
    for (int fd : fds.exports)
        out.push_back({fd, EXPORT, 0});
    for (int fd : fds.connected)
        out.push_back({fd, CONNECTED, 0});
    if (fds.pidfile >= 0) out.push_back({fds.pidfile, PIDFILE, 0});
    for (const RewrittenFile &f : fds.files)
        out.push_back({f.fd, REWRITTEN, f.length});
    return out;
}

scmp_arg_cmp make(const Cond &c, const Described *d, pid_t self) {
    scmp_arg_cmp m{};
    m.arg = c.arg;
    m.op = c.op;
    m.datum_a = c.from == From::length ? d->length
                : c.from == From::self ? static_cast<scmp_datum_t>(self)
                                       : c.a;
    m.datum_b = c.b;
    return m;
}

// One row as a rule, for descriptor d when the row is over a class. libseccomp's rule calls
// answer with a negative errno; a call this architecture lacks is passed over.
int add_row(scmp_filter_ctx ctx, const Row &r, const Described *d, pid_t self) {
    const int nr = seccomp_syscall_resolve_name(r.call);
    if (nr == __NR_SCMP_ERROR) return 0;
    scmp_arg_cmp args[4];
    unsigned n = 0;
    if (d != nullptr) {
        const auto fd = static_cast<scmp_datum_t>(d->fd);
        args[n++] = make(r.act == Act::deny ? low_half(0, fd) : eq(0, fd), d, self);
    }
    for (unsigned k = 0; k < r.args.n; k++)
        args[n++] = make(r.args.c[k], d, self);
    uint32_t action = SCMP_ACT_ALLOW;
    if (r.act == Act::deny) action = SCMP_ACT_ERRNO(EPERM);
    if (r.act == Act::kill) action = SCMP_ACT_KILL_PROCESS;
    return seccomp_rule_add_array(ctx, action, nr, n, args);
}

// The rows of one filter: those over no descriptor in the table's order, then for each
// descriptor in turn the rows over its class.
int add_rows(scmp_filter_ctx ctx, SandboxFilter which, const SandboxFds &fds, pid_t self) {
    auto mine = [which](const Row &r) {
        return (r.act == Act::deny) == (which == SandboxFilter::descriptors);
    };
    int rc = 0;
    for (const Row &r : POLICY)
        if (rc == 0 && mine(r) && r.over == ANY) rc = add_row(ctx, r, nullptr, self);
    for (const Described &d : describe(fds))
        for (const Row &r : POLICY)
            if (rc == 0 && mine(r) && (r.over & d.over) != 0) rc = add_row(ctx, r, &d, self);
    return rc;
}

} // namespace

scmp_filter_ctx sandbox_filter(SandboxFilter which, const SandboxFds &fds, pid_t self, int &rc,
                               const char *&step) {
    scmp_filter_ctx ctx =
        seccomp_init(which == SandboxFilter::descriptors ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EPERM));
    if (ctx == nullptr) {
        rc = -ENOMEM;
        step = "seccomp_init";
        return nullptr;
    }
    // A call through another architecture's entry (int 0x80 on x86-64) ends the process; the
    // threads, if a library started any, get the filter too; failures give the kernel's errno.
    rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
    // A binary tree of the calls instead of a list: every call of the loop passes both
    // filters, and the common ones are not at the head of a list.
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    step = "seccomp_attr_set";
    if (rc == 0) {
        rc = add_rows(ctx, which, fds, self);
        step = "seccomp_rule_add";
    }
    if (rc != 0) {
        seccomp_release(ctx);
        return nullptr;
    }
    return ctx;
}

LandlockRuleset landlock_rules(long abi, size_t &size) {
    LandlockRuleset r{};
    r.handled_access_fs = known_at(LANDLOCK_FS, abi);
    size = sizeof r.handled_access_fs;
    if (abi >= 4) {
        r.handled_access_net = known_at(LANDLOCK_NET, abi);
        size += sizeof r.handled_access_net;
    }
    if (abi >= 6) {
        r.scoped = known_at(LANDLOCK_SCOPES, abi);
        size += sizeof r.scoped;
    }
    return r;
}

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

namespace {

int enter(const SandboxPlan &plan) {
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
    SandboxFds fds;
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
    if (load_filter(SandboxFilter::descriptors, fds) != 0) return -1;
    return load_filter(SandboxFilter::allow_list, fds);
}

} // namespace

int sandbox_enter(const SandboxPlan &plan) {
    const int rc = enter(plan);
    if (rc == 0 && tallyd_sandbox_entered != nullptr) tallyd_sandbox_entered(plan);
    return rc;
}
