// Entries written while the database daemon is away: they wait in the queue
// file and reach the log, in order and once each, when it is back. The real
// daemons of one module; the log file and the queue file are read with the
// sqlite3 command line.
#include "eventlog_server.hpp"

#include "access/eventlog.h"
#include "access/eventlog_queue.h"
#include "child_process.h"

#include <gtest/gtest.h>
#include <libmdbp/log.h>
#include <libmdbp/status.h>
#include <libmdbp/uid.h>
#include <libtul/log.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace eventlog_test;
using namespace std::chrono_literals;

class EventlogQueueTest : public EventlogServerTest {
  protected:
    void SetUp() override {
        EventlogServerTest::SetUp();
        if (HasFatalFailure())
            return;
        queue_ = daemons_.dir() + "/orvo-eventlog-queue.db";
        log_ = daemons_.dir() + "/controller.log";
        tul_log_setup("D", log_.c_str());
    }
    void TearDown() override {
        eventlog_stop_queue();
        tul_log_setup("D", "stdout");
        EventlogServerTest::TearDown();
    }

    // Kills kvr-distridb and waits until the client library has seen the
    // connection go, so that every write from now on finds it closed.
    void kill_database() {
        daemons_.kill_distridb();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            mdbp_log probe{1, mdbp_uid_generate(), 1, 3, 12, nullptr};
            if (!mdbp_log_insert_entry(&probe) && std::string(mdbp_status_msg()) == "The connection to the server is not open")
                return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "the client still writes to the killed daemon";
    }
    void restart_database() {
        std::string error = daemons_.restart_distridb();
        ASSERT_TRUE(error.empty()) << error << "\n" << daemons_.output();
    }
    // Waits until the log holds n scenario messages; false at the deadline.
    bool logged(std::int64_t n, std::chrono::seconds within = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (count("type = 12") < n) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    // The messages in the order the log stored them.
    std::string messages() { return sqlite("SELECT json_extract(data, '$.msg') FROM log WHERE type = 12 ORDER BY rowid;"); }
    std::string queued_in_file() {
        ChildResult child = run_child({"sqlite3", queue_, ".timeout 5000", "SELECT COUNT(*) FROM pending;"}, 30);
        EXPECT_EQ(child.status, 0) << child.output;
        return child.output;
    }
    // The writer sends from its own thread: what is staged reaches the file
    // once it has found the daemon away.
    bool in_file_within(const std::string &rows, std::chrono::seconds within = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (queued_in_file() != rows) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool queued_within(std::int64_t n, std::chrono::seconds within = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (eventlog_queued() != n) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::string controller_log() {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string queue_;
    std::string log_;
};

// A stage journal line of a scenario message; id 0 makes one.
std::string line(std::uint64_t number, std::int64_t time, std::int64_t id, const std::string &msg) {
    mdbp_log entry{time, id != 0 ? id : mdbp_uid_generate(), 1, 3, 12, nullptr};
    return eventlog_queue_journal_line(number, entry, "{\"msg\":\"" + msg + "\"}");
}

std::string numbered(const char *prefix, int from, int to) {
    std::string lines;
    for (int i = from; i <= to; ++i)
        lines += prefix + std::to_string(i) + "\n";
    return lines;
}

TEST_F(EventlogQueueTest, EntriesWrittenWhileTheDatabaseIsAwayReachTheLogInOrderOnceItIsBack) {
    ASSERT_TRUE(eventlog_start_queue(queue_, 1000, 1 << 20));
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(eventlog_write_scenario_message("m" + std::to_string(i)));
    ASSERT_TRUE(logged(3)) << daemons_.output();
    EXPECT_TRUE(queued_within(0)) << "with the database there, nothing waits for long";
    // The daemon pushes an entry to its clients after storing it: killed in
    // between, the push of a stored entry would never come, and the pushes
    // counted at the end would miss it.
    ASSERT_TRUE(wait_pushed(3, 20s)) << pushed().size() << " pushed";
    kill_database();
    for (int i = 4; i <= 60; ++i)
        ASSERT_TRUE(eventlog_write_scenario_message("m" + std::to_string(i)));
    EXPECT_EQ(eventlog_queued(), 57);
    EXPECT_TRUE(in_file_within("57\n")) << "on disk once the writer found the daemon away: " << queued_in_file();
    restart_database();
    // What comes while the queue empties goes behind it.
    for (int i = 61; i <= 70; ++i)
        ASSERT_TRUE(eventlog_write_scenario_message("m" + std::to_string(i)));
    ASSERT_TRUE(logged(70)) << count("type = 12") << "\n" << daemons_.output();
    EXPECT_EQ(messages(), numbered("m", 1, 70));
    // Under a sanitizer on a loaded machine the pushes may trail the rows.
    EXPECT_TRUE(wait_pushed(70, 20s)) << pushed().size() << " pushed";
    EXPECT_EQ(eventlog_queued(), 0);
    EXPECT_EQ(queued_in_file(), "0\n");
    const std::string said = controller_log();
    EXPECT_NE(said.find("][ERROR][DB] Error inserting log (10): The connection to the server is not open\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("waiting event log entries were written\n"), std::string::npos) << said;
}

// A controller killed while entries wait, with the last record in the
// journal torn: the next start finds the entries written before and writes
// them; the torn bytes are no entry and stop nothing.
TEST_F(EventlogQueueTest, WaitingEntriesOutliveAKilledControllerAndATornLastRecord) {
    kill_database();
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = eventlog_start_queue(queue_, 1000, 1 << 20);
        for (int i = 1; ok && i <= 30; ++i)
            ok = eventlog_write_scenario_message("c" + std::to_string(i));
        if (!ok)
            _exit(2);
        kill(getpid(), SIGKILL);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    {
        // Half a frame at the end of the journal, as a crash in mid-write leaves it.
        std::ofstream wal(queue_ + "-wal", std::ios::binary | std::ios::app);
        ASSERT_TRUE(wal) << "the entries are in the journal until it is checkpointed";
        wal << std::string(1000, '\x5a');
    }
    ASSERT_TRUE(eventlog_start_queue(queue_, 1000, 1 << 20));
    EXPECT_EQ(eventlog_queued(), 30);
    restart_database();
    ASSERT_TRUE(logged(30)) << daemons_.output();
    EXPECT_EQ(messages(), numbered("c", 1, 30));
    EXPECT_EQ(controller_log().find("could not be read"), std::string::npos) << controller_log();
}

// A controller killed while entries were only staged (sent to nobody yet, or
// one of them sent but not answered) leaves them in the stage journal; rows
// that went to the queue file (the daemon away, or the stage full for too
// long) wait behind them. The next
// start writes the staged ones first, then the queued ones, each once; a
// line torn in mid-write is no entry.
TEST_F(EventlogQueueTest, EntriesOnlyStagedWhenTheControllerWasKilledAreWrittenFirstAndOnce) {
    const std::int64_t sent = mdbp_uid_generate();
    // The first staged entry had reached the log before the kill.
    add_rows("(1700000000001, " + std::to_string(sent) + ", 1, 3, 12, '{\"msg\":\"s1\"}')");
    ChildResult made = run_child({"sqlite3", queue_,
                                  "CREATE TABLE pending (seq INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, "
                                  "id INTEGER NOT NULL, level INTEGER NOT NULL, origin INTEGER NOT NULL, type INTEGER "
                                  "NOT NULL, data TEXT NOT NULL); INSERT INTO pending (time, id, level, origin, type, "
                                  "data) VALUES (1700000000004, " + std::to_string(mdbp_uid_generate()) +
                                      ", 1, 3, 12, '{\"msg\":\"q1\"}'), (1700000000005, " +
                                      std::to_string(mdbp_uid_generate()) + ", 1, 3, 12, '{\"msg\":\"q2\"}');"},
                                 30);
    ASSERT_EQ(made.status, 0) << made.output;
    {
        std::ofstream journal(queue_ + "-stage", std::ios::binary);
        journal << eventlog_queue_journal_header(0) << line(1, 1700000000001, sent, "s1") << line(2, 1700000000002, 0, "s2")
                << line(3, 1700000000003, 0, "s3");
        const std::string torn = line(4, 1700000000009, 0, "torn");
        journal << torn.substr(0, torn.size() - 6);
    }
    ASSERT_TRUE(eventlog_start_queue(queue_, 1000, 1 << 20));
    ASSERT_TRUE(eventlog_write_scenario_message("new"));
    ASSERT_TRUE(logged(6)) << count("type = 12") << "\n" << daemons_.output();
    EXPECT_EQ(messages(), "s1\ns2\ns3\nq1\nq2\nnew\n");
    EXPECT_TRUE(queued_within(0));
    // Started again with everything written, the journal gives nothing twice.
    eventlog_stop_queue();
    ASSERT_TRUE(eventlog_start_queue(queue_, 1000, 1 << 20));
    ASSERT_TRUE(eventlog_write_scenario_message("again"));
    ASSERT_TRUE(logged(7)) << count("type = 12") << "\n" << daemons_.output();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(messages(), "s1\ns2\ns3\nq1\nq2\nnew\nagain\n");
}

// What a start reads back from the journal: the lines after the one its
// header names, up to the first that is torn, fails its checksum, or does
// not follow the line before it (one left from before the lines started
// again at the front).
TEST_F(EventlogQueueTest, AStartSendsTheJournalsRunPastItsHeaderAndStopsWhereTheRunEnds) {
    struct Case {
        const char *what;
        std::uint64_t delivered;
        std::vector<std::pair<std::uint64_t, std::string>> lines;
        std::string damaged; // appended after the lines
        std::string logged;
    };
    const Case cases[] = {
        {"header names the second", 2, {{1, "a1"}, {2, "a2"}, {3, "a3"}, {4, "a4"}}, "", "a3\na4\n"},
        // The header on disk older than the lines left from before.
        {"started again at the front", 2, {{6, "b6"}, {7, "b7"}, {3, "b3"}, {4, "b4"}, {5, "b5"}}, "", "b6\nb7\n"},
        {"a checksum that fails", 0, {{1, "c1"}, {2, "c2"}}, "X", "c1\nc2\n"},
        {"all written", 9, {{8, "d8"}, {9, "d9"}}, "", ""},
    };
    std::int64_t before = 0;
    std::string expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream journal(queue_ + "-stage", std::ios::binary | std::ios::trunc);
            journal << eventlog_queue_journal_header(c.delivered);
            std::int64_t t = 1700000001000;
            for (const auto &[number, msg] : c.lines)
                journal << line(number, ++t, 0, msg);
            if (!c.damaged.empty()) {
                // A line whose text changed after its checksum was taken.
                std::string bad = line(c.lines.back().first + 1, ++t, 0, "bad");
                bad[bad.size() - 3] = c.damaged[0];
                journal << bad << line(c.lines.back().first + 2, ++t, 0, "after");
            }
        }
        ASSERT_TRUE(eventlog_start_queue(queue_, 1000, 1 << 20));
        ASSERT_TRUE(eventlog_write_scenario_message("end"));
        expected += c.logged + "end\n";
        before += static_cast<std::int64_t>(std::count(c.logged.begin(), c.logged.end(), '\n')) + 1;
        ASSERT_TRUE(logged(before)) << count("type = 12") << "\n" << daemons_.output();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(messages(), expected);
        eventlog_stop_queue();
    }
}

// The daemon commits slower than entries come (another process holds the
// log file's write lock for a while, well within the daemon's own wait):
// the stage fills, and the writers past it wait for room instead of filling
// the queue file, which is for a daemon that is away and is bounded. Every
// entry reaches the log once, in order, and no row ever went into the file.
TEST_F(EventlogQueueTest, AFullStageHoldsItsWritersBackInsteadOfQueueingInTheFile) {
    ASSERT_TRUE(eventlog_start_queue(queue_, 10000, 4 << 20));
    ASSERT_TRUE(eventlog_write_scenario_message("s0"));
    ASSERT_TRUE(logged(1)) << daemons_.output();
    sqlite3 *blocker = nullptr;
    ASSERT_EQ(sqlite3_open(log_db().c_str(), &blocker), SQLITE_OK);
    sqlite3_busy_timeout(blocker, 5000);
    ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(blocker);
    std::thread release([blocker] {
        std::this_thread::sleep_for(600ms);
        sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr);
    });
    // More than the stage holds.
    constexpr int kEntries = 400;
    for (int i = 1; i <= kEntries; ++i)
        EXPECT_TRUE(eventlog_write_scenario_message("s" + std::to_string(i)));
    release.join();
    sqlite3_close(blocker);
    ASSERT_TRUE(logged(kEntries + 1, 60s)) << count("type = 12") << "\n" << daemons_.output();
    EXPECT_EQ(messages(), numbered("s", 0, kEntries));
    ChildResult used = run_child({"sqlite3", queue_, ".timeout 5000",
                                  "SELECT COUNT(*) FROM sqlite_sequence WHERE name = 'pending';"},
                                 30);
    EXPECT_EQ(used.output, "0\n") << controller_log();
    EXPECT_EQ(controller_log().find("until the database answers"), std::string::npos) << controller_log();
}

// Writers of several threads at once, as decisions of several readers:
// each returns once its own line is on disk (syncs are shared), and the log
// gets every entry once, each thread's in the order it wrote them.
TEST_F(EventlogQueueTest, WritersOfSeveralThreadsShareTheStageAndEachKeepsItsOrder) {
    ASSERT_TRUE(eventlog_start_queue(queue_, 10000, 4 << 20));
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(eventlog_write_scenario_message("t" + std::to_string(t) + "-" + std::to_string(i)));
        });
    for (std::thread &writer : writers)
        writer.join();
    ASSERT_TRUE(logged(kThreads * kEach, 60s)) << count("type = 12") << "\n" << daemons_.output();
    std::this_thread::sleep_for(200ms);
    std::istringstream lines(messages());
    std::vector<int> next(kThreads, 0);
    std::string line;
    int total = 0;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d-%d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        ++total;
    }
    EXPECT_EQ(total, kThreads * kEach);
    EXPECT_EQ(eventlog_queued(), 0);
}

TEST_F(EventlogQueueTest, AFullQueueDropsTheNewEntryAndCountsTheDrops) {
    struct Case {
        const char *what;
        std::int64_t max_entries;
        std::int64_t max_bytes;
        int kept;
    };
    // A message entry costs its data text ({"msg":"fNN"}, 13 bytes) and 48.
    const Case cases[] = {
        {"entries", 4, 1 << 20, 4},
        {"bytes", 1000, 3 * 61 + 60, 3},
    };
    kill_database();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(eventlog_start_queue(queue_, c.max_entries, c.max_bytes));
        // The first entry finds the daemon away, and so do the writes after it.
        ASSERT_TRUE(eventlog_write_scenario_message("f10"));
        ASSERT_TRUE(in_file_within("1\n")) << queued_in_file();
        int accepted = 1;
        for (int i = 11; i < 20; ++i)
            accepted += eventlog_write_scenario_message("f" + std::to_string(i)) ? 1 : 0;
        EXPECT_EQ(accepted, c.kept);
        EXPECT_EQ(eventlog_queued(), c.kept);
        const std::string said = controller_log();
        EXPECT_NE(said.find("][ERROR][DB] The event log queue is full (" + std::to_string(c.kept) + " entries"),
                  std::string::npos)
            << said;
        restart_database();
        ASSERT_TRUE(logged(c.kept)) << daemons_.output();
        EXPECT_EQ(messages(), numbered("f", 10, 10 + c.kept - 1));
        // The next entry that finds room says how many were lost before it.
        kill_database();
        ASSERT_TRUE(eventlog_write_scenario_message("after"));
        ASSERT_TRUE(in_file_within("1\n")) << queued_in_file();
        EXPECT_NE(controller_log().find("][ERROR][DB] " + std::to_string(10 - c.kept) +
                                        " event log entries were dropped while the queue was full\n"),
                  std::string::npos)
            << controller_log();
        restart_database();
        ASSERT_TRUE(logged(c.kept + 1)) << daemons_.output();
        eventlog_stop_queue();
        sqlite("DELETE FROM log WHERE type = 12;");
        kill_database();
    }
}

// Written, then the controller died before the entry left the queue: the
// entry is written again with its time and id, and the log has it once.
TEST_F(EventlogQueueTest, AnEntryWrittenAgainAfterACrashIsStoredAndPushedOnce) {
    const std::int64_t id = mdbp_uid_generate();
    add_rows("(1700000000000, " + std::to_string(id) + ", 1, 3, 12, '{\"msg\":\"twice\"}')");
    ChildResult made = run_child({"sqlite3", queue_,
                                  "CREATE TABLE pending (seq INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, "
                                  "id INTEGER NOT NULL, level INTEGER NOT NULL, origin INTEGER NOT NULL, type INTEGER "
                                  "NOT NULL, data TEXT NOT NULL); INSERT INTO pending (time, id, level, origin, type, "
                                  "data) VALUES (1700000000000, " +
                                      std::to_string(id) + ", 1, 3, 12, '{\"msg\":\"twice\"}');"},
                                 30);
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_TRUE(eventlog_start_queue(queue_, 1000, 1 << 20));
    ASSERT_TRUE(eventlog_write_scenario_message("next"));
    ASSERT_TRUE(logged(2));
    EXPECT_EQ(messages(), "twice\nnext\n");
    ASSERT_TRUE(wait_pushed(1));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(pushed().size(), 1u) << "only the new entry is news";
    EXPECT_NE(pushed()[0].find("next"), std::string::npos) << pushed()[0];
}

} // namespace
