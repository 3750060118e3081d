// SPDX-License-Identifier: BSD-2-Clause
// The sandbox's policy as data (src/sandbox.cpp): the two seccomp filters sandbox_enter loads,
// built for given descriptors, and the Landlock rights it handles. sandbox_enter is the only
// caller in the daemon; the policy test exports what these build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <seccomp.h>
#include <sys/types.h>
#include <vector>

#include "sandbox.h"

// The descriptors the rules by number are over, by class: the plan's and, at entry, every
// other socket open then, by its family.
struct SandboxFds {
    std::vector<int> capture;         // packet sockets, the plan's capture first
    std::vector<int> exports;         // the plan's export sockets
    std::vector<int> connected;       // the notify socket, then every other inet or local socket
    int pidfile = -1;                 // the locked PID file
    std::vector<RewrittenFile> files; // files rewritten in place
};

enum class SandboxFilter {
    descriptors, // the first: everything allowed but the misuse of a descriptor by number
    allow_list,  // the second: what the capture loop calls, with its arguments; EPERM for the rest
};

// One filter for these descriptors and the daemon's pid (the one signal target), with the
// attributes it is loaded with, not loaded. nullptr, with libseccomp's negative errno in rc and
// the step in step, when it could not be built.
scmp_filter_ctx sandbox_filter(SandboxFilter which, const SandboxFds &fds, pid_t self, int &rc,
                               const char *&step);

// The ruleset attribute of the kernel's Landlock ABI: it grew a field at versions 4 (network)
// and 6 (scopes).
struct LandlockRuleset {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;
    uint64_t scoped;
};

// What the sandbox handles (and grants nowhere) on a kernel of Landlock ABI abi; size is the
// length of the attribute that ABI reads.
LandlockRuleset landlock_rules(long abi, size_t &size);
