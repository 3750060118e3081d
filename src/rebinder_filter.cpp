// SPDX-License-Identifier: BSD-2-Clause
// The rebinder's system-call filter, in a unit of its own (rebinder.cpp loads it; its test runs
// it against the calls it must refuse).
#include "rebinder_filter.h"

#include <cerrno>
#include <cstdint>
#include <linux/if_packet.h>
#include <seccomp.h>
#include <sys/socket.h>

namespace {

// Only the low 32 bits of a descriptor or an int argument count.
scmp_arg_cmp arg_is(unsigned arg, uint32_t value) {
    scmp_arg_cmp c{};
    c.arg = arg;
    c.op = SCMP_CMP_MASKED_EQ;
    c.datum_a = 0xffffffffu;
    c.datum_b = value;
    return c;
}

} // namespace

// The filter holds the child's whole life after set-up: wait for announcements, read them (and
// ask again after lost ones, of the kernel only), bind the capture and add its membership,
// tell the daemon, and the exit. Anything else ends the process.
int rebinder_load_filter(int capture_fd, int note_fd, int netlink_fd) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (ctx == nullptr) return ENOMEM;
    int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    if (rc == 0) rc = seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
    const auto nl = static_cast<uint32_t>(netlink_fd);
    const auto cap = static_cast<uint32_t>(capture_fd);
    const scmp_arg_cmp on_netlink[] = {arg_is(0, nl)};
    // No destination address: the kernel (port 0) is the only one a netlink send then reaches.
    scmp_arg_cmp to_kernel[] = {arg_is(0, nl), {}};
    to_kernel[1].arg = 4;
    to_kernel[1].op = SCMP_CMP_EQ;
    const scmp_arg_cmp on_capture[] = {arg_is(0, cap)};
    const scmp_arg_cmp membership[] = {arg_is(0, cap), arg_is(1, SOL_PACKET),
                                       arg_is(2, PACKET_ADD_MEMBERSHIP)};
    const scmp_arg_cmp to_daemon[] = {arg_is(0, static_cast<uint32_t>(note_fd))};
    struct Rule {
        int nr;
        unsigned argc;
        const scmp_arg_cmp *args;
    };
    const Rule rules[] = {
        {SCMP_SYS(poll), 0, nullptr},
        {SCMP_SYS(ppoll), 0, nullptr},
        {SCMP_SYS(recvfrom), 1, on_netlink},
        {SCMP_SYS(recvmsg), 1, on_netlink},
        {SCMP_SYS(sendto), 2, to_kernel},
        {SCMP_SYS(bind), 1, on_capture},
        {SCMP_SYS(setsockopt), 3, membership},
        {SCMP_SYS(write), 1, to_daemon},
        {SCMP_SYS(restart_syscall), 0, nullptr},
        {SCMP_SYS(rt_sigreturn), 0, nullptr},
        {SCMP_SYS(exit_group), 0, nullptr},
        {SCMP_SYS(exit), 0, nullptr},
    };
    for (const Rule &r : rules)
        if (rc == 0) rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, r.nr, r.argc, r.args);
    // libseccomp 2.5 may hand back another code than the kernel's, but leaves that in errno.
    errno = 0;
    if (rc == 0 && (rc = seccomp_load(ctx)) != 0 && errno != 0) rc = -errno;
    // Not released: its free could unmap memory, which the filter no longer allows.
    return -rc;
}
