// The system utilities on real files, real threads, real processes and the
// date command as the clock oracle.
#include <libtul/log.h>
#include <libtul/system.h>

#include <gtest/gtest.h>

#include "tul_test_support.h"

#include <temp_dir.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::string &path) { return tul_test::read_file(path); }
void spill(const std::string &path, const std::string &bytes) { tul_test::write_file(path, bytes); }

// Output of an oracle command without its line end; the command must succeed.
std::string command_output(const std::string &command) {
    tul_test::CommandResult result = tul_test::run_command(command);
    EXPECT_EQ(result.status, 0) << command;
    std::string out = result.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Polls until the condition holds or the deadline passes.
template <typename F> bool eventually(F condition, std::chrono::milliseconds deadline = 5s) {
    // The steady clock keeps the deadline right even if the wall clock is set meanwhile.
    auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is tested before the clock, so one that already holds returns without a sleep,
    // and one that turns true during the last sleep still counts.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class SystemFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.emplace("tul-system").ok());
        dir_ = tmp_->str();
        log_ = fs::temp_directory_path() / (fs::path(dir_).filename().string() + ".log");
        tul_log_setup("E", log_.c_str());
    }
    void TearDown() override {
        tul_log_setup("D", "stdout");
        tmp_.reset();
        std::error_code ignored;
        fs::remove(log_, ignored);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    bool logged(const std::string &message) {
        fflush(nullptr);
        return slurp(log_).find("][ERROR][SYSTEM] " + message) != std::string::npos;
    }
    std::optional<test_support::TempDir> tmp_;
    std::string dir_;
    std::string log_;
};

bool is_dir(const std::string &p) {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link to a directory does not count as one.
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_no_follow(const std::string &p) {
    struct stat st {};
    // True for a dangling link as well, where stat would fail and make the link look removed.
    return lstat(p.c_str(), &st) == 0;
}

using MkDir = SystemFiles;

TEST_F(MkDir, CreatesEveryMissingLevelAndAcceptsExistingOnes) {
    const std::string deep = path("one/two/three/four");
    // The first level exists beforehand, so a single call has to pass over an existing directory
    // and then create three missing ones.
    ASSERT_EQ(mkdir(path("one").c_str(), 0700), 0);
    ASSERT_TRUE(tul_system_mkdir(deep.c_str()));
    for (const char *level : {"one/two", "one/two/three", "one/two/three/four"})
        EXPECT_TRUE(is_dir(path(level))) << level;
    EXPECT_TRUE(tul_system_mkdir(deep.c_str())) << "again";

    // The mask can only be read by setting another, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    // With a umask of 022, for example, 0774 & ~022 gives 0754.
    EXPECT_EQ(st.st_mode & 07777, 0774 & ~mask);

    ASSERT_TRUE(tul_system_mkdir(path("slash/ended/").c_str()));
    EXPECT_TRUE(is_dir(path("slash/ended")));
}

TEST_F(MkDir, FailsWhereAFileStandsInTheWay) {
    spill(path("file"), "x");
    EXPECT_FALSE(tul_system_mkdir(path("file/below").c_str()));
    EXPECT_FALSE(tul_system_mkdir(path("file").c_str())) << "an existing file is no directory";
    EXPECT_FALSE(tul_system_mkdir(nullptr));
    EXPECT_FALSE(tul_system_mkdir(""));
}

using WriteFile = SystemFiles;

TEST_F(WriteFile, JoinsDirectoryAndNameWithOneSlash) {
    // An empty optional is passed on as a null pointer, so the table can leave out either half;
    // the other half then has to be a full path by itself.
    struct Case {
        std::optional<std::string> dir;
        std::optional<std::string> name;
        std::string expected;
    };
    const Case cases[] = {
        {dir_, "plain", "plain"},
        {dir_ + "/", "slashed", "slashed"},
        {std::nullopt, dir_ + "/name-only", "name-only"},
        {dir_ + "/dir-only", std::nullopt, "dir-only"},
    };
    // The length is given because the bytes contain a NUL, at which the plain constructor would
    // stop after "bin". The eight bytes also include 0xff, so any treatment as text would show.
    const std::string bytes("bin\0ary\xff", 8);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        const char *d = c.dir ? c.dir->c_str() : nullptr;
        const char *n = c.name ? c.name->c_str() : nullptr;
        ASSERT_TRUE(tul_system_write_binfile(d, n, bytes.data(), bytes.size(), false));
        EXPECT_EQ(slurp(path(c.expected)), bytes);
        // Deletion gets the same pair of arguments as the write, so both must join them to the
        // same path. The second deletion fails because nothing is left there.
        ASSERT_TRUE(tul_system_delete_file(d, n));
        EXPECT_FALSE(exists_no_follow(path(c.expected)));
        EXPECT_FALSE(tul_system_delete_file(d, n)) << "already gone";
    }
    // Overwriting is allowed here, so the refusal can only come from the two missing names.
    EXPECT_FALSE(tul_system_write_binfile(nullptr, nullptr, "x", 1, true));
    EXPECT_TRUE(logged("Directory and name are NULL\n"));
    EXPECT_FALSE(tul_system_delete_file(nullptr, nullptr));
}

TEST_F(WriteFile, ExistingFileIsKeptUnlessOverwriteIsAsked) {
    const std::string target = path("kept");
    spill(target, "original content");
    // The refusal has to come before the file is opened for truncation, or the old content would
    // already be lost.
    EXPECT_FALSE(tul_system_write_binfile(dir_.c_str(), "kept", "new", 3, false));
    EXPECT_EQ(slurp(target), "original content");
    EXPECT_TRUE(logged("File '" + target + "' exists\n"));

    ASSERT_TRUE(tul_system_write_binfile(dir_.c_str(), "kept", "new", 3, true));
    EXPECT_EQ(slurp(target), "new") << "replaced and truncated";
    // No bytes with a size of 0 is a valid write that leaves an empty file.
    ASSERT_TRUE(tul_system_write_binfile(dir_.c_str(), "kept", nullptr, 0, true));
    EXPECT_EQ(slurp(target), "");
}

TEST_F(WriteFile, MissingDirectoryIsReportedWithItsError) {
    const std::string target = path("missing/file");
    EXPECT_FALSE(tul_system_write_binfile(path("missing").c_str(), "file", "x", 1, true));
    // The number in brackets is errno, here ENOENT. The write does not create the missing
    // directory.
    EXPECT_TRUE(logged("Could not open '" + target + "' (2): No such file or directory\n"));
}

// Builds a tree to be emptied whose links point outside it, by absolute and relative path, to a
// directory, a file and nothing. The outside files show whether a link was followed.
class RmAll : public SystemFiles {
  protected:
    void SetUp() override {
        SystemFiles::SetUp();
        // target/{a, .hidden, sub/b, sub/deeper/c, sub/empty/} and links out of it
        for (const char *d : {"target", "target/sub", "target/sub/deeper", "target/sub/empty", "outside",
                              "outside/inner"})
            ASSERT_EQ(mkdir(path(d).c_str(), 0755), 0) << d;
        // Each file holds its own relative path as content, which is what expect_outside_intact()
        // compares with.
        for (const char *f : {"target/a", "target/.hidden", "target/sub/b", "target/sub/deeper/c", "outside/keep",
                              "outside/inner/keep"})
            spill(path(f), f);
        ASSERT_EQ(symlink(path("outside").c_str(), path("target/to-dir").c_str()), 0);
        // A relative link resolves from the directory that holds it: target/sub/../../outside is
        // the outside directory next to target.
        ASSERT_EQ(symlink("../../outside", path("target/sub/relative-to-dir").c_str()), 0);
        ASSERT_EQ(symlink(path("outside/keep").c_str(), path("target/sub/to-file").c_str()), 0);
        // This link has no target, so it can only be removed if it is handled as an entry of its
        // own.
        ASSERT_EQ(symlink(path("nowhere").c_str(), path("target/dangling").c_str()), 0);
    }
    void expect_outside_intact() {
        EXPECT_EQ(slurp(path("outside/keep")), "outside/keep");
        EXPECT_EQ(slurp(path("outside/inner/keep")), "outside/inner/keep");
    }
};

TEST_F(RmAll, EmptiesTheTreeAndRemovesLinksAsLinks) {
    ASSERT_TRUE(tul_system_rmall(path("target").c_str()));
    EXPECT_TRUE(is_dir(path("target"))) << "the directory itself stays";
    EXPECT_TRUE(fs::is_empty(path("target")));
    expect_outside_intact();

    // A trailing slash and an already empty directory.
    EXPECT_TRUE(tul_system_rmall((path("target") + "/").c_str()));
    EXPECT_TRUE(is_dir(path("target")));
}

// Following the link would empty the outside directory, so the call has to refuse and change
// nothing.
TEST_F(RmAll, DirectoryGivenAsALinkIsNotEntered) {
    ASSERT_EQ(symlink(path("outside").c_str(), path("link-to-outside").c_str()), 0);
    EXPECT_FALSE(tul_system_rmall(path("link-to-outside").c_str()));
    expect_outside_intact();
    EXPECT_FALSE(tul_system_rmall(path("no-such-dir").c_str()));
    EXPECT_FALSE(tul_system_rmall(path("outside/keep").c_str())) << "a file is no directory";
    EXPECT_FALSE(tul_system_rmall(nullptr));
}

TEST_F(RmAll, ReportsWhatCouldNotBeRemovedAndRemovesTheRest) {
    // Permissions do not stop root: root runs this case as nobody.
    const bool as_root = geteuid() == 0;
    constexpr uid_t kNobody = 65534;
    if (as_root) {
        // The links themselves are chowned, not their targets. Ownership must pass to nobody
        // because the child, once it has given up root, can neither chmod the directory nor remove
        // entries otherwise.
        ASSERT_EQ(lchown(dir_.c_str(), kNobody, kNobody), 0);
        for (const auto &entry : fs::recursive_directory_iterator(dir_))
            ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    }
    // Output still buffered at the fork would be copied into the child and written twice.
    fflush(nullptr);
    // Dropping root cannot be undone within a process, so it happens in a child and the test
    // itself keeps its rights.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: after setuid the process would no longer be allowed to change it.
        if (as_root && (setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(10);
        // Removing an entry needs write permission on its directory, not on the file. Mode 0555
        // therefore protects deeper/c while the directory can still be listed.
        if (chmod(path("target/sub/deeper").c_str(), 0555) != 0)
            _exit(11);
        // Expectations that fail in the child would not reach the parent's test result, so each
        // finding gets a bit of the exit code. A code of 5, for instance, would mean success was
        // reported (1) and target/a was still there (4).
        int code = 0;
        code |= tul_system_rmall(path("target").c_str()) ? 1 : 0;
        code |= exists_no_follow(path("target/sub/deeper/c")) ? 0 : 2;
        code |= exists_no_follow(path("target/a")) ? 4 : 0;
        code |= exists_no_follow(path("target/to-dir")) ? 8 : 0;
        code |= exists_no_follow(path("target/sub/to-file")) ? 16 : 0;
        // _exit does not flush stdio, and the parent looks for the child's error line in the log
        // file.
        fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 1: reported success, 2: the protected file went, 4/8/16: the rest stayed
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(logged("Could not remove '" + path("target/sub/deeper/c") + "' (13): Permission denied\n"));
    expect_outside_intact();
}

using PidFile = SystemFiles;

TEST_F(PidFile, HoldsTheDecimalPidWithoutLineEnd) {
    const std::string file = path("daemon.pid");
    // The old content is longer than any PID, so a write that did not truncate would leave a tail
    // behind.
    spill(file, "a much longer previous content\n");
    ASSERT_TRUE(tul_system_write_pidfile(file.c_str()));
    EXPECT_EQ(slurp(file), std::to_string(getpid()));
    EXPECT_FALSE(tul_system_write_pidfile(nullptr));
    EXPECT_FALSE(tul_system_write_pidfile(path("missing/daemon.pid").c_str()));
}

// Workers never stop, so what they touch lives as long as the process.
std::atomic<int> g_once_calls{0};
// These live at namespace scope because the workers go on using them after the test function has
// returned.
std::atomic<int> g_busy_calls{0};
std::atomic<int> g_paced_calls{0};
std::atomic<int64_t> g_paced_arg{0};
std::atomic<bool> g_park{false};

TEST(Worker, NegativeIntervalRunsExactlyOnce) {
    ASSERT_TRUE(tul_system_start_worker([](void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); },
                                        &g_once_calls, -1));
    ASSERT_TRUE(eventually([] { return g_once_calls.load() >= 1; }));
    // A second call cannot be waited for, so the test allows 200 ms in which a wrongly repeated
    // call would show up in the counter.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(g_once_calls.load(), 1);
}

TEST(Worker, ZeroIntervalRunsBackToBackAndPositiveIntervalSleepsBetween) {
    ASSERT_TRUE(tul_system_start_worker(
        [](void *) {
            g_busy_calls.fetch_add(1);
            // Once the test has seen enough, the worker stops eating a CPU.
            if (g_park.load())
                std::this_thread::sleep_for(100ms);
        },
        nullptr, 0));
    EXPECT_TRUE(eventually([] { return g_busy_calls.load() >= 1000; }));
    // From here each call of the busy worker sleeps 100 ms, so it does not disturb the timing
    // below.
    g_park = true;

    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(tul_system_start_worker_i64(
        [](int64_t arg) {
            // The argument is stored before the counter goes up, so a test that has seen three
            // calls also sees the value.
            g_paced_arg = arg;
            g_paced_calls.fetch_add(1);
        },
        -1234567890123, 30));
    ASSERT_TRUE(eventually([] { return g_paced_calls.load() >= 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms) << "two sleeps of 30 ms between three calls";
    // The number needs more than 32 bits and is negative, so a narrowing or a lost sign on the way
    // would change it.
    EXPECT_EQ(g_paced_arg.load(), -1234567890123);

    EXPECT_FALSE(tul_system_start_worker(nullptr, nullptr, -1));
    EXPECT_FALSE(tul_system_start_worker_i64(nullptr, 0, -1));
}

// -1 means the thread has not reported yet, -2 that its attributes could not be read and -3 that
// it got the wrong argument. Other values are the detach state itself.
std::atomic<int> g_detach_state{-1};

TEST(DetachedThread, RunsTheFunctionWithItsArgumentDetached) {
    // Static, because nobody joins the thread and it could otherwise outlive the variable it
    // points to.
    static int argument = 42;
    ASSERT_TRUE(tul_system_start_detached_thread(
        [](void *arg) -> void * {
            pthread_attr_t attr;
            int state = -2;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getdetachstate(&attr, &state);
                pthread_attr_destroy(&attr);
            }
            if (*static_cast<int *>(arg) != 42)
                state = -3;
            // Stored once, at the very end, so the polling test never picks up an intermediate
            // value.
            g_detach_state = state;
            return nullptr;
        },
        &argument));
    ASSERT_TRUE(eventually([] { return g_detach_state.load() != -1; }));
    EXPECT_EQ(g_detach_state.load(), PTHREAD_CREATE_DETACHED);
    EXPECT_FALSE(tul_system_start_detached_thread(nullptr, nullptr));
}

TEST(Clock, WallClockAgreesWithTheSystemClock) {
    using namespace std::chrono;
    const auto ms_before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // The readings alternate with the standard clock, so each lies between its neighbours. For the
    // middle one, microseconds are divided down first: if ms is 5000 and us_mid is 5000400, then
    // 5000 <= 5000400 / 1000 holds.
    const int64_t ms = tul_system_time_now_ms();
    const auto us_mid = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const int64_t us = tul_system_time_now_us();
    const auto us_after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_LE(ms_before, ms);
    EXPECT_LE(ms, us_mid / 1000);
    EXPECT_LE(us_mid, us);
    EXPECT_LE(us, us_after);
}

TEST(Clock, SleepWaitsAtLeastTheGivenTime) {
    const auto start = std::chrono::steady_clock::now();
    // Longer than one second, so a sleep that dropped either the whole second or the 50 ms would
    // end too early.
    tul_system_sleep_ms(1050);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1050ms) << "seconds and the rest together";
    const auto again = std::chrono::steady_clock::now();
    tul_system_sleep_ms(0);
    // Zero and negative times must return at once; the 500 ms bound only leaves room for a busy
    // machine.
    tul_system_sleep_ms(-5);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms);
}

// The time zone belongs to the whole process, so the fixture remembers TZ and restores it. The
// optional keeps an unset variable apart from one set to an empty string.
class LocalClock : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char *tz = getenv("TZ"))
            saved_ = tz;
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps the zone it has loaded, so a changed TZ is made known to it
        // explicitly.
        tzset();
    }
    // The local wall clock of the zone as the date command shows it, read as UTC.
    static int64_t date_oracle(const std::string &zone) {
        // The inner date prints the wall clock of the zone, the outer one reads that text as UTC
        // and prints its epoch seconds. At 12:00 UTC a zone two hours ahead shows 14:00, so the
        // result is 7200 more than the real epoch time.
        return std::stoll(command_output("date -u -d \"$(TZ=" + zone + " date '+%Y-%m-%d %H:%M:%S')\" +%s"));
    }
    std::optional<std::string> saved_;
};

TEST_F(LocalClock, ReadsTheLocalWallClockAsIfItWereUtc) {
    // In the Etc names the sign is reversed: Etc/GMT-2 is two hours ahead of UTC and Etc/GMT+5
    // five hours behind. Asia/Kolkata adds an offset that is not a whole number of hours.
    for (const char *zone : {"Etc/GMT-2", "Etc/GMT+5", "UTC", "America/New_York", "Asia/Kolkata"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        // The tested reading is bracketed by two oracle runs, so a second that ticks over in
        // between does no harm.
        const int64_t before = date_oracle(zone);
        const int64_t utc_before = time(nullptr);
        const int64_t local = tul_system_time_now_local_s();
        const int64_t utc_after = time(nullptr);
        const int64_t after = date_oracle(zone);
        EXPECT_LE(before, local);
        EXPECT_LE(local, after);
        // For one fixed offset the result is also checked without the date command: 2 * 3600 =
        // 7200 seconds ahead of time().
        if (std::string(zone) == "Etc/GMT-2") {
            EXPECT_GE(local, utc_before + 7200);
            EXPECT_LE(local, utc_after + 7200);
        }
    }
}

// The daemon runs two generations away: the forked child stands for the
// program that calls it, the grandchild is the daemon itself.
TEST_F(SystemFiles, DaemonizeLeavesOnlyTheChildWithItsPidFile) {
    const std::string pidfile = path("daemon.pid");
    fflush(nullptr);
    pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        // The calling process does not come back from a successful call, as its exit status 0
        // shows below. What returns true is the daemon; a failure ends with status 3.
        if (!tul_system_daemonize(pidfile.c_str()))
            _exit(3);
        // Bounded, should the test die before it kills the daemon.
        for (int i = 0; i < 300; ++i)
            std::this_thread::sleep_for(100ms);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the parent leaves with status 0";

    std::string content;
    // The daemon writes the file in its own time, after the caller may already have been reaped.
    // slurp() gives an empty string for a missing file, so the same test covers both missing and
    // still empty.
    ASSERT_TRUE(eventually([&] { return !(content = slurp(pidfile)).empty(); })) << "no PID file";
    const pid_t daemon = static_cast<pid_t>(std::stol(content));
    // Converting the number back must give the same text, which rules out a line end or anything
    // else after the digits.
    EXPECT_EQ(std::to_string(daemon), content);
    EXPECT_NE(daemon, caller);
    // Signal 0 delivers nothing and only checks that the process exists.
    ASSERT_EQ(kill(daemon, 0), 0) << "the daemon is alive";

    const std::string fds = "/proc/" + std::to_string(daemon) + "/fd/";
    for (const char *fd : {"0", "1", "2"})
        EXPECT_EQ(fs::read_symlink(fds + fd).string(), "/dev/null") << fd;
    EXPECT_EQ(getpgid(daemon), getpgrp()) << "no process group of its own";

    // The daemon is not a child of the test, so it cannot be waited for; killing it ends its loop
    // early.
    kill(daemon, SIGKILL);
}

} // namespace
