// PID file under /var/run: written once after detaching, removed at normal exit by its writer.
#include "pidfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

char *pidfile_path = nullptr; // the file of the last successful call; null otherwise
pid_t pidfile_pid = 0;        // the pid written into it

// Forgets the path after a failure, handing the failing step's errno back to the caller: the
// clean-up calls (unlink, free) must not replace the cause with their own.
int pidfile_fail(int saved_errno, bool remove_file) {
    if (remove_file) (void)unlink(pidfile_path);
    std::free(pidfile_path);
    pidfile_path = nullptr;
    errno = saved_errno;
    return -1;
}

} // namespace

int pidfile(const char *basename) {
    if (basename == nullptr) basename = program_invocation_short_name;

    // A second call starts over; the earlier file stays where it is, unremembered.
    std::free(pidfile_path);
    pidfile_path = nullptr;

    if (asprintf(&pidfile_path, "%s%s.pid", "/var/run/", basename) == -1) {
        pidfile_path = nullptr; // asprintf leaves it undefined on failure
        return -1;
    }

    FILE *f = std::fopen(pidfile_path, "w");
    if (f == nullptr) return pidfile_fail(errno, false);

    pid_t pid = getpid();
    if (std::fprintf(f, "%ld\n", static_cast<long>(pid)) <= 0) {
        int saved = errno;
        (void)std::fclose(f);
        return pidfile_fail(saved, true);
    }
    // The line sits in stdio's buffer until here, so a full disk shows up at the close.
    if (std::fclose(f) != 0) return pidfile_fail(errno, true);

    pidfile_pid = pid;
    if (std::atexit(pidfile_cleanup) != 0) {
        int saved = errno;
        pidfile_pid = 0;
        return pidfile_fail(saved, true);
    }
    return 0;
}

// Only the writer removes the file: a forked child shares this state but not the pid.
void pidfile_cleanup() {
    if (pidfile_path != nullptr && getpid() == pidfile_pid) (void)unlink(pidfile_path);
}
