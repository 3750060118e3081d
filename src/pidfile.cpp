// SPDX-License-Identifier: BSD-2-Clause
// PID file: opened and locked before detaching, written after, emptied at normal exit by its
// writer through the descriptor it holds (the daemon, by then another user in a sandbox, can
// remove nothing).
#include "pidfile.h"
#include "pidfile_testing.h"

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

char path[PATH_MAX] = "";         // the file of the last pidfile_lock, for messages
char dir[PATH_MAX] = "";          // its directory
const char *name = path;          // the file relative to dir
char refusal[PATH_MAX + 96] = ""; // why the last pidfile_lock refused the file or directory
int file_fd = -1;                 // the locked file; its lock is the daemon's claim to the name
pid_t written_pid = 0;            // the pid we wrote, so that only the writer empties the file
pid_t holder_pid = 0;             // what the file said when its lock was taken by someone else
bool cleanup_armed = false;

void close_fd(int &fd) {
    if (fd >= 0) (void)close(fd);
    fd = -1;
}

// Gives the failing step's errno back to the caller: the clean-up calls must not replace the
// cause with their own. The file is emptied only when its lock was ours.
int fail(int saved_errno, bool ours, int &dir_fd) {
    if (ours && file_fd >= 0) (void)ftruncate(file_fd, 0);
    close_fd(file_fd);
    close_fd(dir_fd);
    written_pid = 0;
    errno = saved_errno;
    return -1;
}

int refuse(int err, int &dir_fd, const char *fmt, const char *what) {
    std::snprintf(refusal, sizeof refusal, fmt, what);
    return fail(err, false, dir_fd);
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

// Whoever may write the directory may put any file at a name there, or take it away.
int open_own_dir(const char *d) {
    const int fd = open(d, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat ds;
    if (fstat(fd, &ds) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (ds.st_uid != geteuid() || (ds.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(refusal, sizeof refusal,
                      "%s: directory not the daemon's own or writable by others", d);
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Empties the file at exit, through the descriptor (it runs inside the sandbox, which removes
// no file); the lock goes with the process, and the next start takes the empty file over. Only
// the writer empties it (a forked child shares this state but not the pid). An empty file names
// no process, so that nothing that reads it later signals another process that got the pid
// meanwhile.
void pidfile_cleanup() {
    if (file_fd < 0 || written_pid != getpid()) return;
    (void)ftruncate(file_fd, 0);
}

} // namespace

int pidfile_dir_open(const char *basename) {
    char d[PATH_MAX];
    const int n = pidfile_dir(basename, d, sizeof d);
    if (n < 0 || static_cast<size_t>(n) >= sizeof d) {
        errno = ENAMETOOLONG;
        return -1;
    }
    refusal[0] = '\0';
    return open_own_dir(d);
}

pid_t pidfile_held(int dir_fd, const char *basename) {
    if (basename == nullptr) basename = program_invocation_short_name;
    char file[NAME_MAX + 1];
    const int n = std::snprintf(file, sizeof file, "%s.pid", basename);
    if (n < 0 || static_cast<size_t>(n) >= sizeof file) return -1;
    const int fd = openat(dir_fd, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    pid_t held = -1;
    struct stat st;
    // A shared lock, let go at once: refused while a daemon holds its exclusive one.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_SH | LOCK_NB) != 0 &&
        errno == EWOULDBLOCK)
        held = read_pid(fd);
    close(fd);
    return held;
}

int pidfile_dir(const char *basename, char *buf, size_t size) {
    if (basename == nullptr) basename = program_invocation_short_name;
    return geteuid() == 0 ? std::snprintf(buf, size, "%s", RUN_DIR)
                          : std::snprintf(buf, size, "%s/%s", RUN_DIR, basename);
}

int pidfile_lock(const char *basename) {
    if (basename == nullptr) basename = program_invocation_short_name;

    // A second call starts over; the earlier file stays where it is, unremembered and unlocked.
    int dir_fd = -1;
    close_fd(file_fd);
    written_pid = 0;
    holder_pid = 0;
    refusal[0] = '\0';

    // Root writes into /var/run itself; any other user has no right to, and writes into the
    // directory of its own name that its service manager made (RuntimeDirectory=).
    const uid_t me = geteuid();
    int len = pidfile_dir(basename, dir, sizeof dir);
    if (len >= 0 && static_cast<size_t>(len) < sizeof dir)
        len = std::snprintf(path, sizeof path, "%s/%s.pid", dir, basename);
    if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
        path[0] = '\0';
        name = path;
        errno = ENAMETOOLONG;
        return -1;
    }
    name = path + std::strlen(dir) + 1;

    dir_fd = open_own_dir(dir);
    if (dir_fd < 0) return fail(errno, false, dir_fd);

    // An exiting holder lets go of the lock only with its last descriptor; a lock taken on a
    // file that has meanwhile left the directory claims nothing, so that case opens the name
    // again.
    for (int attempt = 0;; attempt++) {
        // Without O_NONBLOCK a FIFO planted at the name would hold the open forever; without
        // O_NOFOLLOW a link would have us truncate whatever it points at.
        file_fd =
            openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (file_fd < 0) return fail(errno, false, dir_fd);
        struct stat st;
        if (fstat(file_fd, &st) != 0) return fail(errno, false, dir_fd);
        if (!S_ISREG(st.st_mode)) return fail(EINVAL, false, dir_fd);
        if (st.st_uid != me) return refuse(EPERM, dir_fd, "%s: not the daemon's own", path);
        // A second link elsewhere would let its owner lock or read what the name holds.
        if (st.st_nlink != 1) return fail(EMLINK, false, dir_fd);
        // No other user opens the file from now on, so none can hold its lock (a file of an
        // older version, 0644, loses the mode here).
        if (fchmod(file_fd, 0600) != 0) return fail(errno, false, dir_fd);
        if (flock(file_fd, LOCK_EX | LOCK_NB) != 0) {
            int saved = errno;
            if (saved == EWOULDBLOCK) holder_pid = read_pid(file_fd);
            return fail(saved, false, dir_fd);
        }
        struct stat now;
        if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, now)) break;
        if (attempt == 10) return fail(EBUSY, false, dir_fd); // not EAGAIN: reads as EWOULDBLOCK
        close_fd(file_fd);
    }

    // The lock is ours: whatever a stale file said goes.
    if (ftruncate(file_fd, 0) != 0) return fail(errno, true, dir_fd);
    close_fd(dir_fd);
    return 0;
}

int pidfile_write() {
    if (file_fd < 0) {
        errno = EBADF;
        return -1;
    }
    int no_dir = -1;
    pid_t pid = getpid();
    char line[32];
    int len = std::snprintf(line, sizeof line, "%ld\n", static_cast<long>(pid));
    ssize_t n = pwrite(file_fd, line, static_cast<size_t>(len), 0);
    if (n < 0) return fail(errno, true, no_dir);
    if (n != len) return fail(ENOSPC, true, no_dir);

    if (!cleanup_armed) {
        if (std::atexit(pidfile_cleanup) != 0) return fail(errno, true, no_dir);
        cleanup_armed = true;
    }
    written_pid = pid;
    return 0;
}

const char *pidfile_path() { return path; }

int pidfile_fd() { return file_fd; }

void pidfile_print_holder(FILE *f) {
    if (holder_pid > 0)
        std::fprintf(f, "%s: already running (pid %ld, %s)\n", program_invocation_short_name,
                     static_cast<long>(holder_pid), path);
    else
        std::fprintf(f, "%s: already running (pid unknown, %s)\n", program_invocation_short_name,
                     path);
}

const char *pidfile_strerror(int err) {
    return err == EPERM && refusal[0] != '\0' ? refusal : std::strerror(err);
}
