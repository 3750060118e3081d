// PID file under /var/run, removed at normal exit by the process that wrote it.
#pragma once

// 0 on success, -1 with errno set. basename null: the invocation name.
int pidfile(const char *basename);
void pidfile_cleanup();
