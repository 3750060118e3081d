// SPDX-License-Identifier: BSD-2-Clause
// The rebinder's start: a set-up that fails is told with its step and reason (its first step,
// PR_SET_DUMPABLE, refused by a filter of the test's own); a started one
// runs confined, keeps only its four descriptors, and its end reaches the daemon as a note; its
// filter lets its own calls through and ends it at each one made on another descriptor or with
// other arguments.
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <poll.h>
#include <seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "need.h"
#include "rebinder.h"
#include "rebinder_filter.h"

namespace {

std::string status_field(pid_t pid, const std::string &name) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(name + ":\t", 0) == 0) return line.substr(name.size() + 2);
    return "";
}

int open_fds(pid_t pid) {
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent *e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

TEST(Rebinder, SetUpFailureIsToldWithItsStep) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Rebinder r;
    char why[160] = "";
    EXPECT_FALSE(r.start(p[0], "lo", 0, nullptr, why, sizeof why));
    EXPECT_STREQ(why, "getsockname: Socket operation on non-socket");
    EXPECT_EQ(r.fd(), -1);
    // Its first step, in a process whose filter refuses it (waited for: start leaves the
    // children to the kernel).
    std::signal(SIGCHLD, SIG_DFL);
    const pid_t child = fork();
    if (child == 0) {
        scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
        scmp_arg_cmp dumpable{};
        dumpable.op = SCMP_CMP_EQ;
        dumpable.datum_a = PR_SET_DUMPABLE;
        if (ctx == nullptr || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(prctl), 1, &dumpable) !=
                0 ||
            seccomp_load(ctx) != 0)
            _exit(2);
        Rebinder refused;
        const bool started = refused.start(p[0], "lo", 0, nullptr, why, sizeof why);
        _exit(!started && std::strcmp(why, "prctl(PR_SET_DUMPABLE): Permission denied") == 0 ? 0
                                                                                             : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(p[0]);
    close(p[1]);
}

TEST(Rebinder, RunsConfinedWithItsOwnDescriptorsAndItsEndIsANote) {
    const int cap = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    NEED_OR_SKIP(cap >= 0, "no packet socket (needs CAP_NET_RAW)");
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    ASSERT_EQ(bind(cap, reinterpret_cast<sockaddr *>(&sll), sizeof sll), 0);
    Rebinder r;
    char why[160] = "";
    ASSERT_TRUE(r.start(cap, "lo", 0, nullptr, why, sizeof why)) << why;
    ASSERT_GT(r.pid(), 0);
    EXPECT_EQ(status_field(r.pid(), "Seccomp"), "2");
    EXPECT_EQ(status_field(r.pid(), "NoNewPrivs"), "1");
    EXPECT_EQ(status_field(r.pid(), "CapEff"), "0000000000000000");
    // Standard error, the capture, its end of the pair and its link announcements.
    EXPECT_EQ(open_fds(r.pid()), 4);
    // Bound to lo already: nothing to do, nothing said.
    RebindNote n;
    EXPECT_FALSE(r.next(n));
    ASSERT_EQ(kill(r.pid(), SIGKILL), 0);
    pollfd pfd{r.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    ASSERT_TRUE(r.next(n));
    EXPECT_EQ(n.kind, RebindNote::Kind::ended);
    EXPECT_EQ(r.fd(), -1);
    EXPECT_FALSE(r.next(n));
    close(cap);
}

// The descriptors the filter is loaded for. It looks at numbers only, so a UDP socket stands in
// for the capture: the calls it lets through then fail as the kernel answers them, unprivileged.
struct FilterFds {
    int capture, note, netlink;
};

// Loads the rebinder's filter in a child, makes call there and exits 0: the child's status, or
// 100 + the signal that ended it.
int under_filter(const FilterFds &fds, void (*call)(const FilterFds &)) {
    std::signal(SIGCHLD, SIG_DFL); // start() leaves its children to the kernel
    const pid_t child = fork();
    if (child == 0) {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            rebinder_load_filter(fds.capture, fds.note, fds.netlink) != 0)
            _exit(2);
        call(fds);
        // Not _exit: the sanitizers' wrapper of it makes calls of its own first.
        syscall(SYS_exit_group, 0);
    }
    int status = -1;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The calls of the rebinder, each as it makes them.
void bind_capture(int fd) {
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = 1;
    (void)bind(fd, reinterpret_cast<const sockaddr *>(&sll), sizeof sll);
}
void set_option(int fd, int level, int name) {
    packet_mreq mr{};
    mr.mr_ifindex = 1;
    mr.mr_type = PACKET_MR_PROMISC;
    (void)setsockopt(fd, level, name, &mr, sizeof mr);
}
void send_to(int fd, bool with_address) {
    nlmsghdr h{};
    h.nlmsg_len = sizeof h;
    h.nlmsg_type = NLMSG_NOOP;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = 1; // a process's port: what a send with an address could reach
    (void)sendto(fd, &h, sizeof h, 0, with_address ? reinterpret_cast<sockaddr *>(&to) : nullptr,
                 with_address ? sizeof to : 0);
}
void receive_from(int fd) {
    char buf[64];
    (void)recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, nullptr, nullptr);
}
void receive_msg(int fd) {
    char buf[64];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    (void)recvmsg(fd, &m, MSG_DONTWAIT);
}
void write_to(int fd) { (void)!write(fd, "x", 1); }

TEST(Rebinder, FilterRefusesEveryCallOffItsOwnArguments) {
    const int cap = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(cap, 0);
    ASSERT_GE(nl, 0);
    const FilterFds fds{cap, pair[1], nl};
    // Its own calls pass (and the child exits as it was told).
    EXPECT_EQ(under_filter(fds,
                           [](const FilterFds &f) {
                               bind_capture(f.capture);
                               set_option(f.capture, SOL_PACKET, PACKET_ADD_MEMBERSHIP);
                               send_to(f.netlink, false);
                               receive_from(f.netlink);
                               receive_msg(f.netlink);
                               write_to(f.note);
                           }),
              0);
    // The same option number at another level, for the check of the level alone.
    static_assert(SO_DEBUG == PACKET_ADD_MEMBERSHIP);
    struct Case {
        const char *what; // and the check that refuses it
        void (*call)(const FilterFds &);
    };
    const Case refused[] = {
        {"bind on its note descriptor (bind's descriptor)",
         [](const FilterFds &f) { bind_capture(f.note); }},
        {"a filter attached to the capture (setsockopt's level and option)",
         [](const FilterFds &f) {
             sock_fprog prog{};
             (void)setsockopt(f.capture, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
         }},
        {"a membership on another socket (setsockopt's descriptor)",
         [](const FilterFds &f) { set_option(f.netlink, SOL_PACKET, PACKET_ADD_MEMBERSHIP); }},
        {"the capture in a fanout group (setsockopt's option)",
         [](const FilterFds &f) { set_option(f.capture, SOL_PACKET, PACKET_FANOUT); }},
        {"SO_DEBUG on the capture (setsockopt's level)",
         [](const FilterFds &f) { set_option(f.capture, SOL_SOCKET, SO_DEBUG); }},
        {"a send with an address on its netlink socket (sendto's address)",
         [](const FilterFds &f) { send_to(f.netlink, true); }},
        {"a send on its note descriptor (sendto's descriptor)",
         [](const FilterFds &f) { send_to(f.note, false); }},
        {"a write on the capture, a frame on the wire (write's descriptor)",
         [](const FilterFds &f) { write_to(f.capture); }},
        {"a recvfrom on the capture (recvfrom's descriptor)",
         [](const FilterFds &f) { receive_from(f.capture); }},
        {"a recvmsg on the capture (recvmsg's descriptor)",
         [](const FilterFds &f) { receive_msg(f.capture); }},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(under_filter(fds, c.call), 100 + SIGSYS);
    }
    close(cap);
    close(pair[0]);
    close(pair[1]);
    close(nl);
}

} // namespace
