// SPDX-License-Identifier: BSD-2-Clause
// The capture loop: frames in batches, and between them the signals, the route and link
// announcements, the summary requests, the held warnings and the stats file; the loop's end.
#include "loop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "capture.h"
#include "daemon.h"
#include "log.h"
#include "summary.h"

namespace {

// What the signal handlers reach: the capture loop's handle, for pcap_breakloop; the signal
// that asked the daemon to stop (0 while none has); a request for the summary line.
pcap_t *capture_handle = nullptr;
volatile std::sig_atomic_t exit_signal = 0;
volatile std::sig_atomic_t report_signal = 0;
// Written to by the handlers, so that a signal that comes between the loop's look at the flags
// and its poll still wakes the poll (the self-pipe).
int wake_pipe[2] = {-1, -1};

void wake_loop() {
    if (wake_pipe[1] >= 0) {
        const char c = 0;
        ssize_t n = write(wake_pipe[1], &c, 1); // full pipe: a wake-up is pending anyway
        (void)n;
    }
}

void drain_wake_pipe() {
    char buf[64];
    while (read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

// Runs asynchronously, so it only records the signal and asks libpcap to leave its loop (both
// async-signal-safe); the loop logs the notice once it has seen the flag. The exporters look at
// the flag between datagrams, so even a frame of many records is left within a moment.
void on_stop_signal(int signum) {
    int saved_errno = errno;
    exit_signal = signum;
    if (capture_handle != nullptr) pcap_breakloop(capture_handle);
    wake_loop();
    errno = saved_errno;
}

// SIGUSR1 and SIGHUP: the summary line, written from the loop; the daemon runs on. Installed
// with SA_RESTART, so that a read of a capture from a pipe is not cut short by it (libpcap would
// take that for a damaged file); the live loop's poll returns all the same.
void on_report_signal(int) {
    int saved_errno = errno;
    report_signal = 1;
    wake_loop();
    errno = saved_errno;
}

enum class LoopEnd { eof, signal, error, fatal };

// Frames handed over per pcap_dispatch. Between batches the loop hears signals and the kernel's
// route announcements, and sends what is open before it can wait. A regular file never makes
// it wait, so its batches are long and what is open stays open; a pipe can, so its frames are
// taken one at a time and the open datagram goes out whenever nothing more is waiting in it.
constexpr int LIVE_BATCH = 256;
constexpr int FILE_BATCH = 256;
// Live, what is open goes out before the loop waits. While frames are waiting the loop reads on,
// so that datagrams are filled and sent together rather than a partly filled one per batch, and
// sends what is open at least every this many batches, so that a backlog holds none for long
// (1,024 frames: about 2 ms at the most this loop takes in).
constexpr unsigned LIVE_BATCHES_UNSENT = 4;

void take_report(Daemon &d) {
    if (report_signal == 0) return;
    report_signal = 0;
    d.exporter->flush();
    log_summary(d);
    stats_write(d);
}

bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

LoopEnd run_file(Daemon &d) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): pcap's user pointer
    auto *user = reinterpret_cast<u_char *>(&d);
    FILE *f = pcap_file(d.pcap);
    const int fd = f != nullptr ? fileno(f) : -1;
    struct stat st {};
    const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    for (;;) {
        if (exit_signal != 0) return LoopEnd::signal;
        take_report(d);
        const int notify_in = d.notify.tick();
        if (regular || !readable_now(fd)) {
            // A regular file never makes the loop wait: its datagrams go out as they fill, and
            // what is open at its end; a pipe's open ones before the loop waits on it.
            if (!regular) d.exporter->flush();
            report_held_warnings(d);
            check_lookups(d);
            check_next_hops(d);
            // A pipe with nothing in it: wait here, where a signal is heard at once, and the
            // route announcements are read as they come.
            if (!regular) {
                pollfd p[3] = {{fd, POLLIN, 0},
                               {wake_pipe[0], POLLIN, 0},
                               {d.env.route.announce_fd(), POLLIN, 0}};
                int timeout = report_held_warnings(d) ? 1000 : -1;
                if (notify_in >= 0 && (timeout < 0 || notify_in < timeout)) timeout = notify_in;
                const int n = poll(p, 3, timeout);
                if (p[1].revents != 0) drain_wake_pipe();
                if (p[2].revents != 0) d.env.route.on_announce();
                if (n <= 0 || p[0].revents == 0) continue;
            }
        }
        // Route announcements up to now are read before the batch's lookups.
        d.env.route.on_announce();
        d.env.route.maintain(); // table reads happen here, never inside packet_cb
        check_next_hops(d);
        const int r = pcap_dispatch(d.pcap, regular ? FILE_BATCH : 1, packet_cb, user);
        if (d.fatal_status >= 0) return LoopEnd::fatal;
        // A termination signal that cut a read from a pipe short is a signal, not damage.
        if (exit_signal != 0) return LoopEnd::signal;
        if (r == PCAP_ERROR_BREAK) continue;
        if (r == PCAP_ERROR) return LoopEnd::error;
        if (r == 0) return LoopEnd::eof;
    }
}

// The pending error of the capture socket, read (which clears it) before libpcap sees it: a link
// that goes down leaves ENETDOWN there, on which libpcap would ask the interface's flags with
// an ioctl that the sandbox refuses. The link announcements tell the loop what happened.
void take_capture_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
}

LoopEnd run_live(Daemon &d) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): pcap's user pointer
    auto *user = reinterpret_cast<u_char *>(&d);
    const int cap_fd = pcap_get_selectable_fd(d.pcap);
    unsigned batches_unsent = 0; // taken since what was open last went out
    for (;;) {
        if (exit_signal != 0) return LoopEnd::signal;
        take_report(d);
        check_lookups(d);
        check_next_hops(d);
        // Warnings held back are counted in a line once their burst is over, so the loop looks
        // again within a second while there are any.
        int timeout = report_held_warnings(d) ? 1000 : -1;
        const int stats_in = stats_tick(d);
        if (stats_in >= 0 && (timeout < 0 || stats_in < timeout)) timeout = stats_in;
        // The watchdog is pinged from here, so that a loop that no longer comes round is
        // restarted by its service manager; the poll wakes for it when no frame comes.
        const int notify_in = d.notify.tick();
        if (notify_in >= 0 && (timeout < 0 || notify_in < timeout)) timeout = notify_in;
        // poll leaves out the entries of a negative descriptor.
        pollfd fds[5] = {{cap_fd, POLLIN, 0},
                         {wake_pipe[0], POLLIN, 0},
                         {d.env.route.announce_fd(), POLLIN, 0},
                         {d.follow.watch.fd(), POLLIN, 0},
                         {d.rebinder.fd(), POLLIN, 0}};
        // Nothing waits in an open datagram while the loop sleeps.
        int ready = batches_unsent < LIVE_BATCHES_UNSENT ? poll(fds, 5, 0) : 0;
        if (ready == 0) {
            d.exporter->flush();
            batches_unsent = 0;
            ready = poll(fds, 5, timeout);
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            logmsg(LOG_ERR, "poll: %s", std::strerror(errno));
            return LoopEnd::error;
        }
        if (fds[1].revents != 0) drain_wake_pipe();
        if (fds[3].revents != 0) follow_link(d);
        if (fds[4].revents != 0) take_rebind_notes(d);
        if ((fds[0].revents & POLLERR) != 0 && d.follow.name != nullptr) {
            take_capture_error(cap_fd);
            fds[0].revents &= static_cast<short>(~POLLERR);
        }
        if (fds[0].revents == 0) {
            if (fds[2].revents != 0) d.env.route.on_announce();
            continue;
        }
        // Route announcements up to now (the poll just looked) are read before the batch's
        // lookups.
        if (fds[2].revents != 0) d.env.route.on_announce();
        d.env.route.maintain(); // table reads happen here, never inside packet_cb
        check_next_hops(d);
        // Frames ready, or an error that libpcap's own read reports in its words.
        const uint64_t downs = d.env.counters.link_down;
        const int r = pcap_dispatch(d.pcap, LIVE_BATCH, packet_cb, user);
        batches_unsent++;
        if (d.fatal_status >= 0) return LoopEnd::fatal;
        if (r == PCAP_ERROR) {
            // The link went down between the loop's look at the socket and libpcap's own: the
            // announcement of it is queued by then.
            follow_link(d);
            if (d.follow.name != nullptr && (!d.follow.up || d.env.counters.link_down != downs))
                continue;
            return LoopEnd::error;
        }
    }
}

} // namespace

void install_signal_handlers() {
    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGHUP})
        sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = 0; // no SA_RESTART: a capture read or poll blocked in the kernel must come back
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_report_signal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

void stop_on_signal(Daemon &d) {
    capture_handle = d.pcap;
    d.env.stop = &exit_signal;
}

void run_capture(Daemon &d) {
    if (d.live)
        d.env.clock.start_live();
    else
        d.env.clock.start_replay();
    const LoopEnd end = d.live ? run_live(d) : run_file(d);
    d.exporter->flush();
    report_held_warnings(d, true);
    stats_write(d); // the last counts stay in the file
    switch (end) {
    case LoopEnd::signal:
        logmsg(LOG_INFO, "%s exiting on signal %d", program_invocation_short_name,
               static_cast<int>(exit_signal));
        log_summary(d);
        std::exit(0); // a clean stop: the exit-time clean-up removes the PID file
    case LoopEnd::error:
        logmsg(LOG_ERR, "pcap_dispatch: %s", pcap_geterr(d.pcap));
        log_summary(d);
        std::exit(1);
    case LoopEnd::fatal:
        log_summary(d);
        std::exit(d.fatal_status);
    case LoopEnd::eof:
        break;
    }
    logmsg(LOG_NOTICE, "Exiting on pcap EOF");
    log_summary(d);
    std::exit(0);
}
