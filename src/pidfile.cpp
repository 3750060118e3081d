// PID file under /var/run: opened and locked before detaching, written after, removed at normal
// exit by its writer through a directory descriptor kept open for that.
#include "pidfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *RUN_DIR = PIDFILE_DIR;

char path[PATH_MAX] = ""; // the file of the last pidfile_lock, for messages
const char *name = path;  // the same relative to RUN_DIR
int dir_fd = -1;          // RUN_DIR, for the removal once nothing can be opened
int file_fd = -1;         // the locked file; its lock is the daemon's claim to the name
pid_t written_pid = 0;    // the pid we wrote, so that only the writer removes the file
pid_t holder_pid = 0;     // what the file said when its lock was taken by someone else
bool cleanup_armed = false;

void close_fd(int &fd) {
    if (fd >= 0) (void)close(fd);
    fd = -1;
}

// Gives the failing step's errno back to the caller: the clean-up calls must not replace the
// cause with their own. The file is removed only when its lock was ours.
int fail(int saved_errno, bool remove_file) {
    if (remove_file) (void)unlinkat(dir_fd, name, 0);
    close_fd(file_fd);
    close_fd(dir_fd);
    written_pid = 0;
    errno = saved_errno;
    return -1;
}

pid_t read_pid(int fd) {
    char buf[32];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    buf[n] = '\0';
    char *end = nullptr;
    long v = std::strtol(buf, &end, 10);
    if (end == buf || *end != '\n' || v <= 0 || v > INT_MAX) return 0;
    return static_cast<pid_t>(v);
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

int pidfile_lock(const char *basename) {
    if (basename == nullptr) basename = program_invocation_short_name;

    // A second call starts over; the earlier file stays where it is, unremembered and unlocked.
    close_fd(file_fd);
    close_fd(dir_fd);
    written_pid = 0;
    holder_pid = 0;

    int len = std::snprintf(path, sizeof path, "%s/%s.pid", RUN_DIR, basename);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
        path[0] = '\0';
        name = path;
        errno = ENAMETOOLONG;
        return -1;
    }
    name = path + std::strlen(RUN_DIR) + 1;

    dir_fd = open(RUN_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail(errno, false);

    // An exiting holder removes its file and then lets go of the lock: a lock taken on a file
    // that has meanwhile left the directory claims nothing, so that case opens the name again.
    for (int attempt = 0;; attempt++) {
        // Without O_NONBLOCK a FIFO planted at the name would hold the open forever; without
        // O_NOFOLLOW a link would have us truncate whatever it points at.
        file_fd =
            openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (file_fd < 0) return fail(errno, false);
        struct stat st;
        if (fstat(file_fd, &st) != 0) return fail(errno, false);
        if (!S_ISREG(st.st_mode)) return fail(EINVAL, false);
        if (flock(file_fd, LOCK_EX | LOCK_NB) != 0) {
            int saved = errno;
            if (saved == EWOULDBLOCK) holder_pid = read_pid(file_fd);
            return fail(saved, false);
        }
        struct stat now;
        if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, now)) break;
        if (attempt == 10) return fail(EBUSY, false); // not EAGAIN: that reads as EWOULDBLOCK
        close_fd(file_fd);
    }

    // The lock is ours: whatever a stale file said goes, and the mode is the same under any
    // umask.
    if (ftruncate(file_fd, 0) != 0 || fchmod(file_fd, 0644) != 0) return fail(errno, true);
    return 0;
}

int pidfile_write() {
    if (file_fd < 0) {
        errno = EBADF;
        return -1;
    }
    pid_t pid = getpid();
    char line[32];
    int len = std::snprintf(line, sizeof line, "%ld\n", static_cast<long>(pid));
    ssize_t n = pwrite(file_fd, line, static_cast<size_t>(len), 0);
    if (n < 0) return fail(errno, true);
    if (n != len) return fail(ENOSPC, true);

    if (!cleanup_armed) {
        if (std::atexit(pidfile_cleanup) != 0) return fail(errno, true);
        cleanup_armed = true;
    }
    written_pid = pid;
    return 0;
}

int pidfile(const char *basename) {
    if (pidfile_lock(basename) != 0) return -1;
    return pidfile_write();
}

const char *pidfile_path() { return path; }

pid_t pidfile_holder() { return holder_pid; }

void pidfile_print_holder(FILE *f) {
    if (holder_pid > 0)
        std::fprintf(f, "%s: already running (pid %ld, %s)\n", program_invocation_short_name,
                     static_cast<long>(holder_pid), path);
    else
        std::fprintf(f, "%s: already running (pid unknown, %s)\n", program_invocation_short_name,
                     path);
}

// Only the writer removes the file (a forked child shares this state but not the pid), and only
// while the name is still the file it locked: one that replaced it belongs to someone else.
void pidfile_cleanup() {
    if (file_fd < 0 || written_pid != getpid()) return;
    struct stat ours, there;
    if (fstat(file_fd, &ours) == 0 && fstatat(dir_fd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(ours, there))
        (void)unlinkat(dir_fd, name, 0);
}
