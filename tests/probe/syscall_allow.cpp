// SPDX-License-Identifier: BSD-2-Clause
// tallyd_syscall_allow: runs a program under a seccomp allow-list read from a file (one system
// call name a line; unknown names are skipped), every other call answered with EPERM, as
// systemd's SystemCallFilter= with SystemCallErrorNumber=EPERM does. A test build only.
//   tallyd_syscall_allow LIST PROGRAM [ARG...]
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LIST PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (ctx == nullptr) return 2;
    std::ifstream list(argv[1]);
    if (!list) {
        std::perror(argv[1]);
        return 2;
    }
    std::string name;
    while (std::getline(list, name)) {
        const int nr = seccomp_syscall_resolve_name(name.c_str());
        if (nr != __NR_SCMP_ERROR && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) != 0) return 2;
    }
    // The program must be run at all.
    if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(execve), 0) != 0) return 2;
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || seccomp_load(ctx) != 0) {
        std::perror("seccomp_load");
        return 2;
    }
    execv(argv[2], argv + 2);
    std::perror("execv");
    return 2;
}
