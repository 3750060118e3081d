// The rebinder's start: a set-up that fails is told with its step and reason (its first step,
// PR_SET_DUMPABLE, refused by a filter of the test's own); a started one
// runs confined, keeps only its four descriptors, and its end reaches the daemon as a note.
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "need.h"
#include "rebinder.h"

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

} // namespace
