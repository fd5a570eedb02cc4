/*
 * Exercises the libtul logger from outside: how level text is parsed, how lines look, and how they
 * reach a file, standard output or the system log, even across a kill or from many threads. Tests
 * on files share a fixture that provides a log path in a fresh temporary directory. Tests on
 * standard output run their logging in a forked child and examine the bytes it left behind. The
 * logger's level and destination belong to the process, so tests that point this process at a
 * short-lived file or socket switch it back to standard output before that goes away.
 */
#include <libtul/log.h>

#include <gtest/gtest.h>

#include "tul_test_support.h"

#include <temp_dir.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <pty.h>
#include <csignal>
#include <termios.h>

namespace {

std::string slurp(const std::string &path) { return tul_test::read_file(path); }

class LogFile : public ::testing::Test {
  protected:
    // A failed assertion here keeps the test body from running, so tests can use path_ without
    // checking it.
    void SetUp() override {
        ASSERT_TRUE(dir_.emplace("tul-log").ok());
        path_ = dir_->file("test.log");
    }
    // The order matters: the logger leaves the file first, then the directory object is destroyed.
    void TearDown() override {
        tul_log_setup("D", "stdout");
        dir_.reset();
    }
    // Flushes the C streams of this process before reading. It cannot flush what a child still
    // holds in its own buffers.
    std::string read() {
        fflush(nullptr);
        return slurp(path_);
    }
    std::optional<test_support::TempDir> dir_;
    std::string path_;
};

// Sends one message per severity, the most severe first. Each is a single letter and a digit, the
// shape the line patterns of the callers expect.
void log_each_level(const char *tag) {
    tul_log_error(tag, "e %d\n", 1);
    tul_log_warning(tag, "w %d\n", 2);
    tul_log_info(tag, "i %d\n", 3);
    tul_log_debug(tag, "d %d\n", 4);
}

// Runs body in a child whose standard output is a file, or the slave
// side of a pseudo-terminal in raw mode, and returns what the child wrote
// there. The logger decides about colours by descriptor 1.
std::string capture_stdout(const std::function<void()> &body, bool terminal = false) {
    // mkstemp overwrites the X's in place, so this must be a writable array; the resulting name
    // serves the read and the unlink further down.
    char path[] = "/tmp/tul-log-stdout-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    int master = -1, slave = -1;
    if (terminal) {
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << strerror(errno);
        // Without raw mode the terminal would turn "\n" into "\r\n" on output, and the exact line
        // patterns would not match.
        termios raw {};
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
    }
    // Anything still buffered here would be copied into the child by fork and flushed a second
    // time, into the captured output.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(terminal ? slave : fd, STDOUT_FILENO);
        body();
        fflush(nullptr);
        // _exit bypasses the exit handlers inherited from the test program and does not flush
        // stdio, hence the explicit flush before it.
        _exit(0);
    }
    std::string out;
    if (terminal) {
        // The parent has to give up its own copy of the slave, or the master would never report
        // the end once the child has gone.
        close(slave);
        // The master reads until the child's side is gone (EIO).
        char buffer[4096];
        for (;;) {
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        close(master);
    }
    int status = 0;
    // Waiting comes after the terminal is drained; a child blocked on a full terminal buffer could
    // never exit.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd);
    // Reads by name and not through fd: the child's writes moved the file offset that both
    // processes share, so fd now stands at the end.
    if (!terminal)
        out = slurp(path);
    unlink(path);
    return out;
}

} // namespace

TEST_F(LogFile, LevelTextSelectsByFirstUpperCaseLetter) {
    struct Case {
        const char *text;
        unsigned level;
        const char *message; // fallback message expected, or nullptr
    };
    const Case cases[] = {
        {"ERROR", 1, nullptr},
        {"E", 1, nullptr},
        {"Error", 1, nullptr},
        {"WARN", 2, nullptr},
        {"INFO", 3, nullptr},
        {"Inform me", 3, nullptr},
        {"DEBUG", 4, nullptr},
        {"NONE", 0, nullptr},
        {"error", 1, "Log level 'error' is unknown, falling back to ERROR\n"},
        {"warning", 1, "Log level 'warning' is unknown, falling back to ERROR\n"},
        {"", 1, "There is no log level configured, falling back to ERROR\n"},
        {nullptr, 1, "There is no log level configured, falling back to ERROR\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        // Starts each case at level D, because a fallback message is filtered by the level in
        // force before the call. Without this, the NONE case would leave level 0 and silence the
        // message expected from "error" after it.
        tul_log_setup("D", path_.c_str());
        // All cases append to the same file, so only the text past this size belongs to the call
        // under test.
        size_t before = read().size();
        tul_log_setup(c.text, path_.c_str());
        EXPECT_EQ(tul_log_get_level(), c.level);
        std::string added = read().substr(before);
        if (c.message) {
            // The leading "][" matches from the end of the timestamp, whose value varies.
            EXPECT_NE(added.find(std::string("][ERROR][LOG] ") + c.message), std::string::npos) << added;
        } else {
            EXPECT_EQ(added, "");
        }
    }
}

TEST_F(LogFile, FallbackMessageIsWrittenUnderThePreviousLevel) {
    tul_log_setup("N", path_.c_str());
    tul_log_setup("bogus", path_.c_str());
    EXPECT_EQ(read(), "") << "the previous level N silences the fallback message";
    // Silencing the message does not stop the fallback itself: the level still moves from 0 to 1.
    EXPECT_EQ(tul_log_get_level(), 1u);
}

TEST_F(LogFile, LinesCarryTimeLevelAndTagAndOnlyWhatTheLevelAllows) {
    // Labels are padded to five characters, so WARN and INFO carry a trailing space. Group 1 is
    // the label that gets compared.
    const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\]\[(ERROR|WARN |INFO |DEBUG)\]\[T\] (.) \d\n)");
    struct Case {
        const char *level;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"DEBUG", {"ERROR", "WARN ", "INFO ", "DEBUG"}},
        {"INFO", {"ERROR", "WARN ", "INFO "}},
        {"WARN", {"ERROR", "WARN "}},
        {"ERROR", {"ERROR"}},
        {"NONE", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        // Removing the file lets each case count from zero; it relies on the next setup opening
        // the path anew although the name is unchanged.
        unlink(path_.c_str());
        tul_log_setup(c.level, path_.c_str());
        log_each_level("T");
        std::string text = read();
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colours in a file";
        std::vector<std::string> labels;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
            labels.push_back((*it)[1]);
        EXPECT_EQ(labels, c.labels) << text;
        // The regex iterator skips over text that does not match, so a malformed line would go
        // unnoticed above. Comparing newlines with labels catches it: WARN must give two of each.
        size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        EXPECT_EQ(lines, c.labels.size()) << "every line is well formed: " << text;
    }
}

TEST_F(LogFile, TimestampIsLocalTime) {
    tul_log_setup("D", path_.c_str());
    time_t before = time(nullptr);
    tul_log_info("T", "now\n");
    time_t after = time(nullptr);
    std::string text = read();
    std::vector<std::string> allowed;
    // Accepts every second from before to after the call, so a clock tick in between does not fail
    // the test.
    for (time_t t = before; t <= after; ++t) {
        struct tm local {};
        localtime_r(&t, &local);
        char stamp[32];
        strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S]", &local);
        allowed.push_back(stamp);
    }
    // The stamp is 21 characters long: 19 for date and time plus the two brackets.
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), text.substr(0, 21)), allowed.end()) << text;
}

// Standard output on a terminal (a pseudo-terminal in raw mode, so the bytes
// arrive as written) or on a pipe, with and without the colour setting.
TEST(LogStdout, ColoursOnlyOnATerminalOrWhenForcedWithTheResetBeforeTheLineEnd) {
    struct Case {
        bool terminal;
        const char *setting; // ORVO_LOG_COLOUR, or nullptr
        bool colour;
    };
    // "always" and "never" override the kind of output; an unset or unknown value such as
    // "sometimes" leaves the decision to whether it is a terminal.
    const Case cases[] = {
        {true, nullptr, true},   {false, nullptr, false}, {false, "always", true},
        {true, "never", false},  {false, "never", false}, {true, "sometimes", true},
    };
    // Not a raw string, so that \x1b becomes a real escape byte. The reset sequence has to stand
    // before the newline, not after it.
    const std::regex coloured("\x1b\\[(3[1237])m\\[[-0-9 :]{19}\\]\\[(ERROR|WARN |INFO |DEBUG)\\]\\[C\\] . \\d\x1b\\[0m\n");
    const std::regex plain(R"(\[[-0-9 :]{19}\]\[(ERROR|WARN |INFO |DEBUG)\]\[C\] . \d\n)");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") + " ORVO_LOG_COLOUR=" + (c.setting ? c.setting : "-"));
        std::string out = capture_stdout(
            [&c] {
                // The environment changes in the child alone, so no setting leaks into the next
                // case.
                if (c.setting)
                    setenv("ORVO_LOG_COLOUR", c.setting, 1);
                else
                    unsetenv("ORVO_LOG_COLOUR");
                tul_log_setup("D", "stdout");
                log_each_level("C");
            },
            c.terminal);
        std::vector<std::string> labels;
        const std::regex &line = c.colour ? coloured : plain;
        std::string rest = out;
        // match_continuous ties each match to the start of rest. The loop therefore stops at the
        // first malformed line and leaves it in rest for the check below.
        for (std::smatch m; std::regex_search(rest, m, line, std::regex_constants::match_continuous);
             rest = m.suffix()) {
            labels.push_back(c.colour ? m[1].str() + " " + m[2].str() : m[1].str());
        }
        EXPECT_EQ(rest, "") << "every line in the expected form: " << out;
        const std::vector<std::string> expected =
            c.colour ? std::vector<std::string>{"31 ERROR", "33 WARN ", "32 INFO ", "37 DEBUG"}
                     : std::vector<std::string>{"ERROR", "WARN ", "INFO ", "DEBUG"};
        EXPECT_EQ(labels, expected) << out;
        if (!c.colour) {
            EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
        }
    }
}

// A process killed without any chance to flush: what it logged before is in
// its file all the same, a line the file never saw is not half there.
TEST_F(LogFile, EveryLineIsInTheFileWhenTheProcessIsKilledRightAfter) {
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        tul_log_setup("D", path_.c_str());
        tul_log_info("KILL", "first\n");
        tul_log_error("KILL", "last words %d\n", 42);
        // SIGKILL cannot be caught and runs no exit handlers or stdio flush, so the lines must
        // have left the process's buffers by the time each log call returned.
        kill(getpid(), SIGKILL);
        // Reached only if kill fails; the parent then sees a normal exit instead of a signal and
        // the test fails.
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::string text = slurp(path_);
    const std::regex lines(R"(\[[-0-9 :]{19}\]\[INFO \]\[KILL\] first\n\[[-0-9 :]{19}\]\[ERROR\]\[KILL\] last words 42\n)");
    EXPECT_TRUE(std::regex_match(text, lines)) << text;

    // In this process too, without the flush that read() does.
    tul_log_setup("D", path_.c_str());
    tul_log_warning("HERE", "seen at once\n");
    EXPECT_NE(slurp(path_).find("][WARN ][HERE] seen at once\n"), std::string::npos);
}

TEST(LogStdout, BeforeSetUpEverythingGoesToStandardOutput) {
    // Debug is the least severe level, so its arrival shows that nothing is filtered out.
    std::string out = capture_stdout([] { tul_log_debug("EARLY", "before set-up\n"); });
    EXPECT_NE(out.find("][DEBUG][EARLY] before set-up\n"), std::string::npos) << out;
}

TEST(LogStdout, UnopenableFileFallsBackToStandardOutput) {
    std::string out = capture_stdout([] {
        tul_log_setup("I", "/nonexistent-dir/for/sure.log");
        tul_log_info("AFTER", "still here\n");
    });
    EXPECT_NE(out.find("][ERROR][LOG] Could not open '/nonexistent-dir/for/sure.log' for logging, falling back to "
                       "standard output\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("][INFO ][AFTER] still here\n"), std::string::npos) << out;
}

TEST_F(LogFile, FileKeepsEarlierContentAndTakesMessagesWhole) {
    {
        // The temporary stream is destroyed at the end of the statement, which closes the file
        // before the logger opens it.
        std::ofstream(path_) << "earlier\n";
    }
    tul_log_setup("D", path_.c_str());
    // Longer than the 255 characters at which the system log test expects a cut; a file must
    // receive all 300.
    std::string big(300, 'x');
    tul_log_info("BIG", "%s\n", big.c_str());
    std::string text = read();
    // rfind with position 0 tests for a prefix: the earlier text is still at the start, so the
    // logger appended and did not truncate.
    EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
    EXPECT_NE(text.find("[BIG] " + big + "\n"), std::string::npos);
}

// The system log: glibc sends datagrams to /dev/log. This machine has no
// syslog daemon, so the test listens there itself.
TEST(LogSyslog, MessagesCarryTagAndPriorityAndAreCutTo255Characters) {
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link at this path counts as
    // existing and is left alone.
    if (lstat("/dev/log", &st) == 0)
        GTEST_SKIP() << "/dev/log already exists; not replacing a running system log";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        GTEST_SKIP() << "cannot listen on /dev/log (" << strerror(errno) << ")";
    }
    // Limits each receive to two seconds, so a message that never comes fails the test instead of
    // hanging it.
    timeval deadline {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);

    tul_log_setup("D", "syslog");
    std::string big(300, 'y');
    // Datagrams queue in the bound socket, which lets one thread send all messages first and
    // receive them afterwards.
    tul_log_error("SYS", "%s\n", big.c_str());
    tul_log_info("SYS", "short\n");
    tul_log_debug("SYS", "%s", "");
    tul_log_setup("D", "stdout");

    std::vector<std::string> got;
    char buf[2048];
    for (int i = 0; i < 2; ++i) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    // An empty message sends nothing: nothing more may be waiting.
    timeval brief {0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    // A timeout returns -1. An empty datagram would return 0 and fail here too.
    EXPECT_LT(recv(fd, buf, sizeof buf, 0), 0);
    close(fd);
    unlink("/dev/log");

    ASSERT_EQ(got.size(), 2u);
    // The syslog priority is facility times 8 plus severity: user (1) with error (3) gives 11, and
    // with info (6) gives the 14 checked below.
    EXPECT_EQ(got[0].rfind("<11>", 0), 0u) << got[0];
    std::string cut = "[SYS] " + std::string(255, 'y');
    // Guards the subtraction in the next check, which would wrap around for a shorter message.
    ASSERT_GE(got[0].size(), cut.size());
    EXPECT_EQ(got[0].substr(got[0].size() - cut.size()), cut) << "cut to 255 characters, no line end";
    EXPECT_EQ(got[1].rfind("<14>", 0), 0u) << got[1];
    EXPECT_NE(got[1].find("[SYS] short\n"), std::string::npos) << got[1];
}

TEST_F(LogFile, LinesOfConcurrentThreadsNeverInterleave) {
    tul_log_setup("D", path_.c_str());
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    // Holds the threads back until all have been started, so that their writes really overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &go] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kLines; ++i)
                tul_log_info("MT", "thread %d line %d %s\n", t, i, "padding-padding-padding-padding");
        });
    }
    // The level changes while the others write; the level is read unlocked.
    std::thread changer([&go, path = path_.c_str()] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 200; ++i)
            tul_log_setup(i % 2 ? "D" : "I", path);
    });
    go = true;
    for (auto &th : threads)
        th.join();
    changer.join();
    tul_log_setup("D", "stdout");

    std::istringstream in(read());
    const std::regex line(R"(\[[-0-9 :]{19}\]\[INFO \]\[MT\] thread (\d) line (\d+) padding-padding-padding-padding)");
    std::vector<int> next(kThreads, 0);
    std::string text;
    int count = 0;
    while (std::getline(in, text)) {
        std::smatch m;
        // The whole line has to match, so a fragment of another thread's message fails here,
        // before the captured numbers are converted.
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        int t = std::stoi(m[1]);
        // Threads may mix in any order, but the lines of one thread must count 0, 1, 2 and so on
        // without gap or repeat.
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        ++count;
    }
    // 8 threads with 500 lines each make 4000; this also notices lines missing from the end of a
    // thread's sequence.
    EXPECT_EQ(count, kThreads * kLines);
}
