// tallyd's command line, start-up and capture loop.
#include "tallyd.h"

#include <sys/time.h>

// Run-time settings (see tallyd.h); the command line sets them before any capture starts.
uint32_t export_version = 5;
int direction = PF_INOUT;
int verbose_flag = 0;
int source_id = 0;
int refresh_minutes_interval = 30;
int refresh_packets_interval = 1000;
int netflow_socket = -1;
struct timeval start_time = {0, 0};
uint32_t flows_exported = 0;

static void wall_clock(struct timeval *tv) { gettimeofday(tv, nullptr); }
clock_fn tallyd_clock = wall_clock;

int tallyd_main(int, char **) { return 1; }
