// SPDX-License-Identifier: BSD-2-Clause
// tallyd's entry point; everything else lives in the tallyd unit so that tests link it.
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tallyd.h"

int main(int argc, char **argv) {
    // Nothing inherited beyond the standard three stays open: a descriptor that the starting
    // process left behind (a socket to a privileged service, a directory) would outlive the
    // sandbox's rules.
    (void)syscall(SYS_close_range, 3u, ~0u, 0u);
    return tallyd_main(argc, argv);
}
