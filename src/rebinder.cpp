// SPDX-License-Identifier: BSD-2-Clause
// The rebinder process (see rebinder.h).
#include "rebinder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "linkwatch.h"
#include "rebinder_filter.h"

namespace {

// What the child does between fork and its filter, in order; each failure is told to the
// daemon, which ends start-up with it.
struct Child {
    Child(int capture, int note_to, const char *ifname, uint16_t iftype, pid_t parent_pid,
          const SandboxUser *user)
        : capture_fd(capture), note_fd(note_to), name(ifname), type(iftype), parent(parent_pid),
          run_as(user) {}

    int capture_fd;
    int note_fd;
    const char *name;
    uint16_t type;
    pid_t parent;
    const SandboxUser *run_as;
    int bound = 0; // the index the capture is bound to, 0 while none
    LinkWatch watch;

    void note(RebindNote::Kind kind, int index, int err, const char *step = "") {
        RebindNote n;
        n.kind = kind;
        n.index = index;
        n.err = err;
        std::strncpy(n.step, step, sizeof n.step - 1);
        ssize_t w = write(note_fd, &n, sizeof n); // a closed pair: the daemon is going anyway
        (void)w;
    }

    [[noreturn]] void fail(const char *step, int err) {
        note(RebindNote::Kind::setup_failed, 0, err, step);
        _exit(1); // never the daemon's exit-time clean-up (its PID file)
    }

    [[noreturn]] void run();
    void set_up();
    void take(const LinkState &now);
    void bind_to(int index);
};

// Under a debugger or valgrind, where the daemon runs without its sandbox, the child goes
// without its filter too (valgrind cannot run a filtered process).
bool filter_disabled() {
    const char *v = std::getenv("TALLYD_NO_SANDBOX");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

void Child::set_up() {
    // Not dumpable, as the daemon: no process of its user can take the capture from this one
    // (pidfd_getfd) once its capabilities are gone. The user switch would clear it; a daemon
    // started as its own user makes none.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail("prctl(PR_SET_DUMPABLE)", errno);
    // The daemon's own user before anything else, as the daemon becomes it at the end of its
    // start-up: nothing of root is left to this process either.
    if (run_as != nullptr && sandbox_switch_user(*run_as) != 0) fail("setresuid", errno);
    // The capabilities first: a process that only lowers them keeps its death signal. Root
    // without capabilities can send nothing to the kernel over netlink that changes anything.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &hdr, caps) != 0) fail("capset", errno);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail("prctl(PR_SET_PDEATHSIG)", errno);
    // The daemon may have gone before the death signal was asked for.
    if (getppid() != parent) _exit(1);
    // The daemon's signals are the daemon's: this process ends with it, and would find the
    // daemon's handlers' descriptors closed.
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGHUP, SIGPIPE})
        std::signal(sig, SIG_IGN);
    // The index libpcap bound the socket to (none once that interface is gone).
    sockaddr_ll sll{};
    socklen_t len = sizeof sll;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): sockets take a sockaddr
    if (getsockname(capture_fd, reinterpret_cast<sockaddr *>(&sll), &len) != 0)
        fail("getsockname", errno);
    bound = sll.sll_ifindex > 0 ? sll.sll_ifindex : 0;
    LinkState now;
    if (!watch.open(name, now)) fail("link announcements", errno);
    // Nothing else of the daemon's: standard error stays for the C library's and the
    // sanitizers' last words.
    int keep[] = {STDERR_FILENO, capture_fd, note_fd, watch.fd()};
    std::sort(std::begin(keep), std::end(keep));
    unsigned from = 0;
    for (int fd : keep) {
        const auto k = static_cast<unsigned>(fd);
        if (k > from && close_range(from, k - 1, 0) != 0) fail("close_range", errno);
        from = k + 1;
    }
    if (close_range(from, ~0u, 0) != 0) fail("close_range", errno);
    if (!filter_disabled()) {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("prctl(PR_SET_NO_NEW_PRIVS)", errno);
        if (const int err = rebinder_load_filter(capture_fd, note_fd, watch.fd()); err != 0)
            fail("seccomp", err);
    }
    note(RebindNote::Kind::ready, 0, 0);
    take(now);
}

// Binds the capture as libpcap bound it to the first interface: every protocol, and
// promiscuous (the old interface's membership went with it). Neither needs a privilege on a
// socket that exists already.
void Child::bind_to(int index) {
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = index;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): sockets take a sockaddr
    if (bind(capture_fd, reinterpret_cast<const sockaddr *>(&sll), sizeof sll) != 0) {
        note(RebindNote::Kind::bind_failed, index, errno);
        return;
    }
    packet_mreq mr{};
    mr.mr_ifindex = index;
    mr.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(capture_fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0)
        note(RebindNote::Kind::promisc_failed, index, errno);
    bound = index;
    note(RebindNote::Kind::bound, index, 0);
}

void Child::take(const LinkState &now) {
    // The interface gone: the kernel has unbound the socket, so whatever index comes next under
    // the name is bound, even the same one again.
    if (now.index == 0) {
        bound = 0;
        return;
    }
    // Another interface under the name, of the kind the decoder reads (the daemon warns of the
    // others); a failed bind is tried again at its next announcement.
    if (now.index != bound && (type == 0 || now.type == type)) bind_to(now.index);
}

void Child::run() {
    set_up();
    for (;;) {
        // The daemon's end of the pair closes when it ends: its death signal cannot be relied
        // on, since the daemon's Landlock domain, entered after the fork, scopes its signals to
        // itself.
        pollfd p[2] = {{watch.fd(), POLLIN, 0}, {note_fd, 0, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) _exit(1);
        if ((p[1].revents & (POLLHUP | POLLERR)) != 0) _exit(0);
        LinkState now;
        while (watch.next(now))
            take(now);
    }
}

} // namespace

Rebinder::~Rebinder() {
    if (fd_ >= 0) close(fd_);
}

bool Rebinder::start(int capture_fd, const char *name, uint16_t type, const SandboxUser *run_as,
                     char *error, size_t error_size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        std::snprintf(error, error_size, "socketpair: %s", std::strerror(errno));
        return false;
    }
    // The child is not waited for: should it end early, the kernel takes it away at once.
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sa.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &sa, nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        std::snprintf(error, error_size, "fork: %s", std::strerror(errno));
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    if (pid == 0) {
        Child c{capture_fd, pair[1], name, type, parent, run_as};
        c.run();
    }
    close(pair[1]);
    fd_ = pair[0];
    pid_ = pid;
    RebindNote n;
    ssize_t got;
    do
        got = read(fd_, &n, sizeof n);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof n) && n.kind == RebindNote::Kind::ready) return true;
    if (got == static_cast<ssize_t>(sizeof n) && n.kind == RebindNote::Kind::setup_failed) {
        n.step[sizeof n.step - 1] = '\0';
        std::snprintf(error, error_size, "%s: %s", n.step, std::strerror(n.err));
    } else {
        std::snprintf(error, error_size, "it ended during its set-up");
    }
    close(fd_);
    fd_ = -1;
    return false;
}

bool Rebinder::next(RebindNote &out) {
    for (;;) {
        if (fd_ < 0) return false;
        RebindNote n;
        const ssize_t got = recv(fd_, &n, sizeof n, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        if (got == static_cast<ssize_t>(sizeof n)) {
            out = n;
            return true;
        }
        if (got > 0) continue; // not a note of this program's: passed over
        break;
    }
    // The end of the pair (or an error on it): the rebinder is gone.
    close(fd_);
    fd_ = -1;
    out = RebindNote{};
    return true;
}
