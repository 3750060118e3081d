// SPDX-License-Identifier: BSD-2-Clause
// The start-up's way out: fatal and fatalx write exactly their message (fatal with errno's text
// as it was when called) where logmsg writes, end with status 1, and let the exit-time clean-up
// run (it empties the PID file).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "log_testing.h"

namespace {

void say_cleaned_up() { std::fputs("clean-up ran\n", stderr); }

::testing::Matcher<const std::string &> is(const std::string &text) { return text; }

TEST(Fatal, MessageStatusAndCleanUp) {
    EXPECT_EXIT(
        {
            std::atexit(say_cleaned_up);
            errno = ENOENT;
            fatal("Couldn't watch interface %s", "em0");
        },
        ::testing::ExitedWithCode(1),
        is("Couldn't watch interface em0: No such file or directory\nclean-up ran\n"));
    EXPECT_EXIT(
        {
            std::atexit(say_cleaned_up);
            errno = ENOENT; // not its business
            fatalx("pcap_compile(\"%s\"): %s", "tcp 80", "syntax error");
        },
        ::testing::ExitedWithCode(1), is("pcap_compile(\"tcp 80\"): syntax error\nclean-up ran\n"));
}

// Until the log is opened, logmsg's lines go where fatal's do; a capture function, when set,
// takes fatal's line as it takes logmsg's.
TEST(Fatal, GoesWhereLogmsgGoes) {
    EXPECT_EXIT(
        {
            logmsg(LOG_WARNING, "Couldn't open stats file %s: %s", "/run/x", "Read-only");
            fatalx("Invalid NetFlow version");
        },
        ::testing::ExitedWithCode(1),
        is("Couldn't open stats file /run/x: Read-only\nInvalid NetFlow version\n"));
    EXPECT_EXIT(
        {
            set_log_sink(
                [](int pri, const char *line) { std::fprintf(stderr, "sink %d %s\n", pri, line); });
            errno = EACCES;
            fatal("Couldn't watch interface %s", "em0");
        },
        ::testing::ExitedWithCode(1),
        is("sink 3 Couldn't watch interface em0: Permission denied\n"));
}

} // namespace
