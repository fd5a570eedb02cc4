/*
 * Runs the SQL database wrapper against real SQLite files and checks what it leaves on disk. The
 * usual path is to run a transaction on a_, take the change set it captured, apply those bytes to
 * b_, and compare the two files. The outcome is mostly read back through the sqlite3 command line,
 * so that the check does not rest on the code being tested. The fixture gives both databases an
 * empty person table before a test begins. Statement texts, values and transactions are passed by
 * pointer, so the objects that hold them must live until the run returns.
 */
#include "db_fixture.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace distridb::test {
namespace {

using SqlDbTest = TwoDatabases;

// WAL mode is stored in the file itself, which is why another process can read it back for a_
// although it never set it.
TEST_F(SqlDbTest, OpensWithWriteAheadLogAndDefaultHelperKeepsJournalOnDisk) {
    EXPECT_EQ(sqlite_cli(path_a_, "PRAGMA journal_mode;"), "wal\n");
    std::string meta = dir_ + "/meta.db";
    DbPtr db = db_open(meta);
    ASSERT_TRUE(db);
    // SQLite writes the file header only with the first change, so a table is created to give the
    // command line a real database to look at.
    ASSERT_TRUE(db_query_retry(db.get(), "CREATE TABLE m(x);"));
    db.reset();
    // A rollback journal is a mode of the connection; the file only shows it is not WAL.
    EXPECT_EQ(sqlite_cli(meta, "PRAGMA journal_mode;"), "delete\n");
    // SQLite creates a missing file but not a missing directory, so this open has to fail.
    EXPECT_FALSE(db_open(dir_ + "/missing/x.db"));
}

// The bound applies to the directory alone: 256 characters pass and give a path of 256 + 17 = 273,
// while 257 are refused.
TEST_F(SqlDbTest, DirectoryPathLengthIsBounded) {
    std::string path;
    EXPECT_TRUE(SqlDb::path_in(std::string(256, 'd'), path));
    EXPECT_EQ(path, std::string(256, 'd') + "/distri-db-sql.db");
    EXPECT_FALSE(SqlDb::path_in(std::string(257, 'd'), path));
}

// The competing writer is a second connection in this same process; SQLite locks connections out
// of each other wherever they live.
TEST_F(SqlDbTest, BusyHandlerWaitsForAnotherProcessWriter) {
    DbPtr other = db_open(path_a_, SqlDb::kPragmas);
    ASSERT_TRUE(other);
    // BEGIN IMMEDIATE takes the write lock at once instead of at the first write, so a_ is sure to
    // find the database locked.
    ASSERT_TRUE(db_query_retry(other.get(), "BEGIN IMMEDIATE;"));
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The commit frees the lock after about 200 ms. Until then the insert below must keep
        // waiting instead of failing as busy.
        db_commit(other.get());
    });
    EXPECT_TRUE(exec(a_, "INSERT INTO person VALUES (1, 'ann', 1);"));
    // The thread uses the connection by reference, so it has to end before that connection goes
    // out of scope.
    releaser.join();
    EXPECT_EQ(rows(path_a_), "1|ann|1\n");
}

TEST_F(SqlDbTest, TransactionCapturesChangesThatReplicateToPeer) {
    ASSERT_TRUE(exec(a_, "INSERT INTO person VALUES (1, 'ann', 1), (2, 'bob', 2);"));
    ASSERT_TRUE(exec(b_, "INSERT INTO person VALUES (1, 'ann', 1), (2, 'bob', 2);"));
    Statements s;
    // Values go to the parameter with their index, not to the next one in the text: ?2 is the name
    // and gets "cid", ?1 is the level and gets 7. No id is given, so SQLite picks the highest one
    // plus one, which is 3 because row 2 is deleted only later.
    s.add("INSERT INTO person(name, level) VALUES (?2, ?1);", {int64_value(1, 7), text_value(2, "cid")})
        .add("UPDATE person SET level = ? WHERE id = 1;", {int64_value(1, 9)})
        .add("DELETE FROM person WHERE id = 2;")
        .add("SELECT * FROM person;");
    mdbp_transaction t = s.transaction();
    Changeset changes;
    ASSERT_TRUE(a_.run_transaction(t, &changes));
    // The update, delete and select that follow the insert do not disturb the rowid it left.
    EXPECT_EQ(a_.last_insert_rowid(), 3);
    EXPECT_EQ(a_.last_error().code, 0);
    EXPECT_EQ(a_.last_error().message, "");
    ASSERT_FALSE(changes.empty());
    // b_ began with the same two rows, so the changes meet no conflict: ann goes from 1 to 9, bob
    // disappears and cid arrives as row 3 with the id chosen on a_.
    ASSERT_TRUE(b_.apply_changeset(changes.data(), changes.size()));
    EXPECT_EQ(rows(path_b_), "1|ann|9\n3|cid|7\n");
    EXPECT_EQ(sqldiff(), "");
}

TEST_F(SqlDbTest, FailingStatementLeavesNoTraceAndNoChangeset) {
    Statements s;
    // The first insert is valid, so there is real work to undo when the second statement names a
    // table that does not exist.
    s.add("INSERT INTO person VALUES (1, 'ann', 1);").add("INSERT INTO nowhere VALUES (1);");
    mdbp_transaction t = s.transaction();
    Changeset changes;
    EXPECT_FALSE(a_.run_transaction(t, &changes));
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(a_.last_error().code, SQLITE_ERROR);
    EXPECT_EQ(a_.last_error().message, "no such table: nowhere");
    EXPECT_EQ(rows(path_a_), "");
    // Nothing is left open: the next transaction runs normally.
    Statements next;
    next.add("INSERT INTO person VALUES (2, 'bob', 2);");
    mdbp_transaction t2 = next.transaction();
    // The same Changeset object is handed in again after the failed run.
    EXPECT_TRUE(a_.run_transaction(t2, &changes));
    EXPECT_EQ(rows(path_a_), "2|bob|2\n");
}

TEST_F(SqlDbTest, UnknownValueTypeFailsTheTransaction) {
    mdbp_value bad{};
    bad.index = 1;
    // The binding has to refuse this type. The valid insert in front of it must then vanish too,
    // which the empty table at the end shows.
    bad.type = 6;
    Statements s;
    s.add("INSERT INTO person VALUES (1, 'ann', 1);").add("INSERT INTO person VALUES (?, 'x', 0);", {bad});
    mdbp_transaction t = s.transaction();
    Changeset changes;
    EXPECT_FALSE(a_.run_transaction(t, &changes));
    // Just the presence of an error is checked here, not which code it carries.
    EXPECT_NE(a_.last_error().code, 0);
    EXPECT_EQ(rows(path_a_), "");
}

// Success and an empty change set are separate answers: a transaction that only reads succeeds and
// has nothing to replicate. Code that announces changes must therefore test for empty as well as
// for failure.
TEST_F(SqlDbTest, SelectOnlyTransactionGivesEmptyChangeset) {
    Statements s;
    s.add("SELECT count(*) FROM person;");
    mdbp_transaction t = s.transaction();
    Changeset changes;
    EXPECT_TRUE(a_.run_transaction(t, &changes));
    EXPECT_TRUE(changes.empty());
}

TEST_F(SqlDbTest, LocalStatementWithoutValuesMayHoldSeveral) {
    // A statement that comes without values may hold several separated by semicolons. Other tests
    // here lean on this to set up their rows in one call.
    EXPECT_TRUE(exec(a_, "INSERT INTO person VALUES (1, 'ann', 1); INSERT INTO person VALUES (2, 'bob', 2);"));
    EXPECT_EQ(rows(path_a_), "1|ann|1\n2|bob|2\n");
    // Id 1 is taken, so the primary key refuses the row.
    EXPECT_FALSE(exec(a_, "INSERT INTO person VALUES (1, 'dup', 0);"));
    EXPECT_EQ(a_.last_error().code, SQLITE_CONSTRAINT);
    mdbp_value v = text_value(1, "ann");
    // One value makes this a bound statement; index 1 is the single question mark. The value is
    // passed by address and stays in scope for the call.
    mdbp_statement with_value{const_cast<char *>("UPDATE person SET level = 5 WHERE name = ?;"), 1, &v};
    EXPECT_TRUE(a_.run_statement(with_value));
    EXPECT_EQ(rows(path_a_), "1|ann|5\n2|bob|2\n");
}

// One conflict between two databases. An empty text in both means the two start without rows, and
// an empty peer_rows means the peer ends without any.
struct ConflictCase {
    const char *name;
    const char *both;      // rows on both sides before the change
    const char *peer_only; // what the peer did on its own
    const char *change;    // the transaction on the origin
    const char *peer_rows; // the peer afterwards
};

// GoogleTest finds this by argument lookup and prints the case by its name instead of by its raw
// bytes.
void PrintTo(const ConflictCase &c, std::ostream *out) { *out << c.name; }

class ConflictTest : public TwoDatabases, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ConflictTest, PeerResolvesConflict) {
    const ConflictCase &c = GetParam();
    if (*c.both) {
        ASSERT_TRUE(exec(a_, c.both));
        ASSERT_TRUE(exec(b_, c.both));
    }
    // The peer changes its own data first and does not tell the origin, so the change set captured
    // below no longer fits what the peer holds.
    ASSERT_TRUE(exec(b_, c.peer_only));
    Statements s;
    s.add(c.change);
    mdbp_transaction t = s.transaction();
    Changeset changes;
    ASSERT_TRUE(a_.run_transaction(t, &changes));
    ASSERT_FALSE(changes.empty());
    // Applying counts as a success even where a change is omitted, so only the rows tell which
    // rule was used.
    EXPECT_TRUE(b_.apply_changeset(changes.data(), changes.size()));
    EXPECT_EQ(rows(path_b_), c.peer_rows);
}

// Two rules replace and two omit. An update wins over a row whose values differ (level 5 becomes
// 2), and an insert wins over a row with the same key (xen becomes bob). An update of a row the
// peer has deleted does nothing, and an insert whose unique name belongs to another id is left
// out, so 4|cid|0 stays.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConflictTest,
    ::testing::Values(
        ConflictCase{"RowDiffersUpdateReplaces", "INSERT INTO person VALUES (1, 'ann', 1);",
                     "UPDATE person SET level = 5 WHERE id = 1;", "UPDATE person SET level = 2 WHERE id = 1;",
                     "1|ann|2\n"},
        ConflictCase{"RowMissingUpdateOmitted", "INSERT INTO person VALUES (1, 'ann', 1);",
                     "DELETE FROM person WHERE id = 1;", "UPDATE person SET level = 2 WHERE id = 1;", ""},
        ConflictCase{"SameKeyInsertReplaces", "", "INSERT INTO person VALUES (2, 'xen', 9);",
                     "INSERT INTO person VALUES (2, 'bob', 7);", "2|bob|7\n"},
        ConflictCase{"UniqueColumnTakenOmitted", "", "INSERT INTO person VALUES (4, 'cid', 0);",
                     "INSERT INTO person VALUES (3, 'cid', 1);", "4|cid|0\n"}),
    [](const ::testing::TestParamInfo<ConflictCase> &info) { return info.param.name; });

TEST_F(SqlDbTest, GarbageChangesetFailsWithoutChange) {
    ASSERT_TRUE(exec(b_, "INSERT INTO person VALUES (1, 'ann', 1);"));
    const unsigned char garbage[] = {'T', 0x03, 0x01, 'p', 'e', 'r', 's', 'o', 'n', 0, 0x12, 0x01, 0x09};
    // Input that cannot be applied must be reported as a failure, and the row that was there
    // before must survive.
    EXPECT_FALSE(b_.apply_changeset(garbage, sizeof garbage));
    EXPECT_EQ(rows(path_b_), "1|ann|1\n");
}

TEST_F(SqlDbTest, TruncateAllEmptiesEveryTable) {
    ASSERT_TRUE(exec(a_, "CREATE TABLE other(k TEXT PRIMARY KEY); INSERT INTO other VALUES ('x');"
                         "INSERT INTO person VALUES (1, 'ann', 1);"));
    EXPECT_TRUE(a_.truncate_all());
    // The two counts are added in one query, so 0 means that both tables are empty.
    EXPECT_EQ(sqlite_cli(path_a_, "SELECT (SELECT count(*) FROM person) + (SELECT count(*) FROM other);"), "0\n");
    // The tables themselves must remain: person and other make 2. The indexes behind UNIQUE and
    // the text key have another type in sqlite_master and are not counted.
    EXPECT_EQ(sqlite_cli(path_a_, "SELECT count(*) FROM sqlite_master WHERE type = 'table';"), "2\n");
}

} // namespace
} // namespace distridb::test

namespace distridb::test {
namespace {

// Adds a helper that returns the digest as a value, so that two can be compared in one expression.
// A failed call marks the test as failed and the test goes on with the value.
class DigestTest : public TwoDatabases {
  protected:
    std::uint64_t digest(SqlDb &db) {
        std::uint64_t value = 0;
        EXPECT_TRUE(db.digest(value));
        return value;
    }
};

TEST_F(DigestTest, SameRowsGiveTheSameDigestWhateverTheOrder) {
    // The three rows mix integer, text, real, NULL and blob values. b_ gets them in another order
    // and also inserts and deletes row 9, so the histories differ while the contents end up equal.
    ASSERT_TRUE(exec(a_, "INSERT INTO person VALUES (1, 'ann', 1); INSERT INTO person VALUES (2, 'bob', 2.5);"
                         "INSERT INTO person VALUES (3, NULL, x'00ff');"));
    ASSERT_TRUE(exec(b_, "INSERT INTO person VALUES (3, NULL, x'00ff'); INSERT INTO person VALUES (2, 'bob', 2.5);"
                         "INSERT INTO person VALUES (9, 'tmp', 0); INSERT INTO person VALUES (1, 'ann', 1);"
                         "DELETE FROM person WHERE id = 9;"));
    // An independent tool confirms that the contents match before the digests are compared.
    ASSERT_EQ(sqldiff(), "");
    EXPECT_EQ(digest(a_), digest(b_));

    // Any difference in one value shows, also the same value as another type.
    struct Case {
        const char *change;
    } cases[] = {
        {"UPDATE person SET level = 2 WHERE id = 1"},
        {"UPDATE person SET name = x'616e6e' WHERE id = 1"}, // the same bytes as a blob
        {"UPDATE person SET name = 'anne' WHERE id = 1"},
        {"UPDATE person SET name = '' WHERE id = 3"},
        {"DELETE FROM person WHERE id = 2"},
        {"CREATE TABLE extra(k INTEGER PRIMARY KEY); INSERT INTO extra VALUES (1)"},
    };
    // The loop changes b_ alone, so the digest of a_ serves as the fixed reference.
    const std::uint64_t same = digest(a_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        // The savepoint stays open after this call, so the digest is taken while the change is
        // still uncommitted. The texts in the table carry no final semicolon; it is added here.
        ASSERT_TRUE(exec(b_, std::string("SAVEPOINT s; ") + c.change + "; "));
        EXPECT_NE(digest(b_), same);
        // ROLLBACK TO undoes the change but keeps the savepoint on the stack. RELEASE is needed to
        // end it, or the next round would start inside it.
        ASSERT_TRUE(exec(b_, "ROLLBACK TO s; RELEASE s;"));
        EXPECT_EQ(digest(b_), same);
    }
}

TEST_F(DigestTest, TheKeptDigestFollowsEveryWriter) {
    const std::uint64_t empty = digest(a_);
    // A table without rows adds nothing: with person present but empty the digest is 0.
    EXPECT_EQ(empty, 0u);
    // Our own transactions and change sets from peers.
    Statements insert;
    insert.add("INSERT INTO person VALUES (1, 'ann', 1)");
    mdbp_transaction transaction = insert.transaction();
    Changeset changes;
    ASSERT_TRUE(a_.run_transaction(transaction, &changes));
    const std::uint64_t one = digest(a_);
    EXPECT_NE(one, empty);
    ASSERT_TRUE(b_.apply_changeset(changes.data(), changes.size()));
    EXPECT_EQ(digest(b_), one);
    // Another process writing the file.
    EXPECT_EQ(sqlite_cli(path_b_, "INSERT INTO person VALUES (2, 'bob', 2);"), "");
    // The row came in without any call on b_, so a digest remembered from before must not be given
    // out again.
    EXPECT_NE(digest(b_), one);
    EXPECT_EQ(sqlite_cli(path_b_, "DELETE FROM person WHERE id = 2;"), "");
    // Deleting the row brings back the earlier value: the digest follows the contents, not the
    // number of writes.
    EXPECT_EQ(digest(b_), one);
    // An installed image.
    std::string image;
    ASSERT_TRUE(a_.image_out(image));
    // b_ is emptied first so that installing the image visibly changes it, from the empty digest
    // back to that of one row.
    ASSERT_TRUE(exec(b_, "DELETE FROM person;"));
    ASSERT_EQ(digest(b_), empty);
    ASSERT_TRUE(b_.image_in(image));
    EXPECT_EQ(digest(b_), one);
}

// A group of three where the middle one fails in each way a client can make
// it fail: it alone is rolled back, with its own error; the two others are
// committed, each with a change set of its own rows only.
TEST_F(SqlDbTest, GroupRollsBackOnlyTheTransactionThatFails) {
    struct Case {
        const char *name;
        const char *statement;
        int code;
    };
    const Case cases[] = {
        {"constraint", "INSERT INTO person VALUES (5, 'dup', 0);", SQLITE_CONSTRAINT},
        // The engine ends the whole transaction; the others run again.
        {"or rollback", "INSERT OR ROLLBACK INTO person VALUES (5, 'dup', 0);", SQLITE_CONSTRAINT},
        {"no table", "INSERT INTO nowhere VALUES (1);", SQLITE_ERROR},
        // What the group shares is not the client's to end.
        {"commit", "COMMIT;", SQLITE_AUTH},
        {"rollback", "ROLLBACK;", SQLITE_AUTH},
        {"release", "RELEASE distridb_group_tx;", SQLITE_AUTH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Row 5 has two uses: it makes the 'dup' inserts collide, and it is the row the third
        // transaction updates.
        ASSERT_TRUE(exec(a_, "DELETE FROM person; INSERT INTO person VALUES (5, 'old', 0);"));
        ASSERT_TRUE(exec(b_, "DELETE FROM person; INSERT INTO person VALUES (5, 'old', 0);"));
        Statements first, bad, last;
        first.add("INSERT INTO person VALUES (10, 'ann', 1);");
        // Row 20 goes in without trouble before the failing statement, so it would show up in the
        // table if the rollback missed it.
        bad.add("INSERT INTO person VALUES (20, 'bob', 2);").add(c.statement);
        last.add("INSERT INTO person VALUES (30, 'cid', 3);").add("UPDATE person SET level = 9 WHERE id = 5;");
        mdbp_transaction t1 = first.transaction(), t2 = bad.transaction(), t3 = last.transaction();
        TransactionRun r1, r2, r3;
        // The runs hold addresses, so the transactions and the Statements behind them must outlive
        // run_group.
        r1.transaction = &t1;
        r2.transaction = &t2;
        r3.transaction = &t3;
        TransactionRun *runs[] = {&r1, &r2, &r3};
        int calls = 0;
        std::string committed_when_told;
        // The callback is called once for the whole group and its count includes the failed
        // transaction. It reads the file through another process, which can see committed rows
        // only.
        a_.run_group(runs, 3, [&](TransactionRun *const *, std::size_t count) {
            ++calls;
            EXPECT_EQ(count, 3u);
            committed_when_told = sqlite_cli(path_a_, "SELECT id FROM person ORDER BY id;");
        });
        EXPECT_EQ(calls, 1);
        // Told after the commit: another connection sees the rows then.
        EXPECT_EQ(committed_when_told, "5\n10\n30\n");
        EXPECT_TRUE(r1.ok);
        EXPECT_TRUE(r3.ok);
        EXPECT_FALSE(r2.ok);
        // SQLite may give an extended code whose low byte is the primary one. A primary key
        // violation is 1555, and 1555 & 0xff is 19, which is SQLITE_CONSTRAINT.
        EXPECT_EQ(r2.result.error.code & 0xff, c.code) << r2.result.error.message;
        EXPECT_NE(r2.result.error.message, "");
        EXPECT_TRUE(r2.changes.empty());
        EXPECT_EQ(r1.result.error.code, 0);
        EXPECT_EQ(r1.result.rowid, 10);
        EXPECT_EQ(r3.result.rowid, 30);
        EXPECT_EQ(rows(path_a_), "5|old|9\n10|ann|1\n30|cid|3\n");
        ASSERT_FALSE(r1.changes.empty());
        ASSERT_FALSE(r3.changes.empty());
        ASSERT_TRUE(b_.apply_changeset(r1.changes.data(), r1.changes.size()));
        // Row 5 still has level 0 here. Had the first change set picked up the update made by the
        // third transaction, it would already be 9.
        EXPECT_EQ(rows(path_b_), "5|old|0\n10|ann|1\n");
        ASSERT_TRUE(b_.apply_changeset(r3.changes.data(), r3.changes.size()));
        EXPECT_EQ(sqldiff(), "");
        // Nothing is left open.
        Statements after;
        after.add("DELETE FROM person WHERE id = 30;");
        mdbp_transaction t4 = after.transaction();
        // A null change set pointer is accepted when the caller does not want the changes.
        EXPECT_TRUE(a_.run_transaction(t4, nullptr));
    }
}

// A client's own savepoints stay usable inside the group's.
TEST_F(SqlDbTest, ClientSavepointsWorkInsideAGroup) {
    Statements s;
    // Row 1 is inserted and then undone by ROLLBACK TO, while row 2 comes after it and stays.
    s.add("SAVEPOINT mine;")
        .add("INSERT INTO person VALUES (1, 'ann', 1);")
        .add("ROLLBACK TO mine;")
        .add("INSERT INTO person VALUES (2, 'bob', 2);")
        .add("RELEASE mine;");
    mdbp_transaction t = s.transaction();
    Changeset changes;
    EXPECT_TRUE(a_.run_transaction(t, &changes)) << a_.last_error().message;
    EXPECT_EQ(rows(path_a_), "2|bob|2\n");
    // The change set must leave out the undone row as well; if it carried row 1, the two files
    // would differ.
    ASSERT_TRUE(b_.apply_changeset(changes.data(), changes.size()));
    EXPECT_EQ(sqldiff(), "");
}

} // namespace
} // namespace distridb::test
