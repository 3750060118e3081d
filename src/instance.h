// What makes one running daemon an instance an operator can find and watch: its collectors,
// connected and named by address; its claim on the interface for each collector; the start-up
// line; and the stats file beside its PID file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Claims dev for each collector of d (an abstract unix socket per interface and collector,
// bound: nothing is left behind, and each network namespace has its own): ends the process with
// one line on standard error when another daemon holds a claim; a claim that cannot be made is
// only a warning. The descriptors stay open for the life of the process.
void claim_capture(Daemon &d, const char *dev);
// Makes the claims answer who holds them: called by the process that runs on (after detaching),
// whose pid a refused daemon then names.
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
    bool write_failed = false;
};
// Opens and locks the file for a live capture on dev, and writes it once; a failure is a
// warning and the daemon runs without it.
void stats_open(Daemon &d, const char *dev);
// Rewrites the file now (nothing without one).
void stats_write(Daemon &d);
// Rewrites it when due; the milliseconds until it is due next, -1 without a file.
int stats_tick(Daemon &d);
// The file's content as it stands (for tests too): HELP and TYPE lines, then the samples.
void stats_text(const Daemon &d, std::string &out);
