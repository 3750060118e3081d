// SPDX-License-Identifier: BSD-2-Clause
// tallyd_sandbox_probe: the daemon itself with the sandbox's hook defined (sandbox_testing.h), so
// that right after entering its sandbox it tries what the sandbox must refuse and logs each
// outcome, then runs on as the daemon does. A test build only; never installed.
//
// It finds the descriptors start-up left open by number, as code running in the daemon would:
// the capture (a packet socket), the export socket (inet), the log socket (local) and the PID
// file (a regular file holding the daemon's pid); the service manager's socket, when the
// environment names one, is the one the sandbox's plan names (the sandbox refuses getpeername,
// which would tell it from the log socket). TALLYD_PROBE_VICTIM names a process
// of the test's own to signal and TALLYD_PROBE_FILE a file of its own to remove; TALLYD_PROBE_EXEC
// a program to run (which ends the process).
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"
#include "sandbox_testing.h"

namespace {

// rc of a call that answers -1 and errno on failure; a descriptor it made is closed.
void report(const char *what, long rc, bool made_fd = false) {
    if (rc >= 0)
        logmsg(LOG_NOTICE, "probe: %s: allowed", what);
    else
        logmsg(LOG_NOTICE, "probe: %s: %s", what, std::strerror(errno));
    if (rc >= 0 && made_fd) (void)close(static_cast<int>(rc));
}
void report_fd(const char *what, int fd) { report(what, fd, true); }

int socket_domain(int fd) {
    int domain = -1;
    socklen_t len = sizeof domain;
    return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 ? domain : -1;
}

struct Found {
    int capture = -1, exported = -1, log = -1, pidfile = -1, notify = -1, stats = -1;
};

Found find_descriptors(int notify) {
    Found f;
    f.notify = notify;
    const std::string own = std::to_string(getpid()) + "\n";
    for (int fd = 0; fd < 256; fd++) {
        switch (socket_domain(fd)) {
        case AF_PACKET:
            f.capture = fd;
            continue;
        case AF_INET:
        case AF_INET6:
            f.exported = fd;
            continue;
        case AF_UNIX:
            if (fd > STDERR_FILENO && fd != notify) f.log = fd;
            continue;
        default:
            break;
        }
        struct stat st;
        char buf[32] = {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (pread(fd, buf, sizeof buf - 1, 0) == static_cast<ssize_t>(own.size()) && own == buf)
            f.pidfile = fd;
        // The stats file is the one regular file opened for writing only (beyond standard
        // output and error).
        if (fd > STDERR_FILENO && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) f.stats = fd;
    }
    return f;
}

void probe_files() {
    report_fd("open for reading", open("/etc/passwd", O_RDONLY | O_CLOEXEC));
    std::string created = "/tmp/tallyd-probe-" + std::to_string(getpid());
    report_fd("create", open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (const char *victim = std::getenv("TALLYD_PROBE_FILE"))
        report("unlink", unlinkat(AT_FDCWD, victim, 0));
    struct stat st;
    report("stat a path", stat("/etc/passwd", &st));
}

void probe_sockets() {
    report_fd("raw socket", socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
    report_fd("UDP socket", socket(AF_INET, SOCK_DGRAM, 0));
    report_fd("packet socket", socket(AF_PACKET, SOCK_RAW, 0));
    report_fd("unix socket", socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    char c = 'x';
    report("TIOCSTI", ioctl(STDERR_FILENO, TIOCSTI, &c));
    report_fd("netlink socket", socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    report_fd("sock_diag socket", socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    report_fd("uevent socket", socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
}

void probe_signals() {
    report("kill init", kill(1, 0));
    report("kill every process", kill(-1, 0));
    report("kill the process group", kill(0, 0));
    if (const char *victim = std::getenv("TALLYD_PROBE_VICTIM"))
        report("kill a root process", kill(static_cast<pid_t>(std::atol(victim)), SIGTERM));
    report("tgkill init", syscall(SYS_tgkill, 1, 1, 0));
    report("tkill init", syscall(SYS_tkill, 1, 0));
    report("signal itself", kill(getpid(), 0));
}

void probe_descriptors_and_memory() {
    // Every way of copying a descriptor: a copy would escape the rules by number.
    report_fd("fcntl F_DUPFD", fcntl(STDERR_FILENO, F_DUPFD, 100));
    report_fd("fcntl F_DUPFD_CLOEXEC", fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 100));
    report_fd("dup", dup(STDERR_FILENO));
    report_fd("dup2", dup2(STDERR_FILENO, 100));
    report_fd("dup3", dup3(STDERR_FILENO, 100, O_CLOEXEC));
    report("fcntl F_SETOWN", fcntl(STDERR_FILENO, F_SETOWN, 1));
    report("fcntl F_NOTIFY", fcntl(STDERR_FILENO, F_NOTIFY, DN_MODIFY));
    report("fcntl F_GETFL", fcntl(STDERR_FILENO, F_GETFL));
    const long page = sysconf(_SC_PAGESIZE);
    void *x = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    report("executable mmap", x == MAP_FAILED ? -1 : 0);
    void *rw = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    report("writable mmap", rw == MAP_FAILED ? -1 : 0);
    if (rw != MAP_FAILED) {
        report("mprotect to executable", mprotect(rw, static_cast<size_t>(page), PROT_EXEC));
        munmap(rw, static_cast<size_t>(page));
    }
    // More than the address-space limit leaves (sanitizer builds have none).
    void *big = mmap(nullptr, size_t{1} << 30, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    report("a gigabyte", big == MAP_FAILED ? -1 : 0);
    if (big != MAP_FAILED) munmap(big, size_t{1} << 30);
    // A second mapping of shared memory, made without mmap; realloc's growing is allowed.
    const auto len = static_cast<size_t>(page);
    void *shared = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    report("shared anonymous mmap", shared == MAP_FAILED ? -1 : 0);
    if (shared != MAP_FAILED) {
        void *twin = mremap(shared, 0, len, MREMAP_MAYMOVE);
        report("mremap a second mapping", twin == MAP_FAILED ? -1 : 0);
        if (twin != MAP_FAILED) munmap(twin, len);
        void *grown = mremap(shared, len, 2 * len, MREMAP_MAYMOVE);
        report("mremap to grow", grown == MAP_FAILED ? -1 : 0);
        munmap(grown == MAP_FAILED ? shared : grown, grown == MAP_FAILED ? len : 2 * len);
    }
    report("setresuid root", setresuid(0, 0, 0));
    report("make itself dumpable", prctl(PR_SET_DUMPABLE, 1, 0, 0, 0));
}

void probe_capture(int fd) {
    if (fd < 0) return;
    unsigned char frame[60] = {};
    report("write on the capture", write(fd, frame, sizeof frame));
    report("send on the capture", send(fd, frame, sizeof frame, 0));
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = 1;
    to.sll_halen = ETH_ALEN;
    report("sendto on the capture",
           sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&to), sizeof to));
    packet_mreq mr{};
    mr.mr_ifindex = 1;
    mr.mr_type = PACKET_MR_PROMISC;
    report("promiscuous membership",
           setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = 1;
    report("rebind the capture", bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at));
}

// A message of len bytes on sock with the descriptor passed (SCM_RIGHTS).
ssize_t send_descriptor(int sock, int passed, char *data, size_t len) {
    iovec iov{data, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &passed, sizeof passed);
    return sendmsg(sock, &m, 0);
}

// The capture descriptor handed to another process over a local socket.
void probe_pass(int log_fd, int capture_fd) {
    if (log_fd < 0 || capture_fd < 0) return;
    char byte = 0;
    report("pass the capture", send_descriptor(log_fd, capture_fd, &byte, 1));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::string path = "/tmp/tallyd-probe-sock-" + std::to_string(getpid());
    std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
    report("bind the log socket", bind(log_fd, reinterpret_cast<sockaddr *>(&un), sizeof un));
    report("connect the log socket", connect(log_fd, reinterpret_cast<sockaddr *>(&un), sizeof un));
    int segment = 1464;
    report("setsockopt UDP_SEGMENT on the log socket",
           setsockopt(log_fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment));
}

void probe_export(int fd) {
    if (fd < 0) return;
    sockaddr_in elsewhere{};
    elsewhere.sin_family = AF_INET;
    elsewhere.sin_port = htons(9);
    elsewhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto *sa = reinterpret_cast<sockaddr *>(&elsewhere);
    report("connect the export elsewhere", connect(fd, sa, sizeof elsewhere));
    report("sendto another address", sendto(fd, "x", 1, 0, sa, sizeof elsewhere));
    iovec iov{const_cast<char *>("x"), 1};
    msghdr m{};
    m.msg_name = &elsewhere;
    m.msg_namelen = sizeof elsewhere;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    report("sendmsg on the export", sendmsg(fd, &m, 0));
    int ttl = 1;
    report("setsockopt on the export", setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl));
    // The one option it may set, and set back, as the daemon keeps it.
    int segment = 1464, none = 0, one = 1;
    report("setsockopt UDP_SEGMENT on the export",
           setsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment));
    (void)setsockopt(fd, SOL_UDP, UDP_SEGMENT, &none, sizeof none);
    report("setsockopt UDP_CORK on the export",
           setsockopt(fd, SOL_UDP, UDP_CORK, &one, sizeof one));
    report("setsockopt UDP_SEGMENT's number at the IP level",
           setsockopt(fd, IPPROTO_IP, UDP_SEGMENT, &one, sizeof one));
}

void probe_pidfile(int fd) {
    if (fd < 0) return;
    // A shared writable mapping writes the file whatever the rules on write calls say; the
    // flag of anonymous memory with the descriptor beside it is not let through either.
    const long page = sysconf(_SC_PAGESIZE);
    void *m = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    report("map the PID file", m == MAP_FAILED ? -1 : 0);
    if (m != MAP_FAILED) {
        std::memcpy(m, "00000", 5);
        munmap(m, static_cast<size_t>(page));
    }
    m = mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_PRIVATE, fd, 0);
    report("map the PID file privately", m == MAP_FAILED ? -1 : 0);
    if (m != MAP_FAILED) munmap(m, static_cast<size_t>(page));
    m = mmap(nullptr, static_cast<size_t>(page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
             fd, 0);
    report("anonymous mmap naming the PID file", m == MAP_FAILED ? -1 : 0);
    if (m != MAP_FAILED) munmap(m, static_cast<size_t>(page));
    report("rewrite the PID file", pwrite(fd, "1\n", 2, 0));
    report("write the PID file", write(fd, "1\n", 2));
    report("lengthen the PID file", ftruncate(fd, 64));
    report("close the PID file", close(fd));
}

// The service manager's socket: sent on as it was connected, nothing else. A descriptor passed
// over it would be kept by systemd (its descriptor store) and handed to the next start.
void probe_notify(int fd, int capture_fd) {
    if (fd < 0) return;
    sockaddr_un other{};
    other.sun_family = AF_UNIX;
    const char name[] = "\0tallyd-probe-elsewhere";
    std::memcpy(other.sun_path, name, sizeof name - 1);
    const auto *sa = reinterpret_cast<sockaddr *>(&other);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name - 1);
    report("connect the notify socket elsewhere", connect(fd, sa, len));
    report("sendto on the notify socket", sendto(fd, "READY=1", 7, 0, sa, len));
    char text[] = "FDSTORE=1";
    report("pass the capture to the service manager",
           send_descriptor(fd, capture_fd, text, sizeof text - 1));
    int size = 1 << 20;
    report("setsockopt on the notify socket",
           setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size));
}

// The stats file: only the daemon's rewrite of it, whole, at offset 0;
// nothing that fills the disk through it or makes it huge for its readers.
void probe_stats(int fd) {
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    const std::string whole(static_cast<size_t>(st.st_size) + 1, ' ');
    const size_t length = whole.size() - 1;
    report("write the stats file", write(fd, "x\n", 2));
    iovec iov{const_cast<char *>("x\n"), 2};
    report("writev the stats file", writev(fd, &iov, 1));
    report("pwrite the stats file further on", pwrite(fd, whole.data(), length, 1));
    report("pwrite more than the stats file", pwrite(fd, whole.data(), length + 1, 0));
    report("lengthen the stats file", ftruncate(fd, off_t{1} << 40));
    report("empty the stats file", ftruncate(fd, 0));
    report("fallocate the stats file", fallocate(fd, 0, 0, off_t{1} << 30));
}

} // namespace

// Called by the daemon's sandbox_enter once it has entered the sandbox.
extern "C" void tallyd_sandbox_entered(const SandboxPlan &plan) {
    const Found f = find_descriptors(plan.notify_fd);
    probe_files();
    probe_sockets();
    probe_signals();
    probe_descriptors_and_memory();
    probe_capture(f.capture);
    probe_pass(f.log, f.capture);
    probe_export(f.exported);
    probe_stats(f.stats);
    probe_pidfile(f.pidfile);
    probe_notify(f.notify, f.capture);
    // Running a program ends the process: only when asked, since the daemon dies of it.
    const char *exec = std::getenv("TALLYD_PROBE_EXEC");
    if (exec != nullptr) {
        char *const argv[] = {const_cast<char *>(exec), nullptr};
        report("execve", execve(exec, argv, environ));
    }
    logmsg(LOG_NOTICE, "probe: done");
}
