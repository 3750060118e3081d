// The PID file module: failures hand back their own errno and leave nothing behind; the file
// is removed at normal exit by its writer alone. Each case runs in a forked child so that the
// module's state and its exit-time clean-up belong to that child.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pidfile.h"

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
    void SetUp() override {
        if (access("/var/run", W_OK) != 0) GTEST_SKIP() << "/var/run not writable";
    }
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

TEST_F(PidFile, WritesThePidAndRemovesItAtExit) {
    std::string n = name("plain"), p = track(n);
    int status = in_child([&] {
        if (pidfile(n.c_str()) != 0) return 1;
        return contents(p) == std::to_string(getpid()) + "\n" ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(exists(p));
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

TEST_F(PidFile, WriteFailureRemovesTheFileAndKeepsItsErrno) {
    // /dev/full opens fine and fails the write with ENOSPC when the line is flushed at close.
    std::string n = name("full"), p = track(n);
    ASSERT_EQ(symlink("/dev/full", p.c_str()), 0);
    int status = in_child([&] {
        errno = 0;
        if (pidfile(n.c_str()) != -1) return 1;
        return errno == ENOSPC ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(exists(p));
}

TEST_F(PidFile, SecondCallWithAnotherNameForgetsTheFirst) {
    std::string first = name("first"), second = name("second");
    std::string p1 = track(first), p2 = track(second);
    int status = in_child([&] {
        if (pidfile(first.c_str()) != 0 || pidfile(second.c_str()) != 0) return 1;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // Only the file of the last call is removed; the first stays, written by the child.
    EXPECT_TRUE(exists(p1));
    EXPECT_FALSE(exists(p2));
}

TEST_F(PidFile, ChildOfTheWriterNeverRemovesIt) {
    std::string n = name("fork"), p = track(n);
    int status = in_child([&] {
        if (pidfile(n.c_str()) != 0) return 1;
        // A forked child exits normally with the same module state: the file must stay.
        int grandchild = in_child([] { return 0; });
        if (grandchild != 0) return 2;
        return exists(p) ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(exists(p)); // the writer's own exit removes it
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
