// SPDX-License-Identifier: BSD-2-Clause
// sandbox_enter in forked children: its failures, each with the line it logs, made by a filter
// of the test's own that refuses one step; the switch that turns it off; a daemon without
// CAP_SETPCAP entering it; and the socket families it leaves open (the capability sets of a
// sandboxed daemon are read from /proc by test_sandbox.py).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <pwd.h>
#include <seccomp.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log_testing.h"
#include "need.h"
#include "sandbox.h"

namespace {

// The lines logged in the child, in a shared page so that the parent reads them after the exit.
struct Shared {
    char log[4][256];
    int n;
};
Shared *shared = nullptr;

void capture(int, const char *line) {
    if (shared->n < 4) std::snprintf(shared->log[shared->n++], 256, "%s", line);
}

// Runs body in a child whose log goes to the shared page; its exit status, or 100 + signal.
template <typename F> int in_child(F body) {
    shared->n = 0;
    pid_t pid = fork();
    if (pid == 0) {
        set_log_sink(capture);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A filter that answers one call with err and allows the rest, so that the sandbox's own step
// fails as a kernel without that feature (or an outer sandbox) would make it fail.
bool refuse(int nr, int err, unsigned argc = 0, const scmp_arg_cmp *args = nullptr) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) return false;
    bool ok = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(static_cast<uint16_t>(err)), nr, argc,
                                     args) == 0 &&
              seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

bool have_setpcap() {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return syscall(SYS_capget, &hdr, data) == 0 && (data[0].effective & (1u << CAP_SETPCAP));
}

class Sandbox : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                       -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        shared = static_cast<Shared *>(p);
    }
    void SetUp() override { unsetenv("TALLYD_NO_SANDBOX"); }
    std::string line(int i) const { return i < shared->n ? shared->log[i] : "(none)"; }
};

TEST_F(Sandbox, EachFailingStepIsLoggedAndReported) {
    struct Case {
        const char *name;
        int nr;
        int err;
        int option; // only prctl(option); -1: every call of nr
        const char *want;
    };
    const Case cases[] = {
        {"dumpable", SCMP_SYS(prctl), EACCES, PR_SET_DUMPABLE,
         "Couldn't enter the sandbox: prctl(PR_SET_DUMPABLE): Permission denied"},
        {"no_new_privs", SCMP_SYS(prctl), EACCES, PR_SET_NO_NEW_PRIVS,
         "Couldn't enter the sandbox: prctl(PR_SET_NO_NEW_PRIVS): Permission denied"},
        {"capset", SCMP_SYS(capset), EPERM, -1,
         "Couldn't enter the sandbox: capset: Operation not permitted"},
        {"seccomp", SCMP_SYS(seccomp), EPERM, -1,
         "Couldn't enter the sandbox: seccomp_load: Operation not permitted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int status = in_child([&] {
            // Our own filter needs no_new_privs (or CAP_SYS_ADMIN); setting it twice is fine.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 10;
            scmp_arg_cmp arg{};
            arg.arg = 0;
            arg.op = SCMP_CMP_EQ;
            arg.datum_a = static_cast<scmp_datum_t>(c.option);
            if (!refuse(c.nr, c.err, c.option >= 0 ? 1 : 0, &arg)) return 11;
            return sandbox_enter(SandboxPlan{}) == -1 ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(shared->n, 1);
        EXPECT_EQ(line(0), c.want);
    }
}

TEST_F(Sandbox, SwitchedOffByTheEnvironment) {
    struct Case {
        const char *value; // null: unset
        bool entered;
    };
    for (Case c : {Case{nullptr, true}, Case{"", true}, Case{"0", true}, Case{"1", false},
                   Case{"yes", false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        int status = in_child([&] {
            if (c.value != nullptr) setenv("TALLYD_NO_SANDBOX", c.value, 1);
            if (sandbox_enter(SandboxPlan{}) != 0) return 1;
            errno = 0;
            bool entered = prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2 ||
                           (errno == EPERM); // PR_GET_SECCOMP itself is refused inside
            return entered == c.entered ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(shared->n, 0) << line(0);
    }
}

TEST_F(Sandbox, InsideOnlyRouteNetlinkSocketsAreMade) {
    int status = in_child([] {
        if (sandbox_enter(SandboxPlan{}) != 0) return 1;
        struct Want {
            int domain, type, protocol;
            bool made;
        };
        for (Want w : {Want{AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, true},
                       Want{AF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE, true},
                       Want{AF_NETLINK, SOCK_RAW, NETLINK_SOCK_DIAG, false},
                       Want{AF_NETLINK, SOCK_RAW, NETLINK_KOBJECT_UEVENT, false},
                       Want{AF_UNIX, SOCK_DGRAM, 0, false}, Want{AF_INET, SOCK_DGRAM, 0, false},
                       Want{AF_INET6, SOCK_DGRAM, 0, false}, Want{AF_PACKET, SOCK_RAW, 0, false}}) {
            errno = 0;
            int s = socket(w.domain, w.type | SOCK_CLOEXEC, w.protocol);
            if ((s >= 0) != w.made || (!w.made && errno != EPERM)) return 10 + w.domain;
            if (s >= 0) close(s);
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shared->n, 0) << line(0);
}

// The rules by descriptor number, as a plan names them: the capture is never sent on, an
// export socket sends only to its peer, the PID file is only emptied and never closed, a file
// rewritten in place takes only the pwrite of its whole length at offset 0 (nothing that would
// fill the disk through it or make it huge for its readers); a descriptor the plan does not
// name has none of these limits (here a pipe, as the sanitizers make them).
TEST_F(Sandbox, RulesByDescriptorNumber) {
    int status = in_child([] {
        sockaddr_in lo{};
        lo.sin_family = AF_INET;
        lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int peer = socket(AF_INET, SOCK_DGRAM, 0);
        socklen_t len = sizeof lo;
        if (peer < 0 || bind(peer, reinterpret_cast<sockaddr *>(&lo), sizeof lo) != 0 ||
            getsockname(peer, reinterpret_cast<sockaddr *>(&lo), &len) != 0)
            return 20;
        const int capture = socket(AF_INET, SOCK_DGRAM, 0); // stands in for the packet socket
        const int exported = socket(AF_INET, SOCK_DGRAM, 0);
        if (connect(exported, reinterpret_cast<sockaddr *>(&lo), sizeof lo) != 0) return 21;
        char pidpath[] = "/tmp/tallyd-sandbox-test-XXXXXX",
             statspath[] = "/tmp/tallyd-sandbox-test-XXXXXX";
        const int pidfd = mkstemp(pidpath), stats = mkstemp(statspath);
        unlink(pidpath);
        unlink(statspath);
        int other[2];
        if (pidfd < 0 || stats < 0 || pipe(other) != 0) return 22;
        SandboxPlan plan;
        plan.capture_fd = capture;
        plan.export_fds = {exported};
        plan.pidfile_fd = pidfd;
        plan.file_fds = {{stats, 2}};
        if (sandbox_enter(plan) != 0) return 1;
        const auto *to = reinterpret_cast<sockaddr *>(&lo);
        iovec one_iov{const_cast<char *>("x\n"), 2};
        struct Want {
            const char *what;
            long rc;
            bool allowed;
        };
        const Want wants[] = {
            {"send on the capture", send(capture, "x", 1, 0), false},
            {"write on the capture", write(capture, "x", 1), false},
            {"send on the export", send(exported, "x", 1, 0), true},
            {"write on the export", write(exported, "x", 1), true},
            {"sendto on the export", sendto(exported, "x", 1, 0, to, sizeof lo), false},
            // The kernel reads the low half of the register: the number with high bits is the
            // export socket all the same.
            {"sendto with high bits",
             syscall(SYS_sendto, (1L << 32) | exported, "x", 1, 0, to, sizeof lo), false},
            {"write the PID file", write(pidfd, "1\n", 2), false},
            {"pwrite the PID file", pwrite(pidfd, "1\n", 2, 0), false},
            {"lengthen the PID file", ftruncate(pidfd, 2), false},
            {"empty the PID file", ftruncate(pidfd, 0), true},
            {"close the PID file", close(pidfd), false},
            {"pwrite the stats file", pwrite(stats, "x\n", 2, 0), true},
            {"pwrite less of it", pwrite(stats, "x", 1, 0), false},
            {"pwrite more than its length", pwrite(stats, "xyz", 3, 0), false},
            {"pwrite it further on", pwrite(stats, "x\n", 2, 2), false},
            {"pwrite it at a huge offset", pwrite(stats, "x\n", 2, off_t{1} << 40), false},
            {"write the stats file", write(stats, "x\n", 2), false},
            {"writev the stats file", writev(stats, &one_iov, 1), false},
            {"pwritev the stats file", pwritev(stats, &one_iov, 1, 0), false},
            {"lengthen the stats file", ftruncate(stats, off_t{1} << 40), false},
            {"truncate the stats file", ftruncate(stats, 0), false},
            {"fallocate the stats file", fallocate(stats, 0, 0, 1 << 20), false},
            {"pwrite elsewhere", pwrite(other[1], "x", 1, 0), false}, // a pipe: ESPIPE if let by
            {"write elsewhere", write(other[1], "x", 1), true},
            {"close elsewhere", close(other[0]), true},
        };
        for (const Want &w : wants)
            if ((w.rc >= 0) != w.allowed || (!w.allowed && errno != EPERM)) {
                std::fprintf(stderr, "%s: %ld\n", w.what, w.rc);
                return 30;
            }
        struct stat st {};
        if (fstat(stats, &st) != 0 || st.st_size != 2) return 31;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shared->n, 0) << line(0);
}

// A kernel without Landlock: the rest of the sandbox stands, and -D says so in one line.
TEST_F(Sandbox, WithoutLandlockOneDebugLine) {
    NEED_OR_SKIP(getuid() != 0 || getpwnam("tallyd") != nullptr,
                 "no user tallyd (scripts/deps.sh makes it)");
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        int status = in_child([&] {
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 10;
            if (!refuse(SCMP_SYS(landlock_create_ruleset), ENOSYS)) return 11;
            SandboxPlan plan;
            plan.verbose = verbose;
            if (sandbox_prepare("tallyd", plan) != 0 || plan.landlock_fd != -1) return 12;
            if (sandbox_enter(plan) != 0) return 1;
            return socket(AF_INET, SOCK_DGRAM, 0) == -1 && errno == EPERM ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
        if (verbose) {
            EXPECT_EQ(shared->n, 1);
            EXPECT_EQ(line(0),
                      "Landlock unavailable (Function not implemented): no file-system rules of "
                      "its own");
        } else {
            EXPECT_EQ(shared->n, 0) << line(0);
        }
    }
}

TEST_F(Sandbox, WithoutSetpcapTheBoundingSetStaysAndTheRestIsEntered) {
    // As a daemon started by an unprivileged user: the bounding set cannot be emptied.
    if (getuid() != 0) {
        if (std::getenv("CI") != nullptr && std::strcmp(std::getenv("CI"), "true") == 0)
            FAIL() << "needs root to become another user, and CI must run it";
        GTEST_SKIP() << "needs root to become another user";
    }
    int status = in_child([] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        if (have_setpcap()) return 11;
        if (prctl(PR_CAPBSET_READ, CAP_NET_RAW, 0, 0, 0) != 1) return 12;
        if (sandbox_enter(SandboxPlan{}) != 0) return 1;
        return socket(AF_INET, SOCK_DGRAM, 0) == -1 && errno == EPERM ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shared->n, 0) << line(0);
}

} // namespace
