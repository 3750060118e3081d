// The daemon's sandbox on Linux: PR_SET_NO_NEW_PRIVS, every capability set emptied, and a
// seccomp filter (libseccomp) that lets the capture loop's calls through, answers any other
// call with EPERM and ends the process on the calls that only an intruder would make.
#include "sandbox.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <linux/capability.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// What the loop does after start-up. Capture: reads and polls of the packet socket or the
// capture file, getsockopt for pcap_stats, write for pcap_breakloop's wake-up. Export: the
// send and the SO_ERROR read. Interface lookups, which reopen their netlink sockets after an
// error: bind, getsockname, setsockopt, send and receive, close, fcntl for the announcement
// socket's signal-driven mode. syslog: its reconnect after the log daemon restarted (connect,
// and LOG_PERROR's write to standard error). The rest is the C library's own: memory, time,
// signals, locks, and the exit. socket() and ioctl() have rules of their own below.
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
    "send",
    "sendto",
    "sendmsg",
    "sendmmsg",
    "write",
    "writev",
    "pwrite64", // the stats file, through the descriptor opened at start-up
    // interface lookups and syslog
    "bind",
    "getsockname",
    "setsockopt",
    "connect",
    "close",
    "fcntl",
    "shutdown",
    // time
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "time",
    "nanosleep",
    "clock_nanosleep",
    // memory
    "brk",
    "mmap",
    "munmap",
    "mremap",
    "madvise",
    "mprotect",
    // signals and the exit
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "sigaltstack",
    "restart_syscall",
    "kill",
    "tgkill",
    "tkill",
    "getpid",
    "gettid",
    "exit",
    "exit_group",
    // the PID file's removal through its directory, and what stdio and the C library look at
    "unlinkat",
    "fstat",
    "newfstatat",
    "statx",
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
// standard error is a terminal when the debug trace first writes to it.
constexpr unsigned long IOCTLS[] = {FIONREAD, TCGETS};

bool sandbox_disabled() {
    const char *v = std::getenv("TALLYD_NO_SANDBOX");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

int fail(const char *step, int err) {
    logmsg(LOG_ERR, "Couldn't enter the sandbox: %s: %s", step, std::strerror(err));
    return -1;
}

// Empties the bounding set first (it needs CAP_SETPCAP, which the capset below drops), then the
// ambient, effective, permitted and inheritable sets. A daemon started without CAP_SETPCAP
// cannot shrink its bounding set; the set only limits what a program run later could gain,
// and no program can be run: it is left as it is.
int drop_capabilities() {
    for (int cap = 0;; cap++) {
        int in_set = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (in_set < 0) break; // EINVAL: past the kernel's last capability
        if (in_set == 0) continue;
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            if (errno == EPERM) break;
            return fail("prctl(PR_CAPBSET_DROP)", errno);
        }
    }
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

// One argument compared for equality (SCMP_A0 and the like leave a field to the compiler,
// which clang's -Wmissing-field-initializers refuses).
scmp_arg_cmp arg_eq(unsigned arg, scmp_datum_t value) {
    scmp_arg_cmp c{};
    c.arg = arg;
    c.op = SCMP_CMP_EQ;
    c.datum_a = value;
    c.datum_b = 0;
    return c;
}

// libseccomp's rule calls answer with a negative errno.
int add(scmp_filter_ctx ctx, uint32_t action, int nr, unsigned argc, const scmp_arg_cmp *args) {
    return seccomp_rule_add_array(ctx, action, nr, argc, args);
}

int build_filter(scmp_filter_ctx ctx) {
    int rc = 0;
    for (const char *name : ALLOWED) {
        int nr = seccomp_syscall_resolve_name(name);
        if (nr == __NR_SCMP_ERROR) continue; // not a call of this architecture
        if ((rc = add(ctx, SCMP_ACT_ALLOW, nr, 0, nullptr)) != 0) return rc;
    }
    for (const char *name : FATAL) {
        int nr = seccomp_syscall_resolve_name(name);
        if (nr == __NR_SCMP_ERROR) continue;
        if ((rc = add(ctx, SCMP_ACT_KILL_PROCESS, nr, 0, nullptr)) != 0) return rc;
    }
    // New sockets: netlink for the interface lookups, local for syslog's reconnect. A packet
    // or raw IP socket is refused.
    for (int domain : {AF_NETLINK, AF_UNIX}) {
        scmp_arg_cmp arg = arg_eq(0, static_cast<scmp_datum_t>(domain));
        if ((rc = add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1, &arg)) != 0) return rc;
    }
    // Not any ioctl: TIOCSTI on a terminal as standard error would type commands into the
    // operator's shell.
    for (unsigned long req : IOCTLS) {
        scmp_arg_cmp arg = arg_eq(1, static_cast<scmp_datum_t>(req));
        if ((rc = add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, &arg)) != 0) return rc;
    }
    return 0;
}

int load_filter() {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (ctx == nullptr) return fail("seccomp_init", ENOMEM);
    // A call through another architecture's entry (int 0x80 on x86-64) ends the process; the
    // threads, if a library started any, get the filter too; failures give the kernel's errno.
    int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
    if (rc != 0) {
        seccomp_release(ctx);
        return fail("seccomp_attr_set", -rc);
    }
    rc = build_filter(ctx);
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

int sandbox_enter() {
    if (sandbox_disabled()) return 0;
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer's check at exit stops the process with ptrace and reads /proc, which the
    // filter forbids: a sanitizer build looks for leaks here instead, once start-up is over.
    __lsan_do_leak_check();
#endif
    // localtime_r reads the zone file on its first use; once loaded it opens nothing more.
    tzset();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return fail("prctl(PR_SET_NO_NEW_PRIVS)", errno);
    if (drop_capabilities() != 0) return -1;
    return load_filter();
}
