// SPDX-License-Identifier: BSD-2-Clause
// The service manager's notification socket (systemd's sd_notify protocol, without libsystemd):
// "READY=1" once start-up is over, "WATCHDOG=1" from the capture loop while the unit asks for
// it. The socket is connected in start-up, before the sandbox; afterwards the daemon only sends
// on it. Without NOTIFY_SOCKET in the environment all of this does nothing.
#pragma once

#include <cstdint>

class Notifier {
  public:
    Notifier() = default;
    ~Notifier();
    Notifier(const Notifier &) = delete;
    Notifier &operator=(const Notifier &) = delete;

    // Reads NOTIFY_SOCKET (a path, or "@name" for an abstract socket) and WATCHDOG_USEC (with
    // WATCHDOG_PID, when set, naming this process) and connects to the socket. False, with the
    // reason in error, when the socket is named but cannot be reached; the daemon then runs on
    // without notifications.
    bool open(char *error, unsigned long error_size);
    // Whether a service manager named its socket (reachable or not): it supervises the process
    // it started, which then does not detach.
    bool requested() const { return requested_; }
    int fd() const { return fd_; }
    // Start-up is over: READY=1, and the first watchdog ping.
    void ready();
    // Pings the watchdog when it is due: the milliseconds until the next ping, -1 when there is
    // no watchdog (for the loop's poll time-out).
    int tick();

  private:
    void send_text(const char *text);
    bool requested_ = false;
    int fd_ = -1;
    int64_t interval_ms_ = 0; // half the manager's watchdog time-out; 0: no watchdog
    int64_t next_ms_ = 0;     // when the next ping is due, on the monotonic clock
};
