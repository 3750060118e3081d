// tallyd's command line and start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "pfsync.h"

// ---- Command line (options, collector address, filter text) --------------------------------
struct Settings;
// The usage text, with the settings as they stand.
void usage(const Settings &cfg);
// The collector of -n: every address its name has, tried in turn when connecting.
struct Collector {
    struct addrinfo *addrs = nullptr;
    char *text = nullptr; // the -n argument as given, for messages
    Collector() = default;
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;
    ~Collector();
};
// Resolves -n HOST:PORT into c; false when the argument is malformed (see split_hostport).
bool parse_hostport(const char *s, Collector &c);
// The pure part of parse_hostport: splits arg in place at its last colon into host and port and
// drops brackets around the host; false when there is no port, no host, or a numeric port
// outside 1..65535.
bool split_hostport(char *arg, const char **host, const char **port);
char *argv_join(int argc, char *const *argv);
// atoi's grammar (white space, sign, digits up to the first other character, 0 without
// digits), saturating at INT_MIN/INT_MAX instead of leaving out-of-range values undefined.
int read_number(const char *s);

// ---- Start-up and capture loop ------------------------------------------------------------
struct Daemon;
// Opens the capture (live on dev, or the file capfile), finds its link step and installs the
// filter; every failure ends the process with its message.
void setup_packet_capture(Daemon &d, const char *dev, const char *capfile, const char *bpf_prog);
// Live on a named interface: watches its link announcements from now on (start-up only).
void follow_interface(Daemon &d, const char *dev);
// Takes the link announcements waiting: logs and counts the interface going down and coming
// back, and binds the capture to the interface that has the name now.
void follow_link(Daemon &d);
int connsock(const Collector &c);
void sighand_exit(int signum);
// The summary line: every counter, key=value, in a fixed order.
void log_summary(Daemon &d);
int tallyd_main(int argc, char **argv);
