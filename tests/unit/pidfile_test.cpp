// SPDX-License-Identifier: BSD-2-Clause
// The PID file module: failures hand back their own errno and leave alone what they found; the
// file is locked while its writer lives, and emptied at normal exit by that writer alone. Each case
// runs in a forked child so that the module's state and its exit-time clean-up belong to that
// child.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>

#include "need.h"
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pidfile_testing.h"

namespace {

// Unique names under /var/run, so that no real daemon's file is ever touched.
std::string name(const char *tag) { return "tallyd-unit-" + std::to_string(getpid()) + "-" + tag; }
std::string path_of(const std::string &n) { return "/var/run/" + n + ".pid"; }
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}
std::string contents(const std::string &p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs body in a child that ends with exit(status) (clean-up runs); returns its exit status.
template <typename F> int in_child(F body) {
    pid_t pid = fork();
    if (pid == 0) std::exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

class PidFile : public ::testing::Test {
  protected:
    void SetUp() override { NEED_OR_SKIP(access("/var/run", W_OK) == 0, "/var/run not writable"); }
    void TearDown() override {
        for (const auto &p : made)
            unlink(p.c_str());
    }
    std::string track(const std::string &n) {
        made.push_back(path_of(n));
        return made.back();
    }
    std::vector<std::string> made;
};

TEST_F(PidFile, WritesThePidAndEmptiesItAtExit) {
    std::string n = name("plain"), p = track(n);
    int status = in_child([&] {
        if (pidfile(n.c_str()) != 0) return 1;
        return contents(p) == std::to_string(getpid()) + "\n" ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(exists(p));
    EXPECT_EQ(contents(p), "");
}

TEST_F(PidFile, OpenFailureKeepsItsErrno) {
    // The directory under /var/run does not exist: the open's ENOENT, nothing created, and no
    // path held, so a later exit removes nothing.
    std::string n = name("nodir") + "/x";
    int status = in_child([&] {
        errno = 0;
        if (pidfile(n.c_str()) != -1) return 1;
        return errno == ENOENT ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(PidFile, WriteFailureEmptiesTheFileAndKeepsItsErrno) {
    // A file size limit of 0 fails the write with EFBIG (SIGXFSZ ignored).
    std::string n = name("full"), p = track(n);
    int status = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {0, 0};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 3;
        errno = 0;
        if (pidfile(n.c_str()) != -1) return 1;
        return errno == EFBIG ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(contents(p), "");
}

TEST_F(PidFile, RefusesWhatIsNotARegularFileAndLeavesItAlone) {
    // A link is not followed (its target is not truncated), a FIFO does not block the open.
    struct Case {
        const char *tag;
        int want_errno;
    };
    for (Case c : {Case{"symlink", ELOOP}, Case{"fifo", EINVAL}, Case{"dir", EISDIR}}) {
        SCOPED_TRACE(c.tag);
        std::string n = name(c.tag), p = track(n);
        std::string target = p + ".target";
        made.push_back(target);
        if (c.want_errno == ELOOP) {
            std::ofstream(target) << "precious\n";
            ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
        } else if (c.want_errno == EINVAL) {
            ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        } else {
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        }
        int status = in_child([&] {
            alarm(5); // a blocking open ends the child by SIGALRM instead of hanging the test
            errno = 0;
            if (pidfile(n.c_str()) != -1) return 1;
            return errno == c.want_errno ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(exists(p));
        if (c.want_errno == ELOOP) {
            EXPECT_EQ(contents(target), "precious\n");
        }
        if (c.want_errno == EISDIR) rmdir(p.c_str());
    }
}

TEST_F(PidFile, ModeIs0600UnderAnyUmask) {
    for (mode_t mask : {mode_t{0000}, mode_t{0077}, mode_t{0022}}) {
        SCOPED_TRACE(mask);
        std::string n = name("mode"), p = track(n);
        int status = in_child([&] {
            umask(mask);
            if (pidfile(n.c_str()) != 0) return 1;
            struct stat st;
            if (stat(p.c_str(), &st) != 0) return 2;
            return (st.st_mode & 07777) == 0600 ? 0 : 3;
        });
        EXPECT_EQ(status, 0);
    }
}

// A child that takes the file and waits until told to go; the pipe says when it holds it.
struct Holder {
    pid_t pid = -1;
    int go[2] = {-1, -1};
    Holder(const std::string &n, bool write) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid = fork();
        if (pid == 0) {
            int ok = write ? pidfile(n.c_str()) : pidfile_lock(n.c_str());
            char c = ok == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!read(go[0], &c, 1);
            std::exit(0);
        }
        char c = 0;
        (void)!read(ready[0], &c, 1);
        close(ready[0]);
        close(ready[1]);
        if (c != 'y') pid = -1;
    }
    int finish() {
        (void)!::write(go[1], "x", 1);
        int status = 0;
        waitpid(pid, &status, 0);
        close(go[0]);
        close(go[1]);
        return status;
    }
};

TEST_F(PidFile, SecondInstanceIsRefusedAndLeavesTheFileToItsHolder) {
    for (bool written : {true, false}) {
        SCOPED_TRACE(written ? "written" : "locked, not yet written");
        std::string n = name("busy"), p = track(n);
        Holder first(n, written);
        ASSERT_GT(first.pid, 0);
        std::string want = written ? std::to_string(first.pid) : "unknown";
        int status = in_child([&] {
            errno = 0;
            if (pidfile(n.c_str()) != -1 || errno != EWOULDBLOCK) return 1;
            char *buf = nullptr;
            size_t len = 0;
            FILE *f = open_memstream(&buf, &len);
            pidfile_print_holder(f);
            std::fclose(f);
            std::string line(buf, len);
            std::free(buf);
            std::string expected = std::string(program_invocation_short_name) +
                                   ": already running (pid " + want + ", " + p + ")\n";
            return line == expected && pidfile_path() == p ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
        // The refused process exited normally and removed nothing.
        EXPECT_EQ(contents(p), written ? std::to_string(first.pid) + "\n" : "");
        first.finish();
        EXPECT_EQ(contents(p), "");
    }
}

TEST_F(PidFile, StaleFileIsReplaced) {
    std::string n = name("stale"), p = track(n);
    std::ofstream(p) << "99999999\nleft over by a crash\n";
    int status = in_child([&] {
        if (pidfile(n.c_str()) != 0) return 1;
        return contents(p) == std::to_string(getpid()) + "\n" ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(contents(p), "");
}

TEST_F(PidFile, LockSurvivesTheDetachingFork) {
    // As daemon() does: lock, fork, the parent leaves at once, the child writes and runs on.
    std::string n = name("detach"), p = track(n);
    int status = in_child([&] {
        if (pidfile_lock(n.c_str()) != 0) return 1;
        int ready[2];
        if (pipe(ready) != 0) return 2;
        pid_t child = fork();
        if (child == 0) {
            if (pidfile_write() != 0) _exit(1);
            (void)!write(ready[1], "y", 1);
            pause();
            _exit(0);
        }
        char c = 0;
        (void)!read(ready[0], &c, 1);
        // The parent is gone in daemon(); here its lock-holding descriptor is closed instead.
        int busy =
            in_child([&] { return pidfile(n.c_str()) == -1 && errno == EWOULDBLOCK ? 0 : 1; });
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return c == 'y' && busy == 0 ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(PidFile, ExitLeavesAFileThatReplacedOurs) {
    // Someone removed our file and another process took the name: its file is not ours to remove.
    std::string n = name("replaced"), p = track(n);
    int status = in_child([&] {
        if (pidfile(n.c_str()) != 0) return 1;
        unlink(p.c_str());
        std::ofstream(p) << "12345\n";
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(contents(p), "12345\n");
}

TEST_F(PidFile, SecondCallWithAnotherNameForgetsTheFirst) {
    std::string first = name("first"), second = name("second");
    std::string p1 = track(first), p2 = track(second);
    int status = in_child([&] {
        if (pidfile(first.c_str()) != 0 || pidfile(second.c_str()) != 0) return 1;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // Only the file of the last call is emptied; the first stays, written by the child.
    EXPECT_NE(contents(p1), "");
    EXPECT_EQ(contents(p2), "");
}

TEST_F(PidFile, ChildOfTheWriterNeverRemovesIt) {
    std::string n = name("fork"), p = track(n);
    int status = in_child([&] {
        if (pidfile(n.c_str()) != 0) return 1;
        // A forked child exits normally with the same module state: the file must stay.
        int grandchild = in_child([] { return 0; });
        if (grandchild != 0) return 2;
        return contents(p) == std::to_string(getpid()) + "\n" ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(contents(p), ""); // the writer's own exit empties it
}

// What others could control is refused: a file of another owner, one with a second link, and,
// for a daemon started unprivileged (which writes into /var/run/NAME/), a directory that is not
// its own or that group or others may write. The refusals name what was wrong.
TEST_F(PidFile, RefusesWhatOthersControl) {
    NEED_OR_SKIP(getuid() == 0, "needs root to make files of other users");
    constexpr uid_t NOBODY = 65534;
    struct Case {
        const char *tag;
        mode_t dir_mode; // 0: as root in /var/run
        uid_t dir_owner;
        int want_errno;
        const char *want_text; // after the path
    };
    const Case cases[] = {
        {"own-dir", 0755, NOBODY, 0, ""},
        {"group-writable", 0775, NOBODY, EPERM,
         ": directory not the daemon's own or writable by others"},
        {"world-writable", 0757, NOBODY, EPERM,
         ": directory not the daemon's own or writable by others"},
        {"root-dir", 0755, 0, EPERM, ": directory not the daemon's own or writable by others"},
        {"other-owner", 0, 0, EPERM, ": not the daemon's own"},
        {"hard-link", 0, 0, EMLINK, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        std::string n = name(c.tag);
        std::string dir = "/var/run/" + n, p = dir + "/" + n + ".pid";
        std::string where = dir; // what the refusal names
        if (c.dir_mode != 0) {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(chown(dir.c_str(), c.dir_owner, c.dir_owner), 0);
            ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
        } else {
            p = track(n);
            where = p;
            std::ofstream(p) << "";
            if (c.want_errno == EMLINK) {
                made.push_back(p + ".link");
                ASSERT_EQ(link(p.c_str(), (p + ".link").c_str()), 0);
            } else {
                ASSERT_EQ(chown(p.c_str(), NOBODY, NOBODY), 0);
            }
        }
        int status = in_child([&] {
            if (c.dir_mode != 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) return 10;
            errno = 0;
            int rc = pidfile(n.c_str());
            if (c.want_errno == 0) return rc == 0 && pidfile_path() == p ? 0 : 1;
            if (rc != -1 || errno != c.want_errno) return 2;
            if (c.want_errno == EPERM && pidfile_strerror(errno) != where + c.want_text) return 3;
            return 0;
        });
        EXPECT_EQ(status, 0);
        if (c.dir_mode != 0) {
            unlink(p.c_str());
            rmdir(dir.c_str());
        }
    }
}

// No other user can open the file, so none can hold its lock: a file left with an older
// version's 0644 loses that mode at the next start.
TEST_F(PidFile, NoOtherUserCanLockIt) {
    NEED_OR_SKIP(getuid() == 0, "needs root to become another user");
    std::string n = name("nolock"), p = track(n);
    { std::ofstream(p) << ""; }
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    EXPECT_EQ(in_child([&] { return pidfile(n.c_str()) == 0 ? 0 : 1; }), 0);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    int status = in_child([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        return open(p.c_str(), O_RDONLY) == -1 && errno == EACCES ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(PidFile, DefaultNameIsTheInvocationName) {
    std::string p = track(program_invocation_short_name);
    if (exists(p)) GTEST_SKIP() << p << " already exists";
    int status = in_child([&] {
        if (pidfile(nullptr) != 0) return 1;
        bool ok = exists(p);
        _exit(ok ? 0 : 2); // immediate exit: the file stays, as after the termination handler
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(exists(p));
}

} // namespace
