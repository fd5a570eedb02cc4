// Local reads and transactions on real database files. The sqlite3 command
// line tool writes the fixtures and reads back what the library wrote.
#include "local_db.hpp"

#include <libmdbp/mdbp.h>

#include <gtest/gtest.h>

#include <temp_dir.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Returns what the command printed. A command that cannot start or exits with an error fails the
// test, but the output read so far is still returned.
std::string run(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe)
        return out;
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        out.append(chunk, n);
    // pclose gives the command's exit status and is 0 only for success, so an SQL error in the
    // tool fails the test here.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

// The shell sees the SQL inside double quotes. It may hold single quotes, but a double quote,
// dollar sign, backtick or backslash would be taken by the shell. Each call is a process of its
// own, so it sees only what has reached the file.
std::string sqlite_cli(const fs::path &file, const std::string &sql) {
    return run("/usr/bin/sqlite3 '" + file.string() + "' \"" + sql + "\"");
}

// The two files lie in separate directories, so a mix-up of the two arguments of
// open_local_databases would show.
class LocalDb : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.emplace("mdbp-local").ok());
        dir_ = tmp_->path();
        fs::create_directory(dir_ / "sql");
        fs::create_directory(dir_ / "log");
        // Row 1 holds one value of each kind. 9007199254740993 is 2 to the power 53 plus 1, which
        // a double cannot hold, so a detour through double would return a number ending in 992.
        // Row 2 holds empty values and zeros, to be told apart from NULL.
        sqlite_cli(sql_file(), "CREATE TABLE t(id INTEGER PRIMARY KEY, n, b, r, i, w, s);"
                               "INSERT INTO t VALUES (1, NULL, X'00FF7F', 2.5, -7, 9007199254740993, 'h\xc3\xa9llo');"
                               "INSERT INTO t VALUES (2, NULL, X'', 0.0, 0, 0, '');"
                               "CREATE TABLE u(k TEXT UNIQUE);");
        // The log file uses a rollback journal, unlike the SQL file, and holds one row with id 42
        // for the read-only test.
        sqlite_cli(log_file(), "PRAGMA journal_mode=TRUNCATE; CREATE TABLE log(time INTEGER, id INTEGER, data TEXT);"
                               "INSERT INTO log VALUES (1000, 42, '{}');");
        // Takes the directories; the file names are the library's own. The files come first, since
        // opening does not create them.
        ASSERT_TRUE(mdbp::open_local_databases((dir_ / "sql").string(), (dir_ / "log").string())) << mdbp_status_msg();
    }
    void TearDown() override {
        // Closed before the directory is removed, so that no connection is left on deleted files.
        mdbp::close_local_databases();
        tmp_.reset();
    }
    fs::path sql_file() const { return dir_ / "sql" / "distri-db-sql.db"; }
    fs::path log_file() const { return dir_ / "log" / "distri-db-log.db"; }

    std::optional<test_support::TempDir> tmp_;
    fs::path dir_;
};

// Frees the statement on each way out of a test, also when an ASSERT returns early.
struct Statement {
    mdbp_statement st{};
    explicit Statement(const char *sql) { EXPECT_EQ(mdbp_sql_prepare_statement(&st, sql), 1); }
    ~Statement() { mdbp_free_statement(&st); }
};

// Holds copies. SQLite's pointers to text and blobs are good only until the statement moves on, so
// nothing from the row may be kept as a pointer.
struct Row {
    bool n_is_null = false;
    std::vector<std::uint8_t> b;
    int b_type = 0;
    double r = 0;
    std::int32_t i = 0;
    std::int64_t w = 0;
    std::string s;
};

// A row handler that expects the columns n, b, r, i, w, s in this order, and a vector of Row as
// its argument.
int collect(mdbp_row *row, void *arg) {
    auto *rows = static_cast<std::vector<Row> *>(arg);
    Row r;
    r.n_is_null = mdbp_sql_column_text(row, 0) == nullptr;
    const auto *blob = static_cast<const std::uint8_t *>(mdbp_sql_column_column_blob(row, 1));
    r.b.assign(blob, blob + mdbp_sql_column_bytes(row, 1));
    // The storage type tells an empty blob from NULL; the byte count is 0 for both.
    r.b_type = sqlite3_column_type(row, 1);
    r.r = mdbp_sql_column_double(row, 2);
    r.i = mdbp_sql_column_int(row, 3);
    r.w = mdbp_sql_column_uid(row, 4);
    // Builds a string straight from the pointer, so s must not be NULL in the rows a test selects.
    r.s = mdbp_sql_column_text(row, 5);
    rows->push_back(r);
    // 1 asks for the next row. A handler that returns 0 ends the run as a failure.
    return 1;
}

TEST_F(LocalDb, ReadsEveryValueTypeAndBindsEveryTypeInFilters) {
    // One row passes only if each of the six values was bound with the right type and value. The
    // last filter is IS and not =, because comparing with = NULL is never true in SQL.
    Statement q("SELECT n, b, r, i, w, s FROM t WHERE b = ? AND r = ? AND i = ? AND w = ? AND s = ? AND n IS ?");
    const std::uint8_t key[] = {0x00, 0xFF, 0x7F};
    mdbp_sql_bind_blob(&q.st, 1, key, 3);
    mdbp_sql_bind_double(&q.st, 2, 2.5);
    mdbp_sql_bind_int(&q.st, 3, -7);
    mdbp_sql_bind_int64(&q.st, 4, 9007199254740993LL);
    mdbp_sql_bind_text(&q.st, 5, "h\xc3\xa9llo");
    mdbp_sql_bind_null(&q.st, 6);
    std::vector<Row> rows;
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement(&q.st, collect, &rows), 1) << mdbp_status_msg();
    EXPECT_EQ(mdbp_status(), 0);
    // A read inserts nothing, so there is no rowid to report and the record says -1.
    EXPECT_EQ(mdbp_status_last_rowid(), -1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].n_is_null);
    EXPECT_EQ(rows[0].b, (std::vector<std::uint8_t>{0x00, 0xFF, 0x7F}));
    EXPECT_EQ(rows[0].r, 2.5);
    EXPECT_EQ(rows[0].i, -7);
    EXPECT_EQ(rows[0].w, 9007199254740993LL);
    EXPECT_EQ(rows[0].s, "h\xc3\xa9llo");

    // An empty blob matches only the empty blob, never NULL.
    Statement empty("SELECT n, b, r, i, w, s FROM t WHERE b = ?");
    // A null pointer with length 0 still has to bind an empty blob. Bound as NULL, the filter
    // would match no row, while this one finds row 2.
    mdbp_sql_bind_blob(&empty.st, 1, nullptr, 0);
    rows.clear();
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement(&empty.st, collect, &rows), 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].b_type, SQLITE_BLOB);
    EXPECT_TRUE(rows[0].b.empty());
}

// The same SQL runs again and again on one kept statement: each run sees
// what another process (the database daemon) wrote meanwhile, the values
// bound for it alone, the current schema; a row handler may run the same
// SQL inside.
TEST_F(LocalDb, RepeatedStatementsSeeEveryWriteTheirOwnBindingsAndMayNest) {
    // The same text is used for the three runs below, so they can share one kept statement.
    const char *by_id = "SELECT s FROM t WHERE id = ?";
    auto text_of = [&](std::int64_t id, bool bind) {
        Statement q(by_id);
        // A parameter left unbound is NULL to SQLite, and id = NULL matches no row. A row coming
        // back would reveal a value kept from the run before.
        if (bind)
            mdbp_sql_bind_int64(&q.st, 1, id);
        std::vector<std::string> texts;
        EXPECT_EQ(mdbp_sql_local_run_prepared_statement(
                      &q.st,
                      [](mdbp_row *row, void *arg) {
                          const char *t = mdbp_sql_column_text(row, 0);
                          static_cast<std::vector<std::string> *>(arg)->push_back(t ? t : "");
                          return 1;
                      },
                      &texts),
                  1)
            << mdbp_status_msg();
        return texts;
    };
    EXPECT_EQ(text_of(1, true), (std::vector<std::string>{"h\xc3\xa9llo"}));
    sqlite_cli(sql_file(), "UPDATE t SET s = 'changed' WHERE id = 1;");
    EXPECT_EQ(text_of(1, true), (std::vector<std::string>{"changed"}));
    // Nothing bound this time: the last run's 1 is not kept.
    EXPECT_TRUE(text_of(1, false).empty());

    struct Nested {
        int outer = 0;
        int inner = 0;
    } nested;
    const char *ids = "SELECT id FROM t ORDER BY id";
    // The inner statement has the same text as this one. If both stepped through one shared
    // statement, the inner run would move the outer one's place and the counts below would be off.
    Statement outer(ids);
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement(
                  &outer.st,
                  [](mdbp_row *, void *arg) {
                      auto *n = static_cast<Nested *>(arg);
                      ++n->outer;
                      Statement inner("SELECT id FROM t ORDER BY id");
                      // The inner result is returned as the handler's own, so a failing inner run
                      // also stops the outer one.
                      return mdbp_sql_local_run_prepared_statement(
                          &inner.st,
                          [](mdbp_row *, void *a) {
                              ++static_cast<Nested *>(a)->inner;
                              return 1;
                          },
                          n);
                  },
                  &nested),
              1)
        << mdbp_status_msg();
    // Two rows in t: the outer handler runs twice and the inner one twice for each of those, 4 in
    // all.
    EXPECT_EQ(nested.outer, 2);
    EXPECT_EQ(nested.inner, 4);

    Statement all("SELECT * FROM t WHERE id = 1");
    int columns = 0;
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement(
                  &all.st,
                  [](mdbp_row *row, void *arg) {
                      *static_cast<int *>(arg) = sqlite3_column_count(row);
                      return 1;
                  },
                  &columns),
              1);
    EXPECT_EQ(columns, 7);
    // SQLite expands the star when a statement is prepared. After this change by another process,
    // the kept statement has to be prepared again, or the count would stay at 7.
    sqlite_cli(sql_file(), "ALTER TABLE t ADD COLUMN extra DEFAULT 'x';");
    Statement again("SELECT * FROM t WHERE id = 1");
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement(
                  &again.st,
                  [](mdbp_row *row, void *arg) {
                      *static_cast<int *>(arg) = sqlite3_column_count(row);
                      return 1;
                  },
                  &columns),
              1);
    EXPECT_EQ(columns, 8);
}

TEST_F(LocalDb, WritesEveryValueTypeAsTheToolReadsIt) {
    // Written by the library and read back by the tool, so the same mistake in binding and in
    // reading cannot cancel out.
    Statement ins("INSERT INTO t(id, n, b, r, i, w, s) VALUES (?, ?, ?, ?, ?, ?, ?)");
    const std::uint8_t bytes[] = {0xDE, 0xAD, 0x00};
    mdbp_sql_bind_int(&ins.st, 1, 10);
    mdbp_sql_bind_null(&ins.st, 2);
    mdbp_sql_bind_blob(&ins.st, 3, bytes, 3);
    // -0.125 is exact in binary, so its printed form is certain. The two integers after it are the
    // ends of their ranges.
    mdbp_sql_bind_double(&ins.st, 4, -0.125);
    mdbp_sql_bind_int(&ins.st, 5, INT32_MIN);
    mdbp_sql_bind_int64(&ins.st, 6, INT64_MAX);
    // The quote would end an SQL literal if the value were pasted into the statement; as a bound
    // value it is plain text.
    mdbp_sql_bind_text(&ins.st, 7, "it's");
    // A null row handler is allowed, also for statements that return rows.
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement(&ins.st, nullptr, nullptr), 1) << mdbp_status_msg();
    Statement empty("INSERT INTO t(id, b) VALUES (11, ?)");
    mdbp_sql_bind_blob(&empty.st, 1, nullptr, 0);
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement(&empty.st, nullptr, nullptr), 1);
    // quote() shows the blob with its final zero byte, X'DEAD00', and doubles the quote in the
    // text. The line break at the end comes from the tool.
    EXPECT_EQ(sqlite_cli(sql_file(), "SELECT quote(n), quote(b), r, i, w, quote(s), typeof(i) FROM t WHERE id = 10;"),
              "NULL|X'DEAD00'|-0.125|-2147483648|9223372036854775807|'it''s'|integer\n");
    EXPECT_EQ(sqlite_cli(sql_file(), "SELECT quote(b), typeof(b) FROM t WHERE id = 11;"), "X''|blob\n");
}

TEST_F(LocalDb, FailuresCarryTheEngineCodeAndMessage) {
    Statement missing("SELECT * FROM nowhere");
    EXPECT_EQ(mdbp_sql_local_run_prepared_statement(&missing.st, nullptr, nullptr), 0);
    EXPECT_EQ(mdbp_status(), SQLITE_ERROR);
    EXPECT_STREQ(mdbp_status_msg(), "no such table: nowhere");
    EXPECT_EQ(mdbp_status_last_rowid(), -1);

    Statement bad_index("SELECT ?");
    // The statement has one parameter and this binds a second. The mistake shows up at the run, as
    // SQLITE_RANGE.
    mdbp_sql_bind_int(&bad_index.st, 2, 1);
    EXPECT_EQ(mdbp_sql_local_run_prepared_statement(&bad_index.st, nullptr, nullptr), 0);
    EXPECT_EQ(mdbp_status(), SQLITE_RANGE);

    Statement all("SELECT n, b, r, i, w, s FROM t ORDER BY id");
    int calls = 0;
    // The query yields two rows and the handler refuses the first, so it must be called once and
    // the whole call must fail with a text of its own.
    auto stop_at_first = [](mdbp_row *, void *arg) {
        ++*static_cast<int *>(arg);
        return 0;
    };
    EXPECT_EQ(mdbp_sql_local_run_prepared_statement(&all.st, stop_at_first, &calls), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_NE(mdbp_status(), 0);
    EXPECT_STREQ(mdbp_status_msg(), "row handler returned without success");

    // Several statements in one text: the first is fine, and the call still fails with the error
    // of the second.
    EXPECT_EQ(mdbp_sql_local_run_query("SELECT 1; SELEKT 2"), 0);
    EXPECT_EQ(mdbp_status(), SQLITE_ERROR);
    EXPECT_NE(std::string(mdbp_status_msg()).find("SELEKT"), std::string::npos);
    EXPECT_EQ(mdbp_sql_local_run_query("CREATE TABLE q(a); INSERT INTO q VALUES (1);"), 1);
    EXPECT_EQ(mdbp_status(), 0);
}

struct Parsed {
    std::vector<std::string> texts;
};

// The parser turns a row into an object and passes it on. The object is a local, so an app handler
// must copy what it wants to keep.
int parse_text_row(mdbp_row *row, mdbp_app_handler app_handler, void *app_arg) {
    std::string text = mdbp_sql_column_text(row, 0);
    // The parser does not test app_handler itself: the last run below passes none, and this helper
    // still has to return success.
    return mdbp_sql_local_call_app_handler(app_handler, &text, app_arg);
}

// Relies on the parser handing over a std::string, as parse_text_row does; the void pointer
// carries no type to check.
int keep_text(void *object, void *arg) {
    static_cast<Parsed *>(arg)->texts.push_back(*static_cast<std::string *>(object));
    return 1;
}

TEST_F(LocalDb, ParserHandsEachRowToTheAppHandler) {
    Statement q("SELECT s FROM t ORDER BY id");
    Parsed parsed;
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement_with_parser(&q.st, parse_text_row, keep_text, &parsed), 1);
    EXPECT_EQ(parsed.texts, (std::vector<std::string>{"h\xc3\xa9llo", ""}));
    // Without an app handler the parser still runs; the call reports success.
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement_with_parser(&q.st, parse_text_row, nullptr, nullptr), 1);
}

TEST_F(LocalDb, TransactionsCommitOrRollBackAsAWhole) {
    // Starts zeroed, which is an empty transaction to which statements can be added.
    mdbp_transaction tx{};
    for (const char *key : {"a", "b"}) {
        // The statement belongs to the transaction: the test fills it in but frees only the
        // transaction.
        mdbp_statement *st = mdbp_sql_transaction_new_statement(&tx);
        mdbp_sql_prepare_statement(st, "INSERT INTO u VALUES (?)");
        mdbp_sql_bind_text(st, 1, key);
    }
    ASSERT_EQ(mdbp_sql_local_run_transaction(&tx), 1) << mdbp_status_msg();
    EXPECT_EQ(sqlite_cli(sql_file(), "SELECT group_concat(k) FROM u;"), "a,b\n");

    // "c" goes in, then "a" collides: nothing of the second transaction stays.
    mdbp_free_transaction(&tx);
    for (const char *key : {"c", "a", "d"}) {
        mdbp_statement *st = mdbp_sql_transaction_new_statement(&tx);
        mdbp_sql_prepare_statement(st, "INSERT INTO u VALUES (?)");
        mdbp_sql_bind_text(st, 1, key);
    }
    EXPECT_EQ(mdbp_sql_local_run_transaction(&tx), 0);
    EXPECT_EQ(mdbp_status(), SQLITE_CONSTRAINT);
    EXPECT_STREQ(mdbp_status_msg(), "UNIQUE constraint failed: u.k");
    // Still only "a,b", so the "c" that had already gone in was taken back and "d" was not left
    // behind either.
    EXPECT_EQ(sqlite_cli(sql_file(), "SELECT group_concat(k) FROM u;"), "a,b\n");
    // The connection is usable again: no transaction was left open.
    EXPECT_EQ(mdbp_sql_local_run_query("BEGIN; ROLLBACK;"), 1);
    mdbp_free_transaction(&tx);
}

TEST_F(LocalDb, MemdbIsPrivateAndTheNameIsNeverSqlText) {
    // The setup SQL runs once the database is attached, so it can already use the name app.
    ASSERT_EQ(mdbp_sql_attach_memdb("app", "CREATE TABLE app.cache(k TEXT, v INTEGER);"), 1) << mdbp_status_msg();
    Statement ins("INSERT INTO app.cache VALUES (?, ?)");
    mdbp_sql_bind_text(&ins.st, 1, "x");
    mdbp_sql_bind_int(&ins.st, 2, 5);
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement(&ins.st, nullptr, nullptr), 1);
    Statement q("SELECT v FROM app.cache WHERE k = 'x'");
    int v = 0;
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement(
                  &q.st, [](mdbp_row *row, void *arg) { return *static_cast<int *>(arg) = mdbp_sql_column_int(row, 0), 1; },
                  &v),
              1);
    EXPECT_EQ(v, 5);
    // Nothing of it reaches the file.
    EXPECT_EQ(sqlite_cli(sql_file(), "SELECT count(*) FROM sqlite_master WHERE name = 'cache';"), "0\n");

    // A hostile name is only a name.
    EXPECT_EQ(mdbp_sql_attach_memdb("z; DROP TABLE t; --", nullptr), 1);
    EXPECT_EQ(sqlite_cli(sql_file(), "SELECT count(*) FROM t;"), "2\n");
    // Attaching the same name twice is the engine's error.
    EXPECT_EQ(mdbp_sql_attach_memdb("app", nullptr), 0);
    EXPECT_EQ(mdbp_status(), SQLITE_ERROR);
}

TEST_F(LocalDb, LogFileIsReadOnly) {
    Statement q("SELECT time, id FROM log");
    std::int64_t id = 0;
    // The internal call names the file to read and takes a callable that can capture, so no
    // argument pointer is needed here.
    ASSERT_TRUE(mdbp::run_local_statement(mdbp::LocalDb::log, q.st, [&](sqlite3_stmt *row) {
        id = mdbp_sql_column_uid(row, 1);
        return 1;
    }));
    EXPECT_EQ(id, 42);
    // The statement is valid and its table exists, so the refusal can only come from how the file
    // was opened.
    Statement ins("INSERT INTO log VALUES (1, 2, '{}')");
    EXPECT_FALSE(mdbp::run_local_statement(mdbp::LocalDb::log, ins.st, nullptr));
    EXPECT_EQ(mdbp_status(), SQLITE_READONLY);
    EXPECT_EQ(sqlite_cli(log_file(), "SELECT count(*) FROM log;"), "1\n");
}

TEST_F(LocalDb, JournalsOnDiskWithMatchingSync) {
    // WAL mode is stored in the database file, so another process finds it there.
    EXPECT_EQ(sqlite_cli(sql_file(), "PRAGMA journal_mode;"), "wal\n");
    // TRUNCATE is a setting of one connection and is not stored. The tool therefore reports its
    // own default, which shows only that the file is not in WAL mode.
    EXPECT_EQ(sqlite_cli(log_file(), "PRAGMA journal_mode;"), "delete\n"); // a rollback journal, not WAL
    auto pragma = [](mdbp::LocalDb which, const char *sql) {
        Statement q(sql);
        std::string value;
        EXPECT_TRUE(mdbp::run_local_statement(which, q.st, [&](sqlite3_stmt *row) {
            value = mdbp_sql_column_text(row, 0);
            return 1;
        }));
        return value;
    };
    // From here the library's own connections are asked, the only place where the sync levels and
    // TRUNCATE can be seen.
    EXPECT_EQ(pragma(mdbp::LocalDb::sql, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma(mdbp::LocalDb::sql, "PRAGMA synchronous"), "1"); // NORMAL
    EXPECT_EQ(pragma(mdbp::LocalDb::log, "PRAGMA journal_mode"), "truncate");
    EXPECT_EQ(pragma(mdbp::LocalDb::log, "PRAGMA synchronous"), "2"); // FULL
}

TEST_F(LocalDb, TextCopyBoundsAndTerminates) {
    Statement q("SELECT s, n FROM t WHERE id = 1");
    // The buffers start out filled, so that a missing terminator or an untouched buffer shows.
    struct Out {
        char small[4] = "zzz";
        char one[1] = {'z'};
        char null_col[8] = "zzzzzzz";
        int zero_result = -1;
    } out;
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement(
                  &q.st,
                  [](mdbp_row *row, void *arg) {
                      auto *o = static_cast<Out *>(arg);
                      mdbp_sql_column_text_copy(row, 0, o->small, sizeof o->small);
                      mdbp_sql_column_text_copy(row, 0, o->one, sizeof o->one);
                      mdbp_sql_column_text_copy(row, 1, o->null_col, sizeof o->null_col);
                      // Size 0 must write nothing, not even a terminator. It goes to the buffer
                      // filled first, whose text is compared afterwards.
                      o->zero_result = mdbp_sql_column_text_copy(row, 0, o->small, 0);
                      return 1;
                  },
                  &out),
              1);
    // Four bytes hold three of text and the zero: "h" and the two bytes of the accented letter.
    EXPECT_STREQ(out.small, "h\xc3\xa9");
    EXPECT_EQ(out.one[0], '\0');
    EXPECT_STREQ(out.null_col, "");
    EXPECT_EQ(out.zero_result, 0);
}

TEST_F(LocalDb, StatusIsPerThreadUnderConcurrentCalls) {
    // The threads count mismatches and the test thread checks the total after joining both.
    std::atomic<int> wrong{0};
    auto worker = [&](bool failing) {
        Statement q(failing ? "SELECT * FROM nowhere" : "SELECT 1");
        for (int i = 0; i < 300; ++i) {
            int ok = mdbp_sql_local_run_prepared_statement(&q.st, nullptr, nullptr);
            // ok is 1 or 0 and must be the opposite of failing, so equality is the error: a
            // failing query that returned 1, or a good one that returned 0.
            if (ok == failing || mdbp_status() != (failing ? SQLITE_ERROR : 0) ||
                std::strcmp(mdbp_status_msg(), failing ? "no such table: nowhere" : "") != 0)
                ++wrong;
        }
    };
    std::thread a(worker, true), b(worker, false);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Threads that must all be inside their reads at once; false when they
// were not together within the deadline.
class Together {
  public:
    explicit Together(int count) : count_(count) {}
    // The last thread to arrive wakes the others and finds its own condition already true. The
    // count never goes back, so an object serves for one meeting only.
    bool arrive() {
        std::unique_lock lock(mutex_);
        if (++arrived_ == count_)
            all_.notify_all();
        return all_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= count_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable all_;
    int count_;
    int arrived_ = 0;
};

// One text column of the first row of a query, through the public call.
std::optional<std::string> first_text(const char *sql, const std::function<void()> &inside = {}) {
    // Carries both the result and the callback through the one argument pointer. The text stays
    // empty if no row came.
    struct Out {
        std::optional<std::string> text;
        const std::function<void()> *inside;
    } out{std::nullopt, &inside};
    Statement q(sql);
    int ok = mdbp_sql_local_run_prepared_statement(
        &q.st,
        [](mdbp_row *row, void *arg) {
            auto *o = static_cast<Out *>(arg);
            const char *t = mdbp_sql_column_text(row, 0);
            // NULL becomes an empty string here, so an empty optional means that the call failed
            // or gave no row.
            o->text = t ? t : "";
            // Runs while the read is still open, which lets a test hold a read at this point. A
            // default std::function counts as false and is skipped.
            if (*o->inside)
                (*o->inside)();
            return 1;
        },
        &out);
    return ok ? out.text : std::nullopt;
}

// Reads of the file run side by side, each thread on a connection of its
// own while its row handlers run; every one of those connections sees what
// was committed before its read began, and the in-memory tables stay on
// the one shared connection that holds them.
TEST_F(LocalDb, ReadsRunSideBySideAndEachSeesEveryCommit) {
    ASSERT_EQ(mdbp_sql_attach_memdb("app", "CREATE TABLE app.cache(k TEXT);"), 1) << mdbp_status_msg();
    constexpr int kThreads = 4;
    auto read_together = [&](const std::string &want, bool write_memdb_inside) {
        // A new meeting point for each round, as it can be used only once.
        Together together(kThreads);
        std::atomic<int> apart{0}, wrong{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                auto text = first_text("SELECT s FROM t WHERE id = 1", [&] {
                    // Waits inside the row handler. If the reads took turns, the first would hold
                    // up the others until its 5 seconds were over, and would then be counted in
                    // apart.
                    if (!together.arrive())
                        ++apart;
                    if (!write_memdb_inside)
                        return;
                    // A write of the in-memory tables from inside a read.
                    Statement ins("INSERT INTO app.cache VALUES (?)");
                    // The string lives only until the end of this line, so the bind has to keep
                    // its own copy for the run that follows.
                    mdbp_sql_bind_text(&ins.st, 1, std::to_string(i).c_str());
                    if (!mdbp_sql_local_run_prepared_statement(&ins.st, nullptr, nullptr))
                        ++wrong;
                });
                if (text != want)
                    ++wrong;
            });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(apart.load(), 0) << "the reads did not run at the same time";
        EXPECT_EQ(wrong.load(), 0);
    };
    read_together("h\xc3\xa9llo", true);
    // Each of the four threads added its own number, so the count is 4 and the sorted numbers read
    // 0123. A table private to one reader would show fewer.
    EXPECT_EQ(first_text("SELECT count(*) || ':' || group_concat(k, '') FROM (SELECT k FROM app.cache ORDER BY k)"),
              "4:0123");

    // Committed by another process: every connection of the first round
    // (they are kept for the next reads) sees it.
    sqlite_cli(sql_file(), "UPDATE t SET s = 'second' WHERE id = 1;");
    read_together("second", false);
    // Committed here, on the shared connection.
    Statement up("UPDATE t SET s = 'third' WHERE id = 1");
    ASSERT_EQ(mdbp_sql_local_run_prepared_statement(&up.st, nullptr, nullptr), 1) << mdbp_status_msg();
    read_together("third", false);

    // More readers than connections: the late ones wait or read on the
    // shared connection, and all answer.
    std::vector<std::thread> many;
    // Each read that returns "third" adds 1, so 12 threads with 50 reads must reach 600; one
    // failed or outdated read leaves the sum short.
    std::atomic<int> answered{0};
    for (int i = 0; i < 12; ++i)
        many.emplace_back([&] {
            for (int n = 0; n < 50; ++n)
                answered += first_text("SELECT s FROM t WHERE id = 1") == "third";
        });
    for (auto &t : many)
        t.join();
    EXPECT_EQ(answered.load(), 12 * 50);
}

// The readers follow the files: after a close nothing is read, and after an
// open of other files every read is of those.
TEST_F(LocalDb, ReadersFollowTheFilesOpenedLast) {
    // Leaves a reader connection on the first file, which must not serve reads after the change.
    ASSERT_EQ(first_text("SELECT s FROM t WHERE id = 1"), "h\xc3\xa9llo");
    fs::create_directory(dir_ / "other");
    sqlite_cli(dir_ / "other" / "distri-db-sql.db",
               "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER PRIMARY KEY, s); INSERT INTO t VALUES (1, 'other');");
    // A read that is running while the files change finishes on its own file.
    Together inside(2), changed(2);
    std::optional<std::string> during;
    std::thread reading([&] {
        during = first_text("SELECT s FROM t WHERE id = 1", [&] {
            // The row handler stays here until the test has closed the old files and opened the
            // others, so both happen in the middle of this read.
            inside.arrive();
            changed.arrive();
        });
    });
    EXPECT_TRUE(inside.arrive());
    // The read above is still inside its handler now. New reads must fail from here on, while that
    // one may finish.
    mdbp::close_local_databases();
    EXPECT_EQ(first_text("SELECT s FROM t WHERE id = 1"), std::nullopt);
    EXPECT_STREQ(mdbp_status_msg(), "The database is not yet opened");
    ASSERT_TRUE(mdbp::open_local_databases((dir_ / "other").string(), (dir_ / "log").string()));
    changed.arrive();
    reading.join();
    // The old file's text and not "other", although the read ended after the new files were open.
    EXPECT_EQ(during, "h\xc3\xa9llo");
    std::vector<std::thread> threads;
    std::atomic<int> other{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 20; ++n)
                other += first_text("SELECT s FROM t WHERE id = 1") == "other";
        });
    for (auto &t : threads)
        t.join();
    // 6 threads with 20 reads make 120. More threads than before give a connection left from the
    // first file a chance to show.
    EXPECT_EQ(other.load(), 6 * 20);
}

TEST(LocalOpen, RefusesLongDirectoriesAndMissingFiles) {
    // 257 characters are over the limit, and the refusal has status 1 and a text of its own, so it
    // does not come from SQLite.
    std::string long_dir(257, 'd');
    EXPECT_FALSE(mdbp::open_local_databases(long_dir, "/tmp"));
    EXPECT_EQ(mdbp_status(), 1);
    EXPECT_STREQ(mdbp_status_msg(), "configured directory path exceeds maximum allowed length.");
    // The same text through the public call: the directory is refused before any failure to
    // connect is reported.
    EXPECT_EQ(mdbp_client_connect(long_dir.c_str(), "/tmp", "127.0.0.1", 1), 0);
    EXPECT_STREQ(mdbp_status_msg(), "configured directory path exceeds maximum allowed length.");

    EXPECT_FALSE(mdbp::open_local_databases("/nonexistent-mdbp-dir", "/nonexistent-mdbp-dir"));
    EXPECT_EQ(mdbp_status(), SQLITE_CANTOPEN);
    Statement q("SELECT 1");
    // After a failed open nothing counts as open, and a read gives the same text as it does after
    // a close.
    EXPECT_EQ(mdbp_sql_local_run_prepared_statement(&q.st, nullptr, nullptr), 0);
    EXPECT_STREQ(mdbp_status_msg(), "The database is not yet opened");
}

} // namespace
