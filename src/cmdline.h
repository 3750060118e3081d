// SPDX-License-Identifier: BSD-2-Clause
// tallyd's command line: the options, the collectors' addresses and the filter's words.
#pragma once

#include <cstdio>
#include <memory>
#include <netdb.h>
#include <vector>

struct Settings;

// The collector of -n: every address its name has, tried in turn when connecting.
struct Collector {
    struct addrinfo *addrs = nullptr;
    char *text = nullptr; // the -n argument as given, for messages
    Collector() = default;
    Collector(const Collector &) = delete;
    Collector &operator=(const Collector &) = delete;
    ~Collector();
};

// What the command line names besides the settings.
struct CommandLine {
    const char *dev = nullptr;      // -i, or the default interface when no source is named
    const char *capfile = nullptr;  // -r
    const char *map_file = nullptr; // -M (the last one)
    const char *user = nullptr;     // -Z, or the default user
    bool foreground = false;        // -d, -D and -r: the daemon does not detach
    std::vector<std::unique_ptr<Collector>> collectors; // -n, in order
    // The words after the options, which make the filter expression.
    int filter_argc = 0;
    char **filter_argv = nullptr;
};

// Reads the options into cfg and args. False when the command line asked for the usage text or
// the version and the daemon is to end with status 0 (both are written); a malformed option
// ends the process with its message and status 1.
bool parse_command_line(int argc, char **argv, Settings &cfg, CommandLine &args);

// The usage text, with the settings as they stand: -h writes it to standard error, --help to
// standard output.
void usage(const Settings &cfg, FILE *out = stderr);
// Resolves -n HOST:PORT into c; false when the argument is malformed (see split_hostport).
bool parse_hostport(const char *s, Collector &c);
// The pure part of parse_hostport: splits arg in place at its last colon into host and port and
// drops brackets around the host; false when there is no port, no host, or a numeric port
// outside 1..65535.
bool split_hostport(char *arg, const char **host, const char **port);
// The words joined by single spaces, in memory of malloc's; nullptr for none.
char *argv_join(int argc, char *const *argv);
// atoi's grammar (white space, sign, digits up to the first other character, 0 without
// digits), saturating at INT_MIN/INT_MAX instead of leaving out-of-range values undefined.
int read_number(const char *s);
// read_number for option opt, with one line on standard error when arg is not a sign and digits
// alone, or is out of int's range: the value read is what atoi's grammar makes of it all the
// same. below names the setting and its least value when a value below it is ignored
// (nullptr: every value is taken); then the line says so too, and taken is false.
int read_option_number(char opt, const char *arg, const char *below, int least, bool &taken);
