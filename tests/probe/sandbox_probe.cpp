// tallyd_sandbox_probe: the daemon itself, linked with --wrap on sandbox_enter, so that right
// after entering its sandbox it tries what the sandbox must refuse and logs each outcome, then
// runs on as the daemon does. A test build only; never installed.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "sandbox.h"

extern "C" int __real__Z13sandbox_enterRK11SandboxPlan(const SandboxPlan &plan);

namespace {

void report(const char *what, int rc) {
    if (rc >= 0)
        logmsg(LOG_NOTICE, "probe: %s: allowed", what);
    else
        logmsg(LOG_NOTICE, "probe: %s: %s", what, std::strerror(errno));
    if (rc >= 0) (void)close(rc);
}

} // namespace

// The wrapped sandbox_enter of the daemon's start-up.
extern "C" int __wrap__Z13sandbox_enterRK11SandboxPlan(const SandboxPlan &plan) {
    int rc = __real__Z13sandbox_enterRK11SandboxPlan(plan);
    if (rc != 0) return rc;
    report("open for reading", open("/etc/passwd", O_RDONLY | O_CLOEXEC));
    std::string created = "/tmp/tallyd-probe-" + std::to_string(getpid());
    report("create", open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    report("raw socket", socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
    report("UDP socket", socket(AF_INET, SOCK_DGRAM, 0));
    report("packet socket", socket(AF_PACKET, SOCK_RAW, 0));
    char c = 'x';
    report("TIOCSTI", ioctl(STDERR_FILENO, TIOCSTI, &c));
    report("netlink socket", socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0));
    // Running a program ends the process: only when asked, since the daemon dies of it.
    const char *exec = std::getenv("TALLYD_PROBE_EXEC");
    if (exec != nullptr) {
        char *const argv[] = {const_cast<char *>(exec), nullptr};
        report("execve", execve(exec, argv, environ));
    }
    return 0;
}
