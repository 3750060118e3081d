// SPDX-License-Identifier: BSD-2-Clause
// The sandbox's policy, pinned: both seccomp filters exported as libseccomp's pseudo filter code
// for a fixed set of descriptors and a fixed pid, and the Landlock rights of every ABI, compared
// with a checked-in text, so that any change to the policy shows in review as a diff of that
// text. What the policy does is proven elsewhere (sandbox_test.cpp, test_sandbox.py).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

#include "sandbox_policy.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' runtime needs calls of its own (sandbox.cpp).
constexpr const char *FIXTURE = "tests/fixtures/sandbox-policy-sanitizer.txt";
#else
constexpr const char *FIXTURE = "tests/fixtures/sandbox-policy.txt";
#endif

// A daemon with two export sockets, the notify socket and syslog's, a PID file and two files
// rewritten in place (the stats file's length is that of its text; the other shows the rules
// of a second one).
SandboxFds fixed_fds() {
    SandboxFds fds;
    fds.capture = {3};
    fds.exports = {4, 5};
    fds.connected = {6, 7};
    fds.pidfile = 8;
    fds.files = {{9, 1234}, {10, 77}};
    return fds;
}
constexpr pid_t FIXED_PID = 4242;

std::string exported(SandboxFilter which) {
    int rc = 0;
    const char *step = "";
    scmp_filter_ctx ctx = sandbox_filter(which, fixed_fds(), FIXED_PID, rc, step);
    if (ctx == nullptr) return std::string(step) + ": " + std::strerror(-rc) + "\n";
    FILE *f = std::tmpfile();
    std::string text;
    if (f != nullptr && seccomp_export_pfc(ctx, fileno(f)) == 0) {
        std::rewind(f);
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
    } else {
        text = "seccomp_export_pfc failed\n";
    }
    if (f != nullptr) std::fclose(f);
    seccomp_release(ctx);
    return text;
}

std::string policy_text() {
    std::ostringstream out;
    out << "# The sandbox's policy for a fixed set of descriptors: capture 3, export sockets 4 "
           "and\n"
           "# 5, connected sockets 6 and 7 (the notify socket, syslog's), the PID file 8, files\n"
           "# rewritten in place 9 (1234 bytes) and 10 (77 bytes); the daemon's pid 4242.\n"
           "# Written by tests/unit/sandbox_policy_test.cpp (TALLYD_UPDATE_POLICY=1).\n\n"
           "## The first filter: the descriptors' rules (anything else allowed)\n"
        << exported(SandboxFilter::descriptors)
        << "\n## The second filter: the allow-list (anything else EPERM)\n"
        << exported(SandboxFilter::allow_list) << "\n## Landlock: the rights handled, by ABI\n";
    for (long abi = 1; abi <= 6; abi++) {
        size_t size = 0;
        const LandlockRuleset r = landlock_rules(abi, size);
        char line[160];
        std::snprintf(line, sizeof line, "ABI %ld: fs %#llx, net %#llx, scoped %#llx (%zu bytes)\n",
                      abi, static_cast<unsigned long long>(r.handled_access_fs),
                      static_cast<unsigned long long>(r.handled_access_net),
                      static_cast<unsigned long long>(r.scoped), size);
        out << line;
    }
    return out.str();
}

TEST(SandboxPolicy, MatchesTheCheckedInText) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the checked-in policy is x86-64's";
#endif
    const std::string path = std::string(TALLYD_SOURCE_DIR) + "/" + FIXTURE;
    const std::string got = policy_text();
    const char *update = std::getenv("TALLYD_UPDATE_POLICY");
    if (update != nullptr && std::strcmp(update, "1") == 0) {
        std::ofstream(path, std::ios::binary) << got;
        GTEST_SKIP() << "wrote " << path;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << path;
    const std::string want{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (got == want) return;
    // The first line that differs, rather than both texts whole.
    size_t line = 1, at = 0;
    for (; at < got.size() && at < want.size() && got[at] == want[at]; at++)
        line += got[at] == '\n';
    auto line_of = [at](const std::string &text) {
        const size_t from = text.rfind('\n', at == 0 ? 0 : at - 1);
        const size_t start = from == std::string::npos || at == 0 ? 0 : from + 1;
        return text.substr(start, text.find('\n', start) - start);
    };
    char self[4096] = "<build>/tests/sandbox_policy_test";
    if (const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1); n > 0) self[n] = '\0';
    ADD_FAILURE() << "The sandbox's policy differs from " << FIXTURE << " at line " << line
                  << ":\n  checked in: " << line_of(want) << "\n  this build: " << line_of(got)
                  << "\nIf the change is meant, write the text anew and commit its diff for "
                     "review:\n  TALLYD_UPDATE_POLICY=1 "
                  << self
                  << "\n(a release build writes sandbox-policy.txt, a sanitizer build "
                     "sandbox-policy-sanitizer.txt: write both).";
}

} // namespace
