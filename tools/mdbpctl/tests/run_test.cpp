// The mdbpctl program itself, against a scripted daemon on loopback and on
// real database files written by the sqlite3 command line tool.
#include "responder.hpp"

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the child
// gets the environment of the test.
extern char **environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mdbp_test::json_equal;

namespace {

using Steady = std::chrono::steady_clock;

// The program as a child process, its output read with deadlines.
class Child {
  public:
    // Starts the program with its standard output and error on two pipes, whose read ends stay
    // here for fill().
    explicit Child(const std::vector<std::string> &arguments) {
        int out[2], err[2];
        // With O_CLOEXEC the pipe descriptors themselves close at exec, in this child and in later
        // ones. Only the copies that dup2 makes as descriptors 1 and 2 stay open, because dup2
        // does not carry the flag over.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::string program = ORVO_BINARY_DIR "/bin/mdbpctl";
        std::vector<char *> argv{program.data()};
        // argv needs writable char pointers, so the arguments are copied. The copies must not
        // change once their pointers are taken, and they live until the constructor ends, after
        // the spawn.
        std::vector<std::string> copies(arguments);
        for (auto &a : copies)
            argv.push_back(a.data());
        // The argument array has to end with a null pointer.
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        // The write ends are closed next in this process. While one stayed open here, read would
        // not report the end of the stream, and finish() would run into its deadline.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_.reset(out[0]);
        err_.reset(err[0]);
    }
    // Kills and reaps a child that finish() has not seen end, such as a watch without limits after
    // a failed assertion, so that no process or zombie is left behind.
    ~Child() {
        // The guard matters: kill with -1 would signal every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid() const { return pid_; }

    // The next line of standard output, without its line feed.
    std::optional<std::string> line(std::chrono::milliseconds within = 3000ms) {
        // A fixed point in time, so several partial reads share one limit instead of each starting
        // a new one.
        auto deadline = Steady::now() + within;
        for (;;) {
            // One read can bring several lines. The rest stays in out_text_ for the next call, so
            // out() shows only what line() has not taken.
            if (auto nl = out_text_.find('\n'); nl != std::string::npos) {
                std::string l = out_text_.substr(0, nl);
                out_text_.erase(0, nl + 1);
                return l;
            }
            if (!fill(out_, out_text_, deadline))
                return std::nullopt;
        }
    }

    // Waits for the end: the exit status, or -1 when it did not end in time.
    int finish(std::chrono::milliseconds within = 5000ms) {
        // Both streams are read out before the wait, so that callers find the collected output in
        // out() and err() afterwards. One deadline covers the reading and the waiting.
        auto deadline = Steady::now() + within;
        while (fill(out_, out_text_, deadline)) {
        }
        while (fill(err_, err_text_, deadline)) {
        }
        while (Steady::now() < deadline) {
            int status = 0;
            // WNOHANG keeps this from blocking past the deadline; the loop asks again every 10 ms.
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // The child is reaped and its pid may be given to another process, so the
                // destructor must not signal it.
                pid_ = -1;
                // A death by signal is reported as shells do: SIGTERM, 15, gives 143. It cannot be
                // mistaken for the exit statuses 0, 1 and 2 that the tests expect.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    const std::string &out() const { return out_text_; }
    const std::string &err() const { return err_text_; }

  private:
    // False at the end of the stream or the deadline.
    static bool fill(tul::UniqueFd &fd, std::string &text, Steady::time_point deadline) {
        // The descriptor is reset at the end of the stream, so further calls return at once.
        if (!fd)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
        pollfd p{fd.get(), POLLIN, 0};
        // Anything but 1 from poll, a timeout or an error, ends the wait. A closed pipe counts as
        // ready, and the read below then returns 0.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1)
            return false;
        char chunk[4096];
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n <= 0) {
            fd.reset();
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    // Above zero only while there is a child to kill and reap.
    pid_t pid_ = -1;
    tul::UniqueFd out_, err_;
    // Output is appended by fill(). line() removes what it returns from the first; the second only
    // grows.
    std::string out_text_, err_text_;
};

// Each test gets a new fixture object and with it its own scripted daemon. A test starts a child,
// accepts its connection and plays the daemon's side before it turns to the next child.
class Mdbpctl : public ::testing::Test {
  protected:
    std::vector<std::string> remote(std::vector<std::string> words) {
        // "--port" has to stand before the command to be read as an option of the program.
        std::vector<std::string> all{"--port", std::to_string(daemon_.port())};
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }

    // Runs a one-request command: checks the request, sends the answer.
    int exchange(Child &child, std::uint8_t type, const char *payload, std::uint8_t answer_type,
                 const std::string &answer) {
        EXPECT_TRUE(daemon_.accept()) << child.err();
        auto request = daemon_.read();
        EXPECT_TRUE(request);
        // ASSERT macros return no value and so cannot be used in a function that returns int. The
        // -1 matches no status a caller expects.
        if (!request)
            return -1;
        EXPECT_EQ(request->type, type);
        // A null payload means the request must carry none. Otherwise both sides are compared as
        // JSON, so the expected text may be broken over lines.
        EXPECT_TRUE(payload ? json_equal(request->payload, payload) : request->payload.empty()) << request->payload;
        EXPECT_TRUE(daemon_.send(answer_type, answer));
        // Only after the answer is sent, since the child waits for it before it ends.
        return child.finish();
    }

    mdbp_test::Responder daemon_;
};

TEST_F(Mdbpctl, TransactionValuesAreTypedAndTheResultIsOneLine) {
    // One value of each kind. 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour
    // through floating point would turn it into 9007199254740992.
    Child ok(remote({"tx", "INSERT INTO t VALUES (?,?,?,?,?,?)", "null", "int:-5", "int64:9007199254740993",
                     "double:2.5", "text:a b", "blob:00ff", "--", "DELETE FROM u"}));
    // Positions count from 1, and the type numbers pair up with the prefixes: null 0, blob 1,
    // double 2, int 3, int64 4, text 5. The blob given as 00ff goes out in capitals, and a
    // statement without values still sends an empty array.
    EXPECT_EQ(exchange(ok, 0x10,
                       R"J([{"stmt":"INSERT INTO t VALUES (?,?,?,?,?,?)","values":[{"pos":1,"type":0,"data":0},
                           {"pos":2,"type":3,"data":-5},{"pos":3,"type":4,"data":9007199254740993},
                           {"pos":4,"type":2,"data":2.5},{"pos":5,"type":5,"data":"a b"},
                           {"pos":6,"type":1,"data":"00FF"}]},{"stmt":"DELETE FROM u","values":[]}])J",
                       0x11, R"({"status":0,"msg":"","rowid":42})"),
              0);
    EXPECT_TRUE(json_equal(ok.out(), R"({"status":0,"msg":"","rowid":42})")) << ok.out();
    EXPECT_EQ(ok.err(), "");

    // A status other than 0 ends in exit status 1. The result line is still printed on standard
    // output, and standard error names the status and the message.
    Child refused(remote({"stmt", "INSERT INTO u VALUES (?)", "text:x"}));
    EXPECT_EQ(exchange(refused, 0x10,
                       R"J([{"stmt":"INSERT INTO u VALUES (?)","values":[{"pos":1,"type":5,"data":"x"}]}])J", 0x11,
                       R"({"status":19,"msg":"UNIQUE constraint failed: u.k","rowid":3})"),
              1);
    EXPECT_TRUE(json_equal(refused.out(), R"({"status":19,"msg":"UNIQUE constraint failed: u.k","rowid":3})"));
    EXPECT_NE(refused.err().find("19"), std::string::npos) << refused.err();
    EXPECT_NE(refused.err().find("UNIQUE constraint failed: u.k"), std::string::npos) << refused.err();

    // A local statement travels as a single object under its own type, not as an array.
    Child local(remote({"local-stmt", "UPDATE t SET a = ?", "int:1"}));
    EXPECT_EQ(exchange(local, 0x12, R"({"stmt":"UPDATE t SET a = ?","values":[{"pos":1,"type":3,"data":1}]})", 0x13,
                       R"({"status":0,"msg":"","rowid":0})"),
              0);
}

TEST_F(Mdbpctl, LogAndMemberCommandsSendTheirRequests) {
    Child insert(remote({"log-insert", "1", "2", "3", R"({"door":4})"}));
    // Spelled out instead of calling exchange(), because only the data part of this payload is
    // compared.
    ASSERT_TRUE(daemon_.accept());
    auto request = daemon_.read();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, 0x20);
    // The exact bytes show that the data goes out as a JSON object and not as a quoted string.
    EXPECT_NE(request->payload.find(R"("data":{"door":4})"), std::string::npos) << request->payload;
    ASSERT_TRUE(daemon_.send(0x21, R"({"status":1,"msg":"Malformed request packet"})"));
    EXPECT_EQ(insert.finish(), 1) << "the daemon refused it";
    EXPECT_NE(insert.err().find("Malformed request packet"), std::string::npos);

    Child window(remote({"log-delete", "window", "10", "20"}));
    EXPECT_EQ(exchange(window, 0x22, R"({"method":2,"start":10,"stop":20})", 0x23, R"({"status":0,"msg":""})"), 0);

    Child add(remote({"member-add", "Gate", "gate-2", "5301", "LAN", "STATIC", "--key", "k", "--address", "10.0.0.9"}));
    // The options after the words end up as "key" and "resolved_address" in the request. An answer
    // with result false makes the exit status 1.
    EXPECT_EQ(exchange(add, 0x32,
                       R"({"name":"Gate","key":"k","hostname":"gate-2","port":5301,"connection_method":"LAN",
                           "resolve_mechanism":"STATIC","resolved_address":"10.0.0.9"})",
                       0x33, R"({"result":false})"),
              1);
    EXPECT_NE(add.err().find("grouptalk management error"), std::string::npos) << add.err();

    Child remove(remote({"member-delete", "gate-2"}));
    // An empty answer counts as success here.
    EXPECT_EQ(exchange(remove, 0x34, R"({"hostname":"gate-2"})", 0x35, ""), 0);

    const char *member = R"({"hostname":"gate-2","serialno":"QVX1","name":"Gate","address":"10.0.0.2","ping_time":3,
                             "online":false,"role":1,"term":2,"log_index":9,"port":5301,"connection_method":"LAN",
                             "resolve_mechanism":"DNS"})";
    Child list(remote({"members"}));
    EXPECT_EQ(exchange(list, 0x30, nullptr, 0x31, std::string("[") + member + "," + member + "]"), 0);
    auto nl = list.out().find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(json_equal(list.out().substr(0, nl), member)) << list.out();
    // Two equal members give two equal lines. With output "L\nL\n", the text after the first line
    // feed must match the text up to and including it.
    EXPECT_EQ(list.out().substr(nl + 1), list.out().substr(0, nl + 1));
}

TEST_F(Mdbpctl, WatchPrintsEachPushedEventAsALine) {
    Child watch(remote({"watch", "--count", "3", "--timeout-ms", "5000"}));
    ASSERT_TRUE(daemon_.accept());
    // The ready line is awaited before the first event is sent, which shows that it comes first
    // and needs no event.
    auto ready = watch.line();
    ASSERT_TRUE(ready) << watch.err();
    EXPECT_TRUE(json_equal(*ready, R"({"event":"ready"})"));
    const char *operations =
        R"([{"tbl":"users","op":1,"old_values":[{"pos":1,"type":4,"data":7}],"new_values":[{"pos":2,"type":5,"data":"ann"},{"pos":3,"type":1,"data":"0A"}]}])";
    ASSERT_TRUE(daemon_.send(0x40, operations));
    ASSERT_TRUE(daemon_.send(0x41, R"({"time":1700000000000,"id":99,"level":1,"origin":2,"type":3,"data":null})"));
    ASSERT_TRUE(daemon_.send(0x42, R"({"type":1,"status":0,"hostname":"gate-2","is_self":true})"));
    ASSERT_TRUE(daemon_.send(0x42, R"({"type":3,"term":4,"log_index":5})")); // past the count
    // The three are initialised from left to right, so they take the lines in the order the events
    // were sent.
    auto sql = watch.line(), log = watch.line(), meta = watch.line();
    ASSERT_TRUE(sql && log && meta);
    // The pushed array appears unchanged under "operations". A log entry is nested under "entry",
    // while the fields of a meta event stand beside "event".
    EXPECT_TRUE(json_equal(*sql, (std::string(R"({"event":"sql","operations":)") + operations + "}").c_str())) << *sql;
    EXPECT_TRUE(json_equal(*log, R"({"event":"log","entry":{"time":1700000000000,"id":99,"level":1,"origin":2,
                                    "type":3,"data":null}})"))
        << *log;
    EXPECT_TRUE(json_equal(*meta, R"({"event":"meta","type":1,"status":0,"hostname":"gate-2","is_self":true})"))
        << *meta;
    EXPECT_EQ(watch.finish(), 0);
    // Nothing is left after three lines, so the fourth event was not printed.
    EXPECT_EQ(watch.out(), "");

    // Without a count it ends when told to, or when its time is up.
    Child until_signal(remote({"watch"}));
    ASSERT_TRUE(daemon_.accept());
    // Reading the ready line first makes sure the watch is running before it gets an event and a
    // signal.
    ASSERT_TRUE(until_signal.line());
    ASSERT_TRUE(daemon_.send(0x42, R"({"type":0,"hostname":"gate-3","term":1,"log_index":2})"));
    auto position = until_signal.line();
    ASSERT_TRUE(position);
    EXPECT_TRUE(json_equal(*position, R"({"event":"meta","type":0,"hostname":"gate-3","term":1,"log_index":2})"));
    ::kill(until_signal.pid(), SIGTERM);
    // 0 and not 143, so the program has to handle SIGTERM and end by itself.
    EXPECT_EQ(until_signal.finish(), 0);

    // No event is sent: the 200 ms run out, and that too is a normal end with only the ready line
    // printed.
    Child timed(remote({"watch", "--timeout-ms", "200"}));
    ASSERT_TRUE(daemon_.accept());
    EXPECT_EQ(timed.finish(), 0);
    EXPECT_EQ(timed.out(), "{\"event\":\"ready\"}\n");
}

TEST_F(Mdbpctl, LocalCommandsReadTheDatabaseFiles) {
    test_support::TempDir tmp("mdbpctl");
    ASSERT_TRUE(tmp.ok());
    const fs::path &dir = tmp.path();
    std::string sql = "/usr/bin/sqlite3 " + (dir / "distri-db-sql.db").string() +
                      " \"CREATE TABLE t(a,b,c,d,e); INSERT INTO t VALUES (9007199254740993, 2.5, 'h\\\"i', NULL, "
                      "X'00FF10'); INSERT INTO t VALUES (-1, 0.0, '', NULL, X'');\"";
    ASSERT_EQ(std::system(sql.c_str()), 0);
    std::string log = "/usr/bin/sqlite3 " + (dir / "distri-db-log.db").string() +
                      " \"CREATE TABLE log (time INTEGER NOT NULL,id INTEGER NOT NULL,level INTEGER NOT NULL,origin "
                      "INTEGER NOT NULL,type INTEGER NOT NULL,data TEXT NOT NULL,PRIMARY KEY (time, id));"
                      "INSERT INTO log VALUES (1000, 1, 1, 2, 3, '{\\\"a\\\":1}'), (5000, 2, 4, 5, 6, 'null');\"";
    ASSERT_EQ(std::system(log.c_str()), 0);
    const std::vector<std::string> dirs{"--sql-dir", dir.string(), "--log-dir", dir.string()};
    auto with_dirs = [&](std::vector<std::string> words) {
        words.insert(words.begin(), dirs.begin(), dirs.end());
        return words;
    };

    Child query(with_dirs({"query", "SELECT * FROM t WHERE a <> ? ORDER BY a DESC", "int:0"}));
    ASSERT_EQ(query.finish(), 0) << query.err();
    EXPECT_EQ(query.out(), "[9007199254740993,2.5,\"h\\\"i\",null,\"00FF10\"]\n[-1,0.0,\"\",null,\"\"]\n");

    Child all(with_dirs({"log-list"}));
    ASSERT_EQ(all.finish(), 0) << all.err();
    EXPECT_EQ(all.out(), "{\"time\":1000,\"id\":1,\"level\":1,\"origin\":2,\"type\":3,\"data\":{\"a\":1}}\n"
                         "{\"time\":5000,\"id\":2,\"level\":4,\"origin\":5,\"type\":6,\"data\":null}\n");
    Child window(with_dirs({"log-list", "--start", "2000", "--stop", "5000"}));
    ASSERT_EQ(window.finish(), 0);
    EXPECT_EQ(window.out(), "{\"time\":5000,\"id\":2,\"level\":4,\"origin\":5,\"type\":6,\"data\":null}\n");

    Child broken(with_dirs({"query", "SELECT * FROM missing"}));
    EXPECT_EQ(broken.finish(), 1);
    EXPECT_NE(broken.err().find("no such table: missing"), std::string::npos) << broken.err();
}

// Bad usage ends with 2 and a failed connection with 1.
TEST_F(Mdbpctl, BadUsageAndFailedConnectionsHaveTheirExitStatus) {
    Child usage({"log-delete", "sometimes"});
    EXPECT_EQ(usage.finish(), 2);
    EXPECT_NE(usage.err().find("usage: mdbpctl"), std::string::npos);
    EXPECT_EQ(usage.out(), "");

    std::uint16_t port;
    {
        // Lends its port number and is gone at the end of the block, so that nothing should be
        // listening there when the children try it.
        mdbp_test::Responder closed;
        port = closed.port();
    }
    Child refused({"--port", std::to_string(port), "--timeout-ms", "0", "members"});
    EXPECT_EQ(refused.finish(), 1);
    EXPECT_NE(refused.err().find("status 10"), std::string::npos) << refused.err();

    // It keeps trying while the daemon starts.
    auto started = Steady::now();
    Child waiting({"--port", std::to_string(port), "--timeout-ms", "300", "members"});
    EXPECT_EQ(waiting.finish(), 1);
    // Only a lower bound: the clock starts before the child does, so a slow machine can lengthen
    // the time but not shorten it.
    EXPECT_GE(Steady::now() - started, 300ms);
}

} // namespace
