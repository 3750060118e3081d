// SPDX-License-Identifier: BSD-2-Clause
// bench measure: runs a command and reports what wait4 says of it, so that the peak resident
// size is the command's own and not that of a large parent forked on its way to exec.
//   measure OUTFILE CMD [ARG...]   OUTFILE gets wall_us, user_us, sys_us, maxrss_kb, status
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: measure OUTFILE CMD [ARG...]\n");
        return 2;
    }
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const pid_t pid = fork();
    if (pid < 0) return perror("fork"), 1;
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR) return perror("wait4"), 1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const long long wall = (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
    FILE *f = std::fopen(argv[1], "w");
    if (f == nullptr) return perror(argv[1]), 1;
    std::fprintf(f, "wall_us=%lld\nuser_us=%lld\nsys_us=%lld\nmaxrss_kb=%ld\nstatus=%d\n", wall,
                 ru.ru_utime.tv_sec * 1000000LL + ru.ru_utime.tv_usec,
                 ru.ru_stime.tv_sec * 1000000LL + ru.ru_stime.tv_usec, ru.ru_maxrss,
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::fclose(f);
    return 0;
}
