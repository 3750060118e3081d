// SPDX-License-Identifier: BSD-2-Clause
// The notification socket (see notify.h).
#include "notify.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// A decimal number that fills the whole text; false for anything else.
bool parse_number(const char *text, unsigned long long &out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

} // namespace

Notifier::~Notifier() {
    if (fd_ >= 0) close(fd_);
}

bool Notifier::open(char *error, unsigned long error_size) {
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') return true;
    requested_ = true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || len >= sizeof addr.sun_path) {
        std::snprintf(error, error_size, "NOTIFY_SOCKET=%s: not a socket's name", name);
        return false;
    }
    std::memcpy(addr.sun_path, name, len);
    if (name[0] == '@') addr.sun_path[0] = '\0'; // abstract: the name's length is its end
    const auto addr_len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (name[0] == '/' ? 1 : 0));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): sockets take a sockaddr
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&addr), addr_len) != 0) {
        std::snprintf(error, error_size, "NOTIFY_SOCKET=%s: %s", name, std::strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    fd_ = fd;
    // The watchdog is this process's only when the manager says so (or names no process).
    unsigned long long usec = 0, pid = 0;
    const char *for_pid = std::getenv("WATCHDOG_PID");
    const bool ours = for_pid == nullptr || (parse_number(for_pid, pid) &&
                                             pid == static_cast<unsigned long long>(getpid()));
    // Pinged at half the manager's time-out (at least every hour, so that the loop's poll
    // time-out stays an int; at most every millisecond).
    if (ours && parse_number(std::getenv("WATCHDOG_USEC"), usec) && usec > 0)
        interval_ms_ =
            static_cast<int64_t>(std::clamp<unsigned long long>(usec / 2000, 1, 3600000));
    return true;
}

// One datagram, never waiting: a manager that does not read its socket must not hold the loop.
void Notifier::send_text(const char *text) {
    if (fd_ < 0) return;
    ssize_t n = send(fd_, text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)n;
}

void Notifier::ready() {
    send_text("READY=1");
    if (interval_ms_ > 0) {
        send_text("WATCHDOG=1");
        next_ms_ = now_ms() + interval_ms_;
    }
}

int Notifier::tick() {
    if (interval_ms_ <= 0 || fd_ < 0) return -1;
    const int64_t now = now_ms();
    if (now >= next_ms_) {
        send_text("WATCHDOG=1");
        next_ms_ = now + interval_ms_;
    }
    return static_cast<int>(next_ms_ - now);
}
