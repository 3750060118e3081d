// SPDX-License-Identifier: BSD-2-Clause
// tallyd's start-up: from the command line to the capture loop.
#pragma once

// Starts the daemon as argv asks and runs it; returns only for -h, -V and the usage text of a
// direction it does not know (with 0), every other end is the process's.
int tallyd_main(int argc, char **argv);
