// SPDX-License-Identifier: BSD-2-Clause
// tallyd's start-up, step by step, up to the capture loop.
#include "tallyd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "capture.h"
#include "cmdline.h"
#include "daemon.h"
#include "exporters.h"
#include "ifmap.h"
#include "instance.h"
#include "log.h"
#include "loop.h"
#include "pidfile.h"
#include "sandbox.h"

namespace {

// daemon(3), but the process that was started leaves only once the background one says that
// its PID file is written (detached): a service manager (systemd's Type=forking) reads the file
// as soon as that process has exited. Returns the background process's end of the pipe, -1
// when there is none. As on the BSDs, a failed detach is not examined: the daemon then runs on
// in the foreground rather than not at all.
int detach() {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        int ok = daemon(0, 0);
        (void)ok;
        return -1;
    }
    const pid_t child = fork();
    if (child > 0) {
        close(ready[1]);
        char c;
        ssize_t n;
        while ((n = read(ready[0], &c, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1) _exit(0);
        // It ended before it got that far: its status is the start's.
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    close(ready[0]);
    if (child < 0) {
        close(ready[1]);
        int ok = daemon(0, 0);
        (void)ok;
        return -1;
    }
    setsid();
    int ok = chdir("/");
    (void)ok;
    if (const int null = open("/dev/null", O_RDWR | O_CLOEXEC); null >= 0) {
        for (int fd = 0; fd < 3; fd++)
            dup2(null, fd);
        if (null > 2) close(null);
    }
    return ready[1];
}

void detached(int ready) {
    if (ready < 0) return;
    const char c = 0;
    ssize_t n = write(ready, &c, 1);
    (void)n;
    close(ready);
}

// Read once, before anything is opened and while a relative name still means what the
// operator meant (the daemon changes to / when it detaches).
void load_interface_map(Daemon &d, const char *map_file) {
    if (map_file == nullptr) return;
    auto map = std::make_unique<InterfaceMap>();
    std::string error;
    if (!map->load(map_file, error)) fatalx("%s", error.c_str());
    d.env.route.use_map(std::move(map));
}

// The PID file is locked before detaching, so that a second instance is refused where the
// operator sees it; any other failure is only a warning, after detaching.
void detach_with_pidfile(Daemon &d, const char *dev, uid_t own_user) {
    int pidfile_errno = 0;
    if (pidfile_lock(nullptr) == -1) {
        if (errno == EWOULDBLOCK) {
            pidfile_print_holder(stderr);
            std::exit(1);
        }
        // A file or directory that others control would let them claim the name or block
        // every start: refused where the operator sees it.
        if (errno == EPERM || errno == EMLINK)
            fatalx("Couldn't write pidfile: %s", pidfile_strerror(errno));
        pidfile_errno = errno;
    }
    if (dev != nullptr) claim_capture(d, dev, own_user);
    // A service manager that listens for notifications supervises the process it started: that
    // one stays the daemon.
    const int ready = d.notify.requested() ? -1 : detach();
    log_open(false);
    if (pidfile_errno == 0 && pidfile_write() == -1) pidfile_errno = errno;
    if (pidfile_errno != 0)
        logmsg(LOG_WARNING, "Couldn't write pidfile: %s", std::strerror(pidfile_errno));
    detached(ready);
}

// The capture's re-binding is the rebinder's, outside the sandbox that follows.
void start_rebinder(Daemon &d, const SandboxUser &user) {
    char why[160];
    if (!d.rebinder.start(pcap_fileno(d.pcap), d.follow.name, d.follow.type_at_start, &user, why,
                          sizeof why))
        fatalx("Couldn't start the interface rebinder: %s", why);
}

// The last step of start-up: nothing after it opens a file. The sandbox keeps the descriptors
// the daemon works with from here on.
void enter_sandbox(const Daemon &d, SandboxPlan &plan) {
    if (d.live) plan.capture_fd = pcap_fileno(d.pcap);
    for (const CollectorOut &o : d.env.collectors)
        plan.export_fds.push_back(o.sock);
    if (d.stats.fd >= 0) plan.file_fds.push_back({d.stats.fd, d.stats.length});
    plan.pidfile_fd = pidfile_fd();
    plan.notify_fd = d.notify.fd();
    plan.verbose = d.env.settings.verbose != 0;
    if (sandbox_enter(plan) != 0) std::exit(1);
}

} // namespace

int tallyd_main(int argc, char **argv) {
    static Daemon d; // lives until the process ends: atexit clean-ups may run after main
    Settings &cfg = d.env.settings;
    install_signal_handlers(); // first of all (loop.h says why)

    CommandLine args;
    if (!parse_command_line(argc, argv, cfg, args)) return 0;
    load_interface_map(d, args.map_file);
    // Looked up while the user database can still be read; a missing user stops the start here.
    SandboxPlan plan;
    if (sandbox_prepare(args.user, plan) != 0) std::exit(1);
    char *bpf_prog = argv_join(args.filter_argc, args.filter_argv);

    setup_packet_capture(d, args.dev, args.capfile, bpf_prog);
    d.exporter = find_exporter(cfg.version)(d.env);
    stop_on_signal(d);

    for (const auto &c : args.collectors)
        connect_collector(d.env, *c);
    watch_next_hops(d);
    if (args.collectors.empty()) {
        std::fprintf(stderr, "No export target defined\n");
        if (cfg.verbose == 0) std::exit(1);
    }

    // The service manager's socket is connected before the sandbox; why it cannot be is
    // logged once the log is open.
    char notify_error[160] = "";
    const bool notify_ok = d.notify.open(notify_error, sizeof notify_error);

    // A second daemon on this interface for one of these collectors is refused before it
    // detaches, whatever its name or mode (after the PID file's own refusal): every flow would
    // reach the collector twice; so is one on another interface with the same observation
    // domain, which the collector could not tell apart from this one.
    const uid_t own_user = plan.user.switch_user ? plan.user.uid : geteuid();
    if (args.foreground) {
        if (args.dev != nullptr) claim_capture(d, args.dev, own_user);
        log_open(true);
    } else {
        detach_with_pidfile(d, args.dev, own_user);
    }

    if (!notify_ok) logmsg(LOG_WARNING, "Couldn't notify the service manager: %s", notify_error);
    claim_listen(d);
    if (args.dev != nullptr) stats_open(d, args.dev);
    log_startup(d, args.dev != nullptr ? args.dev : args.capfile, bpf_prog,
                plan.user.switch_user ? args.user : nullptr);

    // The announcement socket is opened while the daemon may still size its buffer beyond the
    // usual limit.
    d.env.route.open_announcements();
    if (d.follow.name != nullptr) start_rebinder(d, plan.user);
    count_link_frames(d); // after the fork: the rebinder has no need of it
    // Datagrams queued between flushes, sent in segmented runs; a -D run traces each one's send.
    if (cfg.verbose == 0) d.env.queue.enable(d.exporter->lanes());
    enter_sandbox(d, plan);
    d.notify.ready();

    run_capture(d);
}
