// SPDX-License-Identifier: BSD-2-Clause
// What makes one running daemon an instance an operator can find and watch: its collectors,
// connected and named by address; its claim on the interface for each collector; the start-up
// line; and the stats file beside its PID file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

struct Collector;
struct Daemon;
struct ExportEnv;

// The version the daemon was built as.
const char *tallyd_version();

// A datagram socket connected to the first address of c that takes it; ends the process with
// the last failure's message when none does.
int collector_socket(const Collector &c);
// Connects to c (every address of its name in turn) and adds it to env's collectors, named in
// messages by the -n text and the numeric address. Ends the process when no address connects,
// or when another -n already names the same address and port.
void connect_collector(ExportEnv &env, const Collector &c);

// Claims dev for each collector of d, and each collector's observation domain (the v9 or IPFIX
// domain, the v5 engine id, the whole collector for v1): an abstract unix socket per name,
// bound and listening (nothing is left behind, and each network namespace has its own). Ends
// the process with one line on standard error when a process of root or of own_user (the user
// the daemon runs as after start-up) holds one: another daemon. A name that another user holds
// is skipped (any user can bind any abstract name), as is one that cannot be made; the skipped
// ones are logged by claim_listen. The descriptors stay open for the life of the process.
void claim_capture(Daemon &d, const char *dev, uid_t own_user);
// Makes the claims name the process that runs on (after detaching), whose pid a refused daemon
// then names, and logs the claims that were skipped.
void claim_listen(const Daemon &d);

// The LOG_NOTICE line of start-up: version, interface or file and its link type, export
// version, the collectors' addresses, the filter expression and the user the daemon runs as.
// as_user: the user the daemon switches to at the end of start-up; nullptr when it runs on as
// the one it is.
void log_startup(const Daemon &d, const char *source, const char *bpf_prog, const char *as_user);

// The stats file: PIDFILE_DIR/NAME.prom (NAME the invocation name), rewritten in Prometheus's
// text format on every summary request and every STATS_PERIOD_MS, through a descriptor opened
// at start-up, for the daemon has no file access afterwards.
inline constexpr uint64_t STATS_PERIOD_MS = 10000;
// The width of a value (the digits of the largest counter) and the page no value crosses.
inline constexpr size_t STATS_VALUE_WIDTH = 20;
inline constexpr size_t STATS_PAGE = 4096;
struct StatsFile {
    int fd = -1;
    char path[4096] = "";
    std::string source;   // the interface, for the labels
    std::string text;     // the content being written; reused
    uint64_t next_ms = 0; // when it is rewritten next (monotonic)
    size_t length = 0;    // of the content, fixed by the first write
    bool write_failed = false;
};
// For a live capture on dev: writes the file once under a temporary name and renames it over
// NAME.prom, unless another daemon of the name holds its PID file; a failure is a warning and
// the daemon runs without it.
void stats_open(Daemon &d, const char *dev);
// Rewrites the file now (nothing without one).
void stats_write(Daemon &d);
// Rewrites it when due; the milliseconds until it is due next, -1 without a file.
int stats_tick(Daemon &d);
// The file's content as it stands (for tests too): HELP and TYPE lines, then the samples.
void stats_text(const Daemon &d, std::string &out);
